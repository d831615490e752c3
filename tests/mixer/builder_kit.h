#pragma once
// Small helpers for driving the macro builder in tests: clicking through the step picker,
// reading the list and finding an editor's fields.
#include "core/json.h"
#include "mixer/macro_builder_panel.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStringList>
#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace ostrel::test {

inline QStringList list_texts(const MacroBuilderPanel& b) {
  QStringList out;
  for (int i = 0; i < b._list->count(); ++i) out << b._list->item(i)->text();
  return out;
}

// The description of list row i, without its "  n.  " prefix.
inline QString row_text(const MacroBuilderPanel& b, int i) {
  const QString t = b._list->item(i)->text();
  return t.mid(t.indexOf(QStringLiteral(".  ")) + 3);
}

inline QString placeholder_text(const MacroBuilderPanel& b) {
  auto* l = b._editor_content->findChild<QLabel*>(QStringLiteral("placeholder"));
  return l ? l->text() : QString();
}

// The picker's button of a step type (the picker must be open).
inline QPushButton* picker_button(const MacroBuilderPanel& b, const QString& type) {
  for (auto* btn : b._editor_content->findChildren<QPushButton*>()) {
    if (btn->property("step_type").toString() == type) return btn;
  }
  return nullptr;
}

// "+ Add Step", the type, then "Add to Steps" unless `keep_pending`.
inline bool add_step(MacroBuilderPanel& b, const QString& type, bool keep_pending = false) {
  b._add_btn->click();
  QPushButton* pick = picker_button(b, type);
  if (!pick) return false;
  pick->click();
  if (keep_pending) return true;
  auto* add = b._editor_content->findChild<QPushButton*>(QStringLiteral("addToSteps"));
  if (!add) return false;
  add->click();
  return true;
}

template <class T>
T* field(const MacroBuilderPanel& b, const QString& name) {
  return b._editor_content->findChild<T*>(name);
}

// Visible caption texts of the editor, in order.
inline QStringList captions(const MacroBuilderPanel& b) {
  QStringList out;
  for (auto* l : b._editor_content->findChildren<QLabel*>()) {
    if (l->isVisibleTo(b._editor_content)) out << l->text();
  }
  return out;
}

inline bool has_visible_text(const MacroBuilderPanel& b, const QString& text) { return captions(b).contains(text); }

// Answers the next modal dialog with `act` once it shows, from inside its event loop.
inline void when_modal(const std::function<void(QWidget*)>& act, int timeout_ms = 30000) {
  // The limit is in real time, not in ticks: on a busy machine a file dialog can take seconds
  // to come up, and a modal left unanswered would hold the test until its time-out.
  auto* timer = new QTimer;
  auto since = std::make_shared<QElapsedTimer>();
  since->start();
  QObject::connect(timer, &QTimer::timeout, [timer, act, since, timeout_ms] {
    if (QWidget* w = QApplication::activeModalWidget()) {
      timer->stop();
      timer->deleteLater();
      act(w);
    } else if (since->elapsed() > timeout_ms) {
      timer->stop();
      timer->deleteLater();
    }
  });
  timer->start(20);
}

// The step objects of the builder as one JSON array.
inline Json steps_of(const MacroBuilderPanel& b) {
  Json out = Json::array();
  for (const auto& s : b._steps) out.push_back(s);
  return out;
}

}  // namespace ostrel::test
