#pragma once
// Turns a device macro button into a run of the macro assigned to it on the current page,
// and a named request into a run of that macro. GUI thread only.
//
// A press reads the one macro it runs, found through the library's index, never the folder.
// When that takes more than the press's goal on the window's thread (the folder changed behind
// the program's back, or the macro is a long recording), it is read off the window's thread
// and its run starts once it is in; a release that comes meanwhile follows its press, and the
// presses of one button keep their order.
#include "core/json.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_runner.h"
#include "macros/release_lane.h"

#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QString>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace ostrel {

class AudioBackend;

class MacroExecutor {
 public:
  // The audio backend is kept for the owner's sake; the executor itself does not use it.
  MacroExecutor(AudioBackend* audio, QSettings* settings, MacroConfigManager* config_mgr);
  ~MacroExecutor();
  MacroExecutor(const MacroExecutor&) = delete;
  MacroExecutor& operator=(const MacroExecutor&) = delete;

  // `idx` is the device button 0-5 on the current page; a release undoes held steps.
  void execute(int idx, bool pressed);
  // Runs the saved macro whose id is `name`, or whose name matches it without regard to case
  // and surrounding blanks. True when a run was started, or when the macro is being read off
  // the window's thread (then `missing`, when given, is called on this thread if there turns
  // out to be no such macro with steps); false when there is none.
  bool run_by_name(const QString& name, std::function<void()> missing = {});

  // The macro page the device buttons address (0-3); the mixer page keeps it in step.
  int current_page() const { return _current_page; }
  void set_current_page(int page) { _current_page = page; }

  // The runner started last (null once it has finished and been released).
  MacroRunner* current_runner() const { return _current_runner.data(); }
  // Runs the executor still owns: running ones, and ended ones not yet forgotten.
  int runner_count() const { return static_cast<int>(_runners.size()); }

  // Quit: stops every run (MacroRunner::stop_now) and joins its thread; no run starts
  // afterwards; the releases still due are performed, within the same `wait_ms`. False when
  // some run was still inside a step after `wait_ms`; it was waited for all the same, since a
  // thread must never outlive its owner.
  bool shutdown(int wait_ms = 3000);
  // What a device button holds: its hold steps and the run that performs them.
  struct HeldSteps {
    std::vector<Json> steps;
    QPointer<MacroRunner> runner;
    int last_index = -1;  // the run's index of its last hold step
  };
  const std::map<int, HeldSteps>& held_steps() const { return _held; }
  // Releases asked for before their run had performed the press step.
  int waiting_releases() const { return static_cast<int>(_waiting_releases.size()); }
  // Releases queued on the release lane and not yet performed.
  int releases_in_progress() const { return _lane.pending(); }
  // Runs whose hold step waits for the releases queued before them.
  int runs_waiting_for_releases() const { return _lane.waiting_runs(); }
  // Presses whose macro is being read off the window's thread.
  int presses_being_read() const;

  // Primes the clients a record's steps need, starts its runner and returns its hold steps.
  std::vector<Json> _prime_and_start(const MacroRecord& record);

 private:
  AudioBackend* _audio;
  QSettings* _settings;
  // Performs the releases off the window's thread; declared before the runs, which wait on it.
  ReleaseLane _lane;
  MacroConfigManager* _config_mgr;
  int _current_page = 0;
  void _forget(MacroRunner* runner);
  QPointer<MacroRunner> _current_runner;
  // Every run started here lives in this list until its thread has ended and been joined.
  std::vector<std::unique_ptr<MacroRunner>> _runners;
  QObject _context;  // hears the runs' ends on the GUI thread
  bool _shut_down = false;
  std::map<int, HeldSteps> _held;
  // A release waits for its run to get past the hold steps; quit applies the ones still here.
  std::map<int, std::vector<Json>> _waiting_releases;
  int _next_release = 0;
  void _release_waiting(int token);
  void _release(std::vector<Json> steps);
  // A button's release: its hold steps end, after its run has performed them.
  void _release_button(int idx);
  // The macro of a press is in (or there is none): its run starts, its hold steps are kept.
  void _press_loaded(int idx, const std::optional<MacroRecord>& record);
  // Presses of a button read off the window's thread, in press order; each notes whether its
  // release already came.
  struct PendingPress {
    int token = 0;
    bool read = false;
    bool released = false;
    std::optional<MacroRecord> record;
  };
  std::map<int, std::deque<PendingPress>> _pending;
  int _next_press = 0;
  void _press_read(int idx, int token, std::optional<MacroRecord> record);
};

// A Discord push-to-talk or push-to-mute step.
bool _is_hold_step(const Json& step);

// Readying a run, deck-triggered or a test run, in two halves. Failures are contained; a
// service left without a client makes its steps do nothing.
// Builds or refreshes the cached client of every service the steps use (each once, in a fixed
// order). These connect and wait for the service, so they run on the run's own thread, before
// its first step (MacroRunner::prime_services_first), where the run's stop cuts them short.
void _prime_service_clients(const std::vector<Json>& steps, QSettings* settings);
// On the GUI thread, before the run starts: the prime hook of every plugin whose step type the
// steps use, once per such step (a plugin may make objects that belong to the GUI thread).
void _prime_plugin_clients(const std::vector<Json>& steps, QSettings* settings);

}  // namespace ostrel
