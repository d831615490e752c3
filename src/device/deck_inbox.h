#pragma once
// What the read loop hands the window's thread. A deck can send tens of thousands of short
// lines a second; one queued signal per line would let the window's thread fall behind
// without bound (its queue, its memory, its answers). So the read loop hands over one batch
// at a time: the next waits until the window's thread has taken the last. Whatever arrives
// meanwhile is held, and held boundedly: a position keeps only its newest value, a request
// already waiting is not asked twice, and presses beyond a bounded queue are dropped (logged),
// a press and its release together: a release whose press was kept is never dropped; a list
// the bound cuts loses its end with the rest, so it is never taken for whole.
// A deck at a human pace sees no difference: its every line is handed over at once.
#include <QElapsedTimer>
#include <QHash>
#include <QSet>
#include <QString>

#include <functional>
#include <list>
#include <mutex>
#include <optional>

namespace ostrel {

enum class InboundHold {
  // Every one counts (a press, a step, a listing line): held in order, up to the bound.
  Each,
  // A request: one waiting is enough, the same request again adds nothing.
  Once,
  // A position or state of one of a small fixed set of targets (a slider, a level of a slot,
  // the screen shown): the newest replaces the one held and goes last, so the order of the
  // newest values is kept. Always held: the last position must arrive.
  Latest,
  // A press, and the release that ends it (the key names the button): held in order like Each,
  // but kept or dropped together. A press dropped drops its release; a release whose press was
  // kept (delivered or held) is always kept, beyond the bound if need be, so nothing pressed
  // stays held. A release whose press was never seen counts like Each.
  Press,
  Release,
  // The state of one of an open set of targets the deck names (a toggle of a custom widget):
  // the newest replaces the one held and goes last, like Latest. A target whose state was
  // handed over or held before (of the most recent kMaxStated) always gets its newest, beyond
  // the bound if need be, so the window never keeps a state the deck has left; any other
  // counts against the bound like Each, since the deck can name any number of targets.
  State,
  // A list the deck sends as its begin, its items and its end (the key names the list): held
  // in order like Each. Once one of them is dropped the list is cut: its further items and
  // its end are dropped too, until its next begin, so the window never hears the end of a list
  // it did not get whole (it keeps what it had as incomplete).
  ListBegin,
  ListItem,
  ListEnd,
};

class DeckInbox {
 public:
  // Held at most, besides the newest positions (Each and Once together).
  static constexpr int kMaxHeld = 256;
  // Handed to the window's thread in one turn at most.
  static constexpr int kPerTurn = 32;
  // Drop reports at most this often (the first drop of a flood is always told).
  static constexpr qint64 kReportEveryMs = 60000;
  // Buttons whose press or dropped press is remembered until its release (the oldest is
  // forgotten first; the deck has six).
  static constexpr int kMaxPressed = 64;
  // Targets whose state was handed over or held, remembered (the oldest forgotten first).
  static constexpr int kMaxStated = 64;

  using Deliver = std::function<void()>;
  // `ask_turn` asks the window's thread to call turn() once, on its next turn (any thread).
  explicit DeckInbox(std::function<void()> ask_turn);

  // The read loop's thread. Delivers at once when nothing waits; otherwise holds by `hold`.
  void offer(InboundHold hold, const QString& key, Deliver deliver);
  // The window's thread, once per asked turn: delivers the next batch, or ends the wait.
  void turn();

  int held() const;
  qint64 dropped() const;

 private:
  struct Entry {
    InboundHold hold;
    QString key;
    Deliver deliver;
  };
  void note_drop_locked();
  // Whether the press of `key` was kept (true), dropped (false) or not seen since its last
  // release (nothing); the release forgets it.
  std::optional<bool> take_press_locked(const QString& key);
  void note_press_locked(const QString& key, bool kept);
  // Whether a list item or end is dropped with its cut list; an end ends the cut.
  bool cut_list_locked(InboundHold hold, const QString& key);
  // Whether a state of `key` was kept (handed over or held) before; remembering one kept.
  bool stated_locked(const QString& key) const;
  void note_state_locked(const QString& key);

  std::function<void()> _ask_turn;
  mutable std::mutex _m;
  std::list<Entry> _held;
  QHash<QString, std::list<Entry>::iterator> _by_key;  // Once and Latest entries held
  std::list<std::pair<QString, bool>> _pressed;        // key, kept: presses awaiting their release
  QSet<QString> _cut_lists;                            // lists cut since their begin
  std::list<QString> _stated;                          // targets whose state was kept, oldest first
  int _bounded = 0;                                    // Each and Once entries held
  bool _waiting = false;                               // a batch handed over, its turn not yet come
  qint64 _dropped = 0;
  qint64 _dropped_unreported = 0;
  QElapsedTimer _last_report;
};

}  // namespace ostrel
