#pragma once
// An inert backdrop layer: paints nothing and lets every mouse event through.
#include <QWidget>

namespace ostrel {

class _S5ScreenBg : public QWidget {
  Q_OBJECT
 public:
  explicit _S5ScreenBg(QWidget* parent = nullptr);
};

}  // namespace ostrel
