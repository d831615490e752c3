#pragma once
// A window builds what it shows a slice at a time. A list that comes from outside or from a
// store (catalog tiles, plugin cards, profiles, icons, playlists, macros) is built by steps,
// as many as fit in one slice of the window's thread, and then the event loop runs (input,
// paints, the deck's lines, the other timers) before the next slice: however long the list,
// the thread is never held beyond a frame. Every builder of the process shares the one slice
// of a turn (their steps take turns), so lists built side by side still leave the thread after
// one slice. Each slice runs from a zero-interval timer of its own turn, for the reason
// IdleQueue gives.
//
// A build may start with a first slice inside start() itself, at least `at_once` steps (what
// a first screenful needs) and more while that slice lasts: a short list is then whole when
// start() returns, and a long one shows its top at once.
//
// GUI thread only. A builder belongs to the widget that shows what it builds; its steps may
// capture that widget, since a builder destroyed with it never runs another step.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

namespace ostrel {

class SliceBuilder {
 public:
  // Builds one thing; false when there was nothing left to build (nothing was built then).
  using Step = std::function<bool()>;

  // How long one slice may hold the window's thread: half a frame, so that the layout and the
  // paint the slice asks for still fit in the frame.
  static constexpr int kSliceMs = 8;

  SliceBuilder() = default;
  ~SliceBuilder();
  SliceBuilder(const SliceBuilder&) = delete;
  SliceBuilder& operator=(const SliceBuilder&) = delete;

  // Starts a build: `step` runs until it answers false, then `done` runs once. A build still
  // under way is dropped first: the rest of it is never built and its `done` never runs. A
  // step that throws ends its build as if it had answered false (the error is logged).
  void start(Step step, std::function<void()> done = {}, int at_once = 0);
  // Builds `count` things: build(0), build(1) ... build(count - 1).
  void start(int count, std::function<void(int)> build, std::function<void()> done = {}, int at_once = 0);
  // Drops the build under way (its `done` does not run).
  void cancel();
  // The widget that holds what the steps add: its layout is off while a slice runs and lays
  // everything out once when the slice ends. Each item shown in a laid-out list lays out every
  // item before it again (Qt activates the layouts of a shown widget's parents), which makes a
  // long list cost its square; held, a slice costs what it adds. The steps show their items
  // themselves: left to the layout, an item is shown a turn later, on its own, with the layout
  // on again.
  void hold_layout(QWidget* host);
  // At most `steps` of this builder's steps in one slice (0: as many as the slice holds), for a
  // list whose batches are counted (a step that builds a batch, one batch a turn).
  void set_most_per_slice(int steps) { _most_per_slice = steps; }
  // A build is under way.
  bool running() const { return static_cast<bool>(_step); }

  // What this builder's builds took so far (tests, benchmarks).
  struct Figures {
    int slices = 0;          // slices in which it built something
    int built = 0;           // things built
    int most_in_slice = 0;   // the most things built in one slice
    double longest_ms = 0;   // the longest slice of its steps, in milliseconds
  };
  const Figures& figures() const { return _figures; }
  void reset_figures() { _figures = Figures{}; }

  // Builders of the process with a build under way (tests).
  static int running_builders();

 private:
  friend class SliceScheduler;
  // Runs one step; false when the build has ended (or was dropped by the step itself).
  bool _run_step();
  void _finish();
  // Closes the slice under way: its figures, and the held layout on again.
  void _note_slice();

  // Held by pointer: a step that restarts its own builder replaces it while it still runs.
  std::shared_ptr<Step> _step;
  std::function<void()> _done;
  unsigned _generation = 0;
  Figures _figures;
  int _slice_built = 0;
  double _slice_ms = 0;
  int _most_per_slice = 0;
  QPointer<QWidget> _held;
  bool _slice_full() const { return _most_per_slice > 0 && _slice_built >= _most_per_slice; }
  // False once the builder is gone: a step may destroy it (with the widget that owns it).
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace ostrel
