/*
 * Keeps Qt from filling the widget and passes mouse events to what lies beneath.
 */
#include "ui/s5_screen_bg.h"

namespace ostrel {

_S5ScreenBg::_S5ScreenBg(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  setAttribute(Qt::WA_NoSystemBackground, true);
  setAutoFillBackground(false);
}

}  // namespace ostrel
