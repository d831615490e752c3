#include "mixer/icon_picker.h"

#include "core/icon_files.h"
#include "core/icon_ref.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "ui/kit.h"

#include <QDateTime>
#include <QDir>
#include <QHash>
#include <QFileInfo>
#include <QGridLayout>
#include <QCoreApplication>
#include <QThread>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

namespace ostrel {

namespace {

constexpr int kColumns = 6;
constexpr int kCell = 48;
constexpr int kGlyph = 22;
constexpr int kThumb = 24;
// Pictures decoded per trip off the window's thread: the grid fills in steps of this many.
constexpr size_t kDecodeBatch = 32;
// File cells added per turn of the event loop.

// Shrunk pictures of icon files, by path, while the file keeps its size and time stamp.
class ThumbCache {
 public:
  struct Key {
    qint64 size = -1;
    qint64 modified_ms = 0;
    bool operator==(const Key& o) const { return size == o.size && modified_ms == o.modified_ms; }
  };
  static Key key_of(const QString& path) {
    const QFileInfo fi(path);
    return {fi.size(), fi.lastModified().toMSecsSinceEpoch()};
  }
  bool find(const QString& path, const Key& key, QImage* out) {
    std::lock_guard<std::mutex> l(_m);
    auto it = _thumbs.find(path);
    if (it == _thumbs.end() || !(it.value().first == key)) return false;
    *out = it.value().second;
    return true;
  }
  void put(const QString& path, const Key& key, const QImage& thumb) {
    std::lock_guard<std::mutex> l(_m);
    _thumbs.insert(path, {key, thumb});
  }

 private:
  std::mutex _m;
  QHash<QString, std::pair<Key, QImage>> _thumbs;
};

ThumbCache& thumbs() {
  static ThumbCache cache;
  return cache;
}

std::atomic<int> g_decoded{0};
std::atomic<int> g_decoded_on_window_thread{0};

// The picture of an icon file fitted into the cell's thumbnail size; null when unreadable.
QImage decode_thumb(const QString& path) {
  ++g_decoded;
  if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
    ++g_decoded_on_window_thread;
  const QImage img = _decode_picture_file(path, QSize(kThumb, kThumb));
  if (img.isNull()) return QImage();
  return img.scaled(kThumb, kThumb, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

QIcon icon_of(const QImage& thumb) { return thumb.isNull() ? QIcon() : QIcon(QPixmap::fromImage(thumb)); }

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
  _grid_host = grid_host;
  // One style sheet for every cell (hundreds of them): a sheet of its own per button costs the
  // window a parse and a polish each. WHITE is the theme's ink: the mark of the current cell
  // stays visible on the light theme's pale cards.
  grid_host->setStyleSheet(QStringLiteral("QPushButton#iconCell { background: %1; border-radius: 9px; border: 1px solid %2; }\n"
                                          "QPushButton#iconCell[current=\"true\"] { border: 2px solid %3; }\n"
                                          "QPushButton#iconCell:hover { border: 2px solid %3; }")
                               .arg(CARD2, SEP, WHITE));
  _grid = new QGridLayout(grid_host);
  _grid->setContentsMargins(0, 0, 8, 0);
  _grid->setSpacing(6);
  area->setWidget(grid_host);
  col->addWidget(area);

  for (const LvglSymbol& s : _LVGL_SYMBOLS) {
    const QString name = QString::fromLatin1(s.name);
    // Without the icon font the glyph comes back empty: the cell stays, without a picture.
    _add_cell(QStringLiteral("SYM:") + name, name.toLower(), _fa(QString::fromLatin1(s.icon), WHITE), name);
  }
  connect(_filter, &QLineEdit::textChanged, this, &_InlineIconPicker::_apply_filter);
  _list_files();
}

int _InlineIconPicker::_decoded_count() { return g_decoded.load(); }
int _InlineIconPicker::_decoded_on_window_thread_count() { return g_decoded_on_window_thread.load(); }

struct _InlineIconPicker::IconFile {
  QString path, name;
  bool known = false;  // its picture is in the cache (possibly none)
  QImage thumb;
};

void _InlineIconPicker::_list_files() {
  using File = IconFile;
  // The folders are on a disk of unknown speed: listed off the window's thread, with what the
  // cache already holds for each file.
  run_off_gui<std::vector<File>>(
      this,
      [] {
        std::vector<File> files;
        for (const auto& [path, name] : _collect_all_icons()) {
          File f{path, name, false, QImage()};
          f.known = thumbs().find(path, ThumbCache::key_of(path), &f.thumb);
          files.push_back(std::move(f));
        }
        return files;
      },
      [this](std::vector<File> files) {
        _add_file_cells(std::make_shared<std::vector<File>>(std::move(files)));
      });
}

void _InlineIconPicker::_add_file_cells(std::shared_ptr<std::vector<IconFile>> files) {
  // A slice of cells at a time: a large folder never holds the window. The grid is laid out
  // once a slice (each cell shown in it would lay out the cells before it again).
  _cell_slices.hold_layout(_grid_host);
  _cell_slices.start(
      static_cast<int>(files->size()),
      [this, files](int i) {
        const IconFile& f = (*files)[size_t(i)];
        if (!f.known) _to_decode.emplace_back(static_cast<int>(_cells.size()), f.path);
        _add_cell(QFileInfo(f.name).completeBaseName(), f.name.toLower(), icon_of(f.thumb), f.name);
      },
      [this] { _decode_next(); });
}

void _InlineIconPicker::_decode_next() {
  if (_decoded_upto >= _to_decode.size()) {
    _to_decode.clear();
    _loading = false;
    return;
  }
  const size_t end = std::min(_to_decode.size(), _decoded_upto + kDecodeBatch);
  std::vector<std::pair<int, QString>> batch(_to_decode.begin() + static_cast<std::ptrdiff_t>(_decoded_upto),
                                             _to_decode.begin() + static_cast<std::ptrdiff_t>(end));
  _decoded_upto = end;
  using Thumbs = std::vector<std::pair<int, QImage>>;
  run_off_gui<Thumbs>(
      this,
      [batch] {
        Thumbs out;
        for (const auto& [cell, path] : batch) {
          if (_current_work_cancelled()) break;
          const ThumbCache::Key key = ThumbCache::key_of(path);
          QImage thumb = decode_thumb(path);
          thumbs().put(path, key, thumb);
          out.emplace_back(cell, std::move(thumb));
        }
        return out;
      },
      [this](Thumbs done) {
        for (const auto& [cell, thumb] : done) {
          if (cell >= 0 && cell < static_cast<int>(_cells.size()) && !thumb.isNull())
            _cells[size_t(cell)].button->setIcon(icon_of(thumb));
        }
        _decode_next();
      });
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
  b->setObjectName(QStringLiteral("iconCell"));
  b->setProperty("current", !_current.isEmpty() && value == _current);
  connect(b, &QPushButton::clicked, this, [this, value] { emit iconPicked(value); });
  const int k = static_cast<int>(_cells.size());
  _grid->addWidget(b, k / kColumns, k % kColumns);
  const QString needle = _filter->text().toLower();
  // Shown or hidden now (not by the layout's own later show, a cell at a time).
  b->setVisible(needle.isEmpty() || search.contains(needle));
  _cells.push_back({b, value, search});
}

void _InlineIconPicker::_apply_filter(const QString& text) {
  const QString needle = text.toLower();
  // Laid out once, not at every cell shown or hidden.
  QLayout* lay = _grid_host->layout();
  lay->setEnabled(false);
  for (const Cell& c : _cells) c.button->setVisible(needle.isEmpty() || c.search.contains(needle));
  lay->setEnabled(true);
  lay->invalidate();
}

}  // namespace ostrel
