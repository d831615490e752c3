// The macro builder's tools that run threads: recording global input into a replay step, the
// test run of the current steps, and the screen-position picker of the mouse-click editor.
// Each thread belongs to the builder, which stops it before it goes: the recorder and the
// picker end at once and are waited for; a test run may be inside a step that waits on the
// outside world, so it is told to stop and handed to the process-wide owner instead.
#include "core/capabilities.h"
#include "core/log.h"
#include "macros/macro_executor.h"
#include "macros/macro_recorder.h"
#include "macros/macro_runner.h"
#include "macros/recording_overlay.h"
#include "macros/screen_position_picker.h"
#include "macros/test_run_overlay.h"
#include "mixer/macro_builder_internal.h"

#include <QMessageBox>
#include <QSpinBox>
#include <QTimer>

namespace ostrel {

namespace {

// `what` leads: "Recording", "Picking a position".
QString missing_capture_text(const QString& what = QStringLiteral("Recording")) {
#if defined(Q_OS_LINUX)
  return what + QStringLiteral(
      " needs global keyboard and mouse capture, and this session does not offer it.\n\n"
      "Capture works in an X11 session whose X server has the RECORD extension (Xorg has it by "
      "default). Log in to an X11 session, or start the application under XWayland, and try again.");
#elif defined(Q_OS_MACOS)
  return what + QStringLiteral(
      " needs global keyboard and mouse capture, which is not available.\n\n"
      "Allow Ostrel Control under System Settings > Privacy & Security > Accessibility and "
      "Input Monitoring, then restart it.");
#else
  return what + QStringLiteral(
      " needs global keyboard and mouse capture, which is not available.\n\n"
      "Reinstall Ostrel Control to restore its input-capture component, then try again.");
#endif
}

// Shows a window again when it goes out of scope, however the scope is left.
struct ShowAgain {
  QPointer<QWidget> window;
  ~ShowAgain() {
    if (window) window->show();
  }
};

// The question before a recording says what will happen to the editor: only Windows puts it
// away (minimised) while recording; elsewhere it stays in front.
QString record_confirm_text() {
#ifdef Q_OS_WIN
  const QString editor = QStringLiteral("The editor will hide and recording will start.");
#else
  const QString editor = QStringLiteral("Recording will start. The editor stays open while you record.");
#endif
  return editor + QStringLiteral("\n\nPerform your actions \u2014 every key press and\n"
                                 "mouse click will be captured.\n\n"
                                 "Press F9 to stop recording.");
}

}  // namespace

// ---- Recording ----------------------------------------------------------------------------

void MacroBuilderPanel::_start_recording() {
  if (_busy()) return;
  if (!HAS_INPUT_HOOKS) {
    QMessageBox::warning(this, QStringLiteral("Recording"), missing_capture_text());
    return;
  }
  _record_confirming = true;
  QPointer<MacroBuilderPanel> self(this);
  auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Record Macro"),
                              record_confirm_text(),
                              QMessageBox::Ok | QMessageBox::Cancel, this);
  box->setObjectName(QStringLiteral("recordConfirm"));
  const int answer = box->exec();
  if (!self) return;  // the builder went while the box was open; the box went with it
  delete box;
  _record_confirming = false;
  if (answer != QMessageBox::Ok) return;

  _overlay = std::make_unique<RecordingOverlay>();
  connect(_overlay.get(), &RecordingOverlay::stop_clicked, this, [this] { _stop_recording(); });
  _recorder = std::make_unique<MacroRecorder>();
  connect(_recorder.get(), &MacroRecorder::tick, _overlay.get(), &RecordingOverlay::update_time,
          Qt::QueuedConnection);
  connect(_recorder.get(), &MacroRecorder::recording_done, this, [this](const Json& steps) { _on_recording_done(steps); },
          Qt::QueuedConnection);
  connect(_recorder.get(), &QThread::finished, this, [this] { _on_recorder_thread_done(); }, Qt::QueuedConnection);
#ifdef Q_OS_WIN
  if (QWidget* w = window()) w->showMinimized();
#endif
  _record_start_timer->disconnect();
  connect(_record_start_timer, &QTimer::timeout, this, [this] {
    if (!_overlay || !_recorder) return;
    _overlay->start_display();
    _recorder->set_excluded_area(_overlay->screen_area());
    _recorder->start();
  });
  _record_start_timer->start(400);
}

void MacroBuilderPanel::_stop_recording() {
  if (_recorder) _recorder->stop_recording();
}

void MacroBuilderPanel::_on_recording_done(const Json& steps) { _recorded_steps = steps; }

void MacroBuilderPanel::_finish_recording_ui(bool widgets_alive) {
  if (_overlay) {
    _overlay->stop_display();
    _overlay.reset();
  }
  Json steps = std::move(_recorded_steps);
  _recorded_steps = Json::array();
  if (!widgets_alive) return;  // the builder is going: the steps go with it
#ifdef Q_OS_WIN
  if (QWidget* w = window()) w->showNormal();
#endif
  if (QWidget* w = window()) {
    w->activateWindow();
    w->raise();
  }
  if (!steps.is_array() || steps.empty()) return;
  for (const auto& s : steps) _steps.push_back(s);
  _pending_step.reset();
  _selected_step = static_cast<int>(_steps.size()) - 1;
  _refresh_list(true);
}

void MacroBuilderPanel::_on_recorder_thread_done() {
  if (!_recorder) return;
  _recorder->wait();  // it has finished: returns at once
  _finish_recording_ui(true);
  _recorder.reset();
}

// ---- Test run -----------------------------------------------------------------------------

void MacroBuilderPanel::_test_macro() {
  if (_busy()) return;
  if (_steps.empty()) {
    // Said where Save says what it would make; it goes once a step is added.
    _save_warned = QStringLiteral("run");
    _save_note->setText(_pending_step ? QStringLiteral("Nothing to run yet: press Add to Steps to add the new step.")
                                      : QStringLiteral("Nothing to run yet: add a step first."));
    _save_note->show();
    return;
  }
  // The run gets its own copy: editing, reordering or deleting steps meanwhile changes nothing.
  const std::vector<Json> steps = _steps;
  _test_overlay = std::make_unique<TestRunOverlay>(static_cast<int>(steps.size()));
  connect(_test_overlay.get(), &TestRunOverlay::stop_clicked, this, [this] { _stop_test(); });
  _test_overlay->start_display();
  // Clients and plugins are readied exactly as for a press on the deck: the plugins here, the
  // services on the run's own thread, so a service that does not answer never holds the window.
  _prime_plugin_clients(steps, _settings());
  _runner = std::make_unique<MacroRunner>(steps);
  _runner->prime_services_first();
  connect(_runner.get(), &MacroRunner::step_started, _test_overlay.get(), &TestRunOverlay::update_step,
          Qt::QueuedConnection);
  connect(
      _runner.get(), &QThread::finished, this,
      [this, runner = _runner.get()] {
        if (_runner.get() == runner) _on_test_done();
      },
      Qt::QueuedConnection);
  _runner->start();
}

void MacroBuilderPanel::_stop_test() {
  // Cooperative: the step in progress and its delay finish first.
  if (_runner) _runner->requestInterruption();
}

void MacroBuilderPanel::_on_test_done() {
  if (_test_overlay) {
    _test_overlay->stop_display();
    _test_overlay.reset();
  }
  if (_runner) {
    _runner->wait();  // it has finished: returns at once
    _runner.reset();
  }
}

// ---- Screen position picker ---------------------------------------------------------------

void MacroBuilderPanel::_pick_pos(int row, QSpinBox* x_field, QSpinBox* y_field) {
  if (_picker) return;
  if (!HAS_INPUT_HOOKS) {
    QMessageBox::warning(this, QStringLiteral("Pick from Screen"), missing_capture_text(QStringLiteral("Picking a position")));
    return;
  }
  _picker_window = window();
  _picker = std::make_unique<ScreenPositionPicker>(_pick_timeout_ms);
  connect(
      _picker.get(), &QThread::finished, this,
      [this, row, x = QPointer<QSpinBox>(x_field), y = QPointer<QSpinBox>(y_field)] { _on_pick_done(row, x, y); },
      Qt::QueuedConnection);
  _picker_window->hide();
  // The click on "Pick from Screen" itself must not count: listening starts a moment later.
  QTimer::singleShot(200, this, [this] {
    if (_picker) _picker->start();
  });
}

void MacroBuilderPanel::_on_pick_done(int row, QPointer<QSpinBox> x_field, QPointer<QSpinBox> y_field) {
  if (!_picker) return;
  ShowAgain again{_picker_window};
  _picker_window.clear();
  std::unique_ptr<ScreenPositionPicker> picker = std::move(_picker);
  picker->wait();
  const std::optional<QPoint> pos = picker->position();
  if (!pos) return;
  // The fields show what they can (0-9999); the step keeps the position as reported, which
  // is negative on a screen left of or above the primary one.
  if (x_field) x_field->setValue(pos->x());
  if (y_field) y_field->setValue(pos->y());
  _upd(row, QStringLiteral("x"), pos->x());
  _upd(row, QStringLiteral("y"), pos->y());
  _refresh_list(false);
}

}  // namespace ostrel
