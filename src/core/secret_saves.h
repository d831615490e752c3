#pragma once
// What a form stores in the keyring, and how it hears back. The form queues its values (the
// window's thread never waits for the keyring) and, once every value it queued has been
// answered, learns which ones the keyring did not take and why: it then stays open with what
// was typed and says so, instead of closing as if all were kept. The values a form queues
// together (its Save, its sign-in) go to the keyring as one write that it takes whole or not at
// all: one it refuses leaves the others as they were. A value the keyring has not taken stays
// here until it has, so a form that reloads its fields (the printer form changing type) can put
// it back rather than lose it.
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace ostrel {

struct SecretFailure {
  QString key;
  QString what;  // how the form names it: "the token", "the Client ID"
  QString why;   // the user's words (_credential_failure_reason)
  bool removal = false;
};

class SecretSaves : public QObject {
  Q_OBJECT
 public:
  explicit SecretSaves(QObject* parent);

  // Queue a value (or the entry's removal) for the keyring; `what` names it for the user. What
  // is queued goes as one write with everything queued before it that has not gone yet, once
  // when_answered is called or this turn of the window's event loop ends. A removal that finds
  // no keyring on the desktop counts as done: nothing of it can be read back.
  void store(const QString& key, const QString& value, const QString& what);
  void remove(const QString& key, const QString& what);
  // The form no longer offers a value for `key` (its field was emptied): an earlier failure of
  // it is not told again, and nothing of it is kept.
  void drop(const QString& key);

  // Sends what is queued, and runs `done` on this thread once every write queued so far has
  // been answered (before this returns when none is out), with the keys whose latest write
  // failed, in the order queued. A write refused as a whole fails for each of its values.
  void when_answered(std::function<void(const QList<SecretFailure>&)> done);
  bool answering() const { return _out > 0 || !_unsent.isEmpty(); }
  // The value this form queued for `key` that the keyring has not taken (still out, or
  // refused); none once it has.
  std::optional<QString> untaken(const QString& key) const;
  QList<SecretFailure> failures() const;

 private:
  void queue(const QString& key, const std::optional<QString>& value, const QString& what);
  void send();
  void settle();
  struct Entry {
    std::optional<QString> value;  // none: a removal
    QString what;
    quint64 serial = 0;
    bool out = true;
    QString why;  // set: the latest write failed
    quint64 order = 0;
  };
  QHash<QString, Entry> _entries;
  QStringList _unsent;  // keys queued and not yet sent, in the order queued
  bool _send_posted = false;
  quint64 _serial = 0;
  int _out = 0;  // writes sent and not yet answered
  std::vector<std::function<void(const QList<SecretFailure>&)>> _waiting;
};

// What a form shows for `failures` (empty text for none): which values could not be saved
// (or removed), why, and that the form keeps them for another try.
QString _secret_failure_text(const QList<SecretFailure>& failures);

}  // namespace ostrel
