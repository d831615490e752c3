#pragma once
// A file (or folder) this process cannot open, made the way a user meets one: its mode becomes 000, as
// after a run under sudo left it to another owner. Permission bits do not stop root, so when
// the tests run as root the calling thread also gives up, for the object's life, the two
// capabilities that let root read and write past them (CAP_DAC_OVERRIDE and
// CAP_DAC_READ_SEARCH); other threads keep theirs. `ok()` tells whether opening the file for
// reading really fails now.
#include <QFile>
#include <QString>

namespace ostrel::test {

class UnreadableFile {
 public:
  explicit UnreadableFile(const QString& path);
  ~UnreadableFile();  // mode and capabilities back as they were
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;

  bool ok() const;
  // Gives the file and the thread their access back early (to compare its bytes).
  void restore();

 private:
  QString _path;
  QFile::Permissions _mode;
  bool _dropped = false;
  bool _restored = false;
};

}  // namespace ostrel::test
