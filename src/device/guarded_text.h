#pragma once
#include <QString>

#include <mutex>

namespace ostrel {

// A text field written on one thread and taken on another.
class GuardedText {
 public:
  QString get() const;
  void set(const QString& value);
  // Returns the value and leaves the field empty.
  QString take();
  GuardedText& operator=(const QString& value) {
    set(value);
    return *this;
  }

 private:
  mutable std::mutex _mutex;
  QString _value;
};

}  // namespace ostrel
