#pragma once
// The brand dropdown: a QComboBox with a fading rounded popup and a drawn chevron that
// points up while the popup is open. A field narrower than its chosen entry's name shows the
// name shortened with "…" and whole as its tooltip.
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
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit_tooltip();
  bool _open = false;
  QString _shortened_tip;
};

}  // namespace ostrel
