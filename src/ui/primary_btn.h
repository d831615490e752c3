#pragma once
// The painted call-to-action button, in the accent's ink. "Dimmed" looks disabled but stays
// clickable.
#include <QPushButton>
#include <QString>

namespace ostrel {

class PrimaryBtn : public QPushButton {
  Q_OBJECT
 public:
  explicit PrimaryBtn(const QString& text, const QString& color = QString(), QWidget* parent = nullptr);

  void setDimmed(bool d);
  bool isDimmed() const { return _dimmed; }
  // The fill this button paints now (tests and look checks).
  QColor _fill_color() const;
  // The text of a dimmed or disabled button: a grey that reads on its see-through fill.
  QColor _dimmed_ink() const;

 protected:
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString _color;
  bool _dimmed = false;
  bool _hover = false;
};

}  // namespace ostrel
