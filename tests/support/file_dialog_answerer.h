#pragma once
// Answers the modal file dialogs a test provokes: each one that opens picks `path` and is
// accepted, as a user choosing that file would.
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <functional>

namespace ostrel::test {

// Chooses `path` in an open file dialog and accepts it, as a user typing the path would.
// selectFile() alone leaves the name field as it was while that field has the focus (which it
// takes once the dialog is up), and the dialog then refuses to accept with nothing chosen.
inline void choose_in_file_dialog(QFileDialog* fd, const QString& path) {
  fd->selectFile(path);
  if (auto* name = fd->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(path);
  static_cast<QDialog*>(fd)->accept();  // QFileDialog hides its accept()
}

class FileDialogAnswerer : public QObject {
 public:
  // `tick`, when given, runs at every poll as well (to watch what the dialog left behind).
  explicit FileDialogAnswerer(const QString& path, std::function<void()> tick = {}) : _path(path), _tick(std::move(tick)) {
    _timer.setInterval(5);
    connect(&_timer, &QTimer::timeout, this, [this] {
      if (auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        ++answered;
        choose_in_file_dialog(fd, _path);
        return;
      }
      if (_tick) _tick();
    });
    _timer.start();
  }
  int answered = 0;

 private:
  QString _path;
  std::function<void()> _tick;
  QTimer _timer;
};

}  // namespace ostrel::test
