// The settings form's picker kinds: color, file and folder (through the form's choosers),
// icon (with its preview) and hotkey (a button that records the next key combination).
#include "plugins/settings_fields.h"

#include "core/file_config.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"

#include <QColor>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

using namespace settings_fields;

namespace {

// The capture button of a hotkey field: armed by a click, it records the next combination.
class HotkeyButton : public QPushButton {
 public:
  // A click arms the button and takes the keyboard focus, since key events go to the focused
  // widget. on_combo is called from keyPressEvent alone, once for each combination recorded.
  HotkeyButton(const QString& text, std::function<void(const QString&)> on_combo)
      : QPushButton(text), _on_combo(std::move(on_combo)) {
    connect(this, &QPushButton::clicked, this, [this] {
      _armed = true;
      setText(QStringLiteral("press keys…"));
      setFocus(Qt::OtherFocusReason);
    });
  }
  bool armed() const { return _armed; }

 protected:
  // While unarmed, keys go on to QPushButton, so Space still works as a click and arms the button.
  // While armed, none of them reach the base class: Space is then recorded as a key like the
  // others.
  void keyPressEvent(QKeyEvent* e) override {
    if (!_armed) {
      QPushButton::keyPressEvent(e);
      return;
    }
    const int key = e->key();
    if (key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Shift || key == Qt::Key_Meta ||
        key == Qt::Key_AltGr || key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == 0 ||
        key == Qt::Key_unknown) {
      return;  // a modifier alone: stay armed
    }
    // Modifiers come in a fixed order ahead of the key, so one combination has one spelling
    // whichever key went down first: Shift, then Ctrl, then K gives "ctrl+shift+k".
    QStringList parts;
    const Qt::KeyboardModifiers m = e->modifiers();
    if (m & Qt::ControlModifier) parts << QStringLiteral("ctrl");
    if (m & Qt::AltModifier) parts << QStringLiteral("alt");
    if (m & Qt::ShiftModifier) parts << QStringLiteral("shift");
    if (m & Qt::MetaModifier) parts << QStringLiteral("win");
    const QString name = QKeySequence(key).toString(QKeySequence::PortableText).toLower();
    // A key without a portable name records nothing, and the button stays armed for the next
    // press.
    if (name.isEmpty()) return;
    parts << name;
    const QString combo = parts.join(QLatin1Char('+'));
    // Disarmed before on_combo runs, because the form's reload handler passes over an armed
    // button.
    _armed = false;
    setText(combo);
    _on_combo(combo);
  }

 private:
  std::function<void(const QString&)> _on_combo;
  bool _armed = false;
};

}  // namespace

void _SchemaForm::build_color(Field& f) {
  const QString& key = f.key;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  f.add_caption();
  QString value = stored_text(f, Json("#ffffff"));
  // An empty text would leave the style sheet without a colour, so white stands in for it, here
  // and at every reload.
  if (value.isEmpty()) value = QStringLiteral("#ffffff");
  auto* b = new QPushButton(value);
  b->setCursor(Qt::PointingHandCursor);
  // The button's text is also the current colour: the chooser starts from it and the reload
  // compares against it. Text and background therefore have to change together.
  auto paint = [b](const QString& c) {
    b->setText(c);
    b->setStyleSheet(QStringLiteral("QPushButton { background:%1; color:#000000; border:none; border-radius:10px;"
                                    " padding:7px 11px; font-size:12px; }")
                         .arg(c));
  };
  paint(value);
  _state[to_std(key)] = to_std(value);
  QObject::connect(b, &QPushButton::clicked, ctx, [this, key, b, paint] {
    const auto chosen = _choose_color(QColor(b->text()), b->window());
    // A chooser that returns nothing, or a colour that is not valid, leaves both the button and
    // the stored value as they were.
    if (!chosen || !chosen->isValid()) return;
    // HexRgb leaves the alpha channel out, so a half-transparent red is stored as "#ff0000".
    const QString c = chosen->name(QColor::HexRgb).toLower();
    paint(c);
    _write(key, Json(to_std(c)));
  });
  col->addWidget(b, 0, Qt::AlignLeft);
  const Json stored_def = f.default_or(Json("#ffffff"));
  // paint holds the bare button pointer, so the reload handler has to test this guarded one before
  // it calls paint.
  const QPointer<QPushButton> shown(b);
  on_reload(key, [this, key, stored_def, shown, paint] {
    QString now = stored_text(key, stored_def);
    if (now.isEmpty()) now = QStringLiteral("#ffffff");
    if (!shown) return;
    if (shown->text() != now) paint(now);
    _state[to_std(key)] = to_std(now);
  });
}

void _SchemaForm::build_path(Field& f) {
  const QString& key = f.key;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  const Json& field = f.spec;
  const QString& type = f.type;
  f.add_caption();
  const bool folder = type == QLatin1String("folder");
  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(6);
  auto* edit = new QLineEdit(stored_text(f, Json("")));
  auto* browse = new QPushButton(QStringLiteral("Browse"));
  browse->setCursor(Qt::PointingHandCursor);
  line->addWidget(edit, 1);
  line->addWidget(browse);
  col->addLayout(line);
  _state[to_std(key)] = to_std(edit->text());
  // A missing or null filter offers all files; the filter is used by the file chooser only, not
  // for folders.
  const Json* filter_v = json_member(field, "filter");
  const QString filter = filter_v && !filter_v->is_null() ? _py_text(*filter_v) : QStringLiteral("All files (*)");
  // Connected once the stored text is in place, so building the row writes nothing. Typing and
  // browsing both end in this one write.
  QObject::connect(edit, &QLineEdit::textChanged, ctx, [this, key](const QString& t) { _write(key, Json(to_std(t))); });
  QObject::connect(browse, &QPushButton::clicked, ctx, [this, edit, folder, filter] {
    const QString path = folder ? _choose_folder(edit->window(), QStringLiteral("Choose folder"))
                                : _choose_file(edit->window(), QStringLiteral("Choose file"), filter);
    // An empty path leaves the field alone. Any other goes in through setText, whose textChanged
    // signal stores it, so no separate write is needed here.
    if (!path.isEmpty()) edit->setText(path);
  });
  const Json stored_def = f.default_or(Json(""));
  const QPointer<QLineEdit> shown(edit);
  on_reload(key, [this, key, stored_def, shown] {
    const QString now = stored_text(key, stored_def);
    if (!shown) return;
    if (shown->text() != now) {
      // With signals blocked, the text just read from the store is not written straight back to
      // it.
      const QSignalBlocker quiet(shown.data());
      shown->setText(now);
    }
    _state[to_std(key)] = to_std(now);
  });
}

void _SchemaForm::build_icon(Field& f) {
  const QString& key = f.key;
  QObject* ctx = f.ctx;
  QVBoxLayout* col = f.col;
  f.add_caption();
  QString value = stored_text(f, Json("fa5s.star"));
  auto* line = new QHBoxLayout;
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  auto* preview = new QLabel;
  preview->setFixedSize(26, 26);
  preview->setAlignment(Qt::AlignCenter);
  preview->setStyleSheet(QStringLiteral("QLabel { background: transparent; }"));
  auto* edit = new QLineEdit(value);
  edit->setPlaceholderText(QStringLiteral("fa5s.lightbulb"));
  line->addWidget(preview);
  line->addWidget(edit, 1);
  col->addLayout(line);
  // Blank text previews the question mark icon, and a name that yields no icon clears the label,
  // so the icon of an earlier name does not linger. Trimming serves the preview only: the value is
  // stored as typed.
  auto show = [preview](const QString& text) {
    const QString name = text.trimmed().isEmpty() ? QStringLiteral("fa5s.question") : text.trimmed();
    const QIcon icon = _fa(name, WHITE);
    if (icon.isNull()) preview->clear();
    else preview->setPixmap(icon.pixmap(22, 22));
  };
  show(value);
  _state[to_std(key)] = to_std(value);
  QObject::connect(edit, &QLineEdit::textChanged, ctx, [this, key, show](const QString& t) {
    show(t);
    _write(key, Json(to_std(t)));
  });
  const Json stored_def = f.default_or(Json("fa5s.star"));
  const QPointer<QLineEdit> shown(edit);
  on_reload(key, [this, key, stored_def, shown, show] {
    const QString now = stored_text(key, stored_def);
    if (!shown) return;
    if (shown->text() != now) {
      const QSignalBlocker quiet(shown.data());
      shown->setText(now);
      // The blocked signal would have refreshed the preview, so it is called by hand.
      show(now);
    }
    _state[to_std(key)] = to_std(now);
  });
}

void _SchemaForm::build_hotkey(Field& f) {
  const QString& key = f.key;
  QVBoxLayout* col = f.col;
  f.add_caption();
  const QString value = stored_text(f, Json(""));
  // The prompt is only a label for an empty value; the form's state below receives the empty text
  // itself, not the prompt.
  auto* b = new HotkeyButton(value.isEmpty() ? QStringLiteral("Click, then press keys…") : value,
                             [this, key](const QString& combo) { _write(key, Json(to_std(combo))); });
  b->setCursor(Qt::PointingHandCursor);
  _state[to_std(key)] = to_std(value);
  col->addWidget(b, 0, Qt::AlignLeft);
  const Json stored_def = f.default_or(Json(""));
  const QPointer<HotkeyButton> shown(b);
  on_reload(key, [this, key, stored_def, shown] {
    const QString now = stored_text(key, stored_def);
    // A button waiting for keys keeps waiting: the combination pressed next is stored.
    if (!shown || shown->armed()) return;
    // Safe to replace only because the armed case has returned above: otherwise this would
    // overwrite "press keys…" while the button still waits.
    shown->setText(now.isEmpty() ? QStringLiteral("Click, then press keys…") : now);
    _state[to_std(key)] = to_std(now);
  });
}

}  // namespace ostrel
