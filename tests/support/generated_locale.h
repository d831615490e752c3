#pragma once
// A C library locale the machine may not have installed (a minimal system carries only "C"),
// compiled once from the system's locale sources into the build folder and made visible to
// this process through LOCPATH. While the object lives, the whole process speaks it as
// setlocale() sets it (as Qt does at start from the desktop's language); the old locale comes
// back when it goes.
#include <QString>

#include <string>

namespace ostrel::test {

class GeneratedLocale {
 public:
  // `name` as setlocale() takes it, e.g. "de_DE.UTF-8" (input "de_DE", charmap "UTF-8").
  explicit GeneratedLocale(const QString& name);
  ~GeneratedLocale();
  GeneratedLocale(const GeneratedLocale&) = delete;
  GeneratedLocale& operator=(const GeneratedLocale&) = delete;

  // Empty when the process now runs under the locale; otherwise why not.
  QString error() const { return _error; }

 private:
  std::string _previous;
  QString _error;
  bool _set = false;
};

}  // namespace ostrel::test
