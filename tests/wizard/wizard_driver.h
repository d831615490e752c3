#pragma once
// Drives the setup pages of a real main window the way a user does: clicks on the pages'
// own buttons and list rows, waiting for each page to come in.
#include "app/main_window.h"
#include "support/test_env.h"
#include "ui/primary_btn.h"
#include "wizard/connections_setup_page.h"
#include "wizard/hardware_test_page.h"
#include "wizard/midi_setup_page.h"
#include "wizard/port_page.h"
#include "wizard/terms_page.h"
#include "wizard/welcome_page.h"
#include "support/modal_dialogs.h"

#include <QApplication>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace ostrel::test {

struct WizardDriver {
  MainWindow* w;

  template <class Page>
  Page* page() const {
    return w->findChild<Page*>();
  }
  int current() const { return w->pages()->current_page(); }
  bool on(int index, int timeout_ms = 5000) const {
    return wait_until([&] { return current() == index && !w->pages()->sliding(); }, timeout_ms);
  }
  void click(QAbstractButton* b) const { QTest::mouseClick(b, Qt::LeftButton); }

  int port_row(const QString& trimmed) const {
    QListWidget* list = page<PortPage>()->_list;
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().trimmed() == trimmed) return i;
    return -1;
  }
  // The port page types its check out on 16 ms ticks: some 470 of them from Connect to the
  // last line of a failure, 7 to 8 s on an idle machine. On a loaded one the ticks come late
  // and the outcome with them (twice as late is common), so a wait for what the check
  // shows allows for that pace.
  static constexpr int kTypedCheckMs = 45000;
  bool port_shows(const QString& trimmed, int timeout_ms = kTypedCheckMs) const {
    return wait_until([&] { return port_row(trimmed) >= 0; }, timeout_ms);
  }
  bool port_lists(const QString& device, int timeout_ms = 6000) const {
    QListWidget* list = page<PortPage>()->_list;
    return wait_until(
        [&] {
          for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().startsWith(device)) return true;
          return false;
        },
        timeout_ms);
  }
  void click_port_row(int row) const {
    QListWidget* list = page<PortPage>()->_list;
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
  }
  // Terms: the button scrolls to the end, then agrees.
  bool agree_to_terms() const {
    TermsPage* t = page<TermsPage>();
    if (!t->_is_ready()) {
      click(t->_primary);
      if (!wait_until([&] { return t->_is_ready(); }, 4000)) return false;
    }
    click(t->_primary);
    return true;
  }
};

}  // namespace ostrel::test
