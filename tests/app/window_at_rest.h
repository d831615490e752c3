#pragma once
// A picture a test measures (or keeps for a person) is taken at rest: a resize, a tab, a theme
// or a form shown lays out over the next turns of the event loop, and selectors, toggles,
// slides and fades ease for some hundred milliseconds, longer on a loaded machine. At rest
// means no animation of a set length runs under any of `roots` over three checks in a row, the
// event loop turning between them (so the layouts and deferred placements they post ran too).
// An endless animation (a spinner) never counts: it is pictured as it is.
#include "support/test_env.h"

#include <QAbstractAnimation>
#include <QObject>

#include <initializer_list>
#include <vector>

namespace ostrel::test {

inline bool easing_under(const QObject* root) {
  if (!root) return false;
  for (const QAbstractAnimation* a : root->findChildren<QAbstractAnimation*>()) {
    if (a->state() == QAbstractAnimation::Running && a->loopCount() != -1 && !a->group()) return true;
  }
  return false;
}

inline bool at_rest(std::initializer_list<const QObject*> roots, int timeout_ms = 5000) {
  const std::vector<const QObject*> all(roots);
  int quiet = 0;
  return wait_until(
      [&] {
        bool easing = false;
        for (const QObject* r : all) easing = easing || easing_under(r);
        quiet = easing ? 0 : quiet + 1;
        return quiet >= 3;
      },
      timeout_ms);
}

}  // namespace ostrel::test
