#pragma once
// Answers the modal windows a flow opens (pickers, prompts, message boxes), one handler per
// window in the order they appear, so a test can run a flow that blocks in nested exec loops.
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

namespace ostrel::test {

class ModalDriver {
 public:
  struct Step {
    QString class_name;  // metaObject()->className() of the window this step answers
    std::function<void(QWidget*)> act;
  };

  ModalDriver() {
    _timer.setInterval(20);
    QObject::connect(&_timer, &QTimer::timeout, [this] { poll(); });
    _timer.start();
  }

  void expect(const QString& class_name, std::function<void(QWidget*)> act) {
    _steps.push_back({class_name, std::move(act)});
  }
  // A message box: records its title and text, then presses `button`.
  void expect_box(QMessageBox::StandardButton button = QMessageBox::Ok) {
    expect(QStringLiteral("QMessageBox"), [this, button](QWidget* w) {
      auto* box = static_cast<QMessageBox*>(w);
      boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
      if (auto* b = box->button(button)) b->click();
      else box->reject();
    });
  }
  bool done() const { return _steps.empty(); }
  QStringList boxes;
  QStringList unexpected;

 private:
  void poll() {
    QWidget* w = QApplication::activeModalWidget();
    // A window is answered once it has been seen on two polls in a row: a modal dialog becomes
    // the active one inside its show(), before its exec() loop runs, and an answer given there
    // is lost (the dialog hides, then exec() waits for ever).
    if (w != _seen) {
      _seen = w;
      return;
    }
    if (!w || w == _last) return;
    const QString cls = QString::fromLatin1(w->metaObject()->className());
    if (_steps.empty() || _steps.front().class_name != cls) {
      if (cls == QLatin1String("QMessageBox") || cls == QLatin1String("QInputDialog")) {
        // Never leave a test hanging on a box nobody expected.
        unexpected << cls + QStringLiteral(": ") +
                          (cls == QLatin1String("QMessageBox") ? static_cast<QMessageBox*>(w)->text() : QString());
        _last = w;
        QTimer::singleShot(0, w, [w] { static_cast<QDialog*>(w)->reject(); });
      }
      return;
    }
    Step s = _steps.front();
    _steps.pop_front();
    _last = w;
    s.act(w);
  }

  QTimer _timer;
  std::deque<Step> _steps;
  QPointer<QWidget> _last;
  QPointer<QWidget> _seen;
};

}  // namespace ostrel::test
