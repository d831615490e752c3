#include "ui/user_press_button.h"

#include <QEvent>

namespace ostrel {

bool _is_user_input(const QEvent* e) {
  if (!e || !e->spontaneous()) return false;
  switch (e->type()) {
    case QEvent::MouseButtonRelease:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
      return true;
    default:
      return false;
  }
}

UserPressButton::UserPressButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  connect(this, &QAbstractButton::clicked, this, [this] {
    // One press, one action: a click that code adds while the user's press is handled (from a
    // slot of its own on this signal, say) finds the press used up.
    if (!_user_input) return;
    _user_input = false;
    if (_action) _action();
  });
}

bool UserPressButton::event(QEvent* e) {
  const bool outer = _user_input;
  if (e->type() == QEvent::MouseButtonPress && e->spontaneous()) _press_counts = !_press_check || _press_check();
  if (e->type() == QEvent::KeyPress && e->spontaneous()) _key_counts = !_key_check || _key_check();
  const bool key = e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease;
  const bool counts = e->type() == QEvent::MouseButtonRelease ? _press_counts : key ? _key_counts : true;
  _user_input = _is_user_input(e) && counts;
  const bool handled = QPushButton::event(e);
  _user_input = outer;
  return handled;
}

}  // namespace ostrel
