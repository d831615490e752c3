#pragma once
// The OS credential store behind a small interface, so that threads other than the window's can
// read and write secrets with a plain blocking call and tests can swap in a store of their own.
// The running program reaches it through the secret keeper (core/secret_keeper.h).
#include <QString>

#include <memory>

namespace ostrel {

// Why a call failed, as far as the user can act on it.
enum class CredentialFailure {
  Refused,   // the store answered no (its own words are in `error`)
  NoStore,   // no store answers on this desktop: nothing can be kept until one runs
  NoAnswer,  // the store did not answer in time (a keyring waiting for its password)
  GivenUp,   // the caller stopped waiting (quit, or its asker went)
};

struct CredentialResult {
  bool ok = false;         // the store answered and did what was asked
  bool not_found = false;  // read/remove: the entry does not exist
  QString value;           // read: the stored text
  QString error;           // why it failed (never contains the secret)
  CredentialFailure failure = CredentialFailure::Refused;
};

// What a form tells the user after "could not save ...: ": why the store failed, in plain words
// (the store's own words where it gave some).
QString _credential_failure_reason(const CredentialResult& r);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Each call blocks until the store answers and may be made from any thread but the window's
  // (a store that answers at once excepted).
  virtual CredentialResult read(const QString& service, const QString& key) = 0;
  virtual CredentialResult write(const QString& service, const QString& key, const QString& value) = 0;
  virtual CredentialResult remove(const QString& service, const QString& key) = 0;
  // True for a store that never waits for anything outside the process (the tests' in-memory
  // one): the window's thread may call it directly. The system's store may wait for a locked
  // keyring's prompt or a service that hangs.
  virtual bool answers_at_once() const { return false; }
};

// The store of the running system (Secret Service, Windows Credential Manager, macOS
// Keychain) through QtKeychain. Its jobs need a thread with an event loop, so the store owns
// one and hands every job to it; callers only wait. There is never a plaintext fallback: an
// unreachable store fails.
class KeychainCredentialStore : public CredentialStore {
 public:
  // `timeout_ms`: how long one call waits for the store before it counts as failed.
  explicit KeychainCredentialStore(int timeout_ms = 30000);
  ~KeychainCredentialStore() override;
  CredentialResult read(const QString& service, const QString& key) override;
  CredentialResult write(const QString& service, const QString& key, const QString& value) override;
  CredentialResult remove(const QString& service, const QString& key) override;
  // Ends the store's thread (quit, before the application object goes away); a later call
  // starts it again. Not while a call of another thread is waiting.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> d;
};

// The process-wide store used by _get_secret and friends: the keychain store unless one was
// installed. Thread-safe.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the process-wide store (tests install an in-memory one); nullptr restores the
// keychain store.
void set_credential_store(std::shared_ptr<CredentialStore> store);
// Quit: ends the process-wide store's own thread, if it has one.
void _close_credential_store();

// A call that waits for the keyring on the window's thread is a fault of its caller (the
// window would freeze for as long as the keyring takes). Such a call is counted and logged at
// critical level, and under Abort the process stops there, naming it: debug builds and every
// test run that way, so a caller that was missed fails the test that reaches it.
enum class KeyringGuiCheck { Log, Abort };
void _set_keyring_gui_check(KeyringGuiCheck check);
// True on the thread of the application object (the window's thread).
bool _on_gui_thread();
// Reports such a call; `what` names the operation and the key (never a value).
void _keyring_call_on_gui_thread(const QString& what);
// How many were reported in this process (tests).
int _keyring_gui_calls();

}  // namespace ostrel
