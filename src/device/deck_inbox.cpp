#include "device/deck_inbox.h"

#include <QDebug>

#include <vector>

namespace ostrel {

DeckInbox::DeckInbox(std::function<void()> ask_turn) : _ask_turn(std::move(ask_turn)) {}

void DeckInbox::offer(InboundHold hold, const QString& key, Deliver deliver) {
  {
    std::lock_guard<std::mutex> lk(_m);
    if (_waiting || !_held.empty()) {
      if (hold != InboundHold::Each) {
        auto it = _by_key.find(key);
        if (it != _by_key.end()) {
          if (hold == InboundHold::Once) return;  // the same request already waits
          _held.erase(it.value());
          _by_key.erase(it);
          _held.push_back(Entry{hold, key, std::move(deliver)});
          _by_key.insert(key, std::prev(_held.end()));
          return;
        }
      }
      if (hold != InboundHold::Latest) {
        if (_bounded >= kMaxHeld) {
          note_drop_locked();
          return;
        }
        ++_bounded;
      }
      _held.push_back(Entry{hold, key, std::move(deliver)});
      if (hold != InboundHold::Each) _by_key.insert(key, std::prev(_held.end()));
      return;
    }
    _waiting = true;
  }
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
      if (e.hold != InboundHold::Each) _by_key.remove(e.key);
      if (e.hold != InboundHold::Latest) --_bounded;
      batch.push_back(std::move(e.deliver));
      _held.pop_front();
    }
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
  return static_cast<int>(_held.size());
}

qint64 DeckInbox::dropped() const {
  std::lock_guard<std::mutex> lk(_m);
  return _dropped;
}

}  // namespace ostrel
