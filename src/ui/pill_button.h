#pragma once
// The white capsule call-to-action, the same in both themes.
#include <QPushButton>

namespace ostrel {

class _PillButton : public QPushButton {
  Q_OBJECT
 public:
  explicit _PillButton(const QString& text, QWidget* parent = nullptr);
};

}  // namespace ostrel
