#include "core/secret_keeper.h"

#include "core/cancel_flag.h"
#include "core/log.h"
#include "core/credential_store.h"
#include "core/file_notices.h"
#include "core/off_gui.h"
#include "core/secrets.h"

#include <QCoreApplication>
#include <QDebug>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel {

namespace {

QString service() { return QString::fromLatin1(_KEYRING_SERVICE); }

// A caller on the window's thread that wants to hear how its write ended.
struct WriteNotice {
  QPointer<QObject> asker;
  bool had_asker = false;
  std::function<void(const SecretWriteAnswer&)> done;
};

// A caller on another thread that waits for its write.
struct WriteWaiter {
  std::mutex m;
  std::condition_variable cv;
  bool answered = false;
  bool ok = false;
};

struct Write {
  // One change, or several that the store takes whole or not at all; each key once.
  std::vector<SecretChange> changes;
  QString held_as;  // set (one change only): the program's own value, kept for the run if refused; names it
  std::vector<WriteNotice> notices;
  std::vector<std::shared_ptr<WriteWaiter>> waiters;
};

const SecretChange* change_of(const Write& w, const QString& key) {
  for (const SecretChange& c : w.changes)
    if (c.key == key) return &c;
  return nullptr;
}

// One request of the window's thread for a set of keys.
struct Fetch {
  QPointer<QObject> asker;
  bool had_asker = false;
  quint64 epoch = 0;  // the store it asked; a replaced store's answers go nowhere
  SecretValues values;
  int missing = 0;
  std::function<void(const SecretValues&)> done;
};

// A read off the window's thread, with the requests waiting for it.
struct Read {
  std::vector<std::shared_ptr<Fetch>> waiting;
};

struct Keeper {
  std::mutex m;
  std::condition_variable idle;  // a write ended
  std::deque<Write> queue;       // not yet started; a lone change of a key at most once
  std::optional<Write> writing;  // the write under way
  bool writer_running = false;
  quint64 epoch = 0;             // raised when the store is replaced
  QHash<QString, QString> known; // read from or queued for the store in this run
  QHash<QString, Read> reads;    // reads under way for the window's thread
  // Values the program made itself (a renewed token) that the keyring refused: this run goes
  // on with them, as the keyring may no longer hold a valid one.
  QHash<QString, QString> held;
};

Keeper& keeper() {
  static Keeper k;
  return k;
}

quint64 current_epoch() {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> lock(k.m);
  return k.epoch;
}

thread_local const SecretValues* t_answers = nullptr;

// While a fetch's answer runs, _get_secret on its thread answers the keys it fetched.
class AnswerScope {
 public:
  explicit AnswerScope(const SecretValues* values) : _previous(t_answers) { t_answers = values; }
  ~AnswerScope() { t_answers = _previous; }
  AnswerScope(const AnswerScope&) = delete;
  AnswerScope& operator=(const AnswerScope&) = delete;

 private:
  const SecretValues* _previous;
};

// The value a queued or running write gives `key`, if there is one. Under the keeper's lock.
std::optional<QString> pending_locked(const Keeper& k, const QString& key) {
  for (auto it = k.queue.rbegin(); it != k.queue.rend(); ++it)
    if (const SecretChange* c = change_of(*it, key)) return c->value.value_or(QString());
  if (k.writing)
    if (const SecretChange* c = change_of(*k.writing, key)) return c->value.value_or(QString());
  const auto held = k.held.constFind(key);
  if (held != k.held.constEnd()) return *held;
  return std::nullopt;
}

// After a write of `key` was answered: a refused value of the program's own is held for the
// run and the window told; any other outcome (taken, or a write the user made, whose form tells
// its own) ends an earlier hold. Under the keeper's lock; returns what to tell, told outside it.
enum class HoldNews { None, Held, Ended };
HoldNews settle_hold_locked(Keeper& k, const QString& key, const std::optional<QString>& value,
                            const QString& held_as, bool ok) {
  if (!ok && value && !held_as.isEmpty()) {
    k.held.insert(key, *value);
    return HoldNews::Held;
  }
  return k.held.remove(key) > 0 || ok ? HoldNews::Ended : HoldNews::None;
}

void tell_hold(HoldNews news, const QString& key, const QString& held_as, const QString& why) {
  if (news == HoldNews::Held) _note_secret_held(key, held_as, why);
  else if (news == HoldNews::Ended) _note_secret_not_held(key);
}

QPointer<QObject> app_guard() { return QPointer<QObject>(QCoreApplication::instance()); }

quint64 current_epoch();

void run_fetch_done(const std::shared_ptr<Fetch>& f) {
  if (f->had_asker && !f->asker) return;
  if (!f->done || f->epoch != current_epoch()) return;
  AnswerScope scope(&f->values);
  run_contained([&] { f->done(f->values); }, QStringLiteral("keyring answer"));
}

void post_fetch_done(const std::shared_ptr<Fetch>& f) {
  deliver_to_gui(f->had_asker ? f->asker : app_guard(), [f] { run_fetch_done(f); });
}

CredentialResult call_store(CredentialStore& store, const QString& key, const std::optional<QString>& value,
                            bool read) {
  try {
    if (read) return store.read(service(), key);
    return value ? store.write(service(), key, *value) : store.remove(service(), key);
  } catch (const std::exception& e) {
    CredentialResult r;
    r.error = QString::fromUtf8(e.what());
    return r;
  } catch (...) {
    CredentialResult r;
    r.error = QStringLiteral("unknown error");
    return r;
  }
}

// Writes (or removes) at once and logs a failure as the blocking calls always did.
SecretWriteAnswer write_now(CredentialStore& store, const QString& key, const std::optional<QString>& value) {
  const CredentialResult r = call_store(store, key, value, false);
  SecretWriteAnswer a;
  a.ok = r.ok || (!value && r.not_found);
  if (!a.ok) {
    a.why = _credential_failure_reason(r);
    a.no_store = r.failure == CredentialFailure::NoStore;
  }
  if (!a.ok && value) {
    qWarning().noquote() << QStringLiteral("Could not store credential '%1' in the credential store: %2").arg(key, r.error);
  } else if (!a.ok) {
    qDebug().noquote() << QStringLiteral("Could not delete credential '%1' from the credential store: %2").arg(key, r.error);
  }
  return a;
}

// What one write did to the store.
struct Applied {
  SecretWriteAnswer answer;
  // A refused write of several changes: the keys put back, with what the store holds for each
  // again (none: no entry).
  std::vector<std::pair<QString, std::optional<QString>>> put_back;
};

// Applies `changes` whole or not at all. Before a change that others follow, what its key holds
// is read; when the store refuses a change (or that read), the changes it had taken are put back
// as they were, the latest first. A lone change is written as it always was.
Applied apply_whole(CredentialStore& store, const std::vector<SecretChange>& changes) {
  Applied out;
  out.answer.ok = true;
  std::vector<std::pair<QString, std::optional<QString>>> taken;  // each key and what it held
  for (size_t i = 0; i < changes.size(); ++i) {
    const SecretChange& c = changes[i];
    std::optional<QString> before;
    if (i + 1 < changes.size()) {
      const CredentialResult r = call_store(store, c.key, std::nullopt, true);
      if (r.ok) {
        before = r.value;
      } else if (!r.not_found) {
        // What it held cannot be put back unknown: nothing more is changed.
        out.answer = SecretWriteAnswer();
        out.answer.why = _credential_failure_reason(r);
        out.answer.no_store = r.failure == CredentialFailure::NoStore;
        qWarning().noquote() << QStringLiteral("Could not read credential '%1' before changing it: %2").arg(c.key, r.error);
        break;
      }
    }
    out.answer = write_now(store, c.key, c.value);
    if (!out.answer.ok) break;
    taken.emplace_back(c.key, before);
  }
  if (out.answer.ok) return out;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    const CredentialResult r = call_store(store, it->first, it->second, false);
    if (r.ok || (!it->second && r.not_found)) {
      out.put_back.push_back(*it);
    } else {
      out.answer.not_put_back << it->first;
      qWarning().noquote() << QStringLiteral("Could not put credential '%1' back as it was after the keyring refused "
                                             "a value saved with it: %2")
                                  .arg(it->first, r.error);
    }
  }
  return out;
}

// After a write was answered: what this run knows of its keys (a value queued since stays what
// readers see), and the holds of the program's own values. Under the keeper's lock; the news of
// the holds is told outside it.
std::vector<std::pair<HoldNews, QString>> note_outcome_locked(Keeper& k, const Write& w, const Applied& a) {
  std::vector<std::pair<HoldNews, QString>> news;
  for (const SecretChange& c : w.changes) {
    news.emplace_back(settle_hold_locked(k, c.key, c.value, w.held_as, a.answer.ok), c.key);
    if (pending_locked(k, c.key)) continue;
    // A refused change leaves the store as it was, which this run no longer knows.
    if (a.answer.ok) k.known.insert(c.key, c.value.value_or(QString()));
    else k.known.remove(c.key);
  }
  for (const auto& [key, value] : a.put_back)
    if (!pending_locked(k, key)) k.known.insert(key, value.value_or(QString()));
  return news;
}

void tell_holds(const std::vector<std::pair<HoldNews, QString>>& news, const QString& held_as, const QString& why) {
  for (const auto& [n, key] : news) tell_hold(n, key, held_as, why);
}

// For a store that answers at once: the write, and what the program now knows of its keys.
SecretWriteAnswer apply_now_and_note(CredentialStore& store, const Write& w) {
  const Applied a = apply_whole(store, w.changes);
  Keeper& k = keeper();
  std::vector<std::pair<HoldNews, QString>> news;
  {
    std::lock_guard<std::mutex> lock(k.m);
    news = note_outcome_locked(k, w, a);
  }
  tell_holds(news, w.held_as, a.answer.why);
  return a.answer;
}

void note_known(Keeper& k, const QString& key, const CredentialResult& r, quint64 epoch) {
  if (epoch != k.epoch || pending_locked(k, key)) return;
  if (r.ok) k.known.insert(key, r.value);
  else if (r.not_found) k.known.insert(key, QString());
}

void read_done(const QString& key, quint64 epoch, const CredentialResult& r) {
  Keeper& k = keeper();
  std::vector<std::shared_ptr<Fetch>> ready;
  {
    std::lock_guard<std::mutex> lock(k.m);
    if (epoch != k.epoch) return;
    const auto it = k.reads.find(key);
    if (it == k.reads.end()) return;
    const std::vector<std::shared_ptr<Fetch>> waiting = std::move(it->waiting);
    k.reads.erase(it);
    note_known(k, key, r, epoch);
    const std::optional<QString> pending = pending_locked(k, key);
    const QString value = pending ? *pending : (r.ok ? r.value : QString());
    for (const auto& f : waiting) {
      f->values.insert(key, value);
      if (--f->missing == 0) ready.push_back(f);
    }
  }
  for (const auto& f : ready) run_fetch_done(f);
}

// Starts the read of `key` for the window's thread. Under the keeper's lock, with the entry in
// `reads` just made.
void start_read_locked(Keeper& k, const QString& key) {
  const quint64 epoch = k.epoch;
  _start_off_gui([key, epoch] {
    const std::shared_ptr<CredentialStore> store = credential_store();
    const CredentialResult r = call_store(*store, key, std::nullopt, true);
    deliver_to_gui(app_guard(), [key, epoch, r] { read_done(key, epoch, r); });
  });
}

// Starts a read of `key` unless its value is known or a read is under way.
void learn(const QString& key) {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> lock(k.m);
  if (k.known.contains(key) || k.reads.contains(key) || pending_locked(k, key)) return;
  k.reads.insert(key, Read());
  start_read_locked(k, key);
}

void drain() {
  Keeper& k = keeper();
  for (;;) {
    std::vector<SecretChange> changes;
    QString held_as;
    quint64 epoch = 0;
    {
      std::lock_guard<std::mutex> lock(k.m);
      if (k.queue.empty()) {
        k.writer_running = false;
        k.idle.notify_all();
        return;
      }
      k.writing = std::move(k.queue.front());
      k.queue.pop_front();
      changes = k.writing->changes;
      held_as = k.writing->held_as;
      epoch = k.epoch;
    }
    const std::shared_ptr<CredentialStore> store = credential_store();
    const Applied applied = apply_whole(*store, changes);
    const SecretWriteAnswer& answer = applied.answer;
    Write done;
    std::vector<std::pair<HoldNews, QString>> news;
    {
      std::lock_guard<std::mutex> lock(k.m);
      done = std::move(*k.writing);
      k.writing.reset();
      if (epoch == k.epoch) news = note_outcome_locked(k, done, applied);
    }
    tell_holds(news, held_as, answer.why);
    for (const auto& w : done.waiters) {
      std::lock_guard<std::mutex> lock(w->m);
      w->answered = true;
      w->ok = answer.ok;
      w->cv.notify_all();
    }
    for (const WriteNotice& n : done.notices) {
      if (!n.done) continue;
      deliver_to_gui(n.had_asker ? n.asker : app_guard(),
                     [n, answer] { run_contained([&] { n.done(answer); }, QStringLiteral("keyring answer")); });
    }
    std::lock_guard<std::mutex> lock(k.m);
    k.idle.notify_all();
  }
}

// Queues a write. A lone change whose key's latest queued write is a lone change not yet
// started replaces it, and its askers hear how the newer one ended (several changes made
// together are written as they were queued). Reads of the window's thread waiting for a key
// are answered with its new value.
void enqueue(std::vector<SecretChange> changes, WriteNotice notice, std::shared_ptr<WriteWaiter> waiter,
             const QString& held_as = QString()) {
  Keeper& k = keeper();
  std::vector<std::shared_ptr<Fetch>> answered;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(k.m);
    Write* entry = nullptr;
    if (changes.size() == 1) {
      for (auto it = k.queue.rbegin(); it != k.queue.rend(); ++it) {
        if (!change_of(*it, changes.front().key)) continue;
        if (it->changes.size() == 1) entry = &*it;
        break;
      }
    }
    if (!entry) {
      k.queue.push_back(Write());
      entry = &k.queue.back();
    }
    entry->changes = std::move(changes);
    entry->held_as = held_as;
    if (notice.done) entry->notices.push_back(std::move(notice));
    if (waiter) entry->waiters.push_back(std::move(waiter));
    for (const SecretChange& c : entry->changes) {
      const QString value = c.value.value_or(QString());
      k.known.insert(c.key, value);
      const auto it = k.reads.find(c.key);
      if (it == k.reads.end()) continue;
      // The read goes on, but what it finds is older than this.
      for (const auto& f : it->waiting) {
        f->values.insert(c.key, value);
        if (--f->missing == 0) answered.push_back(f);
      }
      it->waiting.clear();
    }
    if (!k.writer_running) {
      k.writer_running = true;
      start = true;
    }
  }
  for (const auto& f : answered) post_fetch_done(f);
  if (start) _start_off_gui(drain);
}

// Waits for a queued write of another thread; gives up (false) once that thread's work is
// cancelled. The write itself stays queued.
bool wait_for(const std::shared_ptr<WriteWaiter>& w) {
  std::unique_lock<std::mutex> lock(w->m);
  while (!w->answered) {
    if (_current_work_cancelled()) return false;
    w->cv.wait_for(lock, CANCEL_POLL);
  }
  return w->ok;
}

void later(std::vector<SecretChange> changes, QObject* asker, std::function<void(const SecretWriteAnswer&)> done) {
  const std::shared_ptr<CredentialStore> store = credential_store();
  if (store->answers_at_once()) {
    Write w;
    w.changes = std::move(changes);
    const SecretWriteAnswer a = apply_now_and_note(*store, w);
    if (done) run_contained([&] { done(a); }, QStringLiteral("keyring answer"));
    return;
  }
  WriteNotice n;
  n.asker = asker;
  n.had_asker = asker != nullptr;
  n.done = std::move(done);
  enqueue(std::move(changes), std::move(n), nullptr);
}

void later(const QString& key, const std::optional<QString>& value, QObject* asker,
           std::function<void(const SecretWriteAnswer&)> done) {
  later(std::vector<SecretChange>{{key, value}}, asker, std::move(done));
}

// The blocking write of _set_secret and _del_secret.
bool write_and_wait(const QString& key, const std::optional<QString>& value, const QString& held_as = QString()) {
  const std::shared_ptr<CredentialStore> store = credential_store();
  if (store->answers_at_once()) {
    Write w;
    w.changes = {{key, value}};
    w.held_as = held_as;
    return apply_now_and_note(*store, w).ok;
  }
  if (_on_gui_thread()) {
    // Removals need no answer: the window's thread queues them. A write whose caller wants the
    // store's answer belongs in _set_secret_later.
    if (value) _keyring_call_on_gui_thread(QStringLiteral("write of '%1'").arg(key));
    enqueue({{key, value}}, WriteNotice(), nullptr, held_as);
    return true;
  }
  auto waiter = std::make_shared<WriteWaiter>();
  enqueue({{key, value}}, WriteNotice(), waiter, held_as);
  return wait_for(waiter);
}

}  // namespace

// ---- the blocking calls (core/secrets.h) ----

QString _get_secret(const QString& key) {
  Keeper& k = keeper();
  quint64 epoch = 0;
  {
    std::lock_guard<std::mutex> lock(k.m);
    if (const std::optional<QString> pending = pending_locked(k, key)) return *pending;
    epoch = k.epoch;
  }
  if (t_answers && t_answers->contains(key)) return t_answers->value(key);
  const std::shared_ptr<CredentialStore> store = credential_store();
  if (!store->answers_at_once() && _on_gui_thread()) {
    _keyring_call_on_gui_thread(QStringLiteral("read of '%1'").arg(key));
    // Not waited for: what this run knows, and the read starts for the next ask.
    learn(key);
    std::lock_guard<std::mutex> lock(k.m);
    return k.known.value(key);
  }
  const CredentialResult r = call_store(*store, key, std::nullopt, true);
  {
    std::lock_guard<std::mutex> lock(k.m);
    note_known(k, key, r, epoch);
  }
  return r.ok ? r.value : QString();
}

bool _set_secret(const QString& key, const QString& value) { return write_and_wait(key, value); }

void _del_secret(const QString& key) { write_and_wait(key, std::nullopt); }

bool _set_secret_for_the_run(const QString& key, const QString& value, const QString& what) {
  return write_and_wait(key, value, what.isEmpty() ? key : what);
}

// ---- the window's thread ----

void _get_secrets_later(QObject* asker, const QStringList& keys, std::function<void(const SecretValues&)> done) {
  auto f = std::make_shared<Fetch>();
  f->asker = asker;
  f->had_asker = asker != nullptr;
  f->epoch = current_epoch();
  f->done = std::move(done);
  const std::shared_ptr<CredentialStore> store = credential_store();
  if (store->answers_at_once()) {
    for (const QString& key : keys) f->values.insert(key, _get_secret(key));
    run_fetch_done(f);
    return;
  }
  Keeper& k = keeper();
  {
    std::lock_guard<std::mutex> lock(k.m);
    for (const QString& key : keys) {
      if (f->values.contains(key)) continue;
      if (const std::optional<QString> pending = pending_locked(k, key)) {
        f->values.insert(key, *pending);
        continue;
      }
      f->values.insert(key, QString());
      ++f->missing;
      auto it = k.reads.find(key);
      if (it == k.reads.end()) {
        it = k.reads.insert(key, Read());
        start_read_locked(k, key);
      }
      it->waiting.push_back(f);
    }
  }
  // Nothing to wait for (no key, or every key queued for writing): answered at once.
  if (f->missing == 0) run_fetch_done(f);
}

namespace {
std::function<void(const SecretWriteAnswer&)> only_ok(std::function<void(bool)> done) {
  if (!done) return {};
  return [done = std::move(done)](const SecretWriteAnswer& a) { done(a.ok); };
}
}  // namespace

void _set_secret_later(const QString& key, const QString& value, QObject* asker, std::function<void(bool)> done) {
  later(key, value, asker, only_ok(std::move(done)));
}

void _set_secret_later(const QString& key, const QString& value, QObject* asker,
                       std::function<void(const SecretWriteAnswer&)> done) {
  later(key, value, asker, std::move(done));
}

void _del_secret_later(const QString& key, QObject* asker, std::function<void(bool)> done) {
  later(key, std::nullopt, asker, only_ok(std::move(done)));
}

void _del_secret_later(const QString& key, QObject* asker, std::function<void(const SecretWriteAnswer&)> done) {
  later(key, std::nullopt, asker, std::move(done));
}

void _set_secrets_later(std::vector<SecretChange> changes, QObject* asker,
                        std::function<void(const SecretWriteAnswer&)> done) {
  std::vector<SecretChange> once;
  for (SecretChange& c : changes) {
    auto it = std::find_if(once.begin(), once.end(), [&](const SecretChange& o) { return o.key == c.key; });
    if (it != once.end()) it->value = std::move(c.value);
    else once.push_back(std::move(c));
  }
  if (once.empty()) {
    SecretWriteAnswer a;
    a.ok = true;
    if (done) run_contained([&] { done(a); }, QStringLiteral("keyring answer"));
    return;
  }
  later(std::move(once), asker, std::move(done));
}

QString _get_secret_without_waiting(const QString& key) {
  Keeper& k = keeper();
  {
    std::lock_guard<std::mutex> lock(k.m);
    if (const std::optional<QString> pending = pending_locked(k, key)) return *pending;
  }
  if (t_answers && t_answers->contains(key)) return t_answers->value(key);
  if (credential_store()->answers_at_once()) return _get_secret(key);
  {
    std::lock_guard<std::mutex> lock(k.m);
    const auto it = k.known.constFind(key);
    if (it != k.known.constEnd()) return *it;
  }
  learn(key);
  return QString();
}

bool _flush_secret_writes(int limit_ms) {
  Keeper& k = keeper();
  std::unique_lock<std::mutex> lock(k.m);
  return k.idle.wait_for(lock, std::chrono::milliseconds(limit_ms),
                         [&k] { return k.queue.empty() && !k.writing; });
}

int _secret_writes_pending() {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> lock(k.m);
  return static_cast<int>(k.queue.size()) + (k.writing ? 1 : 0);
}

int _secret_reads_pending() {
  Keeper& k = keeper();
  std::lock_guard<std::mutex> lock(k.m);
  return k.reads.size();
}

void _reset_secret_keeper() {
  Keeper& k = keeper();
  std::deque<Write> dropped;
  {
    std::lock_guard<std::mutex> lock(k.m);
    ++k.epoch;
    dropped.swap(k.queue);
    k.known.clear();
    k.reads.clear();
    k.held.clear();
  }
  for (Write& w : dropped) {
    for (const auto& waiter : w.waiters) {
      std::lock_guard<std::mutex> lock(waiter->m);
      waiter->answered = true;
      waiter->cv.notify_all();
    }
    for (const WriteNotice& n : w.notices)
      if (n.done)
        deliver_to_gui(n.had_asker ? n.asker : app_guard(), [n] {
          SecretWriteAnswer a;
          a.why = QStringLiteral("the keyring was replaced before it was written");
          run_contained([&] { n.done(a); }, QStringLiteral("keyring answer"));
        });
  }
  std::lock_guard<std::mutex> lock(k.m);
  k.idle.notify_all();
}

}  // namespace ostrel
