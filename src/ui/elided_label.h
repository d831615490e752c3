#pragma once
// A one-line label for a name of any length: it shows as much of the name as its width holds,
// ending in "…" when shortened, and then carries the whole name as its tooltip.
#include <QLabel>

namespace ostrel {

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(const QString& text = QString(), QWidget* parent = nullptr);

  // `shown` is the form to show when the width allows (a name already shortened by a rule of
  // its own); empty means the whole name.
  void set_full_text(const QString& text, const QString& shown = QString());
  QString full_text() const { return _full; }
  // The width the whole name needs; the label asks for no more than that and settles for less.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void _fit();

  QString _full;
  QString _shown;
};

}  // namespace ostrel
