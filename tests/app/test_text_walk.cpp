// Every text and meaningful graphic the window can show reads against what it is painted on,
// in both themes: a walk over the page stack's pages (setup and mixer), every page and view of
// the settings, the detail pages and editors of the mixer, the step editors of the macro
// builder, the dialogs they open, the settings' service forms at each choice of their lists, the
// marketplace with a catalog, and the mixer after a switch of the theme while the window runs
// (the deck connected, not answering, gone), each at rest, under the pointer, pressed and
// checked (text_walk.h), over the drifting background at its lightest and its darkest. The
// lists come from the code that builds them (the stack's pages, the settings' pages and plugin
// views, the builder's step kinds, the service cards), so a new one is walked without being
// named here. What the walk cannot reach is printed.
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/credential_store.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/settings.h"
#include "device_icons/deck_drive.h"
#include "device_icons/edit_icons_dialog.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_upload_queue_dialog.h"
#include "mixer/macro_builder_panel.h"
#include "mixer/mixer_page.h"
#include "mixer/save_profile_dialog.h"
#include "mixer/settings_inline_host.h"
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_catalog.h"
#include "plugins/ostrel_login_dialog.h"
#include "plugins/trust_gate.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/printers/printer_login_dialog.h"
#include "integrations/spotify/spotify_auth_worker.h"
#include "integrations/spotify/spotify_login_dialog.h"
#include "settings/connections_page.h"
#include "settings/plugins_page.h"
#include "settings/settings_dialog.h"
#include "support/fake_deck.h"
#include "support/fake_maker_service.h"
#include "support/local_favicons.h"
#include "support/memory_credential_store.h"
#include "support/modal_dialogs.h"
#include "support/silent_listener.h"
#include "support/test_env.h"
#include "support/text_walk.h"
#include "app/window_chrome.h"
#include "ui/frameless_dialog.h"
#include "ui/meaningful_marks.h"
#include "ui/key_recorder_button.h"
#include "ui/painted_surfaces.h"
#include "ui/s5_service_card.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"
#include "window_on_deck.h"
#include "wizard/connections_setup_page.h"
#include "wizard/midi_setup_page.h"
#include "wizard/port_page.h"

#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QStackedWidget>
#include <QTcpServer>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

struct TwVerdicts {
  QStringList failures, unreached;
  int readings = 0;
  QString theme;
  MainWindow* window = nullptr;
  std::function<QList<TextWalk::Ground>(MainWindow*)> grounds_of;
  // Runs a walk with the window's drift held still.
  std::function<void(MainWindow*, const std::function<void()>&)> still_while;
  QList<TextWalk::Ground> window_grounds;
  QSize grounds_for;
  // `screen` as it shows now, over what lies behind it: the window's own painting, or for a
  // dialog, the window's painting where the dialog lies over it.
  void walk(const QString& where, QWidget* screen, bool hover = true) {
    if (window->size() != grounds_for) {
      window_grounds = grounds_of(window);
      grounds_for = window->size();
    }
    QList<TextWalk::Ground> grounds = window_grounds;
    QWidget* top = screen->window();
    if (top != window) {
      const QPoint off = window->geometry().topLeft() - top->geometry().topLeft();
      for (TextWalk::Ground& g : grounds) {
        QImage behind(top->size(), QImage::Format_RGB32);
        behind.fill(Qt::black);
        QPainter p(&behind);
        p.drawImage(off, g.picture);
        p.end();
        g.picture = behind;
      }
    }
    TextWalk tw(theme + QLatin1Char(' ') + where, grounds);
    still_while(window, [&] { tw.walk(screen, hover); });
    failures << tw.failures;
    unreached << tw.unreached;
    readings += tw.readings;
  }
  void walk_window(const QString& where, QWidget* window) {
    // Walking one part runs the event loop, where the window may delete another (a toast).
    const QList<QWidget*> parts = window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    for (const QPointer<QWidget>& part : QList<QPointer<QWidget>>(parts.begin(), parts.end()))
      if (part && part->isVisible() && !part->isWindow())
        walk(where + QLatin1Char('/') + QString::fromLatin1(part->metaObject()->className()), part.data());
  }
  void walk_dialog(const QString& where, QWidget* dialog) { walk(where, dialog); }
  void report() {
    for (const QString& u : unreached) qInfo().noquote() << "not read:" << u;
    for (const QString& f : failures) qInfo().noquote() << "short:" << f;
    QVERIFY2(failures.isEmpty(), qPrintable(QStringLiteral("%1: %2 of %3 readings short (listed above)")
                                                .arg(theme)
                                                .arg(failures.size())
                                                .arg(readings)));
  }
};

// The walk is long: CTest runs it in parts, each naming its own in OSTREL_TEXT_WALK_PART as
// "<slot>" or "<slot>:<theme>" (unset: the whole walk).
bool tw_part_of_this_run(const char* slot, const QString& theme) {
  const QString part = qEnvironmentVariable("OSTREL_TEXT_WALK_PART");
  return part.isEmpty() || part == QLatin1String(slot) || part == QLatin1String(slot) + QLatin1Char(':') + theme;
}

// Waits until `page` is the one the stack shows, laid out and painted.
bool tw_on_page(QStackedWidget* stack, int index) {
  return wait_until([&] {
    QWidget* p = stack->widget(index);
    return stack->currentIndex() == index && p && p->isVisible() && p->geometry() == stack->rect();
  }, 8000);
}

// `form` walked again at each choice of each of its lists that changes which of its parts
// show; a list that such a choice brings out is stepped through in turn.
void tw_walk_choices(TwVerdicts& v, const QString& where, QWidget* screen, QWidget* form,
                     const QSet<QComboBox*>& done = {}) {
  auto shown = [form] {
    QSet<QWidget*> out;
    for (QWidget* w : form->findChildren<QWidget*>())
      if (w->isVisible()) out.insert(w);
    return out;
  };
  QSet<QComboBox*> stepped = done;
  for (QComboBox* box : form->findChildren<QComboBox*>()) {
    if (!box->isVisible() || stepped.contains(box)) continue;
    stepped.insert(box);
    const int was = box->currentIndex();
    const QSet<QWidget*> at_rest = shown();
    for (int i = 0; i < box->count(); ++i) {
      if (i == was) continue;
      box->setCurrentIndex(i);
      const QSet<QWidget*> now = shown();
      if (now == at_rest) continue;
      const QString here = QStringLiteral("%1, %2").arg(where, box->itemText(i));
      v.walk(here, screen);
      QSet<QComboBox*> inner = stepped;
      for (QComboBox* other : form->findChildren<QComboBox*>())
        if (at_rest.contains(other)) inner.insert(other);
      tw_walk_choices(v, here, screen, form, inner);
    }
    box->setCurrentIndex(was);
  }
}

// A picture with two named marks: a light one and one barely darker than its ground.
class TwMarkedPicture : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    const QList<MeaningfulMark> marks{{QStringLiteral("strong"), QRect(4, 4, 20, 12)},
                                      {QStringLiteral("faint"), QRect(40, 4, 20, 12)}};
    if (!_marks_hidden(this)) {
      p.fillRect(marks[0].box, QColor(0xf2, 0xf2, 0xf3));
      p.fillRect(marks[1].box, QColor(0x2e, 0x2e, 0x33));
    }
    _declare_marks(this, marks);
  }
};

// A card that shows its action only while the pointer is over it.
class TwRevealCard : public QFrame {
 public:
  explicit TwRevealCard(QWidget* parent) : QFrame(parent) {
    action = new QPushButton(QStringLiteral("Go"), this);
    action->setObjectName(QStringLiteral("revealed"));
    action->setStyleSheet(QStringLiteral("QPushButton { color: #3a3a40; background: transparent; border: none; }"));
    action->setGeometry(10, 10, 80, 24);
    action->hide();
  }
  QPushButton* action;

 protected:
  void enterEvent(QEvent*) override { action->show(); }
  void leaveEvent(QEvent*) override { action->hide(); }
};

// The window on the deck, built with `theme` in force (as at a start with it stored), asking
// nothing of the outside world unless `prepare` points it somewhere, its credentials kept in
// memory, and a walk bound to it.
struct TwOnDeck {
  WindowOnDeck on;
  TwVerdicts v;
  QString why;

  bool start(const QString& theme, std::function<QList<TextWalk::Ground>(MainWindow*)> grounds_of,
             std::function<void(MainWindow*, const std::function<void()>&)> still_while,
             const std::function<void(QSettings&)>& prepare = {}) {
    set_credential_store(std::make_shared<MemoryCredentialStore>());
    v.theme = theme;
    v.grounds_of = std::move(grounds_of);
    v.still_while = std::move(still_while);
    if (!on.start([&](QSettings& s) {
          s.setValue(QStringLiteral("theme_mode"), theme);
          offline_window(s);
          if (prepare) prepare(s);
          apply_theme(theme);
        }, &why))
      return false;
    v.window = on.w.get();
    return true;
  }
  ~TwOnDeck() {
    on.stop();
    set_credential_store(nullptr);
  }
};

}  // namespace

class TestTextWalk : public QObject {
  Q_OBJECT

  // What the window paints under its pages (the drifting background, and what it lays over it)
  // at its lightest and at its darkest, place by place: its clock run over minutes of drift, the
  // window's own painting read at each step and each place's lightest and darkest kept.
  static QList<TextWalk::Ground> window_grounds(MainWindow* w) {
    WindowChrome* chrome = w->chrome();
    const double was = chrome->_aurora_t;
    QImage lightest, darkest;
    std::vector<double> hi, lo;
    // One picture painted over and turned into RGB32 in place at each step: 180 fresh pictures
    // and their converted copies cost more than the painting.
    QImage img(w->size(), QImage::Format_ARGB32_Premultiplied);
    for (double t = 0; t < 180.0; t += 1.0) {
      // The window goes on hearing its deck meanwhile: a walk is no pause in the link.
      if (int(t) % 10 == 0) QCoreApplication::processEvents();
      chrome->_aurora_t = t;
      img.reinterpretAsFormat(QImage::Format_ARGB32_Premultiplied);
      img.fill(Qt::black);
      w->render(&img, QPoint(), QRegion(), QWidget::RenderFlags());
      img.convertTo(QImage::Format_RGB32);
      if (lightest.isNull()) {
        lightest = img.copy();
        darkest = img.copy();
        hi.assign(size_t(img.width()) * img.height(), -1.0);
        lo.assign(hi.size(), 256.0);
      }
      for (int y = 0; y < img.height(); y += 1) {
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        QRgb* light_line = reinterpret_cast<QRgb*>(lightest.scanLine(y));
        QRgb* dark_line = reinterpret_cast<QRgb*>(darkest.scanLine(y));
        for (int x = 0; x < img.width(); ++x) {
          const double l = 0.2126 * qRed(line[x]) + 0.7152 * qGreen(line[x]) + 0.0722 * qBlue(line[x]);
          const size_t i = size_t(y) * img.width() + x;
          if (l > hi[i]) hi[i] = l, light_line[x] = line[x];
          if (l < lo[i]) lo[i] = l, dark_line[x] = line[x];
        }
      }
    }
    chrome->_aurora_t = was;
    w->update();
    return {{QStringLiteral("background lightest"), lightest}, {QStringLiteral("background darkest"), darkest}};
  }


  // Runs `read` with the window's drift held still, then puts the drift back as it was, its
  // surge to come included. The grounds stand for the drift, and no reading looks at the
  // window's own painting: left on, each button the walk points at would surge it and repaint
  // the whole window 20 times a second for nothing.
  static void still_while(MainWindow* w, const std::function<void()>& read) {
    WindowChrome* chrome = w->chrome();
    const bool animate = chrome->_aurora_animate;
    const double kick = chrome->_aurora_kick;
    chrome->set_aurora_animation(false);
    read();
    chrome->_aurora_kick = kick;
    chrome->set_aurora_animation(animate);
  }

 private slots:
  void initTestCase() {
    keep_favicons_local();
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
  }
  void cleanup() { apply_theme(QStringLiteral("dark")); }

  // The walk's own reading of a rich text: a dim link inside bright text is read by itself
  // and found short (the label's best pixel, its bright text, would pass it), the bright text
  // and a span in the label's own colour pass, and the label's text is as it was after.
  void rich_text_read_run_by_run() {
    QFrame screen;
    screen.setStyleSheet(QStringLiteral("QFrame { background: #202024; }"));
    screen.resize(420, 60);
    const QString text = QStringLiteral("<span style=\"color:#f2f2f3;\">Read the </span>"
                                        "<a href=\"x\" style=\"color:#5a4a4a;\">terms</a> and agree");
    auto* label = new QLabel(text, &screen);
    label->setStyleSheet(QStringLiteral("QLabel { color: #d0d0d4; background: transparent; font-size: 14px; }"));
    label->setGeometry(10, 10, 400, 40);
    screen.show();
    QVERIFY(ostrel::test::window_exposed(&screen));
    TextWalk tw(QStringLiteral("fixture"), {{QStringLiteral("flat"), QImage()}});
    tw.walk(&screen, false);
    QVERIFY2(tw.unreached.isEmpty(), qPrintable(tw.unreached.join(QLatin1Char('\n'))));
    QCOMPARE(tw.readings, 3);
    QCOMPARE(tw.failures.size(), 1);
    QVERIFY2(tw.failures.first().contains(QLatin1String("run \"terms\" in #ff5a4a4a")), qPrintable(tw.failures.first()));
    QCOMPARE(label->text(), text);
  }

  // The walk's reading of states and marks, on a fixture of one case each: a text made faint
  // only under the pointer (a style sheet's hover rule), only while held down, only while
  // checked; a field made faint only while it holds the focus; a list whose rows are faint only
  // when chosen (none is at rest); a button that its card shows only
  // while the pointer is over it; a dot that carries
  // meaning, too faint for its ground; a painted picture with two named marks, one strong and
  // one faint. Each faint one is found in its state, nothing else is, and every state is put
  // back after.
  void states_and_marks_read() {
    QFrame screen;
    screen.setObjectName(QStringLiteral("twScreen"));
    screen.setStyleSheet(QStringLiteral("QFrame#twScreen { background: #202024; }"));
    screen.resize(420, 160);
    auto make = [&](const QString& text, const QString& name, const QString& rule, int x) {
      auto* b = new QPushButton(text, &screen);
      b->setObjectName(name);
      b->setStyleSheet(QStringLiteral("QPushButton { color: #f2f2f3; background: transparent; border: none; }"
                                      "QPushButton%1 { color: #3a3a40; }").arg(rule));
      b->setGeometry(x, 10, 90, 28);
      return b;
    };
    make(QStringLiteral("Hover"), QStringLiteral("hoverBtn"), QStringLiteral(":hover"), 10);
    QPushButton* held = make(QStringLiteral("Held"), QStringLiteral("heldBtn"), QStringLiteral(":pressed"), 110);
    QPushButton* check = make(QStringLiteral("Check"), QStringLiteral("checkBtn"), QStringLiteral(":checked"), 210);
    check->setCheckable(true);
    auto* field = new QLineEdit(QStringLiteral("Typed"), &screen);
    field->setObjectName(QStringLiteral("focusField"));
    field->setStyleSheet(QStringLiteral("QLineEdit { color: #f2f2f3; background: #202024; border: none; }"
                                        "QLineEdit:focus { color: #3a3a40; }"));
    field->setGeometry(310, 10, 100, 28);
    auto* filled = new QLineEdit(QStringLiteral("Kept"), &screen);
    filled->setObjectName(QStringLiteral("filledField"));
    filled->setPlaceholderText(QStringLiteral("Hint"));
    filled->setStyleSheet(QStringLiteral("QLineEdit { color: #f2f2f3; background: #202024; border: none; }"));
    filled->setGeometry(150, 120, 100, 28);
    QPushButton* off = make(QStringLiteral("Off"), QStringLiteral("offBtn"), QStringLiteral(":disabled"), 10);
    off->setGeometry(10, 120, 90, 28);
    auto* list = new QListWidget(&screen);
    list->setObjectName(QStringLiteral("rows"));
    list->setStyleSheet(QStringLiteral("QListWidget { background: #202024; border: none; }"
                                       "QListWidget::item { color: #f2f2f3; }"
                                       "QListWidget::item:selected { color: #3a3a40; background: #202024; }"));
    list->addItems({QStringLiteral("Kept"), QStringLiteral("Chosen")});
    list->setCurrentRow(1, QItemSelectionModel::NoUpdate);
    list->setGeometry(290, 50, 120, 70);
    auto* card = new TwRevealCard(&screen);
    card->setGeometry(10, 50, 120, 44);
    auto* dot = new QFrame(&screen);
    dot->setObjectName(QStringLiteral("dot"));
    dot->setStyleSheet(QStringLiteral("QFrame#dot { background: #2c2c31; border-radius: 4px; }"));
    dot->setGeometry(150, 60, 8, 8);
    _mark_meaningful(dot, QStringLiteral("state"));
    auto* picture = new TwMarkedPicture(&screen);
    picture->setObjectName(QStringLiteral("picture"));
    picture->setGeometry(200, 60, 70, 24);
    screen.show();
    QVERIFY(ostrel::test::window_exposed(&screen));
    {
      // A sheet's colour sets the placeholder's too: a faint one is given once the sheet is in.
      QPalette pal = filled->palette();
      pal.setColor(QPalette::PlaceholderText, QColor(0x3a, 0x3a, 0x40));
      filled->setPalette(pal);
    }

    TextWalk tw(QStringLiteral("fixture"), {{QStringLiteral("flat"), QImage()}});
    tw.walk(&screen);
    const QString all = tw.failures.join(QLatin1Char('\n'));
    QVERIFY2(tw.unreached.isEmpty(), qPrintable(tw.unreached.join(QLatin1Char('\n'))));
    for (const char* expected : {"button \"Hover\" (QPushButton#hoverBtn) under the pointer",
                                 "button \"Held\" (QPushButton#heldBtn) pressed",
                                 "button \"Check\" (QPushButton#checkBtn) checked",
                                 "field \"Typed\" (QLineEdit#focusField) focused",
                                 "row \"Chosen\" (QListWidget#rows) selected",
                                 "button \"Off\" (QPushButton#offBtn) disabled",
                                 "placeholder \"Hint\" (QLineEdit#filledField), field emptied",
                                 "button \"Go\" (QPushButton#revealed) shown under the pointer",
                                 "mark \"state\" (QFrame#dot)", "mark \"faint\" (QWidget#picture)"})
      QVERIFY2(all.contains(QLatin1String(expected)), qPrintable(QStringLiteral("%1 not found in:\n%2").arg(QLatin1String(expected), all)));
    for (const QString& f : tw.failures)
      QVERIFY2(!f.contains(QLatin1String("\"strong\"")) && f.contains(QRegularExpression(QStringLiteral("under the pointer|pressed|checked|focused|selected|disabled|emptied|mark \"(state|faint)\""))),
               qPrintable(f));
    QVERIFY(!held->isDown());
    QVERIFY(!check->isChecked());
    QVERIFY(card->action->isHidden());
    QVERIFY(!field->hasFocus());
    QVERIFY(off->isEnabled());
    QCOMPARE(filled->text(), QStringLiteral("Kept"));
    QCOMPARE(list->currentRow(), 1);
    QVERIFY(list->selectedItems().isEmpty());
  }

  void setup_pages_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  // The setup window: each page of the stack before the mixer, the port page's failed check
  // with its tips, the MIDI page's guide, and the dialogs of the Connections page's cards.
  void setup_pages() {
    QFETCH(QString, theme);
    if (!tw_part_of_this_run("setup_pages", theme)) QSKIP("walked by another part of the run");
    TestEnv env;
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    set_credential_store(std::make_shared<MemoryCredentialStore>());
    FakeDeck deck;
    QVERIFY(deck.start());
    deck.set_identity(QStringLiteral("1.2.3"), QStringLiteral("SN"));
    QSettings settings(env.settings_file(), QSettings::IniFormat);
    settings.setValue(QStringLiteral("theme_mode"), theme);
    offline_window(settings);
    apply_theme(theme);
    MainWindow::Options o;
    const QString path = deck.path();
    o.port_enumerator = [path] {
      PortInfo deck_port;
      deck_port.name = path;
      deck_port.description = QStringLiteral("Ostrel Deck");
      return QList<PortInfo>{deck_port};
    };
    TwVerdicts v;
    v.theme = theme;
    {
      MainWindow w(&settings, std::make_unique<AppPeers>(&settings), o);
      w.show();
      QVERIFY(ostrel::test::window_exposed(&w));
      v.window = &w;
      v.grounds_of = &TestTextWalk::window_grounds;
      v.still_while = &TestTextWalk::still_while;
      auto* stack = w.findChild<QStackedWidget*>(QStringLiteral("page_stack"));
      QVERIFY(stack);
      for (int i = 0; i < MainWindow::P_MIXER; ++i) {
        w._show(i, false);
        QVERIFY(tw_on_page(stack, i));
        const QString name = QString::fromLatin1(stack->widget(i)->metaObject()->className());
        if (i == MainWindow::P_PORT) {
          PortPage* port = w.findChild<PortPage*>();
          QVERIFY(wait_until([&] { return port->_list->count() >= 1; }, 6000));
        }
        v.walk_window(name, &w);
        if (i == MainWindow::P_PORT) {
          // The check that failed, its tips folded out.
          PortPage* port = w.findChild<PortPage*>();
          deck.set_silent(true);
          port->_probe_reply_s = 0.4;
          port->_list->setCurrentRow(0);
          port->_connect();
          QVERIFY(wait_until([&] { return !port->_check_running && port->_check_shown; }, 20000));
          for (int r = 0; r < port->_list->count(); ++r)
            if (port->_list->item(r)->text().contains(QChar(0x24D8))) {
              QTest::mouseClick(port->_list->viewport(), Qt::LeftButton, {},
                                port->_list->visualItemRect(port->_list->item(r)).center());
              break;
            }
          QVERIFY(wait_until([&] { return port->_tips_shown; }, 4000));
          v.walk_window(name + QStringLiteral(" (check failed)"), &w);
          deck.set_silent(false);
        }
        if (i == MainWindow::P_MIDI) {
          auto* midi = w.findChild<MidiSetupPage*>();
          midi->_howto_btn->click();
          v.walk_window(name + QStringLiteral(" (how to)"), &w);
        }
        if (i == MainWindow::P_CONNECTIONS) {
          auto* page = w.findChild<ConnectionsSetupPage*>();
          for (const QString& key : page->_cards.keys()) {
            bool seen = false;
            when_dialog_opens<FramelessDialog>([&](FramelessDialog* dlg) {
              QVERIFY(ostrel::test::window_exposed(dlg));
              v.walk_dialog(name + QStringLiteral(" dialog ") + key, dlg);
              seen = true;
              dlg->reject();
            });
            page->_open(key);
            if (!seen) v.unreached << QStringLiteral("%1: the %2 card opens no dialog here").arg(name, key);
          }
        }
      }
    }
    set_credential_store(nullptr);
    v.report();
  }

  void window_data() { setup_pages_data(); }
  // The window on the deck: the mixer page, each page and plugin view of the settings, the
  // detail pages, the slot editor, the builder with each kind of step, the slider editor, the
  // key recorder while it records, and the mixer once the deck has gone.
  void window() {
    QFETCH(QString, theme);
    if (!tw_part_of_this_run("window", theme)) QSKIP("walked by another part of the run");
    TwOnDeck run;
    QVERIFY2(run.start(theme, &TestTextWalk::window_grounds, &TestTextWalk::still_while), qPrintable(run.why));
    WindowOnDeck& on = run.on;
    TwVerdicts& v = run.v;
    MainWindow* w = on.w.get();
    MixerPage* page = on.page();

    v.walk_window(QStringLiteral("mixer"), w);

    // The settings: every page the view builds, and every view of its plugins page, with a
    // package held for review (its card in the failure's tint, its Trust & Load) among them.
    _set_pending(QString(64, QLatin1Char('a')),
                 PendingPackage{PLUGINS_DIR() + QStringLiteral("/walk_pending"), QStringLiteral("Walk Pending"),
                                QStringLiteral("walk_pending"), false});
    page->_show_settings_detail();
    auto* view = dynamic_cast<SettingsDialog*>(page->settings_host()._settings_src);
    QVERIFY(view);
    if (PluginsPage* plugins = PluginsPage::of(view)) plugins->_s5_rebuild_installed_plugins();
    // Sections folded under a header (the terms and their link, the plugins' questions): opened
    // as the user opens them, walked, and folded again.
    auto walk_unfolded = [&](const QString& where) {
      QList<QWidget*> opened;
      for (QWidget* header : page->findChildren<QWidget*>(QStringLiteral("s5CollapseHeader"))) {
        auto* caret = header->findChild<QLabel*>(QStringLiteral("s5Caret"));
        if (!header->isVisible() || !caret || caret->text() != QStringLiteral("\u25B8")) continue;
        QTest::mouseClick(header, Qt::LeftButton);
        if (caret->text() == QStringLiteral("\u25BE")) opened << header;
        else v.unreached << QStringLiteral("%1: a folded section did not open").arg(where);
      }
      if (opened.isEmpty()) return;
      v.walk(where + QStringLiteral(", folded sections open"), page);
      for (QWidget* header : opened) QTest::mouseClick(header, Qt::LeftButton);
    };
    for (int i = 0; i < SettingsDialog::kPageCount; ++i) {
      // As the user goes there: a tab's click, or for the page with no tab, the view's switch.
      if (i < static_cast<int>(view->_tab_buttons.size())) view->_tab_buttons[i]->click();
      else view->_switch_page(i);
      QVERIFY(wait_until([&] { return view->_cur_tab == i; }, 4000));
      v.walk(QStringLiteral("settings page %1").arg(i), page);
      walk_unfolded(QStringLiteral("settings page %1").arg(i));
      if (i == view->plugins_page_idx()) {
        PluginsPage* plugins = PluginsPage::of(view);
        QVERIFY(plugins);
        const QList<QPushButton*> segments = view->_s5_seg_box->findChildren<QPushButton*>();
        QCOMPARE(segments.size(), plugins->plug_stack()->count());
        for (int k = 1; k < segments.size(); ++k) {
          segments[k]->click();
          QVERIFY(wait_until([&] { return plugins->plug_stack()->currentIndex() == k; }, 4000));
          v.walk(QStringLiteral("settings plugins view %1").arg(k), page);
          walk_unfolded(QStringLiteral("settings plugins view %1").arg(k));
        }
        segments[0]->click();
      }
    }
    page->_close_detail();

    page->_show_profiles_detail();
    v.walk(QStringLiteral("profiles"), page);
    page->_close_detail();
    page->_show_widgets_detail();
    v.walk(QStringLiteral("widgets"), page);
    page->_close_detail();

    // The slot editor, then the builder over it with each kind of step it offers.
    page->_edit_macro(0);
    QVERIFY(wait_until([&] { return page->macro_editor_panel() && page->macro_editor_panel()->isVisible(); }, 4000));
    v.walk(QStringLiteral("slot editor"), page);
    page->_open_macro_builder(Json::parse(R"({"name":"Go","steps":[{"type":"delay","ms":100}]})"), {});
    auto* builder = page->findChild<MacroBuilderPanel*>();
    QVERIFY(builder);
    QVERIFY(wait_until([&] { return builder->isVisible(); }, 4000));
    v.walk(QStringLiteral("builder"), page);
    builder->_add_btn->click();
    v.walk(QStringLiteral("builder step kinds"), page);
    QStringList kinds;
    for (auto* b : builder->_editor_content->findChildren<QPushButton*>())
      if (!b->property("step_type").toString().isEmpty()) kinds << b->property("step_type").toString();
    QVERIFY(!kinds.isEmpty());
    for (const QString& kind : kinds) {
      builder->_begin_add_step(kind);
      v.walk(QStringLiteral("builder step %1").arg(kind), page, false);
      auto* rec = builder->_editor_content->findChild<KeyRecorderButton*>();
      if (rec && rec->isVisible()) {
        QTest::mouseClick(rec, Qt::LeftButton);
        if (wait_until([&] { return rec->is_recording(); }, 2000))
          v.walk(QStringLiteral("builder step %1 recording").arg(kind), page, false);
        else
          v.unreached << QStringLiteral("the key recorder of %1 did not start recording").arg(kind);
        QTest::keyClick(rec, Qt::Key_Escape);
      }
    }
    builder->_cancel();
    page->_close_detail();

    page->_edit_slider(0);
    QVERIFY(wait_until([&] { return page->slider_editor_panel() && page->slider_editor_panel()->isVisible(); }, 4000));
    v.walk(QStringLiteral("slider editor"), page);

    // The icon manager over the window.
    {
      auto* manager = new IconManagerDialog(on.settings.get(), [] { return nullptr; }, w);
      manager->show();
      QVERIFY(ostrel::test::window_exposed(manager));
      v.walk_dialog(QStringLiteral("icon manager"), manager);
      manager->close();
    }

    // The mixer once the deck has gone.
    on.deck.stop();
    QVERIFY(wait_until([&] {
      for (QLabel* l : w->findChildren<QLabel*>())
        if (l->isVisible() && l->text().contains(QLatin1String("Disconnected"))) return true;
      return false;
    }, 15000));
    v.walk_window(QStringLiteral("mixer without the deck"), w);
    v.report();
  }
  void switched_data() { setup_pages_data(); }
  // The theme switched while the window runs, as the settings' Dark Mode switch switches it:
  // the window started in the other theme, switched, and the mixer walked with the deck
  // connected, then not answering, then gone.
  void switched() {
    QFETCH(QString, theme);
    if (!tw_part_of_this_run("switched", theme)) QSKIP("walked by another part of the run");
    const QString other = theme == QLatin1String("dark") ? QStringLiteral("light") : QStringLiteral("dark");
    TwOnDeck run;
    // A deck that stops answering is found within seconds (but not for a pause of the window's
    // own while the walk renders); no reconnection is tried while the window is walked in that
    // state.
    run.on.tune = [](MainWindow::Options& o) {
      o.intervals.heartbeat_ms = 400;
      o.intervals.freeze_sec = 6.0;
      o.intervals.reconnect_ms = 600000;
    };
    QVERIFY2(run.start(other, &TestTextWalk::window_grounds, &TestTextWalk::still_while), qPrintable(run.why));
    WindowOnDeck& on = run.on;
    TwVerdicts& v = run.v;
    v.theme = theme;
    MainWindow* w = on.w.get();
    MixerPage* page = on.page();
    // The deck has told all it tells after connecting (its firmware and serial number): from
    // here on the status line is redrawn only when the link changes.
    QVERIFY(wait_until([&] {
      const LinkState link = w->session()->link_state();
      return !link.version.isEmpty() && !link.serial.isEmpty();
    }, 15000));

    // The Dark Mode switch, as the user flips it: the settings opened on their first page, the
    // switch clicked, the settings closed.
    auto flip_theme = [&](const QString& to) {
      page->_show_settings_detail();
      auto* view = dynamic_cast<SettingsDialog*>(page->settings_host()._settings_src);
      if (!view) return false;
      view->_tab_buttons[0]->click();
      S5Toggle* dark = nullptr;
      if (!wait_until([&] {
            dark = page->findChild<S5Toggle*>(QStringLiteral("s5DarkMode"));
            return dark && dark->isVisible();
          }, 6000))
        return false;
      QTest::mouseClick(dark, Qt::LeftButton);
      page->_close_detail();
      return _is_light_mode() == (to == QLatin1String("light")) && panels_settled(page, 6000);
    };
    auto status_reads = [&](const QString& text, int within_ms) {
      return wait_until([&] {
        for (QLabel* l : w->findChildren<QLabel*>())
          if (l->isVisible() && l->text().startsWith(text)) return true;
        return false;
      }, within_ms);
    };

    // The pages the mixer builds on first need, built before the switch.
    page->_show_profiles_detail();
    QVERIFY(panels_settled(page, 6000));
    page->_close_detail();
    page->_show_widgets_detail();
    QVERIFY(panels_settled(page, 6000));
    page->_close_detail();
    page->_edit_slider(0);
    QVERIFY(wait_until([&] { return page->slider_editor_panel() && page->slider_editor_panel()->isVisible(); }, 4000));
    page->_edit_macro(0);
    QVERIFY(wait_until([&] { return page->macro_editor_panel() && page->macro_editor_panel()->isVisible(); }, 4000));
    page->_close_detail();
    QVERIFY(panels_settled(page, 6000));

    QVERIFY(flip_theme(theme));
    QVERIFY(status_reads(QStringLiteral("Connected"), 15000));
    v.walk_window(QStringLiteral("mixer, theme switched"), w);
    page->_show_profiles_detail();
    v.walk(QStringLiteral("profiles, theme switched"), page);
    page->_close_detail();
    page->_show_widgets_detail();
    v.walk(QStringLiteral("widgets, theme switched"), page);
    page->_close_detail();
    page->_edit_slider(0);
    QVERIFY(wait_until([&] { return page->slider_editor_panel() && page->slider_editor_panel()->isVisible(); }, 4000));
    v.walk(QStringLiteral("slider editor, theme switched"), page);
    page->_edit_macro(0);
    QVERIFY(wait_until([&] { return page->macro_editor_panel() && page->macro_editor_panel()->isVisible(); }, 4000));
    v.walk(QStringLiteral("slot editor, theme switched"), page);
    page->_close_detail();
    QVERIFY(panels_settled(page, 6000));

    on.deck.set_silent(true);
    QVERIFY(status_reads(QStringLiteral("Not responding"), 30000));
    v.walk_window(QStringLiteral("mixer, theme switched, deck not answering"), w);

    // The deck gone while the other theme is in force, then the theme switched.
    QVERIFY(flip_theme(other));
    on.deck.stop();
    QVERIFY(status_reads(QStringLiteral("Disconnected"), 15000));
    QVERIFY(flip_theme(theme));
    v.walk_window(QStringLiteral("mixer, deck gone, theme switched"), w);
    v.report();
  }

  void dialogs_data() { setup_pages_data(); }
  // The dialogs the window opens over itself: save profile with applications to link, the icon
  // manager's page of the deck's drive with an icon selected, the icon library with one of its
  // own icons selected, the upload queue once it has run, and the deck's icon editor with its
  // list. What is not walked yet is printed.
  void dialogs() {
    QFETCH(QString, theme);
    if (!tw_part_of_this_run("dialogs", theme)) QSKIP("walked by another part of the run");
    TwOnDeck run;
    QVERIFY2(run.start(theme, &TestTextWalk::window_grounds, &TestTextWalk::still_while), qPrintable(run.why));
    WindowOnDeck& on = run.on;
    TwVerdicts& v = run.v;
    MainWindow* w = on.w.get();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    auto write_icon = [](const QString& folder, const QString& name) {
      QImage img(48, 48, QImage::Format_ARGB32);
      img.fill(QColor(40, 140, 200));
      return QDir().mkpath(folder) && img.save(QDir(folder).filePath(name));
    };

    {
      profile_app_lookup() = {[] { return QStringList{QStringLiteral("Editor.exe"), QStringLiteral("Game.exe")}; },
                              [] { return QStringLiteral("Tool.exe"); }};
      auto* dlg = new SaveProfileDialog(QStringLiteral("Gaming"), QVariant(QStringList{"Game.exe"}), w);
      dlg->show();
      QVERIFY(ostrel::test::window_exposed(dlg));
      v.walk_dialog(QStringLiteral("save profile"), dlg);
      delete dlg;
      profile_app_lookup() = {};
    }
    {
      // The deck as a drive: a folder with its icons, one of them selected.
      const QString drive = dir.filePath(QStringLiteral("drive"));
      QVERIFY(write_icon(_drive_icons_dir(drive), QStringLiteral("play.png")));
      QVERIFY(write_icon(_drive_icons_dir(drive), QStringLiteral("volume.png")));
      auto* manager = new IconManagerDialog(on.settings.get(), [] { return nullptr; }, w);
      manager->show();
      QVERIFY(ostrel::test::window_exposed(manager));
      manager->_drive = drive;
      manager->_show_manage_page();
      QVERIFY(wait_until([&] { return manager->_stack->currentIndex() == 2 && manager->_icon_cards.size() == 2; }, 8000));
      v.walk_dialog(QStringLiteral("icon manager drive"), manager);
      manager->_on_card_clicked(QStringLiteral("play.png"));
      QVERIFY(wait_until([&] { return manager->_sel_bar->isVisible(); }, 4000));
      v.walk_dialog(QStringLiteral("icon manager drive, one selected"), manager);
      manager->_drive.reset();
      delete manager;
    }
    {
      QVERIFY(write_icon(USER_ICONS_DIR(), QStringLiteral("walk-library.png")));
      auto* lib = new IconBrowserDialog(on.settings.get(), {}, {}, w);
      lib->show();
      QVERIFY(ostrel::test::window_exposed(lib));
      QVERIFY(wait_until([&] { return lib->_my_cards.contains(QStringLiteral("walk-library.png")); }, 8000));
      v.walk_dialog(QStringLiteral("icon library"), lib);
      lib->_toggle(QStringLiteral("walk-library.png"), lib->_my_cards.value(QStringLiteral("walk-library.png")));
      QVERIFY(lib->_my_selected.contains(QStringLiteral("walk-library.png")));
      v.walk_dialog(QStringLiteral("icon library, one selected"), lib);
      delete lib;
    }
    std::shared_ptr<CDCReader> reader = w->session()->_get_active_reader();
    QVERIFY(reader);
    {
      QVector<IconQueueItem> items;
      for (const QString& n : {QStringLiteral("walk-a.png"), QStringLiteral("walk-b.png")}) {
        QVERIFY(write_icon(dir.path(), n));
        QFile f(dir.filePath(n));
        QVERIFY(f.open(QIODevice::ReadOnly));
        items.push_back({dir.filePath(n), n, f.readAll()});
      }
      auto* queue = new _IconUploadQueueDialog(w, reader, items, false, {});
      queue->show();
      QVERIFY(ostrel::test::window_exposed(queue));
      QVERIFY(wait_until([&] { return queue->_close_btn->isEnabled() && queue->_worker == nullptr; }, 20000));
      v.walk_dialog(QStringLiteral("upload queue, done"), queue);
      queue->accept();
      delete queue;
    }
    {
      auto* editor = new _EditIconsDialog(w, reader, USER_ICONS_DIR());
      editor->show();
      QVERIFY(ostrel::test::window_exposed(editor));
      QVERIFY(wait_until([&] { return !editor->busy() && !editor->_rows.isEmpty(); }, 10000));
      v.walk_dialog(QStringLiteral("deck icon editor"), editor);
      editor->accept();
      delete editor;
    }
    v.report();
  }

  void services_data() { setup_pages_data(); }
  // The settings' Connections page with each card's form open in it, as the card's button
  // opens it (a form walked again at each choice of its lists that changes what it shows; the
  // account's refusals and second step as its sign-in brings them), and the plugins'
  // marketplace with a catalog the maker's service serves on loopback.
  void services() {
    QFETCH(QString, theme);
    if (!tw_part_of_this_run("services", theme)) QSKIP("walked by another part of the run");
    QTemporaryDir maker_dir;
    QVERIFY(maker_dir.isValid());
    FakeMakerService maker(maker_dir.path());
    QVERIFY2(maker.ok(), qPrintable(maker.error()));
    maker.trust_in_process();
    Json catalog = Json::array();
    int n = 0;
    for (const char* name : {"OBS Scene Deck Switcher", "System Stats Monitor", "Now Playing Pro", "Weather"}) {
      const int i = n++;
      catalog.push_back(Json{{"id", "p" + std::to_string(i)},
                             {"name", name},
                             {"author", "Ostrel"},
                             {"version", "1.0.0"},
                             {"category", i % 2 ? "Utilities" : "Streaming"},
                             {"description", std::string(name) + " on a key of the deck, with its own settings page."}});
    }
    // The tiles in each of their states: installed, coming soon, one whose install hangs (its
    // download overlay over it: the download is asked of a server that never answers) and one
    // whose install fails (the page says why, in red).
    SilentListener silent;
    auto add = [&](const char* id, const char* name, Json more) {
      Json e{{"id", id}, {"name", name}, {"author", "Ostrel"}, {"version", "1.0.0"}, {"category", "Utilities"},
             {"description", std::string(name) + " on a key of the deck."}};
      for (auto& [k, v] : more.items()) e[k] = v;
      catalog.push_back(e);
    };
    add("walk_installed", "Installed Meter", Json{{"plugin_filename", "walk_installed"}});
    add("walk_soon", "Soon Widget", Json{{"coming_soon", true}});
    add("walk_hangs", "Slow Download", Json{{"download_url", (silent.base() + QStringLiteral("/hangs.zip")).toStdString()}});
    add("walk_fails", "No Address", Json::object());
    maker.set_reply("/api/plugins/catalog", catalog.dump());
    const QString base = maker.base();
    TwOnDeck run;
    QVERIFY2(run.start(theme, &TestTextWalk::window_grounds, &TestTextWalk::still_while,
                       [&](QSettings& s) {
                         // The maker's service here, and its catalog read from it.
                         s.setValue(QStringLiteral("maker_base_url"), base);
                         std::unique_ptr<QSettings> own = open_settings();
                         own->setValue(QStringLiteral("maker_base_url"), base);
                         own->sync();
                         qunsetenv("OSTREL_PLUGIN_CATALOG");
                         _reset_catalog_locations_for_tests();
                         QDir().mkpath(PLUGINS_DIR() + QStringLiteral("/walk_installed"));
                       }),
             qPrintable(run.why));
    TwVerdicts& v = run.v;
    MixerPage* page = run.on.page();

    // The Connections page, found among the settings' tabs as the one that shows the cards.
    page->_show_settings_detail();
    auto* view = dynamic_cast<SettingsDialog*>(page->settings_host()._settings_src);
    QVERIFY(view);
    ConnectionsPage* conn = nullptr;
    for (QPushButton* tab : view->_tab_buttons) {
      tab->click();
      if (wait_until([&] {
            return view->connections() && view->connections()->built() && view->connections()->list_host()->isVisible();
          }, 3000)) {
        conn = view->connections();
        break;
      }
    }
    QVERIFY2(conn, "no tab shows the Connections page");
    QVERIFY(wait_until([&] { return conn->probe_applied(); }, 10000));
    // A failure the page tells over its list (a sign-out the keyring would not do), in the
    // failure's colour on the glass.
    conn->list_note()->setText(QStringLiteral("Could not sign out: no keyring on this desktop. The account stays signed in."));
    conn->list_note()->show();
    v.walk(QStringLiteral("settings connections, a failure told"), page);
    conn->list_note()->hide();
    for (_S5ServiceCard* card : std::vector<_S5ServiceCard*>(conn->_conn_card_order)) {
      const QString name = card->property("service").toString();
      // The other services fold under their header: opened as the user opens it.
      if (!card->isVisible() && conn->other_header()->isVisible() && !conn->_other_expanded)
        QTest::mouseClick(conn->other_header(), Qt::LeftButton);
      QPushButton* open = card->_connect_btn->isVisible() ? card->_connect_btn : card->_edit_btn;
      if (!open->isVisible()) {
        v.unreached << QStringLiteral("the %1 card: no button to open its form").arg(name);
        continue;
      }
      QTest::mouseClick(open, Qt::LeftButton);
      if (!wait_until([&] { return conn->editing() && conn->active_dialog() && conn->active_service() == name; }, 6000)) {
        v.unreached << QStringLiteral("the %1 card: its form did not open").arg(name);
        continue;
      }
      const QString where = QStringLiteral("settings form %1").arg(name);
      v.walk(where, page);
      tw_walk_choices(v, where, page, conn->active_dialog()->_content);
      // A connection test that fails, as a user meets it: an address on loopback where nothing
      // listens, the form's test button pressed, and its answer awaited.
      FramelessDialog* form = conn->active_dialog();
      auto walk_failed_test = [&](QLineEdit* host, const QString& address, QLineEdit* secret, QPushButton* test,
                                  QLabel* status, const QString& busy) {
        host->clear();
        QTest::keyClicks(host, address);
        if (secret) {
          secret->clear();
          QTest::keyClicks(secret, QStringLiteral("walk-secret"));
        }
        QTest::mouseClick(test, Qt::LeftButton);
        if (!wait_until([&] { return test->isEnabled() && !status->text().isEmpty() && status->text() != busy; },
                        20000)) {
          v.unreached << QStringLiteral("the %1 form: its failed test never answered").arg(name);
          return;
        }
        v.walk(where + QStringLiteral(", test failed"), page);
      };
      const quint16 closed = [] {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost) ? probe.serverPort() : quint16(1);
      }();
      const QString loopback = QStringLiteral("127.0.0.1:%1").arg(closed);
      if (auto* ha = qobject_cast<HALoginDialog*>(form)) {
        walk_failed_test(ha->_url_edit, QStringLiteral("http://") + loopback, ha->_token_edit, ha->_test_btn,
                         ha->_status_lbl, QStringLiteral("Testing\u2026"));
      } else if (auto* obs = qobject_cast<OBSLoginDialog*>(form)) {
        obs->_port_edit->clear();
        QTest::keyClicks(obs->_port_edit, QString::number(closed));
        walk_failed_test(obs->_host_edit, QStringLiteral("127.0.0.1"), obs->_pass_edit, obs->_test_btn, obs->_status,
                         QStringLiteral("Connecting\u2026"));
      } else if (auto* printer = qobject_cast<PrinterLoginDialog*>(form)) {
        if (printer->_host_edit->isVisible())
          walk_failed_test(printer->_host_edit, loopback,
                           printer->_api_key_edit->isVisible() ? printer->_api_key_edit : nullptr, printer->_test_btn,
                           printer->_status, QStringLiteral("Testing\u2026"));
      }
      if (auto* spotify = qobject_cast<SpotifyLoginDialog*>(form)) {
        // Authorize pressed: the form waits for the browser, which here opens nothing and
        // never comes back, its answer awaited on a free loopback port.
        spotify->_configure_worker = [closed](_SpotifyAuthWorker* worker) {
          worker->set_listen_port(closed);
          worker->set_url_opener([](const QUrl&) {});
        };
        spotify->_id_edit->clear();
        QTest::keyClicks(spotify->_id_edit, QStringLiteral("walk-client"));
        QTest::mouseClick(spotify->_auth_btn, Qt::LeftButton);
        if (wait_until([&] { return spotify->_status_lbl->text() == QStringLiteral("Waiting for approval in browser\u2026"); },
                       10000))
          v.walk(where + QStringLiteral(", waiting for the browser"), page);
        else
          v.unreached << QStringLiteral("the %1 form: its authorization never waited for the browser").arg(name);
      }
      if (auto* account = qobject_cast<OstrelLoginDialog*>(form)) {
        // The account's sign-in as a user meets it: refused with its fields empty, then its
        // second step (the service asks for a code), refused with no code.
        QTest::mouseClick(account->_signin_btn, Qt::LeftButton);
        QVERIFY(wait_until([&] { return account->_err->isVisible(); }, 4000));
        v.walk(where + QStringLiteral(", fields missing"), page);
        maker.set_reply("/dashboard/api/auth/app-login.php", R"({"requires_2fa": true})");
        QTest::keyClicks(account->_email, QStringLiteral("walk@example.com"));
        QTest::keyClicks(account->_password, QStringLiteral("secret"));
        QTest::mouseClick(account->_signin_btn, Qt::LeftButton);
        QVERIFY(wait_until([&] { return account->_stack->currentIndex() == 1 && account->_code->isVisible(); }, 15000));
        v.walk(where + QStringLiteral(", second step"), page);
        QTest::mouseClick(account->_verify_btn, Qt::LeftButton);
        QVERIFY(wait_until([&] { return account->_err2->isVisible(); }, 4000));
        v.walk(where + QStringLiteral(", second step, code missing"), page);
      }
      QTest::mouseClick(conn->editor_back(), Qt::LeftButton);
      QVERIFY2(wait_until([&] { return !conn->editing() && conn->list_host()->isVisible(); }, 6000), qPrintable(name));
    }
    page->_close_detail();

    // The marketplace, opened as the mixer's Discover opens it, once its catalog's tiles are in.
    page->_open_plugin_discover();
    MarketplaceBrowser* market = nullptr;
    QVERIFY(wait_until(
        [&] {
          for (MarketplaceBrowser* m : page->findChildren<MarketplaceBrowser*>())
            if (m->isVisible()) market = m;
          return market && !market->fetch_worker() && market->intro_played() &&
                 market->findChildren<QFrame*>(QStringLiteral("mbTile")).size() >= int(catalog.size());
        },
        20000));
    v.walk(QStringLiteral("marketplace"), page);
    auto tile_of = [&](const char* id) -> QFrame* {
      for (QFrame* t : market->findChildren<QFrame*>(QStringLiteral("mbTile")))
        if (t->property("mb_id").toString() == QLatin1String(id)) return t;
      return nullptr;
    };
    QFrame* hangs = tile_of("walk_hangs");
    QVERIFY(hangs);
    market->page_scroll()->ensureWidgetVisible(hangs);
    QTest::mousePress(hangs, Qt::LeftButton, {}, hangs->rect().center());
    QVERIFY(wait_until([&] { return silent.accepted() > 0 && !animating(market); }, 10000));
    v.walk(QStringLiteral("marketplace, installing"), page);
    QFrame* fails = tile_of("walk_fails");
    QVERIFY(fails);
    market->page_scroll()->ensureWidgetVisible(fails);
    QTest::mousePress(fails, Qt::LeftButton, {}, fails->rect().center());
    QVERIFY(wait_until([&] { return market->status()->isVisible() && market->status()->text().startsWith("Couldn't"); },
                       10000));
    v.walk(QStringLiteral("marketplace, an install failed"), page);
    page->_close_detail();
    silent.stop();
    v.report();
  }
};

OSTREL_QTEST_MAIN(TestTextWalk)
#include "test_text_walk.moc"
