// Texts read against what lies behind them, in both themes, measured on the rendered screens:
// the strongest ink of each text's area against the area's ground, at least 4.5:1 (3:1 for
// large text). The screens are those where a light theme once left a text unreadable: the
// setup's port terminal (its probe lines, Retry and "Skip this Step") and the MIDI guide link
// over the drifting background, also where that background is at its darkest (light) or
// lightest (dark); the "View full setup guide" link of the Discord and Spotify forms over the
// setup and inline in the settings; the Icon Streaming chooser's cards and the NEW badge; the
// macro builder's note on the command step; the terms page's call to action, dimmed and then in
// the accent.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/paths.h"
#include "integrations/common/app_sign_in_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/mixer_page.h"
#include "mixer/settings_inline_host.h"
#include "settings/connections_page.h"
#include "settings/settings_dialog.h"
#include "support/contrast_kit.h"
#include "support/fake_deck.h"
#include "support/local_favicons.h"
#include "support/memory_credential_store.h"
#include "support/modal_dialogs.h"
#include "support/test_env.h"
#include "support/window_rounds.h"
#include "ui/frameless_dialog.h"
#include "ui/painted_surfaces.h"
#include "ui/primary_btn.h"
#include "ui/theme.h"
#include "window_on_deck.h"
#include "wizard/connections_setup_page.h"
#include "wizard/midi_setup_page.h"
#include "wizard/port_page.h"
#include "wizard/terms_page.h"

#include <QDir>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <functional>

using namespace ostrel;
using namespace ostrel::test;

namespace {

constexpr double kTcText = 4.5;

QColor tc_worst_ground(const QString& theme) {
  return theme == QLatin1String("light") ? _AURORA_LIGHT_FLOOR : _AURORA_DARK_CEILING;
}

// The window with `dialog` laid over it, as a compositing desktop shows the two.
QImage tc_with_dialog(QWidget* window, QWidget* dialog) {
  QImage img = window->grab().toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  p.drawPixmap(dialog->geometry().topLeft() - window->geometry().topLeft(), dialog->grab());
  p.end();
  return img.convertToFormat(QImage::Format_RGB32);
}

// `page` (transparent) drawn over a flat `ground`: the page as it reads wherever the
// background shows that colour.
QImage tc_over_ground(QWidget* page, const QColor& ground) {
  QImage img(page->size(), QImage::Format_RGB32);
  img.fill(ground);
  page->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

// The ground around a text on a shaded surface (glass over the drifting background, where no
// one colour covers most of the area): the pixel of median lightness on a ring 3 px wide just
// outside `r`.
QColor tc_ring_ground(const QImage& img, const QRect& r) {
  QList<QColor> ring;
  const QRect outer = r.adjusted(-3, -3, 3, 3).intersected(img.rect());
  for (int y = outer.top(); y <= outer.bottom(); ++y)
    for (int x = outer.left(); x <= outer.right(); ++x)
      if (!r.contains(x, y)) ring << QColor::fromRgb(img.pixel(x, y));
  if (ring.isEmpty()) return ground(img, r);
  std::sort(ring.begin(), ring.end(), [](const QColor& a, const QColor& b) { return luminance(a) < luminance(b); });
  return ring.at(ring.size() / 2);
}

// Each measured text that falls short, with its ratio. `check` reads a text on a flat fill (the
// fill is the area's most frequent colour); `check_on_ring` one on a shaded surface.
struct TcVerdicts {
  QStringList short_of;
  void check(const QString& what, const QImage& img, const QRect& r, double need = kTcText) {
    const double c = ink_contrast(img, r);
    if (c < need) short_of << QStringLiteral("%1 %2:1 on %3").arg(what).arg(c, 0, 'f', 2).arg(ground(img, r).name());
  }
  void check_on_ring(const QString& what, const QImage& img, const QRect& r, double need = kTcText) {
    const QColor g = tc_ring_ground(img, r);
    double best = 1.0;
    const QRect area = r.intersected(img.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        best = std::max(best, contrast(QColor::fromRgb(img.pixel(x, y)), g));
    if (best < need) short_of << QStringLiteral("%1 %2:1 on %3").arg(what).arg(best, 0, 'f', 2).arg(g.name());
  }
  QString text() const { return short_of.join(QStringLiteral("; ")); }
};

// `w` is up on the screen in its place, ready to be measured: the window exposed, the page's
// panels landed (no slide, glide or fading picture over it), `w` shown, and every layout and
// polish asked for on the way run. A text measured earlier reads 1:1: nothing drawn yet.
bool tc_ready(QWidget* w, MixerPage* page = nullptr) {
  if (!w || !ostrel::test::window_exposed(w->window(), 5000)) return false;
  if (page && !panels_settled(page, 6000)) return false;
  if (!wait_until([w] { return w->isVisible() && !w->visibleRegion().isEmpty(); }, 6000)) return false;
  QApplication::sendPostedEvents();
  QApplication::processEvents();
  return true;
}

void tc_save(const QImage& img, const QString& name) {
  const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/contrast"));
  QDir().mkpath(dir);
  img.save(QDir(dir).filePath(name + QStringLiteral(".png")));
}

// The rows of the port page's terminal, each row's text area in `top`'s coordinates.
QList<QPair<QString, QRect>> tc_terminal_rows(QWidget* top, QListWidget* list) {
  QList<QPair<QString, QRect>> rows;
  for (int i = 0; i < list->count(); ++i) {
    QListWidgetItem* item = list->item(i);
    if (item->text().trimmed().isEmpty()) continue;
    // The text, past the caret's room on the left.
    const QRect r = list->visualItemRect(item).adjusted(28, 2, -4, -2);
    rows << qMakePair(item->text().trimmed(), QRect(list->viewport()->mapTo(top, r.topLeft()), r.size()));
  }
  return rows;
}

}  // namespace

class TestTextContrast : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    keep_favicons_local();
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
  }
  void cleanup() { apply_theme(QStringLiteral("dark")); }

  void setup_pages_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  // The setup as a first run shows it, on the fake deck that stays silent: the port page's
  // terminal after the failed check (tips folded out), the MIDI page's guide link, and the
  // Spotify and Discord forms over the Connections page.
  void setup_pages() {
    QFETCH(QString, theme);
    TestEnv env;
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    set_credential_store(std::make_shared<MemoryCredentialStore>());
    FakeDeck deck;
    QVERIFY(deck.start());
    QSettings settings(env.settings_file(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("theme_mode"), theme);
    apply_theme(theme);
    MainWindow::Options o;
    const QString path = deck.path();
    o.port_enumerator = [path] {
      PortInfo deck_port, other;
      deck_port.name = path;
      deck_port.description = QStringLiteral("Ostrel Deck");
      other.name = QStringLiteral("/dev/ttyUSB0");
      other.description = QStringLiteral("CP2102 USB to UART Bridge");
      return QList<PortInfo>{deck_port, other};
    };
    {
      MainWindow w(&settings, std::make_unique<AppPeers>(&settings), o);
      w.show();
      QVERIFY(ostrel::test::window_exposed(&w));
      TcVerdicts v;

      // The terms page's call to action, dimmed until the terms are read and then in the
      // accent: dimmed is only a look (it stays clickable), so it reads as well.
      w._show(MainWindow::P_TERMS, false);
      TermsPage* terms = w.findChild<TermsPage*>();
      QVERIFY(terms);
      QVERIFY(tc_ready(terms->_primary));
      for (const bool ready : {false, true}) {
        if (ready) {
          terms->_primary->click();  // scrolls to the end, which makes it ready
          QVERIFY(wait_until([&] { return terms->_is_ready(); }, 4000));
        }
        QVERIFY(tc_ready(terms->_primary));
        const QImage shot = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
        tc_save(shot, theme + (ready ? QStringLiteral("-terms-ready") : QStringLiteral("-terms")));
        v.check(QStringLiteral("terms \"%1\"").arg(terms->_primary->text()), shot,
                rect_in(&w, terms->_primary).adjusted(16, 10, -16, -10));
      }

      // The port page: its list before a check, then the terminal after a check that failed.
      w._show(MainWindow::P_PORT, false);
      PortPage* port = w.findChild<PortPage*>();
      QVERIFY(wait_until([&] { return port->_list->count() >= 3; }, 6000));
      QVERIFY(tc_ready(port->_list));
      QImage img = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
      for (const auto& [text, r] : tc_terminal_rows(&w, port->_list)) v.check(QStringLiteral("port list \"%1\"").arg(text), img, r);
      deck.set_silent(true);
      port->_probe_reply_s = 0.4;
      port->_list->setCurrentRow(0);
      port->_connect();
      QVERIFY(wait_until([&] { return !port->_check_running && port->_check_shown; }, 20000));
      for (int i = 0; i < port->_list->count(); ++i) {
        QListWidgetItem* item = port->_list->item(i);
        if (!item->text().contains(QChar(0x24D8))) continue;
        QTest::mouseClick(port->_list->viewport(), Qt::LeftButton, {}, port->_list->visualItemRect(item).center());
        break;
      }
      QVERIFY(tc_ready(port->_list));
      img = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
      tc_save(img, theme + QStringLiteral("-port-failed"));
      const auto rows = tc_terminal_rows(&w, port->_list);
      QVERIFY(rows.size() >= 8);
      for (const auto& [text, r] : rows) v.check(QStringLiteral("terminal \"%1\"").arg(text), img, r);
      // Wherever the drifting background is at its worst behind the page.
      const QImage worst = tc_over_ground(port, tc_worst_ground(theme));
      for (const auto& [text, r] : tc_terminal_rows(port, port->_list))
        v.check(QStringLiteral("terminal \"%1\" on the background's extreme").arg(text), worst, r);
      deck.set_silent(false);

      // The MIDI page's guide link.
      w._show(MainWindow::P_MIDI, false);
      MidiSetupPage* midi = w.findChild<MidiSetupPage*>();
      QVERIFY(midi && tc_ready(midi->_link));
      img = w.grab().toImage().convertToFormat(QImage::Format_RGB32);
      tc_save(img, theme + QStringLiteral("-midi"));
      v.check(QStringLiteral("MIDI guide link"), img, rect_in(&w, midi->_link));
      v.check(QStringLiteral("MIDI guide link on the background's extreme"), tc_over_ground(midi, tc_worst_ground(theme)),
              rect_in(midi, midi->_link));

      // The Spotify and Discord forms over the Connections page.
      w._show(MainWindow::P_CONNECTIONS, false);
      // Its cards rise in once, each under an effect that goes when it is in place: measured
      // once the intro has begun and ended.
      ConnectionsSetupPage* setup = w.findChild<ConnectionsSetupPage*>();
      QVERIFY(setup);
      auto rising = [setup] {
        int n = 0;
        for (QWidget* card : setup->_intro_order) n += card->graphicsEffect() ? 1 : 0;
        return n;
      };
      QVERIFY(wait_until([&] { return rising() > 0; }, 6000));
      QVERIFY(wait_until([&] { return rising() == 0; }, 6000));
      QVERIFY(tc_ready(setup));
      for (const char* key : {"spotify", "discord"}) {
        bool seen = false;
        test::when_dialog_opens<FramelessDialog>([&](FramelessDialog* dlg) {
          if (!tc_ready(dlg)) v.short_of << QStringLiteral("%1: the form never showed").arg(QLatin1String(key));
          const QImage shot = tc_with_dialog(&w, dlg);
          tc_save(shot, theme + QStringLiteral("-setup-") + QLatin1String(key));
          auto* guide = dlg->findChild<QPushButton*>(QStringLiteral("guideLink"));
          if (guide) {
            v.check_on_ring(QStringLiteral("%1 guide link over the setup").arg(QLatin1String(key)), shot,
                    QRect(guide->mapTo(dlg, QPoint(0, 0)) + (dlg->geometry().topLeft() - w.geometry().topLeft()),
                          guide->size()));
          } else {
            v.short_of << QStringLiteral("%1: no guide link").arg(QLatin1String(key));
          }
          seen = true;
          dlg->reject();
        });
        w.findChild<ConnectionsSetupPage*>()->_open(QLatin1String(key));
        QVERIFY(seen);
      }
      QVERIFY2(v.short_of.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(theme, v.text())));
    }
    set_credential_store(nullptr);
  }

  void mixer_screens_data() { setup_pages_data(); }
  // The window on the deck: the Spotify and Discord forms inline in the settings, the Icon
  // Streaming chooser and the icon manager's NEW badge over the window, and the builder's note
  // on a command step.
  void mixer_screens() {
    QFETCH(QString, theme);
    set_credential_store(std::make_shared<MemoryCredentialStore>());
    WindowOnDeck on;
    QString why;
    // The theme is in place before the window is built, as the program's start does: a view
    // built ahead (the settings, in an idle turn that a busy machine reaches early) takes its
    // ground from it.
    QVERIFY2(on.start(
                 [&](QSettings& s) {
                   s.setValue(QStringLiteral("theme_mode"), theme);
                   apply_theme(theme);
                 },
                 &why),
             qPrintable(why));
    MainWindow* w = on.w.get();
    MixerPage* page = on.page();
    TcVerdicts v;

    // The forms inline in the settings' Connections tab.
    page->_show_settings_detail();
    QVERIFY(wait_until([&] { return dynamic_cast<SettingsDialog*>(page->settings_host()._settings_src); }, 6000));
    auto* view = dynamic_cast<SettingsDialog*>(page->settings_host()._settings_src);
    QVERIFY(tc_ready(view->_tab_buttons[2], page));
    view->_tab_buttons[2]->click();
    QVERIFY(tc_ready(view->_tab_buttons[2], page));
    for (const char* key : {"spotify", "discord"}) {
      if (QLatin1String(key) == QLatin1String("spotify")) view->connections()->_open_spotify_login();
      else view->connections()->_open_discord_login();
      QVERIFY(wait_until([&] { return view->connections()->active_dialog(); }, 6000));
      FramelessDialog* dlg = view->connections()->active_dialog();
      QVERIFY(tc_ready(static_cast<AppSignInDialog*>(dlg)->_auth_btn, page));
      // The form's body, lifted out of its dialog into the settings.
      auto* guide = dlg->_content->findChild<QPushButton*>(QStringLiteral("guideLink"));
      QVERIFY(guide);
      const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
      tc_save(img, theme + QStringLiteral("-settings-") + QLatin1String(key));
      v.check_on_ring(QStringLiteral("%1 guide link in the settings").arg(QLatin1String(key)), img, rect_in(w, guide));
      // The Authorize button's text on its brand fill.
      v.check(QStringLiteral("%1 authorize button in the settings").arg(QLatin1String(key)), img,
              rect_in(w, static_cast<AppSignInDialog*>(dlg)->_auth_btn).adjusted(16, 8, -16, -8));
      view->connections()->_conn_editor_back();
      QVERIFY(wait_until([&] { return !view->connections()->active_dialog(); }, 6000));
      QVERIFY(panels_settled(page, 6000));
    }
    page->_close_detail();
    QVERIFY(panels_settled(page, 6000));

    // The icon manager's entry page and its Icon Streaming chooser, over the window.
    {
      auto* manager = new IconManagerDialog(on.settings.get(), [] { return nullptr; }, w);
      manager->show();
      QVERIFY(tc_ready(manager->_new_badge));
      const QImage img = tc_with_dialog(w, manager);
      tc_save(img, theme + QStringLiteral("-icon-manager"));
      QLabel* badge = manager->_new_badge;
      // Whole (nothing of it cut off by the button it sits on) and legible on its green.
      const QRect seen_part = badge->visibleRegion().boundingRect();
      if (seen_part != badge->rect())
        v.short_of << QStringLiteral("NEW badge shows %1x%2 of %3x%4")
                          .arg(seen_part.width())
                          .arg(seen_part.height())
                          .arg(badge->width())
                          .arg(badge->height());
      const QPoint at = badge->mapTo(manager, QPoint(0, 0)) + (manager->geometry().topLeft() - w->geometry().topLeft());
      v.check(QStringLiteral("NEW badge"), img, QRect(at, badge->size()).adjusted(2, 2, -2, -2));
      // The outlined "Enter Storage Mode": its text and glyph, inside the outline.
      QPushButton* storage = manager->_storage_btn;
      const QPoint sat = storage->mapTo(manager, QPoint(0, 0)) + (manager->geometry().topLeft() - w->geometry().topLeft());
      v.check(QStringLiteral("\"Enter Storage Mode\""), img, QRect(sat, storage->size()).adjusted(6, 6, -6, -6));
      manager->close();
    }
    {
      auto* chooser = new _StreamModePickerDialog(w);
      chooser->show();
      QVERIFY(tc_ready(chooser->_edit_card));
      const QImage img = tc_with_dialog(w, chooser);
      tc_save(img, theme + QStringLiteral("-icon-streaming-chooser"));
      const QPoint off = chooser->geometry().topLeft() - w->geometry().topLeft();
      for (QWidget* card : {static_cast<QWidget*>(chooser->_add_card), static_cast<QWidget*>(chooser->_edit_card)}) {
        for (QLabel* l : card->findChildren<QLabel*>()) {
          if (l->text().isEmpty()) continue;  // the picture
          const QRect r(l->mapTo(chooser, QPoint(0, 0)) + off, l->size());
          v.check(QStringLiteral("chooser \"%1\"").arg(l->text().simplified()), img, r);
        }
      }
      chooser->close();
    }

    // The builder's note on a command step, in the macro card.
    page->_edit_macro(0);
    QVERIFY(panels_settled(page, 6000));
    page->_open_macro_builder(Json::parse(R"({"name":"Go","steps":[{"type":"run_command","command":"ls | wc -l"}]})"),
                              {});
    QVERIFY(wait_until([&] { return page->findChild<MacroBuilderPanel*>(); }, 6000));
    auto* builder = page->findChild<MacroBuilderPanel*>();
    QVERIFY(tc_ready(builder->_list, page));
    builder->_list->setCurrentRow(0);
    QVERIFY(wait_until([&] { return builder->findChild<QLabel*>(QStringLiteral("commandNote")); }, 6000));
    auto* note = builder->findChild<QLabel*>(QStringLiteral("commandNote"));
    QVERIFY(tc_ready(note, page));
    const QImage img = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    tc_save(img, theme + QStringLiteral("-builder-command"));
    v.check_on_ring(QStringLiteral("builder command note"), img, rect_in(w, note));

    // A new step waiting to be added: "Add to Steps" on its green.
    builder->_add_btn->click();
    QPushButton* pick = nullptr;
    for (auto* b : builder->_editor_content->findChildren<QPushButton*>())
      if (b->property("step_type").toString() == QLatin1String("delay")) pick = b;
    QVERIFY(pick);
    pick->click();
    QVERIFY(wait_until([&] { return builder->_editor_content->findChild<QPushButton*>(QStringLiteral("addToSteps")); }, 6000));
    auto* add = builder->_editor_content->findChild<QPushButton*>(QStringLiteral("addToSteps"));
    QVERIFY(tc_ready(add, page));
    const QImage pending = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
    tc_save(pending, theme + QStringLiteral("-builder-add-step"));
    v.check(QStringLiteral("\"Add to Steps\""), pending, rect_in(w, add).adjusted(14, 8, -14, -8));

    QVERIFY2(v.short_of.isEmpty(), qPrintable(QStringLiteral("%1: %2").arg(theme, v.text())));
    on.stop();
    set_credential_store(nullptr);
  }
};

OSTREL_QTEST_MAIN(TestTextContrast)
#include "test_text_contrast.moc"
