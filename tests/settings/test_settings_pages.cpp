// The General and Device pages: what a first start shows, what each control stores and sends,
// and that an answer box claims success only when the line really went out.
#include "core/paths.h"
#include "core/settings.h"
#include "fake_settings_host.h"
#include "settings/settings_dialog.h"
#include "support/message_box_answerer.h"
#include "support/local_favicons.h"
#include "support/test_env.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"

#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Every test opens the same pages.ini, so the clear is what keeps one test's values out of the
// next. The dialogs get the bare pointer: a test keeps the returned owner in a local declared
// before its view, so the view is destroyed first.
std::unique_ptr<QSettings> fresh_page_settings() {
  auto s = std::make_unique<QSettings>(QDir(CONFIG_ROOT()).filePath(QStringLiteral("pages.ini")), QSettings::IniFormat);
  s->clear();
  return s;
}

// The search goes through all descendants and needs both the type and the object name to match. It
// gives null when nothing does, which first_start_defaults uses to show that a control is absent;
// callers that use the result directly need the control to exist.
template <class T>
T* child(QWidget* root, const char* name) {
  return root->findChild<T*>(QString::fromLatin1(name));
}

// The value label has the same object name in each stepper, so the stepper is found first and the
// label is looked for only inside it.
QString step_value(QWidget* root, const char* stepper) {
  return child<QWidget>(root, stepper)->findChild<QLabel*>(QStringLiteral("s5StepValue"))->text();
}

}  // namespace

class TestSettingsPages : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() { keep_favicons_local(); }

  // The settings are empty here, so each value checked below is the page's own fallback and not
  // something stored.
  void first_start_defaults() {
    auto s = fresh_page_settings();
    FakeSettingsHost host;
    SettingsDialog view(s.get(), &host);
    // Page 1 is the Device page. The lookups start at the content widget above the pages, so the
    // General page's toggles are found as well, whichever page is current.
    view._switch_page(1);
    QWidget* c = view._content;
    QVERIFY(child<S5Toggle>(c, "s5DarkMode")->isChecked());
    QVERIFY(child<S5Toggle>(c, "s5Aurora")->isChecked());
    QVERIFY(!child<S5Toggle>(c, "s5StartMinimized")->isChecked());
    QVERIFY(child<S5Toggle>(c, "s5AutoConnect")->isChecked());
    // Start at login does something on Windows only: elsewhere it is not offered.
    QVERIFY(!child<S5Toggle>(c, "s5RunOnStartup"));
    for (QLabel* l : c->findChildren<QLabel*>(QStringLiteral("s5RowLabel"))) QVERIFY(l->text() != "Run on Startup");
    // The chosen curve can be told only by its button's style: the tests take 0.16 in the style
    // sheet as the mark of the selected one. Restyling the buttons means changing these checks
    // too.
    QVERIFY(child<QPushButton>(c, "s5CurveLinear")->styleSheet().contains(QStringLiteral("0.16")));
    QCOMPARE(step_value(c, "s5AudioRefresh"), QStringLiteral("500ms"));
    QCOMPARE(step_value(c, "s5DefaultVolume"), QStringLiteral("80%"));
    // Before the deck answers, the connection row carries the session's first type name.
    QVERIFY(wait_until([&] { return !c->findChildren<QLabel*>(QStringLiteral("s5RowLabel")).isEmpty(); }, 1000));
    // Several rows share the label name, so one match anywhere is enough and the order of the rows
    // does not matter.
    bool found = false;
    for (QLabel* l : c->findChildren<QLabel*>(QStringLiteral("s5RowLabel"))) found |= l->text() == "Ostrel Deck";
    QVERIFY(found);
    QCOMPARE(child<QPushButton>(c, "s5Disconnect")->text(), QStringLiteral("RECONNECT"));
  }

  // The curve buttons store 0 for linear and 1 for log, so a stored 2 names no curve, and "fast"
  // is no number. The page must open on linear and 500ms, as if neither key were there.
  void unreadable_numbers_count_as_defaults() {
    auto s = fresh_page_settings();
    s->setValue(QStringLiteral("slider_curve"), 2);
    s->setValue(QStringLiteral("audio_refresh_ms"), QStringLiteral("fast"));
    FakeSettingsHost host;
    host.reader = true;
    SettingsDialog view(s.get(), &host);
    view._switch_page(1);
    QWidget* c = view._content;
    QVERIFY(child<QPushButton>(c, "s5CurveLinear")->styleSheet().contains(QStringLiteral("0.16")));
    QCOMPARE(step_value(c, "s5AudioRefresh"), QStringLiteral("500ms"));
    child<QPushButton>(c, "s5CurveLog")->click();
    QCOMPARE(s->value(QStringLiteral("slider_curve")).toInt(), 1);
    QVERIFY(child<QPushButton>(c, "s5CurveLog")->styleSheet().contains(QStringLiteral("0.16")));
    child<QPushButton>(c, "s5CurveLog")->click();  // the selected curve sends again
    // The whole list is compared: one line for each of the two clicks, ended by a newline, and
    // nothing sent merely because the page was opened.
    QCOMPARE(host.device.written, (QStringList{"SET_CURVE,1\n", "SET_CURVE,1\n"}));
    // Without a deck the choice is still stored, silently.
    host.device.write_ok = false;
    child<QPushButton>(c, "s5CurveLinear")->click();
    QCOMPARE(s->value(QStringLiteral("slider_curve")).toInt(), 0);
    auto* plus = child<QWidget>(c, "s5DefaultVolume")->findChild<QPushButton*>(QStringLiteral("s5StepPlus"));
    plus->click();
    // Nothing was stored for the volume, so the step starts from the default: 80 plus one step of
    // 5 gives 85.
    QCOMPARE(s->value(QStringLiteral("default_volume")).toInt(), 85);
  }

  // Success is told only for a line that was written.
  void device_actions_report_what_happened_data() {
    // The columns are the button's object name, whether the fake link accepts the write, the line
    // expected on it, and the title and text of the closing box.
    QTest::addColumn<QString>("button");
    QTest::addColumn<bool>("written");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("answer");
    QTest::newRow("calibration sent") << "s5CalReset" << true << "CAL_RESET\n" << "Calibration Reset"
                                      << "Slider calibration has been reset to defaults.";
    QTest::newRow("calibration lost") << "s5CalReset" << false << "CAL_RESET\n" << "Calibration Reset"
                                      << "Could not communicate with device. Is it connected?";
    QTest::newRow("factory reset sent") << "s5FactoryReset" << true << "FACTORY_RESET\n" << "Factory Reset"
                                        << "Device has been reset and is rebooting.";
    QTest::newRow("factory reset lost") << "s5FactoryReset" << false << "FACTORY_RESET\n" << "Factory Reset"
                                        << "Could not communicate with device. Is it connected?";
  }
  // Each row presses its button twice. The first press is declined and must send nothing; the
  // second is confirmed, sends the line and ends with a box telling the result. That makes three
  // boxes: two questions and one report.
  void device_actions_report_what_happened() {
    QFETCH(QString, button);
    QFETCH(bool, written);
    QFETCH(QString, line);
    QFETCH(QString, title);
    QFETCH(QString, answer);
    auto s = fresh_page_settings();
    // A curve is stored beforehand so that the last check can tell whether the action removed it.
    s->setValue(QStringLiteral("slider_curve"), 1);
    FakeSettingsHost host;
    host.reader = true;
    host.device.write_ok = written;
    SettingsDialog view(s.get(), &host);
    view._switch_page(1);
    MessageBoxAnswerer boxes;
    // Answers are queued before the click that raises the box, because the question is asked and
    // settled while the click is still running.
    boxes.answer_next(QMessageBox::No);  // the first time: changed one's mind
    child<QPushButton>(view._content, button.toLatin1().constData())->click();
    QVERIFY(host.device.written.isEmpty());
    boxes.answer_next(QMessageBox::Yes);
    boxes.answer_next(QMessageBox::Ok);
    child<QPushButton>(view._content, button.toLatin1().constData())->click();
    // This holds for the "lost" rows too: the fake notes the line it was handed even when write_ok
    // makes the write fail.
    QCOMPARE(host.device.written, QStringList{line});
    // Told once the link reports the line's fate, which may come after the click returned.
    QVERIFY(test::wait_until([&] { return boxes.seen.size() == 3; }, 3000));
    // Boxes 0 and 1 were the questions, so index 2 is the report.
    QCOMPARE(boxes.seen[2].title, title);
    QCOMPARE(boxes.seen[2].text, answer);
    QCOMPARE(boxes.seen[2].icon, written ? QMessageBox::Information : QMessageBox::Warning);
    // Only a factory reset that was really written forgets the stored curve. With FACTORY_RESET
    // lost, or with CAL_RESET either way, slider_curve must still be there.
    const bool curve_removed = line.startsWith(QLatin1String("FACTORY")) && written;
    QCOMPARE(s->contains(QStringLiteral("slider_curve")), !curve_removed);
  }

  // The type, serial and firmware come from the device, and a QLabel left on its automatic format
  // would render such text as markup. Labels that show it must therefore be set to plain text.
  void device_texts_are_plain() {
    auto s = fresh_page_settings();
    FakeSettingsHost host;
    host.reader = true;
    host.port = QStringLiteral("/dev/ttyACM0");
    host.device.type = QStringLiteral("<img src=x>R5K");
    host.device.serial = QStringLiteral("<b>SN</b>");
    host.device.firmware = QStringLiteral("<i>2</i>");
    SettingsDialog view(s.get(), &host);
    view._switch_page(1);
    for (QLabel* l : view._placeholders[1]->findChildren<QLabel*>()) {
      if (l->text().contains(QLatin1Char('<'))) QCOMPARE(l->textFormat(), Qt::PlainText);
    }
    // The loop above would also pass if no label held a "<", so this makes sure the device's type
    // is really on the page, unchanged.
    bool type_shown = false;
    for (QLabel* l : view._content->findChildren<QLabel*>(QStringLiteral("s5RowLabel"))) {
      type_shown |= l->text() == QLatin1String("<img src=x>R5K");
    }
    QVERIFY(type_shown);
  }

  void disconnect_and_reconnect_follow_the_reader() {
    auto s = fresh_page_settings();
    FakeSettingsHost host;
    host.reader = true;
    host.device.connected = true;
    host.port = QStringLiteral("/dev/ttyACM0");
    SettingsDialog view(s.get(), &host);
    view._switch_page(1);
    // This pointer is used through all the state changes below, so the page has to update the
    // button in place and not build a new one.
    auto* b = child<QPushButton>(view._content, "s5Disconnect");
    QCOMPARE(b->text(), QStringLiteral("DISCONNECT"));
    b->click();
    QCOMPARE(host.calls, QStringList{"user_disconnect"});
    QCOMPARE(b->text(), QStringLiteral("RECONNECT"));
    // No reader: a reconnect on the next turn. The button waits for its answer (it says
    // Disconnect only once something connected) and the line under the row says so.
    auto* note = child<QLabel>(view._content, "s5DeviceConnNote");
    b->click();
    QCOMPARE(b->text(), QStringLiteral("RECONNECT"));
    QVERIFY(!b->isEnabled());
    QCOMPARE(note->text(), QStringLiteral("Reconnecting\u2026"));
    QCOMPARE(host.calls.size(), 1);
    QVERIFY(wait_until([&] { return host.calls.size() == 2; }, 1000));
    QCOMPARE(host.calls.last(), QStringLiteral("reconnect_device"));
    // Each answer as the page tells it.
    struct Answer {
      // The first two fields are what the host hands to the reconnect callback: the outcome, then
      // the port on success or the reason on failure. The last two are what the page must show for
      // it.
      bool connected;
      const char* why;
      const char* note;  // null: hidden
      const char* button;
    };
    // The known reason "no deck found" becomes advice, another reason is quoted after "Could not
    // reconnect:", and an empty one shows no note. The successful answer must stay last, since the
    // loop stops there.
    const Answer answers[] = {
        {false, "no deck found", "No deck found. Plug in the Ostrel Deck and press Reconnect again.", "RECONNECT"},
        {false, "Serial error: could not open port '/dev/ttyACM0': No such file or directory",
         "Could not reconnect: Serial error: could not open port '/dev/ttyACM0': No such file or directory",
         "RECONNECT"},
        {false, "", nullptr, "RECONNECT"},  // a Disconnect came first
        {true, "/dev/ttyACM0", nullptr, "DISCONNECT"},
    };
    for (const Answer& a : answers) {
      if (!b->isEnabled()) {
        // The fake's state is changed before the callback runs, so a page that looks at the link
        // while handling the answer finds it in agreement.
        host.device.connected = a.connected;
        host.reader = a.connected;
        // Callbacks pile up in the list, one for each request, so the newest is the one still
        // waiting.
        host.reconnect_answers.back()(a.connected, QString::fromLatin1(a.why));
      }
      QVERIFY2(b->isEnabled(), a.why);
      QCOMPARE(b->text(), QString::fromLatin1(a.button));
      // The view is never shown in this test, so isVisible() would be false for every widget;
      // isVisibleTo() tells whether the note itself is hidden.
      QCOMPARE(note->isVisibleTo(view._content), a.note != nullptr);
      if (a.note) QCOMPARE(note->text(), QString::fromUtf8(a.note));
      // Once connected the button says DISCONNECT, and another click would end the link instead of
      // asking for it.
      if (a.connected) break;
      // Counted before the click, so that the wait sees exactly one new request: after the first
      // answer the list must grow from 1 to 2.
      const size_t asked = host.reconnect_answers.size();
      b->click();  // asks again
      QVERIFY(!b->isEnabled());
      QVERIFY(wait_until([&] { return host.reconnect_answers.size() == asked + 1; }, 1000));
    }
  }

  // The page shows the link's state, not whether a reader object is left: a deck unplugged
  // mid-session leaves the reader behind until the next connection.
  void device_page_follows_the_link() {
    auto s = fresh_page_settings();
    FakeSettingsHost host;
    host.reader = true;
    host.port = QStringLiteral("/dev/ttyACM0");
    host.device.connected = true;
    host.device.serial = QStringLiteral("A1");
    SettingsDialog view(s.get(), &host);
    view._switch_page(1);
    // Collects the visible, non-empty labels afresh at each call. The list's contains() compares
    // whole entries and case, so "Connected" is not found in "connected via ..." or in
    // "Disconnected".
    const auto texts = [&] {
      QStringList out;
      for (QLabel* l : view._placeholders[1]->findChildren<QLabel*>()) {
        if (l->isVisibleTo(view._placeholders[1]) && !l->text().isEmpty()) out << l->text();
      }
      return out;
    };
    auto* b = child<QPushButton>(view._content, "s5Disconnect");
    QVERIFY(texts().contains(QStringLiteral("connected via /dev/ttyACM0 \u00B7 SN A1")));
    QVERIFY(texts().contains(QStringLiteral("Connected")));
    QCOMPARE(b->text(), QStringLiteral("DISCONNECT"));

    host.device.connected = false;  // unplugged: the reader object is still there
    // Changing the fake's flag tells the page nothing, so the refresh is called by hand.
    view._s5_refresh_meta();
    QVERIFY2(texts().contains(QStringLiteral("not connected")), qPrintable(texts().join('|')));
    QVERIFY(!texts().contains(QStringLiteral("Connected")));
    QVERIFY(texts().contains(QStringLiteral("Unknown")));
    QVERIFY(texts().contains(QStringLiteral("Disconnected")));
    QCOMPARE(b->text(), QStringLiteral("RECONNECT"));
    b->click();  // asks for the link, never a Disconnect of a reader that is only left over
    QVERIFY(wait_until([&] { return host.calls.size() == 1; }, 1000));
    QCOMPARE(host.calls, QStringList{"reconnect_device"});

    // The reconnect asked for above is never answered here: the refresh alone must bring the
    // button back to DISCONNECT once the link is up.
    host.device.connected = true;
    view._s5_refresh_meta();
    QCOMPARE(b->text(), QStringLiteral("DISCONNECT"));
    QVERIFY(texts().contains(QStringLiteral("connected via /dev/ttyACM0 \u00B7 SN A1")));
  }

  void theme_and_background() {
    auto s = fresh_page_settings();
    FakeSettingsHost host;
    SettingsDialog view(s.get(), &host);
    QSignalSpy themes(&view, &SettingsDialog::theme_changed);
    child<S5Toggle>(view._content, "s5DarkMode")->setChecked(false);
    QCOMPARE(themes.size(), 1);
    QCOMPARE(themes[0][0].toString(), QStringLiteral("light"));
    // The theme mode is looked up through open_settings(), while the toggles below are checked in
    // the settings object given to the view.
    QCOMPARE(open_settings()->value(QStringLiteral("theme_mode")).toString(), QStringLiteral("light"));
    // The theme belongs to the whole process, so dark is put back before the test goes on.
    apply_theme(QStringLiteral("dark"));
    child<S5Toggle>(view._content, "s5Aurora")->setChecked(false);
    QCOMPARE(s->value(QStringLiteral("aurora_animate")).toString(), QStringLiteral("false"));
    // The full list also shows that the theme switch before it made no call on the host.
    QCOMPARE(host.calls, QStringList{"aurora:0"});
    child<S5Toggle>(view._content, "s5StartMinimized")->setChecked(true);
    QCOMPARE(s->value(QStringLiteral("start_minimized")).toString(), QStringLiteral("true"));
  }

  // A row that opens something opens it from its text as from its chevron; a press that
  // leaves the row before it is released opens nothing.
  void clicking_a_rows_text_opens_it() {
    auto s = fresh_page_settings();
    FakeSettingsHost host;
    // A counter and not a flag, so a click handled by both the text and its row would show up as
    // 2. It is declared before the view because the callback holds a reference to it.
    int opened = 0;
    SettingsExtensions ext;
    ext.open_icon_manager = [&opened](SettingsDialog&) { ++opened; };
    SettingsDialog view(s.get(), &host, ext);
    view._switch_page(1);
    view.show();
    QVERIFY(ostrel::test::window_exposed(&view));
    QLabel* text = nullptr;
    for (QLabel* l : view._content->findChildren<QLabel*>(QStringLiteral("s5RowLabel")))
      if (l->text() == QLatin1String("Manage Device Icons")) text = l;
    QVERIFY(text);
    QTest::mouseClick(text, Qt::LeftButton, Qt::NoModifier, QPoint(4, text->height() / 2));
    QCOMPARE(opened, 1);
    child<QPushButton>(view._content, "s5IconManager")->click();
    QCOMPARE(opened, 2);
    QWidget* row = text->parentWidget();
    QTest::mousePress(text, Qt::LeftButton, Qt::NoModifier, QPoint(4, 4));
    // The release is sent to the row at a point above and to the left of its corner, so the row
    // sees the press end outside itself.
    QTest::mouseRelease(row, Qt::LeftButton, Qt::NoModifier, QPoint(-20, -20));
    QCOMPARE(opened, 2);
    QTest::mouseClick(text, Qt::RightButton, Qt::NoModifier, QPoint(4, 4));
    QCOMPARE(opened, 2);
    // A row without a chevron opens nothing.
    for (QLabel* l : view._content->findChildren<QLabel*>(QStringLiteral("s5RowLabel")))
      if (l->text() == QLatin1String("Response Curve")) QTest::mouseClick(l, Qt::LeftButton);
    QCOMPARE(opened, 2);
  }

  void rerun_setup_keeps_a_held_view() {
    auto s = fresh_page_settings();
    s->setValue(QStringLiteral("setup_complete"), true);
    FakeSettingsHost host;
    // The QPointer turns null if the view is deleted, which is how the test notices a view that
    // did not survive.
    QPointer<SettingsDialog> view = new SettingsDialog(s.get(), &host);
    view->set_held(true);
    int closed = 0;
    view->set_back_cb([&closed] { ++closed; });
    view->_re_setup();
    // A deleteLater() takes effect only when its event is delivered. Without this line a deletion
    // already posted would go unseen and the next check would pass too early.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(view);
    QCOMPARE(closed, 1);
    QVERIFY(!s->contains(QStringLiteral("setup_complete")));
    // The order counts: the readers are stopped before the setup is started again.
    QCOMPARE(host.calls, (QStringList{"stop_readers:1", "rerun_setup"}));
    // The view has no parent and a held one is not deleted by the rerun, so the test deletes it,
    // while its settings and host still exist.
    delete view.data();
  }
};

OSTREL_QTEST_MAIN(TestSettingsPages)
#include "test_settings_pages.moc"
