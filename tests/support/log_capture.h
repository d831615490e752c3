#pragma once
// Collects every message logged while it lives, from any thread; warnings and worse still
// reach the console. One instance at a time.
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace ostrel::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  QStringList messages() const;
  bool contains(const QString& text) const;
  // Whether a message beginning with `prefix` was logged.
  bool starts_with(const QString& prefix) const;
  // The level of the first message that contains `text`.
  std::optional<QtMsgType> level_of(const QString& text) const;
  void clear();
};

}  // namespace ostrel::test
