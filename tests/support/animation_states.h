#pragma once
// The states of a widget's animations that a test waits for or reads, in place of a pause: a
// picture taken while something still eases shows neither its start nor its end, and a value
// an animation moves is read either where no event loop has run since its cause, or once the
// animation has ended. Header only: every test folder's pictures use it.
#include "support/deadline.h"
#include "support/test_env.h"
#include "support/timers_due.h"

#include <QAbstractAnimation>
#include <QAnimationDriver>
#include <QAnimationGroup>
#include <QCoreApplication>
#include <QPropertyAnimation>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <initializer_list>
#include <vector>

namespace ostrel::test {

// An animation of a set length runs under `root` (one that loops for ever, a spinner's, never
// ends and does not count; the steps of a group count as their group).
inline bool animating(const QObject* root) {
  for (QAbstractAnimation* a : root->findChildren<QAbstractAnimation*>())
    if (!a->group() && a->state() == QAbstractAnimation::Running && a->loopCount() != -1) return true;
  return false;
}

namespace detail {

// Counts the layout requests this thread delivers while it exists.
class LayoutRequestCount : public QObject {
 public:
  LayoutRequestCount() { QCoreApplication::instance()->installEventFilter(this); }
  int delivered = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++delivered;
    return false;
  }
};

}  // namespace detail

// Every layout asked for has run. A pass of the event loop runs only the requests posted before
// it began, and a layout whose size hint changes asks its parent's for the next pass: a page
// just shown or restyled (its fonts come with its style sheet) settles over as many passes as
// it is deep, and a turn of the event loop on a busy machine has time for only one or two of
// them. False where the layouts still ask after `passes` (one that asks for ever).
inline bool layouts_run(int passes = 100) {
  if (!QCoreApplication::instance()) return true;
  detail::LayoutRequestCount count;
  for (int i = 0; i < passes; ++i) {
    count.delivered = 0;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (count.delivered == 0) return true;
  }
  return false;
}

// At rest: every layout asked for has run and no animation of a set length runs under any of
// `roots`, over three checks in a row with the event loop turning between them, so the
// deferred placements that a resize, a tab, a theme or a form shown posts have run too.
inline bool at_rest(std::initializer_list<const QObject*> roots, int timeout_ms = 5000) {
  const std::vector<const QObject*> all(roots);
  int quiet = 0;
  return wait_until(
      [&] {
        bool easing = !layouts_run();
        for (const QObject* r : all) easing = easing || (r && animating(r));
        quiet = easing ? 0 : quiet + 1;
        return quiet >= 3;
      },
      timeout_ms);
}

// The running animation (the whole group, where the step is part of one) that moves
// `property` of `target`, or null. Read right after the cause, before the event loop runs
// again, it tells whether the cause started one, however late the animation's first frame.
inline QAbstractAnimation* running_animation_of(QObject* target, const char* property) {
  for (QPropertyAnimation* a : target->findChildren<QPropertyAnimation*>()) {
    if (a->targetObject() != target || a->propertyName() != property) continue;
    QAbstractAnimation* top = a;
    while (top->group()) top = top->group();
    if (top->state() == QAbstractAnimation::Running) return top;
  }
  return nullptr;
}

// `w`'s window is up, the layouts it asked for have run and no animation of a set length runs
// in it: a picture taken now shows the screen at rest.
inline bool settled_for_picture(QWidget* w, int timeout_ms = 5000) {
  QWidget* window = w->window();
  if (!ostrel::test::window_exposed(window, timeout_ms)) return false;
  return wait_until(
      [window] { return layouts_run() && !animating(window); },
      timeout_ms);
}

// While it exists, the clock of every animation of this thread: they start, and move only when
// the test moves the clock, so their start and their end are read however slowly this process
// runs (a timer the program starts, an entrance's delay, still runs on real time).
class HeldAnimationClock : public QAnimationDriver {
 public:
  HeldAnimationClock() { install(); }
  ~HeldAnimationClock() override { uninstall(); }
  qint64 elapsed() const override { return _ms; }
  // Moves every running animation on by `ms`: the ones that end there end now.
  void advance_by(int ms) {
    _ms += ms;
    advance();
  }

 private:
  qint64 _ms = 0;
};

// What `w` starts a set `delay_ms` after it shows (an entrance) has begun and ended: a timer
// of that delay started after the showing fires after the widget's own, and from then its
// animations run to their end.
inline bool entrance_over(QWidget* w, int delay_ms, int timeout_ms = 5000) {
  return timers_due_after({delay_ms}) && wait_until([w] { return !animating(w); }, timeout_ms);
}

}  // namespace ostrel::test
