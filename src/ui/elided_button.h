#pragma once
// A button that shows a name of any length (an entity, a category, a plugin): as much of the
// name as its room holds, ending in "…" when shortened, and then the whole name as its
// tooltip. The name never widens the button's panel: the button asks for the whole name's
// width and settles for a few letters and "…". Its text is shown as it is: an "&" in the name
// is never read as a shortcut marker.
#include <QPushButton>
#include <QStyle>

class QStyleOptionButton;

namespace ostrel {

class ElidedButton : public QPushButton {
  Q_OBJECT
  // The whole name, for whoever looks the button up by what it names.
  Q_PROPERTY(QString fullText READ full_text)

 public:
  explicit ElidedButton(const QString& text = QString(), QWidget* parent = nullptr);

  // `tip`: what the tooltip says beside the name (an entity's id); the whole name goes above it
  // once the name is shortened.
  void set_full_text(const QString& text, const QString& tip = QString());
  QString full_text() const { return _full; }
  // How many letters it keeps before its "…" at its narrowest (6 unless set): 0 for a button in
  // a row that holds more than it can show at the window's smallest size, whose name then
  // lives in its tooltip alone.
  void set_least_letters(int n);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // As much of `whole` as `b`'s room for text holds (its padding and icon counted), ending in
  // "…" when shortened: for a plain button that shortens its own label.
  static QString fitted(const QPushButton* b, const QString& whole);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QSize _size_for(const QString& shown) const;
  void _fit();

  QString _full;
  QString _tip;
  int _least = 6;
};

// What the shortening buttons share. The size `b` (a push button or a check box, by `type`)
// asks for to show `shown` in the style `opt` describes, its icon counted.
QSize _elided_button_size(const QAbstractButton* b, QStyle::ContentsType type, QStyleOptionButton& opt,
                          const QString& shown);
// The shortest form of a name: its first `least` letters and "…", or the whole name when it
// has no more.
QString _least_form(const QString& full, int least);

}  // namespace ostrel
