/*
 * Holds the appearance controls and the small text and saving rules of the editors. EditorLook
 * keeps two strings in step: the stored icon reference and the text the field shows for it. A
 * symbol makes them differ, and typing makes them equal again. Picks from the icon picker come
 * back through set_icon, while picked colours are only passed on as a signal.
 */
#include "mixer/editor_common.h"

#include "core/atomic_file.h"
#include "core/icon_ref.h"
#include "core/title_case.h"
#include "device/device_text.h"
#include "mixer/icon_picker.h"
#include "ui/fa_icon.h"
#include "ui/kit.h"

#include <QAction>
#include <QColor>
#include <QHBoxLayout>
#include <QDebug>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

QString _stored_colour(const QString& text) {
  const QString t = text.trimmed();
  if (t.isEmpty() || !QColor::isValidColor(t)) return QString();
  // HexRgb leaves out any alpha: "#80ff4d14" becomes "#FF4D14".
  return QColor(t).name(QColor::HexRgb).toUpper();
}

// The label goes to the deck as well: cut by characters.
QString _cut_name(const QString& name) {
  // A name of 18 code points stays whole; one of 19 becomes 16 plus the three dots. Counting code
  // points keeps a surrogate pair from being split.
  return _code_point_count(name) > 18 ? _first_code_points(name, 16) + QStringLiteral("...") : name;
}

QPushButton* _editor_back_button(const QString& text) {
  // Created without a parent: the caller puts it in a layout and connects its click.
  auto* b = new QPushButton(text);
  QFont f(MONO(), 10);
  f.setBold(true);
  b->setFont(f);
  b->setStyleSheet(_caret_header_ss());
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

EditorLook::EditorLook(QWidget* owner, QVBoxLayout* lay, const QString& colour, const QString& icon)
    : QObject(owner) {
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  swatch = new QPushButton(owner);
  swatch->setFixedSize(40, 40);
  swatch->setToolTip(QStringLiteral("Pick color"));
  swatch->setCursor(Qt::PointingHandCursor);
  row->addWidget(swatch);
  icon_edit = new QLineEdit(owner);
  icon_edit->setPlaceholderText(QStringLiteral("Icon name"));
  icon_edit->setFixedHeight(40);
  icon_edit->setStyleSheet(_s5p_input_ss());
  // Set before textChanged is connected, so the first text does not reach the handler below.
  set_icon(icon);
  QObject::connect(icon_edit, &QLineEdit::textChanged, this, [this](const QString& text) {
    // set_icon stores _shown before it changes the field, so its own change stops here. Without
    // this test a symbol's display name would replace its "SYM:" reference.
    if (text == _shown) return;
    // Typed (or set) text is the reference itself from now on.
    _icon_ref = text;
    // Once a symbol's text is edited, typing the same name back gives plain text, not the symbol.
    _shown = text;
    if (_glyph) {
      icon_edit->removeAction(_glyph);
      delete _glyph;
      _glyph = nullptr;
    }
  });
  row->addWidget(icon_edit, 1);
  icons_btn = _s5p_btn(QStringLiteral("Icons"), QStringLiteral("ghost"), [this] { toggle_icon_picker(); }, 40);
  row->addWidget(icons_btn);
  lay->addLayout(row);

  icon_host = new QWidget(owner);
  _icon_lay = new QVBoxLayout(icon_host);
  _icon_lay->setContentsMargins(0, 0, 0, 0);
  icon_host->hide();
  lay->addWidget(icon_host);

  color_picker = new _InlineColorPicker(owner);
  color_picker->set_color(colour);
  color_picker->hide();
  lay->addWidget(color_picker);
  // Toggles go by the controls' own state: the page may not be on screen (isVisible).
  QObject::connect(swatch, &QPushButton::clicked, this, [this] { color_picker->setVisible(color_picker->isHidden()); });
  QObject::connect(color_picker, &_InlineColorPicker::colorChanged, this, &EditorLook::colorChanged);
}

void EditorLook::set_icon(const QString& ref) {
  // The old glyph goes first, whatever the new reference is, so a second one never sits beside it.
  if (_glyph) {
    icon_edit->removeAction(_glyph);
    delete _glyph;
    _glyph = nullptr;
  }
  _icon_ref = ref;
  const IconRef parsed = IconRef::parse(ref);
  if (parsed.is_symbol() && !parsed.name().isEmpty()) {
    _shown = title_case_words(parsed.name());
    const QString glyph = parsed.desktop_icon();
    if (!glyph.isEmpty()) {
      _glyph = icon_edit->addAction(_fa(glyph, S5_WHITE), QLineEdit::LeadingPosition);
      _glyph->setToolTip(QStringLiteral("Device symbol %1").arg(parsed.name()));
    }
  } else {
    _shown = ref;
  }
  // Must come after _icon_ref and _shown are set, as the textChanged handler runs inside this call
  // and compares with _shown.
  icon_edit->setText(_shown);
}

void EditorLook::paint_swatch(const QString& fill) {
  swatch->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 10px; }").arg(fill));
}

void EditorLook::toggle_icon_picker() {
  if (!icon_host->isHidden()) {
    icon_host->hide();
    return;
  }
  // A new picker is built at each opening, because it takes the current reference only in its
  // constructor.
  if (icon_picker) {
    _icon_lay->removeWidget(icon_picker);
    icon_picker->deleteLater();
  }
  icon_picker = new _InlineIconPicker(icon_ref(), icon_host);
  QObject::connect(icon_picker, &_InlineIconPicker::iconPicked, this, [this](const QString& ref) {
    // An empty reference, sent by the picker's Clear button, empties the field and removes the
    // glyph.
    set_icon(ref);
    icon_host->hide();
  });
  _icon_lay->addWidget(icon_picker);
  icon_host->show();
}

bool _write_or_tell(QWidget* from, const QString& failed, const std::function<void()>& write) {
  QString why;
  QString file;
  try {
    write();
    return true;
  } catch (const FileWriteError& e) {
    // Only this kind of failure names a file; for the others `file` stays empty and the message
    // leaves the path out.
    why = e.reason();
    file = QDir::toNativeSeparators(e.path());
  } catch (const std::exception& e) {
    why = QString::fromUtf8(e.what());
  } catch (...) {
    why = QStringLiteral("an unexpected error");
  }
  // One arg call with all three texts fills the places in a single pass, so a "%1" inside a path
  // or reason is not replaced.
  qWarning().noquote() << QStringLiteral("%1: %2 %3").arg(failed, file, why);
  QString text = QStringLiteral("%1: %2.").arg(failed, why);
  if (!file.isEmpty()) text += QStringLiteral("\n\n") + file;
  text += QStringLiteral("\n\nYour changes are still in the editor. Save again once the problem is solved.");
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Not Saved"), text, QMessageBox::Ok, from ? from->window() : nullptr);
  box.setWindowModality(Qt::ApplicationModal);
  // Blocks until the user dismisses the box, so the caller gets false only after the message was
  // seen.
  box.exec();
  return false;
}

}  // namespace ostrel
