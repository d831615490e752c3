#include "mixer/icon_picker.h"

#include "core/icon_files.h"
#include "core/icon_ref.h"
#include "core/paths.h"
#include "ui/kit.h"

#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

constexpr int kColumns = 6;
constexpr int kCell = 48;
constexpr int kGlyph = 22;

QIcon file_icon(const QString& path) {
  QImageReader reader(path);
  const QImage img = reader.read();
  if (img.isNull()) return QIcon();
  return QIcon(QPixmap::fromImage(img.scaled(24, 24, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
}

}  // namespace

_InlineIconPicker::_InlineIconPicker(const QString& current, QWidget* parent) : QWidget(parent), _current(current) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 4, 0, 4);
  col->setSpacing(6);

  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  head->addWidget(_s5p_label(QStringLiteral("Icons")));
  _filter = new QLineEdit(this);
  _filter->setObjectName(QStringLiteral("iconPickerFilter"));
  _filter->setPlaceholderText(QStringLiteral("Filter\u2026"));
  _filter->setFixedHeight(26);
  _filter->setStyleSheet(_s5p_input_ss());
  head->addWidget(_filter, 1);
  _clear = _s5p_btn(QStringLiteral("Clear"), QStringLiteral("ghost"), {}, 26);
  _clear->setObjectName(QStringLiteral("iconPickerClear"));
  connect(_clear, &QPushButton::clicked, this, [this] { emit iconPicked(QString()); });
  head->addWidget(_clear);
  col->addLayout(head);

  QScrollArea* area = _make_scroll_area(true);
  area->setFixedHeight(190);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* grid_host = new QWidget;
  auto* grid = new QGridLayout(grid_host);
  grid->setContentsMargins(0, 0, 8, 0);
  grid->setSpacing(6);
  area->setWidget(grid_host);
  col->addWidget(area);

  for (const LvglSymbol& s : _LVGL_SYMBOLS) {
    const QString name = QString::fromLatin1(s.name);
    // Without the icon font the glyph comes back empty: the cell stays, without a picture.
    _add_cell(QStringLiteral("SYM:") + name, name.toLower(), _fa(QString::fromLatin1(s.icon), WHITE), name);
  }
  for (const auto& [path, file] : _collect_all_icons()) {
    _add_cell(QFileInfo(file).completeBaseName(), file.toLower(), file_icon(path), file);
  }
  for (int k = 0; k < static_cast<int>(_cells.size()); ++k) {
    grid->addWidget(_cells[k].button, k / kColumns, k % kColumns);
  }
  connect(_filter, &QLineEdit::textChanged, this, &_InlineIconPicker::_apply_filter);
}

void _InlineIconPicker::_add_cell(const QString& value, const QString& search, const QIcon& icon,
                                  const QString& tooltip) {
  auto* b = new QPushButton;
  b->setFixedSize(kCell, kCell);
  b->setCursor(Qt::PointingHandCursor);
  b->setToolTip(tooltip);
  b->setIcon(icon);
  b->setIconSize(QSize(kGlyph, kGlyph));
  b->setFocusPolicy(Qt::NoFocus);
  const bool current = !_current.isEmpty() && value == _current;
  // WHITE is the theme's ink: the mark stays visible on the light theme's pale cards.
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; border-radius: 9px; border: %2; }\n"
                                  "QPushButton:hover { border: 2px solid %3; }")
                       .arg(CARD2, current ? QStringLiteral("2px solid %1").arg(WHITE) : QStringLiteral("1px solid %1").arg(SEP),
                            WHITE));
  b->setProperty("current", current);
  connect(b, &QPushButton::clicked, this, [this, value] { emit iconPicked(value); });
  _cells.push_back({b, value, search});
}

void _InlineIconPicker::_apply_filter(const QString& text) {
  const QString needle = text.toLower();
  for (const Cell& c : _cells) c.button->setVisible(needle.isEmpty() || c.search.contains(needle));
}

}  // namespace ostrel
