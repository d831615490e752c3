#pragma once
// A push button whose action runs only on the user's own press: a mouse click or a key press
// that the window system delivered (a spontaneous event). A programmatic click(), an
// animateClick(), a shortcut, an accessibility action or an event that code posted or sent
// (all of which plugin code could do through PyQt) moves the button but runs nothing. The
// action is a plain C++ callback, not a signal or slot, so no code can invoke it by name.
// Qt's test library, which also makes spontaneous events, is refused to plugin code by the
// capability guard.
#include <QPushButton>

#include <functional>

namespace ostrel {

class UserPressButton : public QPushButton {
 public:
  explicit UserPressButton(const QString& text = QString(), QWidget* parent = nullptr);
  // `action` runs for each click that the user's own input made.
  void on_user_press(std::function<void()> action) { _action = std::move(action); }
  // Asked at each press of the mouse the window system delivers: false makes it no press of the
  // user's (its click runs nothing).
  void on_press_check(std::function<bool()> check) { _press_check = std::move(check); }
  // The same for each press of a key the window system delivers.
  void on_key_check(std::function<bool()> check) { _key_check = std::move(check); }

 protected:
  bool event(QEvent* e) override;

 private:
  std::function<void()> _action;
  std::function<bool()> _press_check;
  std::function<bool()> _key_check;
  bool _user_input = false;  // true while a spontaneous input event is being handled
  bool _press_counts = true;  // what the check said of the last press
  bool _key_counts = true;    // ... and of the last key press
};

// Whether `e` is input the window system delivered: a mouse button release or a key press or
// release that no code posted or sent.
bool _is_user_input(const QEvent* e);

}  // namespace ostrel
