#include "ui/slice_builder.h"

#include "core/log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLayout>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace ostrel {

// The one slice of a turn, shared by every builder with a build under way: their steps take
// turns, one step each, until the slice is spent.
class SliceScheduler : public QObject {
 public:
  explicit SliceScheduler(QObject* parent) : QObject(parent) {
    _timer.setSingleShot(true);
    _timer.setInterval(0);
    connect(&_timer, &QTimer::timeout, this, [this] { _turn(); });
  }

  // The scheduler of the running application (made with it, gone with it).
  static SliceScheduler* get() {
    static QPointer<SliceScheduler> current;
    if (!current && QCoreApplication::instance()) current = new SliceScheduler(QCoreApplication::instance());
    return current.data();
  }
  void add(SliceBuilder* b) {
    if (std::find(_active.begin(), _active.end(), b) == _active.end()) _active.push_back(b);
    if (!_timer.isActive() && !_in_turn) _timer.start();
  }
  void remove(SliceBuilder* b) {
    auto it = std::find(_active.begin(), _active.end(), b);
    if (it == _active.end()) return;
    const size_t at = static_cast<size_t>(it - _active.begin());
    _active.erase(it);
    if (at < _next) --_next;
    if (_current == b) _current = nullptr;
  }
  int count() const { return static_cast<int>(_active.size()); }

 private:
  void _turn() {
    _in_turn = true;
    QElapsedTimer slice;
    slice.start();
    size_t passed_over = 0;  // builders in a row whose share of this slice is used up
    while (!_active.empty() && slice.elapsed() < SliceBuilder::kSliceMs && passed_over < _active.size()) {
      if (_next >= _active.size()) _next = 0;
      _current = _active[_next];
      ++_next;
      if (_current->_slice_full()) {
        ++passed_over;
        continue;
      }
      passed_over = 0;
      // A step may end its own build, start or drop others, or destroy its builder (with the
      // widget that owns it): _current goes null then.
      _current->_run_step();
      _current = nullptr;
    }
    // Each builder's slice ends: its held layout lays out what the slice added.
    const std::vector<SliceBuilder*> ran = _active;
    for (SliceBuilder* b : ran) {
      if (std::find(_active.begin(), _active.end(), b) != _active.end()) b->_note_slice();
    }
    _in_turn = false;
    // Asked for once the slice has ended, so that whatever fell due meanwhile runs first.
    if (!_active.empty()) _timer.start();
  }

  QTimer _timer;
  std::vector<SliceBuilder*> _active;
  size_t _next = 0;
  SliceBuilder* _current = nullptr;
  bool _in_turn = false;
};

SliceBuilder::~SliceBuilder() {
  *_alive = false;
  _step = nullptr;
  _done = nullptr;
  if (SliceScheduler* s = SliceScheduler::get()) s->remove(this);
}

void SliceBuilder::start(Step step, std::function<void()> done, int at_once) {
  cancel();
  ++_generation;
  _step = std::make_shared<Step>(std::move(step));
  _done = std::move(done);
  _slice_built = 0;
  _slice_ms = 0;
  if (at_once > 0) {
    // The first slice, here and now.
    const unsigned mine = _generation;
    const std::shared_ptr<bool> alive = _alive;
    QElapsedTimer clock;
    clock.start();
    int n = 0;
    while (running() && (n < at_once || (clock.elapsed() < kSliceMs && !_slice_full()))) {
      const bool more = _run_step();
      if (!*alive) return;
      if (!more) break;
      ++n;
    }
    if (mine != _generation) return;  // ended, or a step started another build
    _note_slice();
    if (mine != _generation || !running()) return;
  }
  if (SliceScheduler* s = SliceScheduler::get()) s->add(this);
}

void SliceBuilder::start(int count, std::function<void(int)> build, std::function<void()> done, int at_once) {
  auto next = std::make_shared<int>(0);
  start(
      [count, next, build = std::move(build)]() {
        if (*next >= count) return false;
        build((*next)++);
        return true;
      },
      std::move(done), at_once);
}

void SliceBuilder::cancel() {
  if (!running()) return;
  ++_generation;
  _note_slice();
  _step = nullptr;
  _done = nullptr;
  if (SliceScheduler* s = SliceScheduler::get()) s->remove(this);
}

void SliceBuilder::hold_layout(QWidget* host) { _held = host; }

int SliceBuilder::running_builders() {
  SliceScheduler* s = SliceScheduler::get();
  return s ? s->count() : 0;
}

bool SliceBuilder::_run_step() {
  if (!_step) return false;
  const unsigned mine = _generation;
  const std::shared_ptr<bool> alive = _alive;
  if (_held && _held->layout()) _held->layout()->setEnabled(false);
  // Kept through the call: the step may replace it.
  const std::shared_ptr<Step> held = _step;
  bool more = false;
  QElapsedTimer clock;
  clock.start();
  const bool ok = run_contained([&] { more = (*held)(); }, QStringLiteral("building a list"));
  if (!*alive || mine != _generation) return false;  // gone, restarted or dropped by the step
  if (more && ok) {
    ++_slice_built;
    _slice_ms += clock.nsecsElapsed() / 1e6;
    return true;
  }
  _slice_ms += clock.nsecsElapsed() / 1e6;
  _finish();
  return false;
}

void SliceBuilder::_finish() {
  ++_generation;
  _note_slice();
  _step = nullptr;
  std::function<void()> done = std::move(_done);
  _done = nullptr;
  if (SliceScheduler* s = SliceScheduler::get()) s->remove(this);
  if (done) run_contained(done, QStringLiteral("a list built"));
}

void SliceBuilder::_note_slice() {
  const bool built = _slice_built > 0;
  if (built) {
    ++_figures.slices;
    _figures.built += _slice_built;
    _figures.most_in_slice = std::max(_figures.most_in_slice, _slice_built);
  }
  QElapsedTimer clock;
  clock.start();
  _slice_built = 0;
  if (_held && _held->layout() && !_held->layout()->isEnabled()) {
    // On again: the layout request its steps posted lays the list out once.
    _held->layout()->setEnabled(true);
    _held->layout()->invalidate();
  }
  _slice_ms += clock.nsecsElapsed() / 1e6;
  if (_slice_ms > 0) _figures.longest_ms = std::max(_figures.longest_ms, _slice_ms);
  _slice_ms = 0;
}

}  // namespace ostrel
