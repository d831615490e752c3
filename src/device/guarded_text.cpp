/*
 * Guards one string with a mutex, so that reading, replacing and emptying it are each indivisible
 * between threads.
 */
#include "device/guarded_text.h"

namespace ostrel {

QString GuardedText::get() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _value;
}

void GuardedText::set(const QString& value) {
  std::lock_guard<std::mutex> lk(_mutex);
  _value = value;
}

QString GuardedText::take() {
  std::lock_guard<std::mutex> lk(_mutex);
  QString v;
  v.swap(_value);
  return v;
}

}  // namespace ostrel
