#pragma once
// Records one keyboard shortcut as a KeyCombo: held modifiers in the order ctrl, shift,
// alt, win, then at most one key name.
#include <QPushButton>
#include <QStringList>

namespace ostrel {

class KeyRecorderButton : public QPushButton {
  Q_OBJECT
 public:
  explicit KeyRecorderButton(QWidget* parent = nullptr);

  void set_keys(const QStringList& keys);
  QStringList keys() const { return _keys; }
  bool is_recording() const { return _recording; }

  // The KeyCombo name of a key code, empty when the key has none.
  static QString _key_name(int key);
  // Modifier names of a modifier state, in the fixed order.
  static QStringList _modifier_names(Qt::KeyboardModifiers mods);
  // "Ctrl + Shift + S"; the idle prompt for an empty list.
  static QString _display_text(const QStringList& keys);

 signals:
  void keyRecorded(const QStringList& keys);

 protected:
  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  void apply_idle_style();
  void apply_recording_style();
  void finish_recording();

  bool _recording = false;
  QStringList _keys;
};

}  // namespace ostrel
