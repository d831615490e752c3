/*
 * Collects the values and removals a form queues, one entry per key, and hands what is unsent to
 * the keeper as a single write. The answer erases an entry, or marks it refused with the reason.
 * Waiting callbacks run only when no write is out and nothing is unsent, so they hear one combined
 * outcome. A serial per entry tells a late answer from the newest value.
 */
#include "core/secret_saves.h"

#include "core/log.h"
#include "core/secret_keeper.h"

#include <QPointer>

#include <algorithm>

namespace ostrel {

SecretSaves::SecretSaves(QObject* parent) : QObject(parent) {}

void SecretSaves::store(const QString& key, const QString& value, const QString& what) { queue(key, value, what); }

void SecretSaves::remove(const QString& key, const QString& what) { queue(key, std::nullopt, what); }

void SecretSaves::drop(const QString& key) {
  const auto it = _entries.find(key);
  if (it == _entries.end()) return;
  // A write still out keeps its count; its answer then finds no entry to mark.
  _entries.erase(it);
  _unsent.removeAll(key);
}

void SecretSaves::queue(const QString& key, const std::optional<QString>& value, const QString& what) {
  const quint64 serial = ++_serial;
  Entry& e = _entries[key];
  // Serials start at 1, so 0 marks a new entry. A key queued again keeps its first place in the
  // failure list while its serial moves on.
  if (e.order == 0) e.order = serial;
  e.value = value;
  e.what = what;
  e.serial = serial;
  e.out = true;
  e.why.clear();
  if (!_unsent.contains(key)) _unsent.append(key);
  // What one handler queues (a Save, a sign-in's tokens) goes as one write.
  if (_send_posted) return;
  _send_posted = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        _send_posted = false;
        send();
      },
      Qt::QueuedConnection);
}

void SecretSaves::send() {
  if (_unsent.isEmpty()) return;
  std::vector<SecretChange> changes;
  std::vector<std::pair<QString, quint64>> sent;
  for (const QString& key : std::as_const(_unsent)) {
    const auto it = _entries.constFind(key);
    if (it == _entries.constEnd()) continue;
    changes.push_back(SecretChange{key, it->value});
    sent.emplace_back(key, it->serial);
  }
  _unsent.clear();
  // Counted before the call below: a store that answers at once runs the callback before that call
  // returns.
  ++_out;
  QPointer<SecretSaves> self(this);
  auto answered = [self, sent](const SecretWriteAnswer& a) {
    if (!self) return;
    --self->_out;
    for (const auto& [key, serial] : sent) {
      // A key sent with serial 1 and queued again as 2 gets two answers; the first finds 2 here
      // and leaves the entry alone.
      const auto it = self->_entries.find(key);
      // Only the latest write of a key decides what is kept; an older one's answer is counted.
      if (it == self->_entries.end() || it->serial != serial) continue;
      // With no keyring on the desktop nothing of a removal can be read back: there is nothing
      // left to forget.
      if (a.ok || (!it->value && a.no_store)) {
        self->_entries.erase(it);
      } else {
        // Refused whole: none of the write's values is kept, each is told.
        it->out = false;
        it->why = a.why;
      }
    }
    self->settle();
  };
  _set_secrets_later(std::move(changes), this, answered);
}

void SecretSaves::settle() {
  if (_out > 0 || !_unsent.isEmpty() || _waiting.empty()) return;
  const QList<SecretFailure> failed = failures();
  std::vector<std::function<void(const QList<SecretFailure>&)>> ready;
  // Taken out first, so a callback that calls when_answered again adds to a fresh list, not to the
  // one being walked.
  ready.swap(_waiting);
  for (auto& done : ready) run_contained([&] { done(failed); }, QStringLiteral("keyring answer"));
}

void SecretSaves::when_answered(std::function<void(const QList<SecretFailure>&)> done) {
  // Sent before `done` is added; if the answer came at once, the settle() below still runs it.
  send();
  if (!done) return;
  _waiting.push_back(std::move(done));
  settle();
}

std::optional<QString> SecretSaves::untaken(const QString& key) const {
  const auto it = _entries.constFind(key);
  // A queued removal also answers none, as it has no value to put back into a field.
  if (it == _entries.constEnd() || !it->value) return std::nullopt;
  return it->value;
}

QList<SecretFailure> SecretSaves::failures() const {
  std::vector<std::pair<quint64, SecretFailure>> out;
  for (auto it = _entries.constBegin(); it != _entries.constEnd(); ++it) {
    if (it->out || it->why.isEmpty()) continue;
    out.push_back({it->order, SecretFailure{it.key(), it->what, it->why, !it->value.has_value()}});
  }
  // QHash walks its entries in no set order; sorting restores the order of queueing.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QList<SecretFailure> list;
  for (auto& [order, f] : out) list.append(f);
  return list;
}

namespace {

QString joined(const QStringList& names) {
  // One name stands alone, three read "a, b and c", and an empty list gives empty text.
  if (names.size() <= 1) return names.value(0);
  return QStringList(names.mid(0, names.size() - 1)).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
         names.last();
}

}  // namespace

QString _secret_failure_text(const QList<SecretFailure>& failures) {
  // One sentence per reason and kind, in the order the values were queued.
  struct Group {
    bool removal;
    QString why;
    QStringList whats;
  };
  std::vector<Group> groups;
  for (const SecretFailure& f : failures) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.removal == f.removal && g.why == f.why; });
    if (it == groups.end()) {
      groups.push_back(Group{f.removal, f.why, {}});
      it = groups.end() - 1;
    }
    if (!it->whats.contains(f.what)) it->whats.append(f.what);
  }
  QStringList sentences;
  bool stored_any = false;
  int kept = 0;
  for (const Group& g : groups) {
    if (g.removal) {
      // Both texts go into one arg() call, so a %1 or %2 inside a name is not replaced in turn.
      sentences.append(QStringLiteral("Could not remove %1 from the keyring: %2.").arg(joined(g.whats), g.why));
    } else {
      sentences.append(QStringLiteral("Could not save %1: %2.").arg(joined(g.whats), g.why));
      stored_any = true;
      // Summed over the groups: one name under each of two reasons makes 2, hence "them" below.
      kept += g.whats.size();
    }
  }
  if (stored_any)
    sentences.append(kept == 1 ? QStringLiteral("The form keeps it; Save tries again.")
                               : QStringLiteral("The form keeps them; Save tries again."));
  return sentences.join(QLatin1Char(' '));
}

}  // namespace ostrel
