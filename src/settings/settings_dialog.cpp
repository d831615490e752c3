#include "settings/settings_dialog.h"

#include "feeds/playlist_order_dialog.h"

#include "core/app_info.h"
#include "core/device_host.h"
#include "core/log.h"
#include "settings/connections_page.h"
#include "ui/icon_hover_button.h"
#include "ui/opacity_effect.h"
#include "ui/palette.h"
#include "ui/s5_screen_bg.h"
#include "ui/style_builders.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QEasingCurve>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace ostrel {

namespace {

// The tabs carry their labels only, in every theme and at every width.
const char* const kNavLabels[SettingsDialog::kTabCount] = {"General", "Device", "Connections"};

constexpr int kRuleLeadW = 72;
constexpr int kNarrowW = 430;

// lo + (hi - lo) * t, rounded to the nearest whole number with halves to even.
int fit_value(int lo, int hi, double t) { return static_cast<int>(std::nearbyint(lo + (hi - lo) * t)); }

QSpacerItem* spacer_at(QVBoxLayout* lay, int idx) {
  QLayoutItem* item = idx >= 0 ? lay->itemAt(idx) : nullptr;
  return item ? item->spacerItem() : nullptr;
}

void set_spacing_at(QVBoxLayout* lay, int idx, int px) {
  if (QSpacerItem* s = spacer_at(lay, idx)) s->changeSize(0, px, QSizePolicy::Minimum, QSizePolicy::Fixed);
}

}  // namespace

SettingsDialog::SettingsDialog(QSettings* settings, SettingsHost* host, SettingsExtensions extensions, QWidget* parent)
    : FramelessDialog(QStringLiteral("Settings"), parent), _settings(settings), _host(host), _ext(std::move(extensions)) {
  setObjectName(QStringLiteral("settingsDialog"));
  setFixedSize(860, 640);
  _page_builders = {[this] { return _build_general5(); }, [this] { return _build_device5(); },
                    [this] { return _build_connections5(); }, [this] { return _build_plugins5(); }};
  _build_shell();
}

SettingsDialog::~SettingsDialog() {
  // The page may still hold the body (lifted into its detail area): it goes with the view.
  _connections.reset();
  if (_content && _content->parent() != this) delete _content;
}

void SettingsDialog::_build_shell() {
  _content->setObjectName(QStringLiteral("s5Screen"));
  _content->setAttribute(Qt::WA_StyledBackground, true);
  _s5_bg = new _S5ScreenBg(_content);
  _s5_bg->lower();

  _root = new QVBoxLayout(_content);
  _root->setContentsMargins(24, 20, 24, 16);
  _root->setSpacing(0);

  // Header: back caret, title, docking slot, readout.
  _header_row = new QHBoxLayout;
  _header_row->setContentsMargins(2, 0, 2, 0);
  _header_row->setSpacing(0);
  _s5_back_btn = new QPushButton(QStringLiteral("\u2039"), _content);
  _s5_back_btn->setObjectName(QStringLiteral("s5BackCaret"));
  {
    QFont f(S5_DISP(), 22);
    f.setBold(true);
    _s5_back_btn->setFont(f);
  }
  _s5_back_btn->setCursor(Qt::PointingHandCursor);
  _s5_back_btn->setFocusPolicy(Qt::NoFocus);
  _s5_back_btn->setAutoDefault(false);
  _s5_back_btn->setStyleSheet(_s5_caret_header_ss() +
                              QStringLiteral("QPushButton { padding: 0px 14px 5px 10px; }"));
  _s5_back_btn->hide();
  connect(_s5_back_btn, &QPushButton::clicked, this, [this] {
    if (_s5_back_cb) {
      auto cb = _s5_back_cb;
      run_contained(cb, QStringLiteral("settings back caret"));
    }
  });
  _header_row->addWidget(_s5_back_btn, 0, Qt::AlignVCenter);
  _s5_title = new QLabel(QStringLiteral("SETTINGS"), _content);
  _s5_title->setObjectName(QStringLiteral("s5Title"));
  {
    QFont f(S5_DISP(), 21);
    f.setBold(true);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    _s5_title->setFont(f);
  }
  _header_row->addWidget(_s5_title, 0, Qt::AlignVCenter);
  _header_row->addSpacing(16);
  _dock_slot = _header_row->count();
  _header_row->addStretch(1);
  _s5_meta = new QLabel(_content);
  _s5_meta->setObjectName(QStringLiteral("s5Meta"));
  _s5_meta->setTextFormat(Qt::RichText);
  _s5_meta->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  {
    QFont f(S5_MONO(), 9);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    _s5_meta->setFont(f);
  }
  // A long port name never pushes the header past the view's edge: the readout takes the room
  // beside the title and the port gives up its middle to fit (see _meta_text).
  QSizePolicy meta_policy = _s5_meta->sizePolicy();
  meta_policy.setHorizontalPolicy(QSizePolicy::Ignored);
  _s5_meta->setSizePolicy(meta_policy);
  _s5_meta->installEventFilter(this);
  _header_row->addWidget(_s5_meta, 20, Qt::AlignVCenter);
  _root->addLayout(_header_row);
  _root->addSpacing(8);
  _header_spacing_idx = _root->count() - 1;

  // The rule and its lead segment.
  _rule = new QFrame(_content);
  _rule->setObjectName(QStringLiteral("s5Rule"));
  _rule->setFixedHeight(2);
  _rule_lead = new QFrame(_rule);
  _rule_lead->setObjectName(QStringLiteral("s5RuleLead"));
  _rule_lead->setGeometry(0, 0, kRuleLeadW, 2);
  _root->addWidget(_rule);
  _root->addSpacing(14);
  _rule_spacing_idx = _root->count() - 1;
  _s5_refresh_meta();

  // Tab bar.
  _tab_bar = new QWidget;
  _tab_bar->setObjectName(QStringLiteral("settingsTabBar"));
  _tab_bar->setAttribute(Qt::WA_StyledBackground, true);
  auto* tabs = new QHBoxLayout(_tab_bar);
  tabs->setContentsMargins(5, 5, 5, 5);
  tabs->setSpacing(0);
  _tab_group = new QButtonGroup(this);
  _tab_group->setExclusive(true);
  for (int i = 0; i < kTabCount; ++i) {
    const QString label = QString::fromLatin1(kNavLabels[i]).toUpper();
    auto* b = new QPushButton(label, _tab_bar);
    b->setObjectName(QStringLiteral("settingsTab%1").arg(i));
    b->setCheckable(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    QFont f(S5_DISP(), 11);
    f.setWeight(QFont::DemiBold);
    b->setFont(f);
    b->setFixedHeight(38);
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    b->setMinimumWidth(QFontMetrics(f).horizontalAdvance(label) + 30);
    _tab_group->addButton(b, i);
    connect(b, &QPushButton::clicked, this, [this, i] { _switch_page(i); });
    tabs->addWidget(b);
    _tab_buttons.push_back(b);
  }
  // The update dot on the General tab: shown when an update was recorded before the view.
  _update_dot = new QLabel(QStringLiteral("\u25CF"), _tab_buttons[0]);
  _update_dot->setObjectName(QStringLiteral("s5UpdateDot"));
  _update_dot->setAttribute(Qt::WA_TransparentForMouseEvents);
  _update_dot->setStyleSheet(QStringLiteral("color: %1; font-size: 8px; background: transparent;").arg(S5_ORANGE));
  _update_dot->setVisible(_settings &&
                          !_settings->value(QStringLiteral("app_update_version"), QString()).toString().isEmpty());
  _tab_buttons[0]->installEventFilter(this);
  QTimer::singleShot(0, this, [this] { _place_update_dot(); });
  _selector = new QWidget(_tab_bar);
  _selector->setObjectName(QStringLiteral("tabSelector"));
  _selector->setAttribute(Qt::WA_StyledBackground, true);
  _selector->setAttribute(Qt::WA_TransparentForMouseEvents);
  _selector->lower();

  _s5_tab_scroll = new QScrollArea(_content);
  _s5_tab_scroll->setObjectName(QStringLiteral("s5TabScroll"));
  _s5_tab_scroll->setWidgetResizable(true);
  _s5_tab_scroll->setFrameShape(QFrame::NoFrame);
  _s5_tab_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _s5_tab_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  _s5_tab_scroll->setFixedHeight(56);
  _s5_tab_scroll->viewport()->setAutoFillBackground(false);
  _s5_tab_scroll->setWidget(_tab_bar);
  _root->addWidget(_s5_tab_scroll);
  _root->addSpacing(16);
  _tabs_spacing_idx = _root->count() - 1;

  _content->installEventFilter(this);
  _tab_bar->installEventFilter(this);

  // The lazily built pages.
  _stack = new QStackedWidget(_content);
  _stack->setObjectName(QStringLiteral("s5Stack"));
  for (int i = 0; i < kPageCount; ++i) {
    auto* ph = new QWidget;
    ph->setObjectName(QStringLiteral("s5Page%1").arg(i));
    auto* lay = new QVBoxLayout(ph);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    _placeholders[i] = ph;
    _stack->addWidget(ph);
  }
  _root->addWidget(_stack, 1);
  _tab_buttons[0]->setChecked(true);
  try {
    _build_page(0);
  } catch (...) {
    qWarning("settings page 0 failed to load: %s", qPrintable(describe_exception(std::current_exception())));
  }
  // The other pages are built ahead, one per idle turn, so that a tab opens at once.
  _prebuild_idx = 1;
  for (int i = 1; i < kPageCount; ++i) _idle.post([this] { _idle_prebuild_step(); });

  _apply_style();
}

void SettingsDialog::_apply_style() {
  // The dialog form's own ground; everything inside the body is styled on the body itself,
  // so the look goes along when the mixer page lifts it out of the dialog.
  setStyleSheet(QStringLiteral("QDialog#settingsDialog { background: %1; }").arg(BG));
  const QString css = QStringLiteral(
      "QWidget#s5Screen { background: %8; border-radius: 14px; }"
      "QWidget#s5Screen QCheckBox { font-size: 13px; spacing: 8px; color: %4; }"
      "QWidget#s5Screen QCheckBox::indicator { width: 18px; height: 18px; border-radius: 5px; background: %1; }"
      "QWidget#s5Screen QCheckBox::indicator:checked { background: %3; }"
      "QWidget#s5Screen QSpinBox, QWidget#s5Screen QComboBox { background: %1; color: %4; border: none; "
      "border-radius: 9px; font-size: 13px; selection-background-color: %3; selection-color: %9; }"
      "QWidget#s5Screen QSpinBox { padding: 6px 30px 6px 12px; }"
      "QWidget#s5Screen QSpinBox::up-button, QWidget#s5Screen QSpinBox::down-button { width: 22px; border: none; "
      "background: transparent; }"
      "QWidget#s5Screen QComboBox QAbstractItemView { background: %2; color: %4; "
      "selection-background-color: %3; selection-color: %9; }"
      "QFrame#s5Rule { background: %5; border: none; }"
      "QFrame#s5RuleLead { background: %6; border: none; }"
      "QScrollArea#s5TabScroll { background: transparent; border: none; }"
      "QScrollArea#s5TabScroll > QWidget > QWidget { background: transparent; }"
      "QScrollArea#s5TabScroll QScrollBar:horizontal { height: 4px; background: transparent; margin: 0px; }"
      "QScrollArea#s5TabScroll QScrollBar::handle:horizontal { background: #3a3a40; border-radius: 2px; "
      "min-width: 20px; }"
      "QScrollArea#s5TabScroll QScrollBar::add-line:horizontal, QScrollArea#s5TabScroll "
      "QScrollBar::sub-line:horizontal { width: 0px; border: none; background: transparent; }"
      "QScrollArea#s5TabScroll QScrollBar::add-page:horizontal, QScrollArea#s5TabScroll "
      "QScrollBar::sub-page:horizontal { background: transparent; }"
      "QWidget#settingsTabBar { background: rgba(255,255,255,0.05); border-radius: 13px; }"
      "QWidget#tabSelector { background: rgba(255,255,255,0.16); border-radius: 9px; }"
      "QWidget#settingsTabBar QPushButton { background: transparent; color: %7; border: none; border-radius: 9px; "
      "padding: 0px 8px; letter-spacing: 1px; }"
      "QWidget#settingsTabBar QPushButton:hover:!checked { color: %6; }"
      "QWidget#settingsTabBar QPushButton:checked { color: %6; }"
      "QStackedWidget#s5Stack { background: transparent; }")
                          .arg(CARD2, CARD, ACCENT, WHITE, S5_SEP, S5_WHITE, S5_GREY)
                          // The kit's colours are the same in both themes and made for a dark
                          // ground: in the light theme the body brings its own.
                          .arg(_is_light_mode() ? S5_CARD : QStringLiteral("transparent"), ON_ACCENT) +
                      _spin_arrow_rules(QStringLiteral("QWidget#s5Screen QSpinBox"), GRAY, WHITE);
  _content->setStyleSheet(css);
  _s5_title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_WHITE));
  _s5_meta->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_DIM));
  if (_selector) _selector->lower();
  _move_tab_selector(_selector_tab(), false);
}

// --- Pages ---------------------------------------------------------------------------------

void SettingsDialog::_build_page(int idx) {
  if (idx < 0 || idx >= kPageCount || _page_loaded[idx]) return;
  QWidget* page = _page_builders[idx]();
  if (!page) page = _s5_wrap(new QWidget);
  _placeholders[idx]->layout()->addWidget(page);
  _page_loaded[idx] = true;
}

void SettingsDialog::_idle_prebuild_step() {
  if (_prebuild_idx >= kPageCount) return;
  const int idx = _prebuild_idx;
  try {
    _build_page(idx);
  } catch (...) {
    // The pages left are built when they are first shown.
    qWarning("settings page %d failed to prebuild: %s", idx,
             qPrintable(describe_exception(std::current_exception())));
    _prebuild_idx = kPageCount;
    return;
  }
  ++_prebuild_idx;
}

void SettingsDialog::run_when_idle(std::function<void()> fn) { _idle.post(std::move(fn)); }

void SettingsDialog::_switch_page(int idx) {
  if (idx < 0 || idx >= kPageCount) return;
  try {
    _build_page(idx);
  } catch (...) {
    qWarning("settings page %d failed to load: %s", idx, qPrintable(describe_exception(std::current_exception())));
  }
  _stack->setCurrentIndex(idx);
  _cur_tab = idx;
  _move_tab_selector(idx, true);
  _s5_nav_follow_page();
}

void SettingsDialog::check_tab_button(int idx) {
  if (idx >= 0 && idx < static_cast<int>(_tab_buttons.size())) _tab_buttons[idx]->setChecked(true);
}

QWidget* SettingsDialog::_build_plugins5() {
  if (!_ext.plugins_page) return nullptr;
  return _ext.plugins_page(*this);
}

bool SettingsDialog::_s5_plug_show_view(int view) {
  if (!_ext.plugins_show_view) return false;
  return _ext.plugins_show_view(*this, view);
}

QWidget* SettingsDialog::_build_profiles() { return _ext.profiles_page ? _ext.profiles_page(*this) : nullptr; }

int SettingsDialog::_open_playlist_order_dialog() { return ostrel::_open_playlist_order_dialog(_settings, this); }

QWidget* SettingsDialog::_build_widgets() { return _ext.widgets_page ? _ext.widgets_page(*this) : nullptr; }

// --- Selector and rule lead ----------------------------------------------------------------

void SettingsDialog::_move_tab_selector(int idx, bool animate) {
  if (!_selector || idx < 0 || idx >= kTabCount) return;
  _sel_tab = idx;
  QPushButton* b = _tab_buttons[idx];
  const QRect target(b->x(), 4, b->width(), std::max(1, _tab_bar->height() - 8));
  if (_selector_anim) _selector_anim->stop();
  if (animate && _selector->width() > 0 && _selector->geometry() != target) {
    auto* a = new QPropertyAnimation(_selector, "geometry", this);
    a->setDuration(300);
    a->setEasingCurve(QEasingCurve::InOutCubic);
    a->setStartValue(_selector->geometry());
    a->setEndValue(target);
    _selector_anim = a;
    a->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    _selector->setGeometry(target);
  }
  _selector->show();
  _selector->lower();
  _move_rule_lead(idx, animate);
}

void SettingsDialog::_move_rule_lead(int idx, bool animate) {
  if (!_rule || _rule->width() <= 0) return;
  const int n = std::max(1, kTabCount - 1);
  const int clamped = std::clamp(idx, 0, n);
  const int x = static_cast<int>(std::lround(double(_rule->width() - _rule_lead->width()) * clamped / n));
  if (_lead_anim) _lead_anim->stop();
  if (animate && x != _rule_lead->x()) {
    auto* a = new QPropertyAnimation(_rule_lead, "pos", this);
    a->setDuration(320);
    a->setEasingCurve(QEasingCurve::InOutCubic);
    a->setStartValue(_rule_lead->pos());
    a->setEndValue(QPoint(x, 0));
    _lead_anim = a;
    a->start(QAbstractAnimation::DeleteWhenStopped);
  } else {
    _rule_lead->move(x, 0);
  }
}

void SettingsDialog::_place_selector_later() {
  QPointer<SettingsDialog> self(this);
  QTimer::singleShot(0, this, [self] {
    if (self) self->_move_tab_selector(self->_selector_tab(), false);
  });
}

void SettingsDialog::_place_update_dot() {
  if (!_update_dot || _tab_buttons.empty()) return;
  QPushButton* b = _tab_buttons[0];
  _update_dot->adjustSize();
  const int advance = QFontMetrics(b->font()).horizontalAdvance(b->text());
  int x = b->width() / 2 + advance / 2 + 4;
  x = std::min(x, b->width() - _update_dot->width() - 2);
  _update_dot->move(x, 4);
  _update_dot->raise();
}

// --- Fits ----------------------------------------------------------------------------------

void SettingsDialog::_apply_v_compact(int height) {
  if (!_s5_title) return;
  const double t = std::clamp((height - 460) / 100.0, 0.0, 1.0);
  const std::array<int, 9> v = {fit_value(12, 21, t), fit_value(6, 20, t),  fit_value(6, 16, t),
                                fit_value(2, 8, t),   fit_value(4, 14, t),  fit_value(4, 16, t),
                                fit_value(24, 32, t), fit_value(34, 44, t), fit_value(30, 42, t)};
  if (_last_fit && *_last_fit == v) return;
  _last_fit = v;
  const int title_pt = v[0], top = v[1], bottom = v[2], header_sp = v[3], rule_sp = v[4], tabs_sp = v[5],
            btn_h = v[6], bar_h = v[7], row_min = v[8];
  _s5_row_min = row_min;
  QFont f(S5_DISP(), title_pt);
  f.setBold(true);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 3);
  _s5_title->setFont(f);
  const QMargins m = _root->contentsMargins();
  _root->setContentsMargins(m.left(), top, m.right(), bottom);
  set_spacing_at(_root, _header_spacing_idx, _s5_plugins_only ? 0 : header_sp);
  set_spacing_at(_root, _rule_spacing_idx, _s5_plugins_only ? 0 : rule_sp);
  set_spacing_at(_root, _tabs_spacing_idx, _s5_plugins_only ? 0 : tabs_sp);
  for (QPushButton* b : _tab_buttons) b->setFixedHeight(btn_h);
  _s5_tab_h = bar_h;
  if (!_s5_nav_collapsed) _s5_tab_scroll->setFixedHeight(bar_h);
  for (const auto& row : _s5_rows) {
    if (row) row->setMinimumHeight(row_min);
  }
  _root->invalidate();
  _place_selector_later();
}

void SettingsDialog::_apply_narrow(bool narrow) {
  if (_nav_compact && *_nav_compact == narrow) return;
  _nav_compact = narrow;
  for (int i = 0; i < static_cast<int>(_tab_buttons.size()); ++i) {
    _tab_buttons[i]->setText(QString::fromLatin1(kNavLabels[i]).toUpper());
    _tab_buttons[i]->setToolTip(QString());
  }
  _place_selector_later();
}

void SettingsDialog::_s5_on_page_scroll(int value) {
  // Only the view's own pages move its tab bar: the App profiles and Widgets pages are built
  // here but scroll outside the view.
  auto* bar = qobject_cast<QScrollBar*>(sender());
  if (bar && bar != _current_page_bar()) return;
  const int d = value - _last_scroll;
  _last_scroll = value;
  // A page that the collapse itself would make too short to scroll stays as it is: it would
  // jump back to its top and bring the tabs back at once.
  const bool room = !bar || bar->maximum() > _s5_tab_scroll->height();
  // A page scrolled to its end follows its range down as the collapse gives it room: that is
  // no scroll-up of the user's. A frame that comes late on a busy machine moves it by more
  // than the threshold in one step, which brought the tabs straight back. A scroll-up by the
  // user never lands on the maximum: only a shrinking range does.
  const bool pulled_by_range = bar && d < 0 && value == bar->maximum();
  if (d > 6 && value > 42 && !_s5_nav_collapsed && room) {
    _set_nav_collapsed(true);
  } else if (_s5_nav_collapsed && ((d < -12 && !pulled_by_range) || value <= 0)) {
    _set_nav_collapsed(false);
  }
}

QScrollBar* SettingsDialog::_current_page_bar() const {
  if (!_stack) return nullptr;
  QWidget* holder = _stack->currentWidget();
  auto* area = holder ? holder->findChild<QScrollArea*>(QStringLiteral("s5PageScroll"), Qt::FindDirectChildrenOnly)
                      : nullptr;
  return area ? area->verticalScrollBar() : nullptr;
}

void SettingsDialog::_s5_nav_follow_page() {
  QScrollBar* bar = _current_page_bar();
  _last_scroll = bar ? bar->value() : 0;
  if (!_s5_nav_collapsed) return;
  // A page at its top, or one that cannot scroll at all, always shows the tabs.
  if (!bar || bar->maximum() <= 0 || bar->value() <= 0) _set_nav_collapsed(false);
}

void SettingsDialog::_s5_reset_scroll() {
  for (int i = 0; i < kPageCount; ++i) {
    if (!_page_loaded[i]) continue;
    auto* area = _placeholders[i]->findChild<QScrollArea*>(QStringLiteral("s5PageScroll"), Qt::FindDirectChildrenOnly);
    if (area) area->verticalScrollBar()->setValue(0);
  }
  _last_scroll = 0;
  if (_s5_nav_collapsed) _set_nav_collapsed(false, false);
}

void SettingsDialog::_set_nav_collapsed(bool collapsed, bool animate) {
  if (!_s5_tab_scroll || _s5_plugins_only) return;
  _s5_nav_collapsed = collapsed;
  const int h = _s5_tab_h ? *_s5_tab_h : _s5_tab_scroll->sizeHint().height();
  if (_collapse_anim) _collapse_anim->stop();
  if (!_tab_opacity) {
    _tab_opacity = new OpacityEffect(_s5_tab_scroll);
    _tab_opacity->setOpacity(1.0);
    _s5_tab_scroll->setGraphicsEffect(_tab_opacity);
  }
  if (!animate || !_content->isVisible()) {
    // Out of sight (the page is about to slide the view in): the end state at once.
    const int px = collapsed ? 0 : h;
    _s5_tab_scroll->setFixedHeight(px);
    _tab_opacity->setOpacity(h <= 0 ? 0.0 : double(px) / h);
    return;
  }
  auto* a = new QVariantAnimation(this);
  a->setDuration(280);
  a->setEasingCurve(QEasingCurve::InOutCubic);
  a->setStartValue(double(_s5_tab_scroll->height()));
  a->setEndValue(double(collapsed ? 0 : h));
  QPointer<QScrollArea> area(_s5_tab_scroll);
  QPointer<QGraphicsOpacityEffect> fx(_tab_opacity);
  connect(a, &QVariantAnimation::valueChanged, this, [area, fx, h](const QVariant& v) {
    if (!area) return;
    const int px = std::max(0, static_cast<int>(std::lround(v.toDouble())));
    area->setFixedHeight(px);
    if (fx) fx->setOpacity(h <= 0 ? 0.0 : std::clamp(double(px) / h, 0.0, 1.0));
  });
  _collapse_anim = a;
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

// --- Plugins-only presentation -------------------------------------------------------------

void SettingsDialog::_s5_set_plugins_only(bool on) {
  _s5_plugins_only = on;
  _s5_back_btn->show();
  _s5_title->setText(on ? QStringLiteral("PLUGINS") : QStringLiteral("SETTINGS"));
  _s5_meta->setVisible(!on);
  _s5_tab_scroll->setVisible(!on);
  _rule->setVisible(!on);
  const int sp = on ? 0 : 10;
  set_spacing_at(_root, _header_spacing_idx, sp);
  set_spacing_at(_root, _rule_spacing_idx, sp);
  set_spacing_at(_root, _tabs_spacing_idx, sp);
  const QMargins m = _root->contentsMargins();
  _root->setContentsMargins(on ? 12 : 24, m.top(), on ? 12 : 24, on ? 0 : m.bottom());
  _dock_seg_box(on);
  _root->invalidate();
  _root->activate();
}

void SettingsDialog::_dock_seg_box(bool on) {
  if (!_s5_seg_box || !_s5_plug_seg_row || _seg_docked == on) return;
  if (on) {
    _s5_plug_seg_row->removeWidget(_s5_seg_box);
    _header_row->insertWidget(_dock_slot, _s5_seg_box, 0, Qt::AlignVCenter);
  } else {
    _header_row->removeWidget(_s5_seg_box);
    _s5_plug_seg_row->insertWidget(0, _s5_seg_box);
  }
  _s5_seg_box->show();
  _seg_docked = on;
}

// --- Header readout ------------------------------------------------------------------------

QString SettingsDialog::_meta_text(QString* whole_port) const {
  if (whole_port) whole_port->clear();
  DeviceHost* dev = _host ? _host->device_host() : nullptr;
  const bool connected = dev && dev->device_connected();
  const bool frozen = connected && dev->device_frozen();
  QString state;
  if (frozen) {
    state = QStringLiteral("device <span style='color:%1'>&#9679; not responding</span>").arg(S5_ORANGE);
  } else if (connected) {
    QString port = _host ? _host->reader_port() : QString();
    if (port.isEmpty() && _host) port = _host->selected_port();
    if (port.isEmpty()) port = QStringLiteral("USB");
    // Fitted whenever the layout has given the readout its width, shown or not: the host lays
    // the view out before it first shows it, and no resize comes with the showing.
    if (_s5_meta && _s5_meta->testAttribute(Qt::WA_Resized) && _s5_meta->width() > 0) {
      const QFontMetrics fm = _s5_meta->fontMetrics();
      const int room = _s5_meta->width() - fm.horizontalAdvance(QStringLiteral("device \u25CF connected \u00B7 ")) - 4;
      // Down to the ellipsis alone, as every shortened name: a floor any wider runs the line
      // past the readout's edge in the narrowest pane. The whole name is its tooltip then.
      const QString shown = fm.elidedText(port, Qt::ElideMiddle, std::max(room, 0));
      if (shown != port && whole_port) *whole_port = port;
      port = shown;
    }
    // A port name is outside text: it is shown, never interpreted.
    state = QStringLiteral("device <span style='color:%1'>&#9679; connected &middot; %2</span>")
                .arg(S5_GREEN, port.toHtmlEscaped());
  } else {
    state = QStringLiteral("device <span style='color:%1'>&#9679;</span> <span style='color:%2'>disconnected</span>")
                .arg(S5_RED_TEXT(), S5_DIM);
  }
  return QStringLiteral("R5K DESKTOP &middot; ") + QString::fromLatin1(APP_VERSION_DISPLAY) + QStringLiteral("<br>") +
         state;
}

void SettingsDialog::_s5_refresh_meta() {
  _s5_show_meta();
  _refresh_device_facts();
}

void SettingsDialog::_s5_show_meta() {
  if (!_s5_meta) return;
  QString whole_port;
  const QString text = _meta_text(&whole_port);
  if (_s5_meta->text() != text) _s5_meta->setText(text);
  _s5_meta->setToolTip(whole_port);
}

// --- Events and closing --------------------------------------------------------------------

bool SettingsDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _s5_meta && (event->type() == QEvent::Resize || event->type() == QEvent::Show ||
                              event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange)) {
    // The port is fitted to the readout's width, in the font the readout draws with (a theme
    // switch restyles it).
    _s5_show_meta();
    return FramelessDialog::eventFilter(watched, event);
  }
  if (event->type() == QEvent::Show && !event->spontaneous() && watched == _content) {
    // Opened again: it starts at the top of its page with the tabs shown, as when first
    // opened, rather than where it was left with the tabs folded away. (A window restored
    // from its minimised state shows it again too, spontaneously: nothing moves then.)
    _s5_reset_scroll();
  } else if (event->type() == QEvent::Resize) {
    if (watched == _tab_bar) {
      _move_tab_selector(_selector_tab(), false);
    } else if (watched == _content) {
      if (_s5_bg) {
        _s5_bg->resize(_content->size());
        _s5_bg->lower();
      }
      _apply_narrow(_content->width() < kNarrowW);
      _apply_v_compact(_content->height());
      _move_tab_selector(_selector_tab(), false);
    } else if (!_tab_buttons.empty() && watched == _tab_buttons[0]) {
      _place_update_dot();
    }
  }
  return FramelessDialog::eventFilter(watched, event);
}

void SettingsDialog::showEvent(QShowEvent* event) {
  FramelessDialog::showEvent(event);
  _place_selector_later();
}

bool SettingsDialog::_is_ota_running() const { return _ext.ota_running && _ext.ota_running(); }

void SettingsDialog::_warn_ota_running() {
  QMessageBox::warning(_box_parent(), QStringLiteral("Firmware Update In Progress"),
                       QStringLiteral("The firmware update is still uploading. Closing now will leave the device in "
                                      "an unbootable state.\n\nWait for the update to finish before closing "
                                      "Settings."));
}

void SettingsDialog::reject() {
  if (_is_ota_running()) {
    _warn_ota_running();
    return;
  }
  FramelessDialog::reject();
}

void SettingsDialog::closeEvent(QCloseEvent* event) {
  if (_is_ota_running()) {
    event->ignore();
    _warn_ota_running();
    return;
  }
  if (_held) {
    // A close would delete the view (the dialog deletes itself on close) under the page.
    event->ignore();
    _close_held();
    return;
  }
  FramelessDialog::closeEvent(event);
}

void SettingsDialog::_close_held() {
  // The page closes its detail area instead and keeps the view for the next opening.
  if (_s5_back_cb && _content->isVisible()) {
    auto cb = _s5_back_cb;
    run_contained(cb, QStringLiteral("settings close"));
  }
}

void SettingsDialog::done(int result) {
  if (_ext.before_close) run_contained([&] { _ext.before_close(*this); }, QStringLiteral("settings close cleanup"));
  if (_held) {
    // Closing would delete the view and the body the page is showing.
    _close_held();
    return;
  }
  FramelessDialog::done(result);
}

QWidget* SettingsDialog::_box_parent() {
  QWidget* w = _content ? _content->window() : nullptr;
  return (w && w->isVisible()) ? w : this;
}

}  // namespace ostrel
