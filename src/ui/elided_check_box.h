#pragma once
// A check box whose label is a name or a sentence from outside (a plugin's setting, one of its
// options): as much of it as its room holds, ending in "…" when shortened, and then the whole
// label as its tooltip. The label never widens its form: the box asks for the whole label's
// width and settles for a few letters and "…". An "&" in the label shows as written.
#include <QCheckBox>

namespace ostrel {

class ElidedCheckBox : public QCheckBox {
  Q_OBJECT
  Q_PROPERTY(QString fullText READ full_text)

 public:
  explicit ElidedCheckBox(const QString& text = QString(), QWidget* parent = nullptr);

  void set_full_text(const QString& text);
  QString full_text() const { return _full; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  QSize _size_for(const QString& shown) const;
  void _fit();

  QString _full;
};

}  // namespace ostrel
