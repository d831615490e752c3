#pragma once
// The brand dropdown: a QComboBox with a fading rounded popup and a drawn chevron that
// points up while the popup is open. A field narrower than its chosen entry's name shows the
// name shortened with "…" and whole as its tooltip (ahead of any tooltip its owner gave).
#include <QComboBox>

class QStyleOptionComboBox;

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
  void changeEvent(QEvent* event) override;

 private:
  int label_room(const QStyleOptionComboBox& opt) const;
  void fit_tooltip();
  bool _open = false;
  QString _owner_tip;  // the tooltip the owner gave, kept under the whole name
  QString _shown_tip;  // the tooltip this box last set
};

}  // namespace ostrel
