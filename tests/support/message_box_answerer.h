#pragma once
// Answers the modal message boxes a test provokes: each box that opens is recorded (title,
// text) and closed with the next button in the queue (Yes when the queue is empty).
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QTextEdit>
#include <QTimer>

namespace ostrel::test {

// What a message box says: its text and, under it, each text view of its own that shows (a
// folder or address shown whole in a view that wraps it), after an empty line.
inline QString message_text(const QMessageBox* box) {
  QString out = box->text();
  for (const QTextEdit* view : box->findChildren<QTextEdit*>())
    if (view->isVisibleTo(box)) out += QStringLiteral("\n\n") + view->toPlainText();
  return out;
}

class MessageBoxAnswerer : public QObject {
 public:
  struct Seen {
    QString title;
    QString text;
    QMessageBox::Icon icon;
  };
  MessageBoxAnswerer() {
    _timer.setInterval(20);
    connect(&_timer, &QTimer::timeout, this, [this] { poll(); });
    _timer.start();
  }
  void answer_next(QMessageBox::StandardButton button) { _answers << button; }
  QList<Seen> seen;

 private:
  void poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || box == _last) return;
    _last = box;
    seen.append({box->windowTitle(), message_text(box), box->icon()});
    const QMessageBox::StandardButton b = _answers.isEmpty() ? QMessageBox::Yes : _answers.takeFirst();
    QAbstractButton* button = box->button(b);
    if (!button) button = box->buttons().value(0);
    if (button) button->click();
  }
  QTimer _timer;
  QList<QMessageBox::StandardButton> _answers;
  QPointer<QMessageBox> _last;
};

}  // namespace ostrel::test
