/*
 * Passes callbacks from the offering thread to the one that calls turn(), with at most one
 * handover outstanding. While nothing waits, offer() runs the callback itself and sets _waiting,
 * which stays true until a turn() finds nothing held; callbacks offered meanwhile queue in _held.
 * Each handover ends in _ask_turn(), which is what brings the next turn(). The _locked helpers
 * expect _m to be held, while callbacks and _ask_turn() run without it, so they may call back into
 * this class.
 */
#include "device/deck_inbox.h"

#include <QDebug>

#include <algorithm>
#include <vector>

namespace ostrel {

DeckInbox::DeckInbox(std::function<void()> ask_turn) : _ask_turn(std::move(ask_turn)) {}

namespace {
// Held in order, each one counting against the bound.
bool counted(InboundHold hold) { return hold != InboundHold::Latest; }
// Held once per key, found by it.
bool keyed(InboundHold hold) {
  // Once and State are in both groups: they take a place in the bound and are found by key. Latest
  // is only in this one, so held positions never fill the bound.
  return hold == InboundHold::Once || hold == InboundHold::Latest || hold == InboundHold::State;
}
}  // namespace

bool DeckInbox::cut_list_locked(InboundHold hold, const QString& key) {
  switch (hold) {
    case InboundHold::ListBegin:
      _cut_lists.remove(key);
      return false;
    case InboundHold::ListItem:
      return _cut_lists.contains(key);
    // remove() tells whether the mark was there, so the end of a cut list is dropped and clears
    // the mark in one step.
    case InboundHold::ListEnd:
      return _cut_lists.remove(key);
    default:
      return false;
  }
}

std::optional<bool> DeckInbox::take_press_locked(const QString& key) {
  for (auto it = _pressed.begin(); it != _pressed.end(); ++it) {
    if (it->first != key) continue;
    const bool kept = it->second;
    _pressed.erase(it);
    return kept;
  }
  return std::nullopt;
}

void DeckInbox::note_press_locked(const QString& key, bool kept) {
  for (auto it = _pressed.begin(); it != _pressed.end(); ++it) {
    if (it->first != key) continue;
    // A press kept before this one still waits for its release: that release ends it, and is
    // kept, whatever became of this one.
    it->second = it->second || kept;
    return;
  }
  if (static_cast<int>(_pressed.size()) >= kMaxPressed) _pressed.pop_front();
  _pressed.emplace_back(key, kept);
}

bool DeckInbox::stated_locked(const QString& key) const {
  return std::find(_stated.begin(), _stated.end(), key) != _stated.end();
}

void DeckInbox::note_state_locked(const QString& key) {
  const auto it = std::find(_stated.begin(), _stated.end(), key);
  if (it != _stated.end()) {
    _stated.splice(_stated.end(), _stated, it);  // the most recent goes last, forgotten last
    return;
  }
  if (static_cast<int>(_stated.size()) >= kMaxStated) _stated.pop_front();
  _stated.push_back(key);
}

void DeckInbox::offer(InboundHold hold, const QString& key, Deliver deliver) {
  {
    std::lock_guard<std::mutex> lk(_m);
    // Comes before the test for an empty queue, since a cut outlives the crowding: if a list's
    // begin was dropped and the queue has drained since, its items are still dropped.
    if (cut_list_locked(hold, key)) {
      note_drop_locked();  // the rest of a list already cut goes with it
      return;
    }
    bool owed = false;  // a release whose press was kept, or a newer state: never dropped
    if (hold == InboundHold::State) owed = stated_locked(key);
    if (hold == InboundHold::Release) {
      const std::optional<bool> press = take_press_locked(key);
      if (press && !*press) {
        note_drop_locked();  // its press was dropped: it goes with it
        return;
      }
      owed = press.value_or(false);
    }
    if (_waiting || !_held.empty()) {
      if (keyed(hold)) {
        auto it = _by_key.find(key);
        if (it != _by_key.end()) {
          if (hold == InboundHold::Once) return;  // the same request already waits
          if (hold == InboundHold::State) note_state_locked(key);
          // One entry leaves and one joins, so _bounded stays as it is. That is right only while a
          // key is used with one kind of hold.
          _held.erase(it.value());
          _by_key.erase(it);
          _held.push_back(Entry{hold, key, std::move(deliver)});
          _by_key.insert(key, std::prev(_held.end()));
          return;
        }
      }
      if (counted(hold)) {
        // With 256 counted entries held, a new press is refused, while an owed release goes in as
        // the 257th.
        if (_bounded >= kMaxHeld && !owed) {
          if (hold == InboundHold::Press) note_press_locked(key, false);
          if (hold == InboundHold::ListBegin || hold == InboundHold::ListItem) _cut_lists.insert(key);
          note_drop_locked();
          return;
        }
        ++_bounded;
      }
      if (hold == InboundHold::Press) note_press_locked(key, true);
      if (hold == InboundHold::State) note_state_locked(key);
      _held.push_back(Entry{hold, key, std::move(deliver)});
      if (keyed(hold)) _by_key.insert(key, std::prev(_held.end()));
      return;
    }
    if (hold == InboundHold::Press) note_press_locked(key, true);
    if (hold == InboundHold::State) note_state_locked(key);
    _waiting = true;
  }
  // An exception must not skip _ask_turn() below: without that call _waiting would stay true and
  // later offers would only pile up.
  try {
    deliver();
  } catch (...) {
  }
  _ask_turn();
}

void DeckInbox::turn() {
  std::vector<Deliver> batch;
  {
    std::lock_guard<std::mutex> lk(_m);
    while (!_held.empty() && static_cast<int>(batch.size()) < kPerTurn) {
      Entry& e = _held.front();
      // The index entry goes first, as its iterator dies with pop_front().
      if (keyed(e.hold)) _by_key.remove(e.key);
      if (counted(e.hold)) --_bounded;
      batch.push_back(std::move(e.deliver));
      _held.pop_front();
    }
    // Only an empty turn ends the wait. With 40 held, the turns deliver 32, then 8, then none.
    if (batch.empty()) {
      _waiting = false;
      return;
    }
  }
  for (const Deliver& d : batch) {
    try {
      d();
    } catch (...) {
    }
  }
  _ask_turn();
}

void DeckInbox::note_drop_locked() {
  ++_dropped;
  ++_dropped_unreported;
  // Drops inside the interval are only counted, and the next report includes them.
  if (_last_report.isValid() && _last_report.elapsed() < kReportEveryMs) return;
  qWarning().noquote() << QStringLiteral(
                              "[Deck] the deck sends faster than the window takes its lines: %1 presses and "
                              "requests dropped (at most %2 wait)")
                              .arg(_dropped_unreported)
                              .arg(kMaxHeld);
  _dropped_unreported = 0;
  _last_report.start();
}

int DeckInbox::held() const {
  std::lock_guard<std::mutex> lk(_m);
  // Latest entries are included, so this can exceed kMaxHeld; a batch already taken out is not.
  return static_cast<int>(_held.size());
}

qint64 DeckInbox::dropped() const {
  std::lock_guard<std::mutex> lk(_m);
  return _dropped;
}

}  // namespace ostrel
