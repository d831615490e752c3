/*
 * Builds and runs the mixer page: a splitter with the channel faders on the left and, on the
 * right, a card that stacks the macro grid, an editor holder and a detail holder above a toolbar.
 * The constructor builds the widget tree through _build, then prepares the meter timers and loads
 * the profiles last. Resizes and splitter moves end in one macro grid relayout queued for the next
 * turn of the event loop. The link state is read from the host at each status refresh, and the
 * toasts share one button that shows the entry of highest priority. Detail and settings requests
 * are forwarded to two helper objects that hold pointers to the page's own widgets.
 */
#include "mixer/mixer_page.h"

#include "ui/painted_surfaces.h"

#include "audio/foreground_watcher.h"
#include "audio/meter_poll_worker.h"
#include "core/device_host.h"
#include "core/file_config.h"
#include "core/held_files.h"
#include "core/log.h"
#include "mixer/detail_host.h"
#include "mixer/macro_button.h"
#include "mixer/mixer_host.h"
#include "macros/profile_switch_overlay.h"
#include "mixer/mixer_toolbar.h"
#include "mixer/settings_inline_host.h"
#include "mixer/slider_channels.h"
#include "mixer/slider_edit_panel.h"
#include "mixer/vertical_slider.h"
#include "ui/elided_label.h"
#include "ui/fa_icon.h"
#include "ui/inlaid_card.h"
#include "ui/legible.h"
#include "ui/meaningful_marks.h"
#include "ui/palette.h"
#include "ui/style_builders.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"

#include <QDir>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

// Switches are stored as text, so callers compare the result with "true"; without a settings
// object the default decides.
QString setting_text(QSettings* s, const QString& key, const QString& def) {
  if (!s) return def;
  return s->value(key, def).toString();
}

// Draws the connection dot at the 8 x 8 size of its label. The transparent fill comes first
// because a new pixmap has undefined contents, which would show in the corners around the circle.
QPixmap dot_pixmap(const QColor& color) {
  QPixmap pm(8, 8);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(QPointF(4, 4), 4, 4);
  return pm;
}

}  // namespace

// The table behind the widget switches: the caption, the key part and the default text used while
// nothing is stored. It is built on the first call and lives until the program ends, so the
// returned reference stays valid.
const std::vector<MixerPage::WidgetItem>& MixerPage::_widget_items() {
  static const std::vector<WidgetItem> items = {
      {"Clock", "clock", "true"},      {"Weather", "weather", "false"},  {"Stocks", "stocks", "false"},
      {"Images", "images", "true"},    {"OBS", "obs", "true"},           {"Home", "smarthome", "true"},
      {"Printer", "printer", "true"},  {"Spotify", "spotify", "true"},   {"Screen", "screenshot", "true"},
      {"Focus Timer", "focustimer", "true"},
  };
  return items;
}

// The order of the body matters: _build makes the widgets first, the VU timers are only set up
// here and are started by _update_vu_timers, and the profiles are loaded when all the rest is in
// place.
MixerPage::MixerPage(QSettings* settings, AudioBackend* audio, MacroExecutor* macro_exec,
                     MacroConfigManager* config_mgr, QWidget* parent)
    : QWidget(parent),
      _settings(settings),
      _audio(audio),
      _macro_exec(macro_exec),
      _config_mgr(config_mgr),
      _router(std::make_unique<SliderRouter>(settings, audio)),
      _profiles(std::make_unique<ProfileStore>(settings)) {
  // Set before _load_profiles runs at the end of this constructor, so the store has its view by
  // then; the destructor takes it back.
  _profiles->set_view(this);

  _fg_watcher = new ForegroundWatcher(this);
  _fg_watcher->hide();  // a timer holder: it must never take the page's clicks
  _switch_delay_timer.setSingleShot(true);
  // It has no parent, so Qt will not delete it with the page; the destructor does.
  _switch_overlay = new ProfileSwitchOverlay();

  // Single shot: each start gives one page flip at most, after MAC_DWELL_MS. The viewport's
  // DragLeave and Drop handling stops it early.
  _mac_dwell_timer.setSingleShot(true);
  _mac_dwell_timer.setInterval(MAC_DWELL_MS);
  connect(&_mac_dwell_timer, &QTimer::timeout, this, [this] { _dwell_page_flip(); });

  _build();

  // The resolver is optional: with no audio backend, or when its constructor throws, the pointer
  // stays null and the page goes on, so code that uses it has to test it.
  if (_audio) {
    try {
      _meter_resolver = std::make_unique<MeterPollWorker>(_audio, _settings, nullptr);
    } catch (...) {
      _meter_resolver.reset();
    }
  }

  // The levels are polled every 110 ms and smoothed every 50 ms, so about two smoothing steps fall
  // between two polls.
  _vu_timer.setInterval(110);
  connect(&_vu_timer, &QTimer::timeout, this, [this] {
    run_contained([this] { _poll_vu_meters(); }, QStringLiteral("VU poll"));
  });
  _vu_smooth_timer.setInterval(50);
  connect(&_vu_smooth_timer, &QTimer::timeout, this, [this] { _smooth_vu_meters(); });

  if (setting_text(_settings, QStringLiteral("auto_switch_profiles"), QStringLiteral("false")) ==
      QLatin1String("true")) {
    _fg_watcher->start();
  }
  _profiles->_load_profiles();
}

// This body runs while the page's members and child widgets still exist, since QWidget deletes the
// children last. The settings host was given a plain pointer to _detail, so it has to go before
// that member does.
MixerPage::~MixerPage() {
  _close_midi_ports();
  // The settings view takes its body with it before the page's widgets go.
  _settings_host.reset();
  // The store must not reach the page once its widgets start to go.
  _profiles->set_view(nullptr);
  delete _switch_overlay;
}

// The order of construction carries dependencies: the toolbar and the profile panel come before
// the Parts that point at them, and _detail before the settings host that takes its pointer.
// Functions called on the way, such as _refresh_status_dashboard, therefore test for members that
// are not made yet.
void MixerPage::_build() {
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(0, 0, 0, 0);
  root->setSpacing(0);
  auto* body = new QWidget(this);
  auto* body_lay = new QVBoxLayout(body);
  body_lay->setContentsMargins(12, 2, 12, 12);
  body_lay->setSpacing(0);
  root->addWidget(body);

  _body_split = new QSplitter(Qt::Horizontal, body);
  _body_split->setChildrenCollapsible(false);
  _body_split->setHandleWidth(12);
  _body_split->setStyleSheet(QStringLiteral("QSplitter::handle { background: transparent; }"));
  body_lay->addWidget(_body_split);
  // The filter sees the splitter's resizes, by which the automatic split follows the window's
  // width.
  _body_split->installEventFilter(this);
  // Qt emits splitterMoved for a moved handle but not for setSizes, so _apply_auto_split does not
  // clear the flag it sets.
  connect(_body_split, &QSplitter::splitterMoved, this, [this] {
    _auto_split = false;  // the user's split stays
    _schedule_relayout();
    if (_settings_host) _settings_host->_check_settings_soft_limit();
  });

  // Channels card.
  _slider_card = new InlaidCard(_body_split);
  _slider_card->setMinimumWidth(300);
  auto* card_lay = new QVBoxLayout(_slider_card);
  card_lay->setContentsMargins(0, 0, 0, 0);
  _slider_stack = new QStackedWidget(_slider_card);
  card_lay->addWidget(_slider_stack);
  _slider_grid_view = new QWidget;
  auto* grid_lay = new QVBoxLayout(_slider_grid_view);
  grid_lay->setContentsMargins(24, 20, 24, 20);
  grid_lay->setSpacing(12);
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addStretch();
  // Faders are added in channel order, so the index in _sliders is the channel number that the
  // connections capture. A stored ch_label wins over the configured label.
  for (int i = 0; i < SLIDER_COUNT; ++i) {
    const SliderDefaults d = SLIDER_CONFIG(i);
    const QString label = json_to_qstring(_sl_get(_slider_key("ch_label", i), Json(d.label)));
    auto* fader = new VerticalSlider(label, d.value, _color_for_slider(i, _slider_mode(i)), _slider_grid_view);
    connect(fader, &VerticalSlider::valueChanged, this, [this, i](int v) { _on_slider(i, v); });
    connect(fader, &VerticalSlider::labelClicked, this, [this, i] { _edit_slider(i); });
    _sliders.push_back(fader);
    row->addWidget(fader, 1);
  }
  row->addStretch();
  grid_lay->addLayout(row, 1);
  _ch_section_lbl = _section_label(QStringLiteral("CHANNELS"));
  {
    QFont f(MONO(), 10);
    f.setBold(true);
    _ch_section_lbl->setFont(f);
  }
  grid_lay->addWidget(_ch_section_lbl, 0, Qt::AlignHCenter);
  _slider_stack->addWidget(_slider_grid_view);
  _slider_editor_holder = new QWidget;
  _slider_editor_lay = new QVBoxLayout(_slider_editor_holder);
  _slider_editor_lay->setContentsMargins(12, 8, 12, 8);
  _slider_editor_lay->setSpacing(6);
  _slider_stack->addWidget(_slider_editor_holder);

  // Right pane: the macro card.
  auto* right = new QWidget(_body_split);
  right->setMinimumWidth(330);
  auto* right_lay = new QVBoxLayout(right);
  right_lay->setContentsMargins(0, 0, 0, 0);
  right_lay->setSpacing(16);
  _macro_card = new InlaidCard(right);
  _macro_card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
  auto* mc_lay = new QVBoxLayout(_macro_card);
  mc_lay->setContentsMargins(12, 14, 12, 14);
  mc_lay->setSpacing(10);
  right_lay->addWidget(_macro_card, 1);
  _macro_stack = new QStackedWidget(_macro_card);
  mc_lay->addWidget(_macro_stack, 1);
  // Added first, so the grid is page 0 of the stack and the one shown at the start.
  _macro_grid_view = _build_macro_grid_view();
  _macro_stack->addWidget(_macro_grid_view);
  _macro_editor_holder = new QWidget;
  auto* ed_lay = new QVBoxLayout(_macro_editor_holder);
  ed_lay->setContentsMargins(0, 0, 0, 0);
  ed_lay->setSpacing(6);
  _macro_stack->addWidget(_macro_editor_holder);
  _macro_detail_holder = new QWidget;
  _detail_lay = new QVBoxLayout(_macro_detail_holder);
  _detail_lay->setContentsMargins(0, 0, 0, 0);
  _detail_lay->setSpacing(6);
  _macro_stack->addWidget(_macro_detail_holder);
  // Only the page shown sets how narrow the card may be: a detail page closed earlier (the
  // marketplace, the settings) would otherwise keep the card as wide as it was, and the macro
  // grid, laid out for that width, would run past the card's edge.
  const auto only_current_counts = [this](int current) {
    // With the Ignored policy a page's own size hints no longer count towards the stack's width,
    // while the current page gets Preferred back.
    for (int i = 0; i < _macro_stack->count(); ++i) {
      QWidget* w = _macro_stack->widget(i);
      QSizePolicy sp = w->sizePolicy();
      sp.setHorizontalPolicy(i == current ? QSizePolicy::Preferred : QSizePolicy::Ignored);
      w->setSizePolicy(sp);
    }
  };
  // currentChanged reports only later changes, so the page already shown gets its policy from this
  // direct call.
  only_current_counts(_macro_stack->currentIndex());
  connect(_macro_stack, &QStackedWidget::currentChanged, this, only_current_counts);

  // The settings host does not exist yet at this point; the refresh tests for it and skips its
  // part.
  _refresh_status_dashboard();
  _update_mac_page_dots();
  _schedule_relayout();

  // The actions look up _settings_host when they run, not here, where it is still to be made.
  _toolbar = new MixerToolbar({[this] { _show_profiles_detail(); }, [this] { _show_widgets_detail(); },
                               [this] { _open_manage_plugins(); }, [this] { _show_settings_detail(false); }},
                              _macro_card);
  // These three are shortcuts to the toolbar and its parts, and are valid only as long as the
  // toolbar is.
  _mac_toolbar = _toolbar;
  _mac_tool_btns = _toolbar->buttons();
  _settings_update_dot = _toolbar->update_dot();
  mc_lay->addWidget(_toolbar);
  _macro_card->installEventFilter(this);

  _build_profile_panel();
  _detail = std::make_unique<DetailHost>(
      DetailHost::Parts{this, _macro_card, _macro_stack, _macro_detail_holder, _detail_lay, _toolbar});
  SettingsInlineHost::Parts parts;
  parts.page = this;
  parts.settings = _settings;
  parts.split = _body_split;
  parts.slider_card = _slider_card;
  parts.macro_card = _macro_card;
  parts.stack = _macro_stack;
  parts.toolbar = _toolbar;
  parts.own_profile_panel = _prof_content;
  parts.own_profile_head = _prof_head;
  // Passed as a function so that the host reads the value of the moment, not the one at build
  // time.
  parts.blocks_visible = [this] { return _mac_blocks_visible; };
  parts.widget_switches = [this] {
    std::vector<std::tuple<QString, QString, QString>> items;
    for (const WidgetItem& w : _widget_items()) {
      // The settings key is put together from the table's key: "clock" gives
      // "widget_clock_enabled", with "true" as its default.
      items.emplace_back(QString::fromUtf8(w.label), QStringLiteral("widget_%1_enabled").arg(QString::fromUtf8(w.key)),
                         QString::fromUtf8(w.def));
    }
    return _toggle_list_widget(items);
  };
  _settings_host = std::make_unique<SettingsInlineHost>(std::move(parts), _detail.get());

  // Priority 0 makes this the entry that shows when nothing more pressing is there: the update
  // toast has 20 and the unreadable files 30.
  set_toast(QStringLiteral("discover"), QStringLiteral("Discover"), [this] { _open_plugin_discover(); }, false, 0);
  // A version left in the settings brings the update toast and the toolbar's dot back at start-up.
  // The toolbar has to exist by now, or the dot would be skipped.
  if (!setting_text(_settings, QStringLiteral("app_update_version"), QString()).isEmpty()) _show_app_update(true);
  _watch_held_files(this, [this](const QString&) { _show_held_files_toast(); });
  // Called once directly as well, for files that were already held before the watch above was set.
  _show_held_files_toast();
  _watch_file_notices();
  if (_settings) {
    // The settings view's one-time build and first render, off the user's first click.
    QTimer::singleShot(2500, this, [this] { _settings_host->_prewarm_settings(); });
  }

  // Adding both panes here fixes their order, channels at index 0 and macros at 1. The stretch
  // factors and the sizes given in _apply_auto_split rely on it.
  _body_split->addWidget(_slider_card);
  _body_split->addWidget(right);
  // Extra width goes to the right pane alone; while the split is automatic, _follow_auto_split
  // then shares it out again.
  _body_split->setStretchFactor(0, 0);
  _body_split->setStretchFactor(1, 1);
  // Delayed until the event loop runs. If the page is not visible by then the call does nothing,
  // and showEvent queues it again.
  QTimer::singleShot(0, this, [this] { _set_initial_split(); });
  _style_section_labels();
}

// Builds one column: page arrows, the clipped tile strip, the page bars with their caption, a
// stretch and the status card. It also fills _macros, _mac_blocks and _mac_page_dots, whose
// indexes are macro and page numbers.
QWidget* MixerPage::_build_macro_grid_view() {
  auto* view = new QWidget;
  _left_col = new QVBoxLayout(view);
  _left_col->setContentsMargins(0, 0, 0, 0);
  _left_col->setSpacing(10);

  // Header with the page arrows (hidden until the toolbar's compact states need them).
  _mac_header_w = new QWidget(view);
  auto* hl = new QHBoxLayout(_mac_header_w);
  hl->setContentsMargins(0, 0, 0, 0);
  hl->setSpacing(5);
  hl->addStretch();
  _mac_prev_btn = new QPushButton(QStringLiteral("\u2039"), _mac_header_w);
  _mac_next_btn = new QPushButton(QStringLiteral("\u203A"), _mac_header_w);
  for (QPushButton* b : {_mac_prev_btn, _mac_next_btn}) {
    b->setFixedSize(26, 24);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(QFont(FONT(), 12));
    b->setFocusPolicy(Qt::NoFocus);
    b->hide();
    b->setMaximumWidth(0);
    hl->addWidget(b);
  }
  connect(_mac_prev_btn, &QPushButton::clicked, this, [this] { _change_macro_page(_macro_page - 1); });
  connect(_mac_next_btn, &QPushButton::clicked, this, [this] { _change_macro_page(_macro_page + 1); });
  _style_page_arrows();
  _left_col->addWidget(_mac_header_w, 0, Qt::AlignHCenter);

  // Viewport row: balance spacer and the clipping viewport with the strip.
  auto* vp_row = new QHBoxLayout;
  vp_row->setContentsMargins(8, 12, 8, 12);
  vp_row->setSpacing(0);
  vp_row->addStretch();
  _mac_balance_l = new QWidget(view);
  _mac_balance_l->setFixedSize(1, 1);
  vp_row->addWidget(_mac_balance_l);
  _mac_viewport = new QWidget(view);
  // The viewport is one block wide and the strip inside it holds every page side by side. Qt clips
  // a child to its parent, so moving the strip changes which page can be seen.
  _mac_viewport->setFixedSize(MAC_BLOCK_W, MAC_VP_H);
  // Without this Qt would send the viewport no drag events, and the drag branch of eventFilter
  // would never run.
  _mac_viewport->setAcceptDrops(true);
  vp_row->addWidget(_mac_viewport);
  vp_row->addStretch();
  _left_col->addLayout(vp_row);

  _mac_holder = new QWidget(_mac_viewport);
  _mac_holder->setFixedSize(MAC_STRIP_W, MAC_VP_H);
  for (int page = 0; page < MAC_PAGES; ++page) {
    auto* block = new QWidget(_mac_holder);
    block->setFixedSize(MAC_BLOCK_W, MAC_VP_H);
    // Blocks lie one pitch apart: page 0 at x = 0, page 1 at MAC_PITCH, page 2 at twice that.
    block->move(page * MAC_PITCH, 0);
    auto* grid = new QGridLayout(block);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(MAC_GAP);
    for (int b = 0; b < 6; ++b) {
      // The global macro number counts through the pages: tile 3 of page 2 is 2 * 6 + 3 = 15 and
      // reads mac_label_15, mac_color_15 and mac_icon_15. The connections capture this number by
      // value, so they stay tied to the tile.
      const int g = page * 6 + b;
      const std::string n = std::to_string(g);
      auto* tile = new MacroButton(json_to_qstring(_mac_get("mac_label_" + n, Json(""))),
                                   json_to_qstring(_mac_get("mac_color_" + n, Json(""))),
                                   json_to_qstring(_mac_get("mac_icon_" + n, Json(""))), block);
      tile->set_global_idx(g);
      connect(tile, &MacroButton::editRequested, this, [this, g] { _edit_macro(g); });
      connect(tile, &MacroButton::deleteRequested, this, [this, g] { _delete_macro_quick(g); });
      connect(tile, &MacroButton::swapRequested, this, [this](int s, int t) { _swap_macros(s, t); });
      // Two columns and three rows: tile 3 goes to row 1, column 1, and tile 5 to row 2, column 1.
      grid->addWidget(tile, b / 2, b % 2);
      // Pushed in the order of the global number, so _macros[g] is the tile of macro g.
      _macros.push_back(tile);
    }
    _mac_blocks.push_back(block);
  }
  _mac_viewport->installEventFilter(this);
  view->installEventFilter(this);

  // Page bars above the "MACROS" caption.
  _mac_meta = new QWidget(view);
  auto* meta_lay = new QVBoxLayout(_mac_meta);
  meta_lay->setContentsMargins(0, 0, 0, 0);
  meta_lay->setSpacing(2);
  auto* bars = new QHBoxLayout;
  bars->setContentsMargins(0, 14, 0, 8);
  bars->setSpacing(12);
  bars->addStretch();
  for (int i = 0; i < MAC_PAGES; ++i) {
    auto* bar = new QFrame(_mac_meta);
    bar->setFixedHeight(4);
    bar->setCursor(Qt::PointingHandCursor);
    bar->installEventFilter(this);
    // The property carries the zero-based page and also marks the frame as a page bar; eventFilter
    // finds a clicked bar by it, since a QFrame has no clicked signal.
    bar->setProperty("page_bar", i);
    _mark_meaningful(bar, QStringLiteral("macro page %1").arg(i + 1));
    _mac_page_dots.push_back(bar);
    bars->addWidget(bar);
  }
  bars->addStretch();
  meta_lay->addLayout(bars);
  _mac_section_lbl = _section_label(QStringLiteral("MACROS"));
  {
    QFont f(MONO(), 10);
    f.setBold(true);
    _mac_section_lbl->setFont(f);
  }
  meta_lay->addWidget(_mac_section_lbl, 0, Qt::AlignHCenter);
  _left_col->addWidget(_mac_meta);
  // This is 2 here, after the header and the viewport row. A layout item added or removed above
  // the bars makes the stored number stale.
  _mac_meta_index = _left_col->indexOf(_mac_meta);

  // Takes up the spare height, so the status card sits at the bottom of the column.
  _left_col->addStretch();
  _sc_row = new QHBoxLayout;
  _sc_row->setContentsMargins(0, 0, 0, 0);
  _sc_row->addStretch();
  _sc_row->addWidget(_build_status_card());
  _sc_row->addStretch();
  _left_col->addLayout(_sc_row);
  return view;
}

// Makes the connection line, the profile name and the toast button. Until it has run, _dash_conn
// and _discover_toast are not there, which is why the functions that refresh them return early on
// null.
QWidget* MixerPage::_build_status_card() {
  _status_card = new QFrame;
  _status_card->setObjectName(QStringLiteral("statusCard"));
  _status_card->setMaximumWidth(500);
  // The rule names the card's object name, so the background and the round corners are not applied
  // to the labels and the button inside it.
  _status_card->setStyleSheet(
      QStringLiteral("#statusCard { background: rgba(255,255,255,0.045); border-radius: 10px; }"));
  auto* lay = new QHBoxLayout(_status_card);
  lay->setContentsMargins(14, 9, 14, 9);
  lay->setSpacing(14);
  auto* col = new QVBoxLayout;
  col->setSpacing(3);
  auto* line = new QHBoxLayout;
  line->setSpacing(8);
  _dash_dot = new QLabel(_status_card);
  _dash_dot->setFixedSize(8, 8);
  _mark_meaningful(_dash_dot, QStringLiteral("connection state"));
  _dash_conn = new QLabel(_status_card);
  _dash_conn->setTextFormat(Qt::PlainText);  // the device's own serial and firmware
  _dash_conn->setObjectName(QStringLiteral("dashConn"));
  _dash_conn->setFont(QFont(MONO(), 9));
  _dash_conn->setCursor(Qt::PointingHandCursor);
  _dash_conn->setToolTip(QStringLiteral("Click to show/hide serial number & firmware"));
  // A QLabel has no clicked signal, so eventFilter catches the press and toggles the serial and
  // firmware.
  _dash_conn->installEventFilter(this);
  line->addWidget(_dash_dot, 0, Qt::AlignVCenter);
  line->addWidget(_dash_conn, 1);
  col->addLayout(line);
  // A profile's name is the user's: shortened with its whole text under the pointer, never
  // widening the card.
  _dash_profile = new ElidedLabel(QStringLiteral("Active profile: Default"), _status_card);
  _dash_profile->setFont(QFont(FONT(), 10));
  _dash_profile->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  col->addWidget(_dash_profile);
  lay->addLayout(col, 1);
  _discover_toast = new QPushButton(QStringLiteral("Discover"), _status_card);
  _discover_toast->setObjectName(QStringLiteral("discoverToast"));
  QFont tf(FONT(), 10);
  tf.setWeight(QFont::DemiBold);
  _discover_toast->setFont(tf);
  _discover_toast->setToolTip(QStringLiteral("Updates & plugin discovery"));
  _discover_toast->setCursor(Qt::PointingHandCursor);
  _discover_toast->setFocusPolicy(Qt::NoFocus);
  connect(_discover_toast, &QPushButton::clicked, this, &MixerPage::_on_toast_clicked);
  lay->addWidget(_discover_toast, 0, Qt::AlignVCenter);
  return _status_card;
}

// The colours are written into the style sheet as text, so a theme change needs this call again;
// refresh_theme makes it.
void MixerPage::_style_page_arrows() {
  const QString qss = QStringLiteral(
                          "QPushButton { background: transparent; border: none; color: %1; }"
                          "QPushButton:hover { color: %2; }"
                          "QPushButton:disabled { color: %3; }")
                          .arg(WHITE, ACCENT_TEXT, _disabled_ink(CARD));
  _mac_prev_btn->setStyleSheet(qss);
  _mac_next_btn->setStyleSheet(qss);
}

// Measures the card rather than the page, since moving the splitter changes the card's width while
// the page keeps its own. Before the toolbar is made it does nothing.
void MixerPage::_update_toolbar_compact() {
  if (_toolbar) _toolbar->_update_toolbar_compact(_macro_card->width());
}

void MixerPage::_style_section_labels() {
  for (QLabel* l : {_ch_section_lbl, _mac_section_lbl}) {
    if (!l) continue;
    // font() gives no way to change the font in place, so a copy is altered and set again; size
    // and weight stay as they were built.
    QFont f = l->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.5);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  }
}

// Empty when there is no host or when the host has no device; both pointers may be null.
QString MixerPage::_device_type() const {
  DeviceHost* dev = _host ? _host->device_host() : nullptr;
  return dev ? dev->device_type() : QString();
}

// Rebuilds the connection line, its dot and the profile line from the host's present state;
// nothing about the link is kept here except whether the details are unfolded. Each path copes
// with a missing host, which reads as disconnected.
void MixerPage::_refresh_status_dashboard() {
  if (!_dash_conn) return;
  DeviceHost* dev = _host ? _host->device_host() : nullptr;
  const bool connected = dev && dev->device_connected();
  // A frozen device counts only while it is connected; after a disconnect the line says
  // "Disconnected" whatever the frozen flag says.
  const bool stalled = connected && dev->device_frozen();
  QString type = dev ? dev->device_type().trimmed() : QString();
  if (type.isEmpty()) type = QStringLiteral("Device");
  const QString serial = dev ? dev->device_serial().trimmed() : QString();
  const QString firmware = dev ? dev->firmware_version().trimmed() : QString();
  // The state's colour as it reads on the status card over the glass, in the theme in force:
  // the fixed green and orange are made for dark grounds.
  const QString color =
      _legible_on_glass(stalled ? ORANGE : connected ? GREEN : GRAY, QColor(255, 255, 255, 11));
  _dash_dot->setPixmap(dot_pixmap(QColor(color)));
  QString text;
  if (stalled) {
    text = QStringLiteral("Not responding \u00B7 ") + type;
  } else if (connected) {
    // Joining a list leaves no stray separator when a part is missing. Unfolded, with an unknown
    // type, no serial and firmware 1.2, the line reads "Connected · Device · USB · fw 1.2";
    // folded, it ends after "USB".
    QStringList parts{type, QStringLiteral("USB")};
    if (_conn_expanded) {
      if (!serial.isEmpty()) parts << serial;
      if (!firmware.isEmpty()) parts << QStringLiteral("fw ") + firmware;
    }
    text = QStringLiteral("Connected \u00B7 ") + parts.join(QStringLiteral(" \u00B7 "));
  } else {
    text = QStringLiteral("Disconnected");
  }
  _dash_conn->setText(text);
  _dash_conn->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(color));
  _dash_profile->set_full_text(QStringLiteral("Active profile: ") +
                               (active_profile_name().isEmpty() ? QStringLiteral("Default") : active_profile_name()));
  // Null on the first call from _build, which comes before the settings host is made.
  if (_settings_host) _settings_host->refresh_meta();
}

void MixerPage::_toggle_conn_detail() {
  _conn_expanded = !_conn_expanded;
  _refresh_status_dashboard();
}

// Widgets that paint themselves only need update(), but those with a style sheet hold the old
// colours as text and have to be styled again. It relies on _build having finished, as most
// pointers are used untested.
void MixerPage::refresh_theme() {
  _slider_card->update();
  _macro_card->update();
  _style_section_labels();
  _toolbar->restyle();
  if (_auto_switch_lbl) _auto_switch_lbl->setStyleSheet(QStringLiteral("color: %1;").arg(WHITE));
  _style_profile_note();
  _style_page_arrows();
  _update_mac_page_dots();
  _dash_profile->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  // The connection line's colour was chosen for the theme it was drawn in.
  _refresh_status_dashboard();
  _refresh_toast_button();
  for (auto* s : _sliders) s->update();
  for (auto* m : _macros) m->update();
  // A channel editor left open (the settings open beside it) was built with the other theme's
  // colours: with nothing changed in it, it is built again for the theme in force.
  if (auto* channel = qobject_cast<SliderEditPanel*>(_slider_editor_panel); channel && !channel->has_unsaved_changes())
    _edit_slider(channel->_index);
}

// --- Toasts ------------------------------------------------------------------------------

void MixerPage::set_toast(const QString& key, const QString& label, std::function<void()> action, bool accent,
                          int priority) {
  // An entry with a known key is replaced where it stands, so a key appears once at most and keeps
  // its place, which decides between equal priorities.
  for (auto& t : _toasts) {
    if (t.key == key) {
      t = ToastEntry{key, label, std::move(action), accent, priority};
      _refresh_toast_button();
      return;
    }
  }
  _toasts.push_back(ToastEntry{key, label, std::move(action), accent, priority});
  _refresh_toast_button();
}

// A key that is not in the list changes nothing; the button then falls back to the highest entry
// left, or hides.
void MixerPage::clear_toast(const QString& key) {
  _toasts.erase(std::remove_if(_toasts.begin(), _toasts.end(), [&](const ToastEntry& t) { return t.key == key; }),
                _toasts.end());
  _refresh_toast_button();
}

void MixerPage::_refresh_toast_button() {
  if (!_discover_toast) return;
  // The comparison is strict, so among equal priorities the entry added first wins. With Discover
  // at 0, Update at 20 and Files Unreadable at 30, the last one shows. The pointer is good only
  // until _toasts changes.
  const ToastEntry* top = nullptr;
  for (const auto& t : _toasts) {
    if (!top || t.priority > top->priority) top = &t;
  }
  if (!top) {
    _discover_toast->hide();
    return;
  }
  _discover_toast->setText(top->label);
  if (top->accent) {
    _discover_toast->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 9px; "
                       "padding: 4px 17px; }"
                       "QPushButton:hover { background: %3; }")
            .arg(ACCENT, ON_ACCENT, ACCENT_HOVER));
  } else {
    _discover_toast->setStyleSheet(
        QStringLiteral("QPushButton { background: rgba(255,255,255,0.07); color: %1; border: none; "
                       "border-radius: 9px; padding: 4px 17px; }"
                       "QPushButton:hover { background: rgba(255,255,255,0.13); }")
            .arg(WHITE));
  }
  // Comes after the text and the style sheet, since both change the size hint; the fixed size has
  // to be set anew for each label.
  _discover_toast->setFixedSize(_discover_toast->sizeHint());
  _discover_toast->show();
}

void MixerPage::_on_toast_clicked() {
  // The same choice as in _refresh_toast_button. The two loops have to agree, or a click would run
  // the action of an entry other than the one shown.
  const ToastEntry* top = nullptr;
  for (const auto& t : _toasts) {
    if (!top || t.priority > top->priority) top = &t;
  }
  if (top && top->action) {
    // Runs a copy, because the action may itself set or clear a toast, and that would replace or
    // move the function while it is running.
    auto action = top->action;
    run_contained(action, QStringLiteral("toast action"));
  }
}

void MixerPage::_show_held_files_toast() {
  // With nothing held no toast is set. Repeated calls reuse the key "held_files", so a growing
  // list still gives one entry.
  if (_held_files().isEmpty()) return;
  set_toast(QStringLiteral("held_files"), QStringLiteral("Files Unreadable"), [this] { _explain_held_files(); }, true,
            30);
}

void MixerPage::_explain_held_files() {
  QStringList lines;
  // The list is read at the click, so it includes files that were held after the toast first
  // appeared.
  for (const QString& path : _held_files()) lines << QDir::toNativeSeparators(path);
  QMessageBox box(QMessageBox::Warning, QStringLiteral("Files Unreadable"),
                  QStringLiteral("Ostrel Control cannot open these files, so it leaves them as they are and saves "
                                 "nothing over them until it is started again:\n\n%1\n\nGive your user account "
                                 "read and write access to them (a run under sudo can leave them owned by root), "
                                 "then restart Ostrel Control.")
                      .arg(lines.join(QLatin1Char('\n'))),
                  QMessageBox::Ok, window());
  box.exec();
}

void MixerPage::_set_update_dot(bool on) {
  if (_toolbar) _toolbar->_set_update_dot(on);
}

// Keeps the toast and the toolbar's dot in step: both appear with an update and both go without
// one.
void MixerPage::_show_app_update(bool available) {
  if (available) {
    set_toast(QStringLiteral("app_update"), QStringLiteral("Update"), [this] { _show_settings_detail(false); }, true,
              20);
  } else {
    clear_toast(QStringLiteral("app_update"));
  }
  _set_update_dot(available);
}

// --- Detail pages and the settings view ----------------------------------------------------

void MixerPage::set_settings_factory(InlineSettingsFactory factory) { _settings_host->set_factory(std::move(factory)); }
void MixerPage::_show_detail(const QString& title, QWidget* content, bool persistent) {
  _detail->_show_detail(title, content, persistent);
}
void MixerPage::_close_detail() { _detail->_close_detail(); }
// This and the other forwarders use the host untested, so they may run only between the end of
// _build and the start of the destructor.
void MixerPage::_show_settings_detail(bool plugins_only) { _settings_host->_show_settings_detail(plugins_only); }
void MixerPage::_show_profiles_detail() { _settings_host->_show_profiles_detail(); }
void MixerPage::_show_widgets_detail() { _settings_host->_show_widgets_detail(); }
void MixerPage::_open_manage_plugins() { _settings_host->_open_manage_plugins(); }
void MixerPage::_open_plugin_discover() { _settings_host->_open_plugin_discover(); }

// Builds a column of labelled switches from (caption, settings key, default text) items. The
// column has no parent when it is returned, so the caller has to place it in a layout or otherwise
// take it over.
QWidget* MixerPage::_toggle_list_widget(const std::vector<std::tuple<QString, QString, QString>>& items,
                                        const QString& empty_text) {
  auto* col = new QWidget;
  col->setObjectName(QStringLiteral("widgetSwitchList"));
  col->setMinimumWidth(220);
  auto* lay = new QVBoxLayout(col);
  lay->setSpacing(6);
  // The note needs both an empty list and a text; without a text an empty list gives an empty
  // column.
  if (items.empty() && !empty_text.isEmpty()) {
    auto* l = new QLabel(empty_text, col);
    l->setFont(QFont(FONT(), 10));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
    lay->addWidget(l);
  }
  for (const auto& [label, key, def] : items) {
    auto* row = new QHBoxLayout;
    auto* l = new QLabel(label, col);
    l->setTextFormat(Qt::PlainText);
    l->setFont(QFont(FONT(), 11));
    l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(WHITE));
    row->addWidget(l, 1);
    // Without a settings object each switch shows on and flipping it stores nothing.
    const bool on = !_settings || _settings->value(key, def).toString() == QLatin1String("true");
    auto* sw = new ToggleSwitch(on, col);
    sw->setObjectName(QStringLiteral("switch_") + key);
    QSettings* settings = _settings;
    const QString k = key;
    // The column is the context object, so the connection ends when the column is deleted, and the
    // page itself is not captured. The settings object is, as a plain pointer, and has to outlive
    // the column. Text is stored because the readers compare with "true".
    connect(sw, &ToggleSwitch::toggled, col, [settings, k](bool checked) {
      if (settings) settings->setValue(k, checked ? "true" : "false");
    });
    row->addWidget(sw);
    lay->addLayout(row);
  }
  lay->addStretch(1);
  return col;
}

// --- Visibility and events ---------------------------------------------------------------

QList<int> MixerPage::body_split_sizes() const { return _body_split->sizes(); }

// Takes effect once. The flag is set only after the visibility test, so a call that came too early
// does not use up the one chance.
void MixerPage::_set_initial_split() {
  // Built before its window has its size: the split waits for the first showing.
  if (_initial_split_done || !_body_split->isVisible()) return;
  _initial_split_done = true;
  _apply_auto_split();
}

void MixerPage::_apply_auto_split() {
  const int w = _body_split->width();
  // The channels get 420 pixels, but never more than half: a body 1000 wide splits into 420 and
  // 580, one 700 wide into 350 and 350. The limits meet at 840. QSplitter still applies the panes'
  // minimum widths to these numbers.
  const int left = std::min(420, w / 2);
  _body_split->setSizes({left, w - left});
  _auto_split = true;
}

void MixerPage::_follow_auto_split() {
  // Until the user drags the split, and while the settings leave it alone (open in the card or
  // across the body they manage it themselves).
  if (!_auto_split || !_body_split->isVisible()) return;
  if (_settings_host && (_settings_host->_settings_inpanel || _settings_host->_settings_expanded)) return;
  _apply_auto_split();
}

void MixerPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Queued rather than called, so that the layout can first give the splitter its real width.
  if (!_initial_split_done) QTimer::singleShot(0, this, [this] { _set_initial_split(); });
  _update_vu_timers();
  _refresh_status_dashboard();
}

void MixerPage::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // Qt has already marked the page as not visible when this event arrives, so the shared test
  // stops both timers.
  _update_vu_timers();
}

// Qt still calls a widget visible when its window is minimised or covered, so the window's own
// state is passed in here to let the meters rest then too.
void MixerPage::set_window_seen(bool seen) {
  _window_seen = seen;
  _update_vu_timers();
}

void MixerPage::_update_vu_timers() {
  if (isVisible() && _window_seen) {
    // Starting a running QTimer begins its interval again, so without this test frequent calls
    // would keep putting off the next poll.
    if (!_vu_timer.isActive()) _vu_timer.start();
    if (!_vu_smooth_timer.isActive()) _vu_smooth_timer.start();
  } else {
    _vu_timer.stop();
    _vu_smooth_timer.stop();
  }
}

void MixerPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _update_toolbar_compact();
  _schedule_relayout();
  // The same check is made again one turn later, because the children may not have their new sizes
  // yet while this event is handled.
  QTimer::singleShot(0, this, [this] {
    _update_toolbar_compact();
    if (_settings_host) _settings_host->_check_settings_soft_limit();
    _reflow_mac_meta();
  });
}

void MixerPage::_schedule_relayout() {
  // However many requests arrive before the event loop comes round, one relayout answers them all.
  if (_relayout_pending) return;
  _relayout_pending = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the relayout runs, so a resize that the relayout itself causes can queue
    // another pass instead of being lost.
    _relayout_pending = false;
    _relayout_macro_grid();
  });
}

// Handles the events of the widgets that the page watches. Drag events of the viewport and clicks
// on the connection line and page bars end here with true; resizes are only noted and passed on.
bool MixerPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _mac_viewport) {
    switch (event->type()) {
      case QEvent::DragEnter: {
        auto* e = static_cast<QDragEnterEvent*>(event);
        // Only a drag that carries a macro tile is taken, so files or text dragged over the grid
        // do not turn pages.
        if (e->mimeData()->hasFormat(QString::fromLatin1(MacroButton::MIME))) e->acceptProposedAction();
        else e->ignore();
        return true;
      }
      case QEvent::DragMove: {
        auto* e = static_cast<QDragMoveEvent*>(event);
        if (!e->mimeData()->hasFormat(QString::fromLatin1(MacroButton::MIME))) {
          e->ignore();
          return true;
        }
        e->acceptProposedAction();
        // The x is relative to the viewport, not to the strip, so it does not depend on which page
        // is shown.
        _on_viewport_drag_move(e->pos().x());
        return true;
      }
      case QEvent::DragLeave:
      case QEvent::Drop:
        // The timer and its target page are cleared together, so no page flips after the drag has
        // left or ended. A drop here is accepted but swaps nothing; swaps come from the tiles'
        // swapRequested signal.
        _mac_dwell_timer.stop();
        _mac_dwell_target_page.reset();
        if (event->type() == QEvent::Drop) static_cast<QDropEvent*>(event)->acceptProposedAction();
        return true;
      default:
        break;
    }
  } else if (watched == _body_split && event->type() == QEvent::Resize && _auto_split) {
    // After the splitter has spread its new width (to the right pane alone).
    QMetaObject::invokeMethod(this, [this] { _follow_auto_split(); }, Qt::QueuedConnection);
  } else if (watched == _macro_grid_view && event->type() == QEvent::Resize) {
    // Covers changes of the grid's size that do not resize the page itself, such as a moved
    // splitter.
    _schedule_relayout();
  } else if (watched == _macro_card && event->type() == QEvent::Resize) {
    _update_toolbar_compact();
  } else if (watched == _dash_conn && event->type() == QEvent::MouseButtonPress) {
    _toggle_conn_detail();
    return true;
  } else if (event->type() == QEvent::MouseButtonPress && watched->property("page_bar").isValid()) {
    // Only the page bars carry this property; on other objects it reads as an invalid value and
    // the branch is not taken.
    _change_macro_page(watched->property("page_bar").toInt());
    return true;
  }
  // Resizes end here too, so the watched widget still handles them; returning true would keep the
  // splitter from laying out its panes.
  return QWidget::eventFilter(watched, event);
}

}  // namespace ostrel
