#pragma once
// A frame painted as the translucent glass panel; children lay out as in any frame.
#include <QFrame>

namespace ostrel {

class InlaidCard : public QFrame {
  Q_OBJECT
 public:
  using QFrame::QFrame;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace ostrel
