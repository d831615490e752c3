#pragma once
// A compact colour picker: 14 swatches in two rows and a hex field. Emits colorChanged only
// on the user's swatch clicks and field edits, never on set_color.
#include <QList>
#include <QStringList>
#include <QWidget>

class QLineEdit;
class QPushButton;

namespace ostrel {

class _InlineColorPicker : public QWidget {
  Q_OBJECT
 public:
  static const QStringList PALETTE;

  explicit _InlineColorPicker(QWidget* parent = nullptr);

  void set_color(const QString& hexc);
  QString color() const { return _current; }

  QList<QPushButton*> _swatches;
  QLineEdit* _hex = nullptr;

 signals:
  void colorChanged(const QString& color);

 private:
  void restyle_swatches();
  void on_swatch(const QString& c);
  void on_edited(const QString& text);

  QString _current;
};

}  // namespace ostrel
