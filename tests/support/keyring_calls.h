#pragma once
// The blocking credential calls, made for a test on a thread of their own: the window's thread
// never waits for the keyring (the test kit stops a test whose window's thread asks it to), and
// a test's own set-up and checks on that thread keep to the same rule. Each call returns once
// the keyring has answered.
#include "core/account_token.h"
#include "core/secrets.h"

#include <QString>

#include <thread>
#include <type_traits>

namespace ostrel::test {

template <class F>
auto off_the_window(F f) -> decltype(f()) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    std::thread t(f);
    t.join();
  } else {
    R result{};
    std::thread t([&] { result = f(); });
    t.join();
    return result;
  }
}

inline QString stored_secret(const QString& key) { return off_the_window([&] { return _get_secret(key); }); }
inline bool store_secret(const QString& key, const QString& value) {
  return off_the_window([&] { return _set_secret(key, value); });
}
inline void forget_secret(const QString& key) { off_the_window([&] { _del_secret(key); }); }

}  // namespace ostrel::test
