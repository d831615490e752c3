// The macro builder's recording, screen-position picker and test run on a private X server,
// driven by xdotool: what they add to the macro, their overlays, a second request while one
// runs, and closing the builder while a thread of it runs.
#include "builder_kit.h"
#include "core/capabilities.h"
#include "macros/macro_recorder.h"
#include "macros/macro_runner.h"
#include "macros/recording_overlay.h"
#include "macros/screen_position_picker.h"
#include "macros/service_steps/service_macro_steps.h"
#include "macros/test_run_overlay.h"
#include "core/off_gui.h"
#include "mixer/macro_builder_panel.h"
#include "support/test_env.h"
#include "support/timers_due.h"
#include "ui/fa_icon.h"

#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

Json jx(const char* text) { return json_parse(text); }

bool xdotool(const QStringList& args) { return QProcess::execute(find_tool(QStringLiteral("xdotool")), args) == 0; }

// Presses a button of the open message box.
void answer_box(QMessageBox::StandardButton which) {
  when_modal([which](QWidget* w) {
    auto* box = qobject_cast<QMessageBox*>(w);
    if (box) box->button(which)->click();
  });
}

// Overlays of a kind still on screen.
template <class T>
int overlays_shown() {
  int n = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (qobject_cast<T*>(w) && w->isVisible()) ++n;
  }
  return n;
}

// Every text a test-run overlay shows, in order. The runner may announce its first step
// before a test could connect to it, so the calls queued to any overlay are caught on their
// way in, delivered here and the text read right after.
class OverlayTexts : public QObject {
 public:
  OverlayTexts() { qApp->installEventFilter(this); }
  ~OverlayTexts() override { qApp->removeEventFilter(this); }
  QStringList texts;

  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* overlay = qobject_cast<TestRunOverlay*>(watched);
    if (!overlay || event->type() != QEvent::MetaCall) return false;
    static_cast<QObject*>(overlay)->event(event);
    texts << overlay->text();
    return true;
  }
};

}  // namespace

class TestMacroBuilderX11 : public QObject {
  Q_OBJECT

  QWidget target;
  QLineEdit* edit = nullptr;

  void focus_target() {
    target.raise();
    target.activateWindow();
    edit->setFocus();
    QVERIFY(wait_until([&] { return edit->hasFocus() && target.isActiveWindow(); }, 3000));
  }

  // The target field holds `before` and nothing more once a key typed after the run has
  // arrived. The run's keys went to the X server before its thread ended (each one synced),
  // so a key typed now reaches the field after every one of them: a step that ran after the
  // end shows up in front of the marker.
  bool typed_after_the_run(const QString& before) {
    if (!xdotool({"key", "period"})) return false;
    const QString expected = before + QLatin1Char('.');
    if (wait_until([&] { return edit->text().endsWith(QLatin1Char('.')); }, 5000) && edit->text() == expected)
      return true;
    qWarning("the field holds \"%s\", not \"%s\"", qPrintable(edit->text()), qPrintable(expected));
    return false;
  }

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    OSTREL_REQUIRE_TOOL("xdotool");
    _probe_capabilities();
    _load_icon_fonts();
    QVERIFY2(HAS_INPUT_HOOKS, "the X server must offer RECORD");
    _install_service_macro_steps();
    target.setWindowTitle(QStringLiteral("Builder target"));
    target.setGeometry(700, 450, 400, 120);
    auto* lay = new QVBoxLayout(&target);
    edit = new QLineEdit(&target);
    lay->addWidget(edit);
    target.show();
    QVERIFY(ostrel::test::window_exposed(&target, 5000));
  }
  void init() { edit->clear(); }
  void cleanup() { _stop_off_gui_work(); }
  void cleanupTestCase() { _register_macro_service_steps(nullptr); }

  // ---- Recording ---------------------------------------------------------------------------

  void record_typing_then_f9_appends_one_replay_step() {
    MacroBuilderPanel b(jx(R"({"steps":[{"type":"delay","duration_ms":10}]})"));
    b.setGeometry(60, 60, 480, 760);
    b.show();
    QVERIFY(ostrel::test::window_exposed(&b, 5000));
    QString box_text;
    when_modal([&](QWidget* w) {
      auto* box = qobject_cast<QMessageBox*>(w);
      box_text = box->windowTitle() + QLatin1Char('|') + box->text();
      box->button(QMessageBox::Ok)->click();
    });
    b._record_btn->click();
    // Here the editor stays in front while recording, and the question says so.
    QCOMPARE(box_text, QStringLiteral("Record Macro|Recording will start. The editor stays open while you record.\n\n"
                                      "Perform your actions \u2014 every key press and\nmouse click will be captured."
                                      "\n\nPress F9 to stop recording."));
    QVERIFY(b._recorder);
    QSignalSpy ticks(b._recorder.get(), &MacroRecorder::tick);
    QVERIFY(wait_until([&] { return ticks.count() >= 1; }, 5000));  // listening
    QVERIFY(b._overlay && b._overlay->isVisible());
    QVERIFY(b._overlay->text().startsWith(QStringLiteral("Recording...  ")));
    QVERIFY(b.isVisible() && !b.window()->isMinimized());
    // A second RECORD (or TEST RUN) while recording does nothing: no second box, no second
    // recorder.
    MacroRecorder* first = b._recorder.get();
    b._record_btn->click();
    b._test_btn->click();
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(b._recorder.get(), first);
    QVERIFY(!b._runner);

    focus_target();
    QVERIFY(xdotool({"type", "--delay", "60", "ab"}));
    QVERIFY(xdotool({"key", "F9"}));
    QVERIFY(wait_until([&] { return !b._recorder; }, 8000));
    QCOMPARE(overlays_shown<RecordingOverlay>(), 0);
    QCOMPARE(b._list->count(), 2);
    const QString text = row_text(b, 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^Recording \\(\\d+\\.\\ds, 4 events\\)$")).match(text).hasMatch(),
             qPrintable(text));
    QCOMPARE(b._selected_step, 1);
    QCOMPARE(b._list->currentRow(), 1);
    // The new editor's widgets appear once the event loop has shown them.
    QTRY_VERIFY(captions(b).join(QLatin1Char('\n')).contains(QStringLiteral("Recorded gameplay replay")));
    const QString summary = captions(b).join(QLatin1Char('\n'));
    QVERIFY(summary.contains(QStringLiteral("Key presses/releases: 4")));
    QCOMPARE(b._steps[1]["type"], Json("raw_replay"));
    QCOMPARE(edit->text(), QStringLiteral("ab"));
  }

  void record_cancelled_or_empty_adds_nothing() {
    MacroBuilderPanel b;
    b.show();
    answer_box(QMessageBox::Cancel);
    b._record_btn->click();
    QVERIFY(!b._recorder);
    QVERIFY(!b._overlay);
    QCOMPARE(overlays_shown<RecordingOverlay>(), 0);

    answer_box(QMessageBox::Ok);
    b._record_btn->click();
    QSignalSpy ticks(b._recorder.get(), &MacroRecorder::tick);
    QVERIFY(wait_until([&] { return ticks.count() >= 1; }, 5000));
    QVERIFY(xdotool({"key", "F9"}));
    QVERIFY(wait_until([&] { return !b._recorder; }, 8000));
    QCOMPARE(b._list->count(), 0);
    QCOMPARE(overlays_shown<RecordingOverlay>(), 0);
    QCOMPARE(placeholder_text(b), QStringLiteral("Add a step or pick one above to edit it."));
  }

  // Closing the builder mid-recording stops the recorder and waits for its thread; the bar
  // goes with it. (A running thread destroyed would abort the process.)
  void closing_during_recording() {
    for (int wait_before_close : {0, 1000}) {
      auto* b = new MacroBuilderPanel;
      b->show();
      answer_box(QMessageBox::Ok);
      b->_record_btn->click();
      QVERIFY(b->_recorder);
      if (wait_before_close) {
        QSignalSpy ticks(b->_recorder.get(), &MacroRecorder::tick);
        QVERIFY(wait_until([&] { return ticks.count() >= 1; }, 5000));
        QVERIFY(b->_recorder->isRunning());
      }
      // The longest any timer of the builder still has to run (the start of the recording's).
      int pending_ms = 0;
      for (QTimer* t : b->findChildren<QTimer*>())
        if (t->isActive()) pending_ms = std::max(pending_ms, t->remainingTime());
      delete b;
      QCOMPARE(overlays_shown<RecordingOverlay>(), 0);
      // A start timer of the gone builder must not fire; one started now fires after any the
      // builder left.
      QVERIFY(timers_due_after({pending_ms}));
      QCOMPARE(overlays_shown<RecordingOverlay>(), 0);
    }
  }

  // ---- Screen position picker --------------------------------------------------------------

  void pick_from_screen_fills_the_position() {
    MacroBuilderPanel b(jx(R"({"steps":[{"type":"mouse_click","x":5,"y":6}]})"));
    b.setGeometry(60, 60, 480, 760);
    b.show();
    QVERIFY(ostrel::test::window_exposed(&b, 5000));
    b._list->setCurrentRow(0);
    field<QPushButton>(b, "pickFromScreen")->click();
    QVERIFY(!b.isVisible());
    QVERIFY(wait_until([&] { return b._picker && b._picker->listening(); }, 5000));
    QVERIFY(xdotool({"mousemove", "300", "200"}));
    QVERIFY(xdotool({"click", "1"}));
    QVERIFY(wait_until([&] { return !b._picker; }, 5000));
    QVERIFY(b.isVisible());
    QCOMPARE(field<QSpinBox>(b, "x")->value(), 300);
    QCOMPARE(field<QSpinBox>(b, "y")->value(), 200);
    QCOMPARE(b._steps[0]["x"], Json(300));
    QCOMPARE(b._steps[0]["y"], Json(200));
    QCOMPARE(row_text(b, 0), QStringLiteral("Left click at (300, 200)"));
  }

  void pick_timing_out_shows_the_window_again() {
    MacroBuilderPanel b(jx(R"({"steps":[{"type":"mouse_click","x":5,"y":6}]})"));
    b._pick_timeout_ms = 400;
    b.show();
    QVERIFY(ostrel::test::window_exposed(&b, 5000));
    b._list->setCurrentRow(0);
    field<QPushButton>(b, "pickFromScreen")->click();
    QVERIFY(!b.isVisible());
    QVERIFY(wait_until([&] { return !b._picker; }, 5000));
    QVERIFY(b.isVisible());
    QCOMPARE(field<QSpinBox>(b, "x")->value(), 5);
    QCOMPARE(b._steps[0]["x"], Json(5));
  }

  // ---- Test run ----------------------------------------------------------------------------

  void test_run_counts_steps_and_ends() {
    MacroBuilderPanel b(jx(R"({"steps":[{"type":"type_text","text":"a","interval_ms":0,"delay_after_ms":150},)"
                                        R"({"type":"delay","duration_ms":150},)"
                                        R"({"type":"type_text","text":"b","interval_ms":0}]})"));
    focus_target();
    OverlayTexts shown;
    b._test_btn->click();
    QVERIFY(b._runner && b._test_overlay);
    QVERIFY(b._test_overlay->isVisible());
    // A second TEST RUN while one runs does nothing.
    MacroRunner* first = b._runner.get();
    b._test_btn->click();
    QCOMPARE(b._runner.get(), first);
    QCOMPARE(overlays_shown<TestRunOverlay>(), 1);
    QVERIFY(wait_until([&] { return !b._runner; }, 8000));
    QCOMPARE(shown.texts, (QStringList{"Running...  step 1 / 3", "Running...  step 2 / 3", "Running...  step 3 / 3"}));
    QVERIFY(!b._test_overlay);
    QCOMPARE(overlays_shown<TestRunOverlay>(), 0);
    QTRY_COMPARE(edit->text(), QStringLiteral("ab"));
    QCOMPARE(b._list->count(), 3);  // the list is untouched by a run
  }

  // Stop during a long delay: the delay ends, the next step never runs.
  void stop_during_a_delay_ends_after_that_step() {
    MacroBuilderPanel b(jx(R"({"steps":[{"type":"type_text","text":"x","interval_ms":0},)"
                                        R"({"type":"delay","duration_ms":5000},)"
                                        R"({"type":"type_text","text":"y","interval_ms":0}]})"));
    focus_target();
    OverlayTexts shown;
    // Timed from before the run began, so that the bound below holds however late this thread
    // sees the delay start: the delay alone takes 5 s.
    QElapsedTimer since_run;
    since_run.start();
    b._test_btn->click();
    QVERIFY(wait_until([&] { return shown.texts.size() == 2; }, 5000));
    // Editing the list meanwhile changes nothing in the run.
    b._list->setCurrentRow(2);
    b._del_btn->click();
    b._test_overlay->stop_button()->click();
    QVERIFY(wait_until([&] { return !b._runner; }, 10000));
    QVERIFY2(since_run.elapsed() >= 4750, qPrintable(QString::number(since_run.elapsed())));
    QCOMPARE(shown.texts, (QStringList{"Running...  step 1 / 3", "Running...  step 2 / 3"}));
    QCOMPARE(overlays_shown<TestRunOverlay>(), 0);
    QVERIFY(typed_after_the_run(QStringLiteral("x")));
  }

  void false_condition_with_no_skip_ends_at_once() {
    MacroBuilderPanel b(jx(R"({"steps":[{"type":"condition","condition":"file_exists","value":"/nonexistent/flag",)"
                                         R"("skip_count":0},)"
                                        R"({"type":"type_text","text":"z","interval_ms":0}]})"));
    focus_target();
    OverlayTexts shown;
    b._test_btn->click();
    QVERIFY(wait_until([&] { return !b._runner; }, 5000));
    QCOMPARE(shown.texts, QStringList{"Running...  step 1 / 2"});
    QCOMPARE(overlays_shown<TestRunOverlay>(), 0);
    QVERIFY(typed_after_the_run(QString()));
  }

  void empty_list_runs_nothing() {
    MacroBuilderPanel b;
    b._test_btn->click();
    QVERIFY(!b._runner);
    QVERIFY(!b._test_overlay);
  }

  // Closing the builder during a test run stops the run (its delay cut short) and waits for
  // the thread; the bar goes with it.
  void closing_during_test_run() {
    auto* b = new MacroBuilderPanel(jx(R"({"steps":[{"type":"delay","duration_ms":20000},)"
                                                   R"({"type":"type_text","text":"q","interval_ms":0}]})"));
    focus_target();
    OverlayTexts shown;
    b->_test_btn->click();
    QVERIFY(wait_until([&] { return shown.texts.size() == 1; }, 5000));
    QElapsedTimer t;
    t.start();
    delete b;
    // Waiting out the delay would take 20 s.
    QVERIFY2(t.elapsed() < deadline_below_ms(5000, 20000), qPrintable(QString::number(t.elapsed())));
    QCOMPARE(overlays_shown<TestRunOverlay>(), 0);
    QVERIFY(typed_after_the_run(QString()));
  }
};

OSTREL_QTEST_MAIN(TestMacroBuilderX11)
#include "test_macro_builder_x11.moc"
