#include "core/credential_store.h"

#include "core/off_gui.h"
#include "core/secret_keeper.h"

#include <QCoreApplication>
#if defined(Q_OS_LINUX)
#include <QDBusConnection>
#include <QDBusMessage>
#include <QUuid>
#endif
#include <QMetaObject>
#include <QRegularExpression>
#include <QObject>
#include <QThread>

#include <qt5keychain/keychain.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel {

namespace {

struct PendingCall {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int code = 0;  // the job's error
  CredentialResult result;
};

#if defined(Q_OS_LINUX)
// Asks the session bus whether anything holds, or could start, the Secret Service. The job's
// own words ("Could not connect: No such file or directory", "Object does not exist at path
// ...") do not tell a desktop without a keyring from a keyring that said no. Off the window's
// thread, after a call that failed; a bus that does not answer within its bound counts as none.
bool no_secret_service() {
  const QString name = QStringLiteral("ostrel-keyring-probe-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
  bool none = true;
  {
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
    if (bus.isConnected()) {
      const QString service = QStringLiteral("org.freedesktop.secrets");
      auto ask = [&bus](const char* method, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                        QStringLiteral("/org/freedesktop/DBus"),
                                                        QStringLiteral("org.freedesktop.DBus"), QLatin1String(method));
        m.setArguments(args);
        return bus.call(m, QDBus::Block, 2000);
      };
      const QDBusMessage owner = ask("NameHasOwner", {service});
      if (owner.type() == QDBusMessage::ReplyMessage && !owner.arguments().isEmpty() &&
          owner.arguments().first().toBool()) {
        none = false;
      } else {
        const QDBusMessage names = ask("ListActivatableNames", {});
        if (names.type() == QDBusMessage::ReplyMessage && !names.arguments().isEmpty() &&
            names.arguments().first().toStringList().contains(service))
          none = false;
      }
    }
  }
  QDBusConnection::disconnectFromBus(name);
  return none;
}
#else
bool no_secret_service() { return false; }
#endif

}  // namespace

QString _credential_failure_reason(const CredentialResult& r) {
  switch (r.failure) {
    case CredentialFailure::NoStore:
      return QStringLiteral("there is no keyring on this desktop");
    case CredentialFailure::NoAnswer:
      return QStringLiteral("the keyring did not answer (it may be waiting for its password)");
    case CredentialFailure::GivenUp:
      return QStringLiteral("the keyring was not waited for");
    case CredentialFailure::Refused:
      break;
  }
  // The store's own words, without the number that only the log needs.
  QString words = r.error;
  words.remove(QRegularExpression(QStringLiteral("\\s*\\(code \\d+\\)$")));
  words = words.trimmed();
  if (words.isEmpty()) return QStringLiteral("the keyring refused it");
  return QStringLiteral("the keyring answered: %1").arg(words);
}

struct KeychainCredentialStore::Impl {
  int timeout_ms = 30000;
  std::mutex start_mutex;
  QThread* thread = nullptr;
  QObject* context = nullptr;  // lives on `thread`; jobs are created from it

  void ensure_thread() {
    std::lock_guard<std::mutex> lock(start_mutex);
    if (thread) return;
    thread = new QThread();
    thread->setObjectName(QStringLiteral("credential-store"));
    context = new QObject();
    context->moveToThread(thread);
    thread->start();
  }

  // Creates the job on the store's thread, starts it there and waits for its answer.
  CredentialResult run(const QString& what, const std::function<QKeychain::Job*()>& make,
                       const std::function<void(QKeychain::Job*, CredentialResult&)>& fill) {
    if (_on_gui_thread()) _keyring_call_on_gui_thread(what);
    ensure_thread();
    if (QThread::currentThread() == thread) {
      CredentialResult r;
      r.error = QStringLiteral("credential store called from its own thread");
      return r;
    }
    auto call = std::make_shared<PendingCall>();
    const bool posted = QMetaObject::invokeMethod(
        context,
        [call, make, fill] {
          QKeychain::Job* job = make();
          job->setAutoDelete(true);
          QObject::connect(job, &QKeychain::Job::finished, job, [call, fill](QKeychain::Job* j) {
            CredentialResult r;
            r.ok = j->error() == QKeychain::NoError;
            r.not_found = j->error() == QKeychain::EntryNotFound;
            if (!r.ok) r.error = QStringLiteral("%1 (code %2)").arg(j->errorString()).arg(int(j->error()));
            if (j->error() == QKeychain::NoBackendAvailable) r.failure = CredentialFailure::NoStore;
            if (r.ok) fill(j, r);
            std::lock_guard<std::mutex> lock(call->m);
            call->code = int(j->error());
            call->result = r;
            call->done = true;
            call->cv.notify_all();
          });
          job->start();
        },
        Qt::QueuedConnection);
    if (!posted) {
      CredentialResult r;
      r.error = QStringLiteral("credential store thread unavailable");
      return r;
    }
    // A store that does not answer (a locked keyring waiting on the user, a service that
    // hangs) is waited for up to the time-out, but never past the start of quit (quit joins
    // the work off the window's thread, which may be waiting here) nor once the calling
    // thread's work is given up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> lock(call->m);
    while (!call->done) {
      const auto now = std::chrono::steady_clock::now();
      const bool given_up = _off_gui_stopping() || _current_work_cancelled();
      if (now >= deadline || given_up) {
        CredentialResult r;
        r.error = given_up ? QStringLiteral("credential store call given up")
                           : QStringLiteral("credential store did not answer within %1 ms").arg(timeout_ms);
        r.failure = given_up ? CredentialFailure::GivenUp : CredentialFailure::NoAnswer;
        return r;
      }
      call->cv.wait_for(lock, std::min<std::chrono::steady_clock::duration>(deadline - now, CANCEL_POLL));
    }
    CredentialResult r = call->result;
    const int code = call->code;
    lock.unlock();
    if (!r.ok && !r.not_found && code == QKeychain::OtherError && no_secret_service())
      r.failure = CredentialFailure::NoStore;
    return r;
  }
};

KeychainCredentialStore::KeychainCredentialStore(int timeout_ms) : d(std::make_unique<Impl>()) {
  d->timeout_ms = timeout_ms;
}

KeychainCredentialStore::~KeychainCredentialStore() { close(); }

void KeychainCredentialStore::close() {
  std::lock_guard<std::mutex> lock(d->start_mutex);
  if (!d->thread) return;
  d->thread->quit();
  d->thread->wait(3000);
  if (!d->thread->isRunning()) {
    delete d->context;
    delete d->thread;
  }
  // A thread that will not end is left to the process exit rather than destroyed while running.
  d->context = nullptr;
  d->thread = nullptr;
}

CredentialResult KeychainCredentialStore::read(const QString& service, const QString& key) {
  return d->run(
      QStringLiteral("read of '%1'").arg(key),
      [service, key]() -> QKeychain::Job* {
        auto* job = new QKeychain::ReadPasswordJob(service);
        job->setInsecureFallback(false);
        job->setKey(key);
        return job;
      },
      [](QKeychain::Job* j, CredentialResult& r) { r.value = static_cast<QKeychain::ReadPasswordJob*>(j)->textData(); });
}

CredentialResult KeychainCredentialStore::write(const QString& service, const QString& key, const QString& value) {
  return d->run(
      QStringLiteral("write of '%1'").arg(key),
      [service, key, value]() -> QKeychain::Job* {
        auto* job = new QKeychain::WritePasswordJob(service);
        job->setInsecureFallback(false);
        job->setKey(key);
        job->setTextData(value);
        return job;
      },
      [](QKeychain::Job*, CredentialResult&) {});
}

CredentialResult KeychainCredentialStore::remove(const QString& service, const QString& key) {
  return d->run(
      QStringLiteral("removal of '%1'").arg(key),
      [service, key]() -> QKeychain::Job* {
        auto* job = new QKeychain::DeletePasswordJob(service);
        job->setInsecureFallback(false);
        job->setKey(key);
        return job;
      },
      [](QKeychain::Job*, CredentialResult&) {});
}

namespace {
std::mutex g_store_mutex;
std::shared_ptr<CredentialStore> g_store;
}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
  std::lock_guard<std::mutex> lock(g_store_mutex);
  if (!g_store) g_store = std::make_shared<KeychainCredentialStore>();
  return g_store;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    g_store = std::move(store);
  }
  // What the keeper knew or still meant to write belonged to the store that went.
  _reset_secret_keeper();
}

void _close_credential_store() {
  std::shared_ptr<CredentialStore> store;
  {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    store = g_store;
  }
  if (auto* keychain = dynamic_cast<KeychainCredentialStore*>(store.get())) keychain->close();
}

namespace {
#ifdef NDEBUG
std::atomic<KeyringGuiCheck> g_gui_check{KeyringGuiCheck::Log};
#else
std::atomic<KeyringGuiCheck> g_gui_check{KeyringGuiCheck::Abort};
#endif
std::atomic<int> g_gui_calls{0};
}  // namespace

void _set_keyring_gui_check(KeyringGuiCheck check) { g_gui_check = check; }

bool _on_gui_thread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

void _keyring_call_on_gui_thread(const QString& what) {
  ++g_gui_calls;
  const QByteArray text = QStringLiteral("A keyring %1 was asked for on the window's thread").arg(what).toUtf8();
  if (g_gui_check.load() == KeyringGuiCheck::Abort) qFatal("%s", text.constData());
  qCritical("%s", text.constData());
}

int _keyring_gui_calls() { return g_gui_calls.load(); }

}  // namespace ostrel
