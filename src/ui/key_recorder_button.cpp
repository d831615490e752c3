/*
 * Records one key combination as a list of lower-case names, modifiers first. A left press clears
 * the old keys, grabs the keyboard and takes the focus; the first key that is not a bare modifier
 * ends the recording and is announced, while losing the focus ends it silently. Both ends go
 * through finish_recording, which gives the keyboard back.
 */
#include "ui/key_recorder_button.h"

#include "ui/palette.h"

#include <QHash>
#include <QKeyEvent>
#include <QMouseEvent>

namespace ostrel {

namespace {
const QString kIdlePrompt = QStringLiteral("Click to record...");
const QString kRecordingPrompt = QStringLiteral("Press keys...");

// Built once, on first use. The loops rely on Qt numbering letters, digits and function keys
// consecutively: Key_F5 is four past Key_F1 and becomes f5.
const QHash<int, QString>& named_keys() {
  static const QHash<int, QString> map = [] {
    QHash<int, QString> m;
    for (int k = Qt::Key_A; k <= Qt::Key_Z; ++k) m.insert(k, QString(QChar('a' + (k - Qt::Key_A))));
    for (int k = Qt::Key_0; k <= Qt::Key_9; ++k) m.insert(k, QString(QChar('0' + (k - Qt::Key_0))));
    for (int k = Qt::Key_F1; k <= Qt::Key_F12; ++k) m.insert(k, QStringLiteral("f%1").arg(k - Qt::Key_F1 + 1));
    m.insert(Qt::Key_Return, QStringLiteral("enter"));
    m.insert(Qt::Key_Enter, QStringLiteral("enter"));
    m.insert(Qt::Key_Space, QStringLiteral("space"));
    m.insert(Qt::Key_Tab, QStringLiteral("tab"));
    // Shift+Tab arrives as Backtab; it is still the Tab key.
    m.insert(Qt::Key_Backtab, QStringLiteral("tab"));
    m.insert(Qt::Key_Escape, QStringLiteral("escape"));
    m.insert(Qt::Key_Backspace, QStringLiteral("backspace"));
    m.insert(Qt::Key_Delete, QStringLiteral("delete"));
    m.insert(Qt::Key_Insert, QStringLiteral("insert"));
    m.insert(Qt::Key_Home, QStringLiteral("home"));
    m.insert(Qt::Key_End, QStringLiteral("end"));
    m.insert(Qt::Key_PageUp, QStringLiteral("pageup"));
    m.insert(Qt::Key_PageDown, QStringLiteral("pagedown"));
    m.insert(Qt::Key_Up, QStringLiteral("up"));
    m.insert(Qt::Key_Down, QStringLiteral("down"));
    m.insert(Qt::Key_Left, QStringLiteral("left"));
    m.insert(Qt::Key_Right, QStringLiteral("right"));
    m.insert(Qt::Key_Print, QStringLiteral("printscreen"));
    m.insert(Qt::Key_Minus, QStringLiteral("-"));
    m.insert(Qt::Key_Plus, QStringLiteral("+"));
    m.insert(Qt::Key_Equal, QStringLiteral("="));
    m.insert(Qt::Key_BracketLeft, QStringLiteral("["));
    m.insert(Qt::Key_BracketRight, QStringLiteral("]"));
    m.insert(Qt::Key_Semicolon, QStringLiteral(";"));
    m.insert(Qt::Key_Apostrophe, QStringLiteral("'"));
    m.insert(Qt::Key_Comma, QStringLiteral(","));
    m.insert(Qt::Key_Period, QStringLiteral("."));
    m.insert(Qt::Key_Slash, QStringLiteral("/"));
    m.insert(Qt::Key_Backslash, QStringLiteral("\\"));
    m.insert(Qt::Key_QuoteLeft, QStringLiteral("`"));
    return m;
  }();
  return map;
}
}  // namespace

KeyRecorderButton::KeyRecorderButton(QWidget* parent) : QPushButton(kIdlePrompt, parent) {
  setFixedHeight(42);
  setCursor(Qt::PointingHandCursor);
  setFont(QFont(FONT(), 12));
  setAutoDefault(false);
  apply_idle_style();
}

// Empty for a key missing from the table.
QString KeyRecorderButton::_key_name(int key) { return named_keys().value(key); }

// The order is fixed here, not by which modifier went down first, so the same combination gives
// the same list each time.
QStringList KeyRecorderButton::_modifier_names(Qt::KeyboardModifiers mods) {
  QStringList out;
  if (mods & Qt::ControlModifier) out << QStringLiteral("ctrl");
  if (mods & Qt::ShiftModifier) out << QStringLiteral("shift");
  if (mods & Qt::AltModifier) out << QStringLiteral("alt");
  if (mods & Qt::MetaModifier) out << QStringLiteral("win");
  return out;
}

// The list ctrl, shift, s reads "Ctrl + Shift + S"; only the shown text is capitalised, the stored
// names stay lower-case.
QString KeyRecorderButton::_display_text(const QStringList& keys) {
  if (keys.isEmpty()) return kIdlePrompt;
  QStringList shown;
  for (const QString& k : keys) shown << (k.isEmpty() ? k : k.left(1).toUpper() + k.mid(1));
  return shown.join(QStringLiteral(" + "));
}

// Does not emit keyRecorded, so keys can be loaded from code without looking like a recording.
void KeyRecorderButton::set_keys(const QStringList& keys) {
  _keys = keys;
  setText(_display_text(_keys));
}

void KeyRecorderButton::apply_idle_style() {
  setStyleSheet(QStringLiteral(
                    "QPushButton { background: %1; color: %2; border: none; border-radius: 10px; "
                    "padding: 8px 16px; font-size: 13px; }")
                    .arg(CARD2, WHITE));
}

void KeyRecorderButton::apply_recording_style() {
  setStyleSheet(QStringLiteral(
                    "QPushButton { background: %1; color: #ffffff; border: 2px solid %1; border-radius: 10px; "
                    "padding: 8px 16px; font-size: 13px; }")
                    .arg(DANGER_FILL));
}

bool KeyRecorderButton::event(QEvent* e) {
  // Tab and Shift+Tab would otherwise move the focus away (and so cancel the recording)
  // before the key reaches us: while recording they are keys like any other.
  if (_recording && e->type() == QEvent::KeyPress) {
    auto* ke = static_cast<QKeyEvent*>(e);
    if (ke->key() == Qt::Key_Tab || ke->key() == Qt::Key_Backtab) {
      keyPressEvent(ke);
      // The key has ended the recording by now; passed on to the base class, it would still move
      // the focus.
      return true;
    }
  }
  return QPushButton::event(e);
}

void KeyRecorderButton::mousePressEvent(QMouseEvent* event) {
  event->accept();  // never handed to the button: a click must not emit clicked
  if (event->button() != Qt::LeftButton) return;
  _recording = true;
  // The old keys go at once, so a recording that is cancelled leaves the list empty.
  _keys.clear();
  setText(kRecordingPrompt);
  apply_recording_style();
  // From here key presses come to this button whichever widget has the focus, until
  // releaseKeyboard.
  grabKeyboard();
  setFocus(Qt::MouseFocusReason);
}

void KeyRecorderButton::keyPressEvent(QKeyEvent* event) {
  if (!_recording) {
    QPushButton::keyPressEvent(event);
    return;
  }
  // Accepted, so a recorded key does not travel on to the parent: Escape is stored as a key and
  // does not close the dialog around the button.
  event->accept();
  const int key = event->key();
  if (key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt || key == Qt::Key_Meta ||
      key == Qt::Key_AltGr) {
    return;  // a bare modifier: keep waiting for the key
  }
  // Modifiers are read from this event, as held at the moment the key goes down; one released
  // earlier does not count.
  QStringList keys = _modifier_names(event->modifiers());
  const QString name = _key_name(key);
  if (!name.isEmpty()) keys << name;
  _keys = keys;
  setText(_display_text(_keys));
  // Ends the recording before the signal, so a listener finds the keyboard released and the button
  // idle, even if it opens a window of its own.
  finish_recording();
  emit keyRecorded(_keys);
}

// Cancels without emitting. The prompt matches the key list, which the starting press emptied.
void KeyRecorderButton::focusOutEvent(QFocusEvent* event) {
  if (_recording) {
    finish_recording();
    setText(kIdlePrompt);
  }
  QPushButton::focusOutEvent(event);
}

// Leaves the text alone: one caller has already shown the new keys, the other puts the prompt back
// afterwards.
void KeyRecorderButton::finish_recording() {
  _recording = false;
  apply_idle_style();
  releaseKeyboard();
}

}  // namespace ostrel
