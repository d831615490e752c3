#pragma once
// A button that shows a name of any length (an entity, a category, a plugin): as much of the
// name as its room holds, ending in "…" when shortened, and then the whole name as its
// tooltip. The name never widens the button's panel: the button asks for the whole name's
// width and settles for a few letters and "…". Its text is shown as it is: an "&" in the name
// is never read as a shortcut marker.
#include <QPushButton>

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

}  // namespace ostrel
