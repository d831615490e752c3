#pragma once
// The brand dropdown: a QComboBox with a fading rounded popup and a drawn chevron that
// points up while the popup is open.
#include <QComboBox>

namespace ostrel {

class AnimatedComboBox : public QComboBox {
  Q_OBJECT
 public:
  explicit AnimatedComboBox(QWidget* parent = nullptr);

  void showPopup() override;
  void hidePopup() override;
  bool _is_open() const { return _open; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool _open = false;
};

}  // namespace ostrel
