/*
 * Finds serial ports, lets the user choose one and reads the firmware version through it, with the
 * list widget doubling as a small terminal. Scans run in threads and refill the list until
 * _begin_check copies its rows into _term; from then on _render rebuilds the list from _term.
 * _tick drives the phases hash, erase and type, then a probe thread runs, and _type_out writes its
 * outcome. _check_running blocks input, _terminal keeps scan results out, _check_shown marks a
 * finished outcome, and a rise of _check_gen makes results of earlier probes void.
 */
#include "wizard/port_page.h"

#include "core/capabilities.h"
#include "ui/fa_icon.h"
#include "ui/opacity_effect.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/style_builders.h"
#include "wizard/fw_probe.h"
#include "wizard/wizard_style.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace ostrel {

namespace {
// Set on rows that came from a scan and nowhere else. Terminal rows and the search line yield an
// empty string for it, which is how the handlers tell a port from other rows.
constexpr int kPortRole = Qt::UserRole + 1;
constexpr int kSearchRole = Qt::UserRole + 2;
// Doubles as a marker inside the row's text: the delegate splits the text at it, and
// _on_item_clicked and _toggle_tips find the failure row by it.
const QString kInfoMark = QStringLiteral("\u24D8");
const QString kCaret = QStringLiteral("\u258B");
}  // namespace

// ---- _CursorDelegate ----

QFont _CursorDelegate::_scaled_font(const QFont& font, double factor) {
  // Scales whichever size the font really has: 13 pixels at 0.62 is 8.06 and becomes 8. The lower
  // limit of 1 is there because Qt rejects a pixel size of zero.
  QFont out(font);
  // A style sheet's "font-size: 13px" leaves the point size unset (-1): scale what is set.
  if (font.pixelSize() > 0) {
    out.setPixelSize(std::max(1, static_cast<int>(std::lround(font.pixelSize() * factor))));
  } else if (font.pointSizeF() > 0) {
    out.setPointSizeF(font.pointSizeF() * factor);
  }
  return out;
}

// The list becomes the delegate's parent because setItemDelegate does not take ownership; without
// a parent it would leak.
_CursorDelegate::_CursorDelegate(QListWidget* list) : QStyledItemDelegate(list), _list(list) {}

void _CursorDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  // The row's own colour is painted here: the application's sheet gives every list row one
  // text colour, which would hide the accent, error and tip colours of the terminal.
  QStyleOptionViewItem opt(option);
  initStyleOption(&opt, index);
  const QString text = opt.text;
  // With the text taken out, the style draws just the row's background and selection; the text
  // follows below in the row's own colour.
  opt.text.clear();
  QStyle* style = _list->style();
  style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, _list);
  const QRect text_rect = style->subElementRect(QStyle::SE_ItemViewItemText, &opt, _list);
  const QVariant fg = index.data(Qt::ForegroundRole);
  // A colour set on the item wins over the default ink, and selection wins over both.
  QColor ink = fg.isValid() ? fg.value<QBrush>().color() : _wz_on_plate(_wz_ink(78));
  if (opt.state & QStyle::State_Selected) ink = _wz_ink(255);
  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setFont(opt.font);
  painter->setPen(ink);
  // Few fonts carry the circled "i": the mark is drawn, the rest of the row is text.
  const int mark = text.indexOf(kInfoMark);
  // Text behind the mark is not drawn, so the mark has to be the last thing in a row.
  const QString shown = mark < 0 ? text : text.left(mark);
  painter->drawText(text_rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                    opt.fontMetrics.elidedText(shown, Qt::ElideRight, text_rect.width()));
  if (mark >= 0) {
    const QFontMetrics& fm = opt.fontMetrics;
    const qreal d = fm.ascent() * 0.95;
    const qreal x = text_rect.left() + fm.horizontalAdvance(shown);
    // In a narrow list the circle is left out rather than drawn across the row's edge; the text
    // before it is elided on its own.
    if (x + d <= text_rect.right()) {
      const QRectF circle(x, text_rect.center().y() - d / 2.0 + 0.5, d, d);
      painter->setPen(QPen(ink, 1.2));
      painter->setBrush(Qt::NoBrush);
      painter->drawEllipse(circle);
      QFont small = _scaled_font(opt.font, 0.62);
      small.setBold(true);
      painter->setFont(small);
      painter->drawText(circle, Qt::AlignCenter, QStringLiteral("i"));
    }
  }
  painter->restore();
  const QModelIndex current = _list->currentIndex();
  // Comparing rows is enough in a flat list with one column. Just the current row goes on to get
  // the prompt sign.
  if (!current.isValid() || current.row() != index.row()) return;
  painter->save();
  painter->setFont(option.font);
  painter->setPen(_wz_on_plate(QColor(ACCENT)));
  // The sign takes x 11 to 27 of the row, inside the 30 pixels of left padding that the list's
  // style sheet reserves, so it never covers the text.
  painter->drawText(QRect(option.rect.left() + 11, option.rect.top(), 16, option.rect.height()),
                    Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral(">"));
  painter->restore();
}

// ---- PortPage ----

QColor PortPage::_style_color(const QString& style) {
  // The terminal's tones as they read on its plate.
  if (style == QLatin1String("ok") || style == QLatin1String("skip")) return _wz_on_plate(QColor(ACCENT));
  if (style == QLatin1String("err")) return _wz_on_plate(QColor(QStringLiteral("#ff5a4d")));
  if (style == QLatin1String("warn")) return _wz_on_plate(QColor(ORANGE));
  if (style == QLatin1String("tip")) return _wz_on_plate(_wz_ink(125));
  if (style == QLatin1String("type")) return _wz_on_plate(_wz_ink(235));
  // "dim" lands here, as does any name not listed above.
  return _wz_on_plate(_wz_ink(150));
}

PortPage::PortPage(std::function<void(const QString&)> on_complete, std::function<void()> on_back,
                   std::function<void()> on_skip, QWidget* parent)
    : QWidget(parent), _on_complete(std::move(on_complete)), _on_back(std::move(on_back)), _on_skip(std::move(on_skip)) {
  setObjectName(QStringLiteral("port_page"));
  setAttribute(Qt::WA_TranslucentBackground);

  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(56, 32, 56, 28);
  lay->setSpacing(10);
  lay->addStretch(1);
  _title = _wz_title(QStringLiteral("Select your Device"));
  lay->addWidget(_title);
  _subtitle = _wz_subtitle(
      QStringLiteral("Plug your R5K device into this computer with a USB cable, then select the port below."), 13, 92);
  lay->addWidget(_subtitle);
  lay->addSpacing(18);

  if (!HAS_SERIAL) {
    _serial_warning = new QWidget;
    _serial_warning->setAttribute(Qt::WA_TranslucentBackground);
    auto* row = new QHBoxLayout(_serial_warning);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    auto* icon = new QLabel;
    icon->setPixmap(_fa(QStringLiteral("fa5s.exclamation-triangle"), ORANGE).pixmap(16, 16));
    icon->setStyleSheet(QStringLiteral("background: transparent;"));
    row->addWidget(icon);
    auto* text = new QLabel(QStringLiteral("Serial port support is not installed on this computer."));
    text->setFont(QFont(FONT(), 11));
    text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(ORANGE));
    row->addWidget(text);
    row->addStretch(1);
    lay->addWidget(_serial_warning);
  }

  _list = new QListWidget;
  _list->setObjectName(QStringLiteral("port_list"));
  QFont mono(QStringLiteral("Consolas"), 12);
  mono.setFamilies({QStringLiteral("Consolas"), QStringLiteral("Cascadia Mono"), QStringLiteral("Courier New")});
  mono.setStyleHint(QFont::TypeWriter);
  _list->setFont(mono);
  _list->setFocusPolicy(Qt::StrongFocus);
  _list->setFrameShape(QFrame::NoFrame);
  _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // _render later fixes the height to suit the terminal; _restore_selection_view brings this same
  // limit back, so the two numbers belong together.
  _list->setMaximumHeight(140);
  _list->setItemDelegate(new _CursorDelegate(_list));
  _wz_style(_list, QStringLiteral(
      "QListWidget { background: {plate}; border: 1px solid {ink:12}; border-radius: 12px; outline: none; "
      "padding: 6px; color: {ink:78}; }\n"
      "QListWidget::item { padding: 6px 10px 6px 30px; border-radius: 4px; }\n"
      "QListWidget::item:selected { background: {ink:10}; color: {ink}; }\n"
      "QListWidget::item:hover:!selected { background: {ink:5}; }"));
  // One gesture can raise several of these signals: a double-click may also count as an
  // activation. The handlers allow for that, since the first one to connect sets _check_running
  // and the others then return.
  connect(_list, &QListWidget::itemClicked, this, &PortPage::_on_item_clicked);
  connect(_list, &QListWidget::itemDoubleClicked, this, &PortPage::_on_item_double_clicked);
  connect(_list, &QListWidget::itemActivated, this, &PortPage::_on_item_activated);
  connect(_list, &QListWidget::currentItemChanged, this,
          [this](QListWidgetItem* cur, QListWidgetItem*) { _on_current_changed(cur); });
  lay->addWidget(_list);
  lay->addStretch(1);

  _connect_btn = new PrimaryBtn(QStringLiteral("Connect"));
  // Stays off until _select_port has a port to connect to.
  _connect_btn->setEnabled(false);
  connect(_connect_btn, &QPushButton::clicked, this, &PortPage::_connect);
  lay->addWidget(_connect_btn);
  _back_btn = _wz_ghost_btn(QStringLiteral("Back"));
  connect(_back_btn, &QPushButton::clicked, this, [this] {
    // The user leaves now: a check that would finish during the slide must not move on.
    if (_check_running || _complete_timer.isActive()) _cancel_check();
    if (_on_back) _on_back();
  });
  lay->addWidget(_back_btn);

  _dots_timer.setInterval(420);
  connect(&_dots_timer, &QTimer::timeout, this, [this] {
    // Cycles through 0 to 3 dots, one step every 420 ms.
    _dots = (_dots + 1) % 4;
    _refresh_search_line();
  });
  _rescan_timer.setInterval(5000);
  connect(&_rescan_timer, &QTimer::timeout, this, &PortPage::_scan);
  _stop_timer.setSingleShot(true);
  _stop_timer.setInterval(30000);
  // A search scans at once and then every 5 seconds, until this timer ends it after 30. The search
  // line then changes its text and colour, and a click on it starts a new round.
  connect(&_stop_timer, &QTimer::timeout, this, [this] {
    _searching = false;
    _rescan_timer.stop();
    _dots_timer.stop();
    _refresh_search_line();
  });
  // Leaves the version on screen for 700 ms before moving on. _check_running stays true meanwhile,
  // so clicks in the list are ignored; Back looks at this timer as well and can still cancel.
  _complete_timer.setSingleShot(true);
  _complete_timer.setInterval(700);
  connect(&_complete_timer, &QTimer::timeout, this, [this] {
    _check_shown = true;
    _check_running = false;
    // Hands over the port that was probed, not _selected_port.
    if (_on_complete) _on_complete(_probed_port);
  });
}

PortPage::~PortPage() { shutdown(); }

// Scanner and probe threads are children of the page, and destroying a running QThread aborts the
// process, so each one still alive is waited for without a time limit. Cancelling first keeps a
// late probe result from starting anything new.
void PortPage::shutdown() {
  _stop_search();
  if (_check_running || _complete_timer.isActive()) _cancel_check();
  for (const QPointer<SerialPortScanner>& s : _scanners)
    if (s) s->wait();
  for (const QPointer<_FwProbe>& p : _probes)
    if (p) p->wait();
}

// ---- search cycle ----

void PortPage::_start_search() {
  // Starting timers that already run restarts them, so a new search gets its full 30 seconds.
  _searching = true;
  _dots = 0;
  _dots_timer.start();
  _rescan_timer.start();
  _stop_timer.start();
  _refresh_search_line();
  _scan();
}

// Stops further scans but not one already under way; its result still arrives, and _on_ports_found
// decides whether to use it.
void PortPage::_stop_search() {
  _searching = false;
  _dots_timer.stop();
  _rescan_timer.stop();
  _stop_timer.stop();
}

QString PortPage::_search_text() const {
  return _searching ? QStringLiteral("Searching Ports") + QString(_dots, QLatin1Char('.')) : QStringLiteral("Locate Device");
}

bool PortPage::_is_search_line(QListWidgetItem* item) const { return item && item->data(kSearchRole).toBool(); }

void PortPage::_refresh_search_line() {
  // There is no search line between a scan's start and its result, nor in the terminal, while the
  // dots timer may still fire.
  if (!_search_item) return;
  _search_item->setText(_search_text());
  _search_item->setForeground(_searching ? _style_color(QStringLiteral("dim")) : _style_color(QStringLiteral("ok")));
}

void PortPage::_scan() {
  // clear() deletes the items, so the pointer is dropped first; otherwise the next tick of the
  // dots timer would write to a deleted row.
  _search_item = nullptr;
  _list->clear();
  _scanners.removeAll(nullptr);
  // Enumerating in a thread keeps the window responsive. Each scan gets its own one-shot thread,
  // which deletes itself once finished; the list of guarded pointers exists for shutdown() to wait
  // on.
  auto* scanner = new SerialPortScanner(_enumerate, this);
  connect(scanner, &SerialPortScanner::ports_found, this, &PortPage::_on_ports_found, Qt::QueuedConnection);
  connect(scanner, &QThread::finished, scanner, &QObject::deleteLater);
  _scanners << scanner;
  scanner->start();
}

void PortPage::_on_ports_found(const QList<ScannedPort>& ports) {
  // A scan that was under way when a check began must not wipe the terminal.
  if (_terminal) return;
  // Cleared again although _scan did so already: two overlapping scans would otherwise both add
  // their rows.
  _search_item = nullptr;
  _list->clear();
  // The earlier choice comes first if it is still plugged in, then the first port marked likely,
  // and otherwise nothing is picked. A rescan every 5 seconds therefore does not move the user off
  // a chosen port that is still present.
  QListWidgetItem* pick = nullptr;
  QListWidgetItem* first_likely = nullptr;
  for (const ScannedPort& p : ports) {
    auto* item = new QListWidgetItem(p.device + QStringLiteral("   ") + p.description, _list);
    item->setData(kPortRole, p.device);
    if (p.likely) {
      item->setForeground(_style_color(QStringLiteral("ok")));
      if (!first_likely) first_likely = item;
    }
    if (!pick && !_selected_port.isEmpty() && p.device == _selected_port) pick = item;
  }
  if (!pick) pick = first_likely;
  if (pick) {
    _list->setCurrentItem(pick);
    _select_port(pick->data(kPortRole).toString());
  }
  // Added after the ports, so it is the last row. Its role tells it apart, since its text changes
  // with the dots.
  _search_item = new QListWidgetItem(QString(), _list);
  _search_item->setData(kSearchRole, true);
  _refresh_search_line();
}

void PortPage::_select_port(const QString& port) {
  _selected_port = port;
  _connect_btn->setEnabled(true);
}

// ---- list actions ----

void PortPage::_on_item_clicked(QListWidgetItem* item) {
  if (!item) return;
  // Terminal rows are recognised by their words, so the strings compared here must stay equal to
  // those that _on_probe_done types out. The text is copied because several actions below rebuild
  // the list and delete the item.
  const QString text = item->text().trimmed();
  // The failure rows act once the outcome has been typed out in full.
  if (text.contains(kInfoMark)) {
    if (!_check_running) _toggle_tips();
    return;
  }
  if (text == QLatin1String("Skip this Step")) {
    if (!_check_running && _on_skip) _on_skip();
    return;
  }
  if (text == QLatin1String("Retry")) {
    if (!_check_running) _retry();
    return;
  }
  if (_check_running) return;
  if (_is_search_line(item)) {
    // Ignored while a search runs. Starting one clears the list and with it the clicked item,
    // which must not be used after this call.
    if (!_searching) _start_search();
    _list->clearSelection();
    return;
  }
  const QString port = item->data(kPortRole).toString();
  if (!port.isEmpty()) _select_port(port);
}

void PortPage::_on_item_double_clicked(QListWidgetItem* item) {
  // The search line is left out because the first click of the pair has already acted on it.
  if (!item || _check_running || _is_search_line(item)) return;
  const QString port = item->data(kPortRole).toString();
  if (port.isEmpty()) return;
  _select_port(port);
  _connect();
}

// The keyboard's way in: Enter on a port connects at once, and on any other row does what a click
// does.
void PortPage::_on_item_activated(QListWidgetItem* item) {
  if (!item || _check_running) return;
  const QString port = item->data(kPortRole).toString();
  if (!port.isEmpty()) {
    _select_port(port);
    _connect();
    return;
  }
  _on_item_clicked(item);
}

void PortPage::_on_current_changed(QListWidgetItem* item) {
  // Clearing the list or the current row reports a null item here. Moving with the arrow keys
  // selects a port without connecting.
  if (_check_running || !item) return;
  const QString port = item->data(kPortRole).toString();
  if (!port.isEmpty()) _select_port(port);
}

void PortPage::_connect() {
  if (_selected_port.isEmpty() || _check_running) return;
  if (_check_shown) {
    _retry();
  } else {
    _begin_check();
  }
}

// ---- the check ----

QTimer* PortPage::_fresh_timer(QTimer*& slot, void (PortPage::*fn)()) {
  // Replaces the timer in the given slot, so that no two timers drive the same animation at double
  // speed. deleteLater lets a timeout handler of the old timer return before the timer goes.
  if (slot) {
    slot->stop();
    slot->deleteLater();
  }
  slot = new QTimer(this);
  slot->setInterval(16);
  connect(slot, &QTimer::timeout, this, fn);
  return slot;
}

// Turns the port list into the terminal. _terminal is set before the search stops, so a scan
// result still on its way is ignored, and the port is frozen in _probed_port for the whole check.
void PortPage::_begin_check() {
  ++_check_gen;
  _check_running = true;
  _terminal = true;
  _probed_port = _selected_port;
  _stop_search();
  _connect_btn->hide();
  _list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _list->setCurrentItem(nullptr);
  if (_set_step) _set_step(3);
  _fade_heading(true);
  _term.clear();
  // The rows are copied before _render runs, because its clear() deletes the items they are read
  // from.
  for (int i = 0; i < _list->count(); ++i) _term.append({_list->item(i)->text(), QStringLiteral("dim")});
  _search_item = nullptr;
  _phase = QStringLiteral("hash");
  _hash_row = 0;
  _hash_col = 0;
  _fresh_timer(_tick_timer, &PortPage::_tick)->start();
  _render();
}

// Runs the check again on the same _probed_port. It goes straight to the typing phase, since there
// are no port rows left to hash and erase. The new generation voids a probe that may still be
// running, and both the output timer and a pending completion are stopped.
void PortPage::_retry() {
  ++_check_gen;
  _stop_search();
  _complete_timer.stop();
  if (_out_timer) _out_timer->stop();
  _check_running = true;
  _terminal = true;
  _tips_shown = false;
  _connect_btn->hide();
  _list->setCurrentItem(nullptr);
  _term.clear();
  _render();
  _fresh_timer(_tick_timer, &PortPage::_tick)->start();
  _begin_type();
}

// Does not interrupt a probe thread; it raises the generation so that the answer is dropped on
// arrival. _terminal and the rows stay as they are, which tells showEvent that the selection view
// has to be restored.
void PortPage::_cancel_check() {
  ++_check_gen;
  if (_tick_timer) _tick_timer->stop();
  if (_out_timer) _out_timer->stop();
  _complete_timer.stop();
  _check_running = false;
}

void PortPage::_fade_heading(bool out) {
  for (QLabel* l : {_title, _subtitle}) {
    if (!out) {
      // Removing the effect deletes it along with the animation parented to it, so the label
      // returns at full opacity.
      l->setGraphicsEffect(nullptr);
      l->show();
      continue;
    }
    auto* fx = new OpacityEffect(l);
    fx->setOpacity(1.0);
    l->setGraphicsEffect(fx);
    auto* anim = new QPropertyAnimation(fx, "opacity", fx);
    anim->setDuration(320);
    anim->setStartValue(1.0);
    anim->setEndValue(0.0);
    anim->setEasingCurve(QEasingCurve::OutCubic);
    connect(anim, &QAbstractAnimation::finished, l, [this, l] {
      // The selection view may have come back before the fade ended; the heading must then stay
      // visible.
      if (_terminal) l->hide();
    });
    _fade_anims << anim;
    anim->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

// Runs every 16 ms. Hash and erase take two steps a tick, about 125 characters a second, and
// typing takes one, about 62. In the "read" phase nothing matches, so the timer idles until
// _on_probe_done stops it.
void PortPage::_tick() {
  if (_phase == QLatin1String("hash")) {
    _hash_step();
    _hash_step();
  } else if (_phase == QLatin1String("erase")) {
    _erase_step();
    _erase_step();
  } else if (_phase == QLatin1String("type")) {
    _type_step();
  }
}

// Turns one visible character into "#" per step and skips spaces, so "COM3   USB" becomes "####
// ###". Reaching a row's end costs a step too: that row takes 7 + 1 = 8 steps, or 4 ticks.
void PortPage::_hash_step() {
  if (_hash_row >= _term.size()) {
    _phase = QStringLiteral("erase");
    return;
  }
  QString& s = _term[_hash_row].chars;
  while (_hash_col < s.size() && s.at(_hash_col) == QLatin1Char(' ')) ++_hash_col;
  if (_hash_col >= s.size()) {
    ++_hash_row;
    _hash_col = 0;
    return;
  }
  s[_hash_col] = QLatin1Char('#');
  ++_hash_col;
  _render();
}

// Eats the text from the end of the last row upwards, one character per step, with one more step
// to remove each emptied row. A terminal that was empty from the start goes straight on to typing.
void PortPage::_erase_step() {
  if (_term.isEmpty()) {
    _begin_type();
    return;
  }
  if (_term.last().chars.isEmpty()) {
    _term.removeLast();
    _render();
    if (_term.isEmpty()) _begin_type();
    return;
  }
  _term.last().chars.chop(1);
  _render();
}

void PortPage::_begin_type() {
  _term.clear();
  _phase = QStringLiteral("type");
  _type_lines = QStringList{QStringLiteral("Checking for updates..."), QStringLiteral("Reading firmware version")};
  _type_idx = 0;
  _type_chars = 0;
  _type_pause = 0;
  _render();
}

void PortPage::_type_step() {
  // A pause of 16 ticks, about a quarter of a second, follows each finished line, including the
  // last one before the probe starts.
  if (_type_pause > 0) {
    --_type_pause;
    return;
  }
  if (_type_idx >= _type_lines.size()) {
    _phase = QStringLiteral("read");
    _start_read();
    return;
  }
  const QString& line = _type_lines.at(_type_idx);
  if (_type_chars < line.size()) {
    ++_type_chars;
    const QString shown = line.left(_type_chars);
    // The line being typed is not in _term yet; it is passed as the caret row and joins _term once
    // complete.
    _render(&shown);
    return;
  }
  _term.append({line, QStringLiteral("type")});
  ++_type_idx;
  _type_chars = 0;
  _type_pause = 16;
}

void PortPage::_start_read() {
  const QString none;
  // An empty caret row shows the bare caret while the probe waits for its answer.
  _render(&none);
  auto* probe = new _FwProbe(_probed_port, this);
  probe->_reply_s = _probe_reply_s;
  // Captured by value for the comparison on arrival: a probe started in generation 4 is ignored
  // once a cancel or retry has made it 5.
  const int gen = _check_gen;
  connect(
      probe, &_FwProbe::done, this,
      [this, gen](bool ok, const QString& text) {
        if (gen == _check_gen) _on_probe_done(ok, text);
      },
      Qt::QueuedConnection);
  connect(probe, &QThread::finished, probe, &QObject::deleteLater);
  _probes.removeAll(nullptr);
  _probes << probe;
  probe->start();
}

// text carries the version when ok is true and the reason for the failure otherwise. Either way
// the outcome is typed out first, and what follows is in the callback that _type_out runs at the
// end.
void PortPage::_on_probe_done(bool ok, const QString& text) {
  if (_tick_timer) _tick_timer->stop();
  if (ok) {
    _type_out({{QStringLiteral("Firmware v") + text, QStringLiteral("ok")}}, [this] { _complete_timer.start(); });
    return;
  }
  _tips = _fw_tips(text, _probed_port);
  _tips_shown = false;
  _type_out({{QStringLiteral("Could Not Read Version"), QStringLiteral("err")},
             {QStringLiteral("  Connection error"), QStringLiteral("err")},
             {QStringLiteral("  ") + text + QStringLiteral("   ") + kInfoMark, QStringLiteral("warn")},
             {QString(), QStringLiteral("dim")},
             {QStringLiteral("Retry"), QStringLiteral("skip")},
             {QStringLiteral("Skip this Step"), QStringLiteral("skip")}},
            [this] {
              // Input opens up only now, so a half-typed row cannot be clicked. Making "Retry" the
              // current row lets Enter repeat the check straight away.
              _check_running = false;
              _check_shown = true;
              for (int i = 0; i < _list->count(); ++i) {
                if (_list->item(i)->text().trimmed() == QLatin1String("Retry")) {
                  _list->setCurrentRow(i);
                  break;
                }
              }
            });
}

// Types the lines below what _term already holds and calls done once, after the last one. Starting
// a new output replaces one still in progress, together with its callback.
void PortPage::_type_out(const QList<TermLine>& lines, std::function<void()> done) {
  _out_lines = lines;
  _out_idx = 0;
  _out_chars = 0;
  _out_pause = 0;
  _out_done = std::move(done);
  _fresh_timer(_out_timer, &PortPage::_type_out_tick)->start();
}

void PortPage::_type_out_tick() {
  if (_out_pause > 0) {
    --_out_pause;
    return;
  }
  if (_out_idx >= _out_lines.size()) {
    _out_timer->stop();
    _render();
    if (_out_done) {
      // Moved out and cleared before the call, because the callback may start another _type_out,
      // which stores a new callback in the same member.
      auto done = std::move(_out_done);
      _out_done = nullptr;
      done();
    }
    return;
  }
  const TermLine& line = _out_lines.at(_out_idx);
  if (_out_chars < line.chars.size()) {
    ++_out_chars;
    const QString shown = line.chars.left(_out_chars);
    _render(&shown);
    return;
  }
  // An empty line has no characters to type and lands here on its first step, which gives the
  // blank row. The pause set below is 9 ticks, about 144 ms.
  _term.append(line);
  ++_out_idx;
  _out_chars = 0;
  _out_pause = 9;
}

// Opens or folds the tips beneath the row that carries the mark. They go in at at + 1 + i, which
// keeps their order; folding removes the unbroken run of "tip" rows after the mark, so no other
// row may use that style directly below them.
void PortPage::_toggle_tips() {
  int at = -1;
  for (int i = 0; i < _term.size(); ++i) {
    if (_term.at(i).chars.contains(kInfoMark)) {
      at = i;
      break;
    }
  }
  if (at < 0) return;
  if (_tips_shown) {
    while (at + 1 < _term.size() && _term.at(at + 1).style == QLatin1String("tip")) _term.removeAt(at + 1);
  } else {
    for (int i = 0; i < _tips.size(); ++i) _term.insert(at + 1 + i, {QStringLiteral("   ") + _tips.at(i), QStringLiteral("tip")});
  }
  _tips_shown = !_tips_shown;
  _render();
  // _render rebuilt the list and lost the current row. The tips sit below the marked row, so its
  // index still holds.
  _list->setCurrentRow(at);
}

// Rebuilds the whole list, so no pointer to an item survives a call. List row i is _term[i], with
// the caret row, if given, at the end. The height follows the first row's: six rows of 26 pixels
// give 6 * 26 + 14 = 170, with a limit of 420, beyond which the view stays scrolled to the bottom.
void PortPage::_render(const QString* caret) {
  _search_item = nullptr;
  _list->clear();
  for (const TermLine& line : _term) {
    auto* item = new QListWidgetItem(line.chars, _list);
    item->setForeground(_style_color(line.style));
  }
  if (caret) {
    auto* item = new QListWidgetItem(*caret + kCaret, _list);
    item->setForeground(_style_color(QStringLiteral("type")));
  }
  // The rows and the plate's padding and rim (6 + 1 px above and below).
  if (_list->count() > 0) _list->setFixedHeight(qMin(_list->count() * _list->sizeHintForRow(0) + 14, 420));
  _list->scrollToBottom();
}

// Returns from the terminal to the port list. _terminal is cleared before the fades are stopped,
// so that none of them can hide the heading afterwards. _selected_port is kept, which is why the
// button may be enabled at once.
void PortPage::_restore_selection_view() {
  _check_running = false;
  _check_shown = false;
  _tips_shown = false;
  _terminal = false;
  _phase.clear();
  _term.clear();
  for (const QPointer<QObject>& a : _fade_anims)
    if (a) static_cast<QAbstractAnimation*>(a.data())->stop();
  _fade_anims.clear();
  // setFixedHeight set both the minimum and the maximum, so both have to be reset.
  _list->setMinimumHeight(0);
  _list->setMaximumHeight(140);
  _list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _connect_btn->show();
  _connect_btn->setEnabled(!_selected_port.isEmpty());
  _fade_heading(false);
}

void PortPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _wz_restyle(this);
  // Set by hideEvent when the wizard moved to another page. Coming back then starts afresh with
  // the port list, whatever state the check was in.
  if (_left) {
    _left = false;
    if (_check_running || _check_shown || _terminal) _restore_selection_view();
  } else if (_terminal) {
    // The window came back (from the tray, restored from minimised) while the terminal was
    // showing: it stays as it was.
    return;
  }
  // Reached on a first show, after a return from another page, and when the window reappears with
  // the port list showing.
  _start_search();
}

void PortPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Stopped in either case, so no rescans run behind a hidden page; showEvent starts the search
  // again when the list is showing.
  _stop_search();
  // Hidden within the window (not with it): the wizard moved to another page, which hides the
  // page or what holds it in the stack.
  if (!isVisibleTo(window())) {
    _left = true;
    // A check that finished after the user left would call _on_complete and move the wizard on.
    // When just the window is hidden, the check keeps running.
    if (_check_running || _complete_timer.isActive()) _cancel_check();
  }
}

}  // namespace ostrel
