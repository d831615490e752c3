#pragma once
// Answers the modal file dialogs a test provokes: each one that opens picks `path` and is
// accepted, as a user choosing that file would.
#include <QApplication>
#include <QFileDialog>
#include <QTimer>

#include <functional>

namespace ostrel::test {

class FileDialogAnswerer : public QObject {
 public:
  // `tick`, when given, runs at every poll as well (to watch what the dialog left behind).
  explicit FileDialogAnswerer(const QString& path, std::function<void()> tick = {}) : _path(path), _tick(std::move(tick)) {
    _timer.setInterval(5);
    connect(&_timer, &QTimer::timeout, this, [this] {
      if (auto* fd = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
        ++answered;
        fd->selectFile(_path);
        static_cast<QDialog*>(fd)->accept();  // QFileDialog hides its accept()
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
