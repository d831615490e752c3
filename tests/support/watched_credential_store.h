#pragma once
// A credential store in front of another (the system's, in the keyring tests), telling how many
// writes have reached it: a test waits there for a write to be at the keyring, not for a time.
#include "core/credential_store.h"

#include <atomic>
#include <memory>

namespace ostrel::test {

class WatchedStore : public CredentialStore {
 public:
  explicit WatchedStore(std::shared_ptr<CredentialStore> inner) : inner(std::move(inner)) {}
  CredentialResult read(const QString& s, const QString& k) override { return inner->read(s, k); }
  CredentialResult write(const QString& s, const QString& k, const QString& v) override {
    ++writes;
    return inner->write(s, k, v);
  }
  CredentialResult remove(const QString& s, const QString& k) override { return inner->remove(s, k); }
  const std::shared_ptr<CredentialStore> inner;
  std::atomic<int> writes{0};
};

}  // namespace ostrel::test
