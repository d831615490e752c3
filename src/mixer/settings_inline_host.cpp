/*
 * Shows the settings, profiles and widgets views inside the mixer page and moves the settings
 * between a card beside the sliders and a takeover of the whole splitter. _ensure_settings_inline
 * builds the settings view, and the entries hand its content to the detail host.
 * _settings_inpanel, _settings_expanded and _settings_from_inpanel hold the current mode;
 * _settings_soft_split and _settings_prev_split hold the sizes to return to. Opening straight into
 * the takeover slides a picture, while _check_settings_soft_limit changes mode with a splitter
 * glide. Closing arrives through the hook set in the constructor.
 */
#include "mixer/settings_inline_host.h"

#include "core/log.h"
#include "mixer/detail_host.h"
#include "ui/painted_surfaces.h"

#include <QApplication>
#include <QEasingCurve>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QSettings>
#include <QSplitter>
#include <QSplitterHandle>
#include <QStackedWidget>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace ostrel {

namespace {

// A disabled handle cannot be dragged, which keeps the takeover's sizes from being changed by
// hand.
void set_handle_enabled(QSplitter* split, bool on) {
  for (int i = 0; i < split->count(); ++i) {
    if (QSplitterHandle* h = split->handle(i)) h->setEnabled(on);
  }
}

}  // namespace

SettingsInlineHost::SettingsInlineHost(Parts parts, DetailHost* detail) : _p(std::move(parts)), _detail(detail) {
  _detail->set_close_hook([this] { return _on_close_detail(); });
}

SettingsInlineHost::~SettingsInlineHost() {
  // The view takes its body along, wherever the page holds it at the moment.
  if (_view_widget) delete _view_widget.data();
}

// --- Building ------------------------------------------------------------------------------

void SettingsInlineHost::_ensure_settings_inline() {
  // Once built, the view is kept. A failed build leaves this pointer null, so the next entry tries
  // again, and callers have to check it after each call.
  if (_settings_src) return;
  if (!_factory) return;
  try {
    InlineSettingsView* view = _factory(_p.page);
    if (!view) throw std::runtime_error("no settings view");
    view->view_widget()->hide();
    view->set_held(true);
    _settings_src = view;
    _view_widget = view->view_widget();
    _settings_content = view->inline_content();
    _detail->set_settings_snapshot_prep(_settings_content, [this] { _prepare_snapshot(); });
  } catch (...) {
    qCritical("embed settings inline failed: %s", qPrintable(describe_exception(std::current_exception())));
    _settings_src = nullptr;
    _settings_content = nullptr;
  }
}

// Builds the view ahead of its first opening and renders it once into a pixmap that is thrown
// away, so the first real opening finds that work done.
void SettingsInlineHost::_prewarm_settings() {
  if (!_p.settings) return;
  run_contained([this] { _ensure_settings_inline(); }, QStringLiteral("settings prewarm"));
  if (!_settings_content) return;
  // The first render in a turn of its own, after the pages built ahead: any two of them
  // together held the window's thread for longer than a frame's worth of input on a slow
  // machine.
  _settings_src->run_when_idle([this] {
    run_contained(
        [this] {
          // Checked again because this runs in a later turn than the check above.
          if (!_settings_content) return;
          // A page not laid out yet may be tiny, so the size has a floor: 300 x 200 gives 600 x
          // 400, and 1000 x 350 gives 1000 x 400.
          const QSize size(std::max(600, _p.page->width()), std::max(400, _p.page->height()));
          // The detached body keeps the size it had last, like the page's other contents.
          if (!_settings_content->isVisible()) _settings_content->resize(size);
          QPixmap pm(size);
          pm.fill(Qt::transparent);
          _settings_content->render(&pm);
        },
        QStringLiteral("settings prewarm"));
  });
}

void SettingsInlineHost::refresh_meta() {
  // A refresh does not build the view; before the first build there is nothing to update.
  if (!_settings_src) return;
  try {
    _settings_src->_s5_refresh_meta();
  } catch (...) {
    qDebug("settings meta refresh failed");
  }
}

// --- Opening -------------------------------------------------------------------------------

void SettingsInlineHost::_dock_inline_back() {
  // With a back caret of its own the view takes over closing, and the host's header is hidden so
  // that two ways back do not show together. A view without one keeps the header.
  if (!_settings_src || !_settings_src->has_back_caret()) return;
  _settings_src->set_back_cb([this] { _detail->_close_detail(); });
  if (QWidget* h = _detail->header()) h->hide();
}

// Chooses the page first, then the way of opening: in the card when at least two blocks are
// visible, otherwise as a takeover. When the settings are already open, only the page changes.
void SettingsInlineHost::_show_settings_detail(bool plugins_only) {
  _ensure_settings_inline();
  if (_settings_src) {
    try {
      _settings_src->_s5_set_plugins_only(plugins_only);
      if (plugins_only) {
        _settings_src->_switch_page(_settings_src->plugins_page_idx());
        // A general opening must not stay on the plugins page or one after it. If that page has
        // index 5, a current tab of 5 goes back to 0, while tab 2 is kept.
        _settings_src->_s5_plug_show_view(0);
      } else if (_settings_src->cur_tab() >= _settings_src->plugins_page_idx()) {
        _settings_src->check_tab_button(0);
        _settings_src->_switch_page(0);
      }
    } catch (...) {
      qDebug("settings page switch failed");
    }
  }
  if (!_settings_content || _settings_expanded) return;
  // Already open in the card: the page switch above is all.
  if (_settings_inpanel && _detail->content() == _settings_content) return;

  if (_p.blocks_visible() >= 2) {
    _settings_inpanel = true;
    _settings_from_inpanel = false;
    // Taken before the card slides in; _promote_settings_takeover and _demote_settings_inpanel use
    // these sizes until the width check stores newer ones.
    _settings_soft_split = _p.split->sizes();
    _detail->_populate_detail(QStringLiteral("SETTINGS"), _settings_content, true);
    _dock_inline_back();
    _detail->_slide_overlay(2, true, true);
    return;
  }
  _detail->_populate_detail(QStringLiteral("SETTINGS"), _settings_content, true);
  _dock_inline_back();
  // Set before the slide ends, so another call during the slide changes the page and does not
  // start a second opening.
  _settings_expanded = true;
  // Read before the limits below change, since _apply_closed_state restores exactly these sizes.
  _settings_prev_split = _p.split->sizes();
  // The slider pane can shrink to 0 only without its minimum width and with collapsing allowed;
  // _apply_open_state depends on both.
  _p.slider_card->setMinimumWidth(0);
  _p.split->setChildrenCollapsible(true);
  set_handle_enabled(_p.split, false);
  _slide_settings(true);
}

// The order matters: the compact fit changes the content, the layouts then settle, and only after
// that does the tab selector have a final place to move to.
void SettingsInlineHost::_prepare_snapshot() {
  if (!_settings_src || !_settings_content) return;
  try {
    _settings_src->_apply_v_compact(_settings_content->height());
    DetailHost::settle_layouts(_settings_content, 2);
    _settings_src->_move_tab_selector(_settings_src->cur_tab(), false);
  } catch (...) {
    qDebug("settings snapshot fit failed");
  }
}

// True means the takeover's closing slide was started here. False means that only the in-panel
// flag was cleared and the rest of the closing is left to the caller.
bool SettingsInlineHost::_on_close_detail() {
  if (_settings_expanded) {
    _slide_settings(false);
    return true;
  }
  _settings_inpanel = false;
  return false;
}

// --- Takeover slide ------------------------------------------------------------------------

void SettingsInlineHost::_slide_settings(bool opening) {
  // _slide holds one picture and one animation, so an earlier slide is cleared before a new one is
  // set up.
  DetailHost::_clear_slide(_slide);
  QStackedWidget* stack = _p.stack;
  QWidget* card = _p.macro_card;
  // A hidden stack, or one without a real width, gives no usable picture, so the final state is
  // applied at once.
  if (stack->width() <= 1 || !stack->isVisible()) {
    if (opening) {
      _apply_open_state();
    } else {
      _apply_closed_state();
    }
    return;
  }
  const QPoint card_pos = card->mapTo(_p.page, QPoint(0, 0));
  const QPoint split_pos = _p.split->mapTo(_p.page, QPoint(0, 0));
  const QWidget* column = card->parentWidget();
  const int inset_l = card->x();
  // QRect::right() is x + width - 1, hence the extra 1: a card at x 10, 380 wide, in a column of
  // 400 has right() 389 and an inset of 400 - 389 - 1 = 10.
  const int inset_r = column ? column->width() - card->geometry().right() - 1 : 0;
  QRect start, end;
  if (opening) {
    // The landed card spans the splitter less the column's insets. With the splitter at x 0, 1000
    // wide, and insets of 10, it lands at x 10 with width 980 and starts at x 990.
    end = QRect(split_pos.x() + inset_l, card_pos.y(), _p.split->width() - inset_l - inset_r, card->height());
    start = end.translated(end.width(), 0);
  } else {
    start = QRect(card_pos, card->size());
    end = start.translated(start.width(), 0);
  }
  const QRect pic_rect = opening ? end : start;
  const qreal dpr = _p.page->devicePixelRatioF();
  // The pixmap is sized in device pixels and painted in logical ones: 980 x 600 at a ratio of 1.5
  // needs 1470 x 900, or the picture would look blurred.
  QPixmap pic(pic_rect.size() * dpr);
  pic.setDevicePixelRatio(dpr);
  pic.fill(Qt::transparent);
  {
    QPainter p(&pic);
    p.setRenderHint(QPainter::Antialiasing);
    _paint_inlaid_body(p, pic_rect.width(), pic_rect.height(), 14, true);
    const int prev = stack->currentIndex();
    QScrollArea* tabs = _settings_src ? _settings_src->tab_scroll() : nullptr;
    if (opening) {
      // The detail page has to be the current one to be laid out for the picture; the previous
      // index returns afterwards, so the live page stays unchanged until the landing. The
      // horizontal bar is kept out of the picture.
      stack->setCurrentIndex(2);
      if (tabs) tabs->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    QWidget* detail = stack->widget(2);
    const int left = stack->x();
    const int right = card->width() - stack->geometry().right() - 1;
    const int top = stack->y();
    const int bottom = card->layout() ? card->layout()->contentsMargins().bottom() : card->contentsMargins().bottom();
    DetailHost::settle_layouts(detail, 3);
    // Pictured at the size it lands at: the stack lays its pages out at its own size (the
    // narrow card's while opening), so the stack takes the landed size for the picture.
    const QRect was = stack->geometry();
    // The margins around the stack stay the same while the card grows: a picture 980 wide with 14
    // on each side leaves 952. The floor of 1 keeps a very small card from giving an empty size.
    const QRect landed(left, top, std::max(1, pic_rect.width() - left - right),
                       std::max(1, pic_rect.height() - top - bottom));
    const auto fit = [&] {
      stack->setGeometry(landed);
      if (detail->layout()) detail->layout()->activate();
    };
    // _prepare_snapshot reads the content's height, so the landed size must be in place before it;
    // its changes can move the layout, so the size is applied again.
    fit();
    if (opening) {
      _prepare_snapshot();
      fit();
    }
    detail->render(&p, QPoint(left, top), QRegion(), QWidget::DrawChildren);
    stack->setGeometry(was);
    if (opening) {
      if (tabs) tabs->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
      stack->setCurrentIndex(prev);
    }
  }

  auto* label = new QLabel(_p.page);
  label->setObjectName(QStringLiteral("settingsSnapshot"));
  label->setPixmap(pic);
  label->setGeometry(start);
  label->show();
  label->raise();
  _slide.picture = label;
  // The picture now lies over the card, so the splitter, toolbar and stack can return to normal
  // underneath it.
  if (!opening) _apply_closed_state();

  auto* anim = new QPropertyAnimation(label, "pos", label);
  anim->setDuration(kSlideMs);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  anim->setStartValue(start.topLeft());
  anim->setEndValue(end.topLeft());
  QPointer<QLabel> snap(label);
  QObject::connect(anim, &QPropertyAnimation::finished, label, [this, snap, opening] {
    if (!snap) return;
    _slide.picture = nullptr;
    // The real layout goes in while the picture is still there, and only then is the picture
    // landed.
    if (opening) _apply_open_state();
    DetailHost::_land_slide(_slide, snap, opening);
  });
  _slide.anim = anim;
  anim->start();
}

void SettingsInlineHost::_apply_open_state() {
  _p.toolbar->hide();
  _p.split->setHandleWidth(0);
  // The handle is already 0 wide here, so the second pane can take the full width.
  _p.split->setSizes({0, _p.split->width()});
  _p.stack->setCurrentIndex(2);
}

void SettingsInlineHost::_apply_closed_state() {
  _p.split->setHandleWidth(kHandle);
  _p.stack->setCurrentIndex(0);
  _detail->_clear_detail();
  _p.toolbar->show();
  // The saved sizes are used once and then dropped; without any, the splitter keeps its current
  // division. They are set before the minimum width and the ban on collapsing return.
  if (_settings_prev_split) {
    _p.split->setSizes(*_settings_prev_split);
    _settings_prev_split.reset();
  }
  _p.slider_card->setMinimumWidth(kSliderMin);
  _p.split->setChildrenCollapsible(false);
  set_handle_enabled(_p.split, true);
  _settings_inpanel = false;
  _settings_expanded = false;
  _settings_from_inpanel = false;
  _remove_freeze();
}

// --- Splitter glide and the width watchdog -------------------------------------------------

void SettingsInlineHost::_animate_split_handle(const QList<int>& sizes, int handle, std::function<void()> on_done) {
  const QList<int> from = _p.split->sizes();
  const int from_handle = _p.split->handleWidth();
  // Stopping an animation before its end does not emit finished, so the on_done of an interrupted
  // glide is dropped. A promotion during a demotion therefore does not get the slider limits
  // restored halfway.
  if (_glide) _glide->stop();
  auto* a = new QVariantAnimation(_p.page);
  a->setDuration(kGlideMs);
  a->setEasingCurve(QEasingCurve::OutCubic);
  a->setStartValue(0.0);
  a->setEndValue(1.0);
  QSplitter* split = _p.split;
  QObject::connect(a, &QVariantAnimation::valueChanged, split, [split, from, from_handle, sizes, handle](const QVariant& v) {
    const double t = v.toDouble();
    const int hw = static_cast<int>(std::lround(from_handle + (handle - from_handle) * t));
    if (hw != split->handleWidth()) split->setHandleWidth(hw);
    QList<int> now;
    for (int i = 0; i < sizes.size() && i < from.size(); ++i) {
      // Each pane moves in a straight line from its size at the call: from {400, 600} to {0,
      // 1000}, t = 0.5 gives {200, 800}, and a handle going from 10 to 0 is then 5 wide.
      now << static_cast<int>(from[i] + (sizes[i] - from[i]) * t);
    }
    split->setSizes(now);
  });
  QObject::connect(a, &QVariantAnimation::finished, split, [on_done] {
    if (on_done) run_contained(on_done, QStringLiteral("splitter glide end"));
  });
  _glide = a;
  a->start(QAbstractAnimation::DeleteWhenStopped);
}

void SettingsInlineHost::_check_settings_soft_limit() {
  if (_settings_inpanel && !_settings_expanded) {
    const QList<int> sizes = _p.split->sizes();
    if (sizes.size() < 2) return;
    const int left = sizes[0];
    const int right = sizes[1];
    if (right < kSoftLimit) {
      // The sizes kept are those with the settings pane exactly at the limit, and the total does
      // not change. Were the limit 500, {520, 480} would become {500, 500}.
      _settings_soft_split = QList<int>{left - (kSoftLimit - right), kSoftLimit};
      _p.split->setSizes(*_settings_soft_split);
      // The takeover starts in the next turn of the event loop, once this resize is finished.
      // Several queued calls do no harm, as the first sets _settings_expanded and the others
      // return.
      QTimer::singleShot(0, _p.page, [this] { _promote_settings_takeover(); });
    } else {
      _settings_soft_split = sizes;
    }
    return;
  }
  if (_settings_expanded && _settings_from_inpanel) {
    const int w = _p.split->width();
    // Going back needs clearly more width than at the promotion, or the view would flip to and fro
    // around one width. Were the hysteresis 40, a promotion at 900 would need more than 940, and
    // the settings pane must also reach its limit beside the sliders.
    if (w > _settings_promote_total + kDemoteHysteresis && w - kSliderRoom >= kSoftLimit) _demote_settings_inpanel();
  }
}

void SettingsInlineHost::_promote_settings_takeover() {
  if (_settings_expanded) return;
  _settings_expanded = true;
  _settings_from_inpanel = true;
  _settings_inpanel = false;
  _settings_promote_total = _p.split->width();
  // The soft split is preferred because it holds the last sizes in the card, with the settings
  // pane no narrower than its limit.
  _settings_prev_split = _settings_soft_split ? *_settings_soft_split : _p.split->sizes();
  _p.slider_card->setMinimumWidth(0);
  _p.split->setChildrenCollapsible(true);
  set_handle_enabled(_p.split, false);
  // Pictured before the glide begins, while the sliders still have their full width.
  _freeze_sliders();
  _animate_split_handle({0, _p.split->width()}, 0);
}

void SettingsInlineHost::_demote_settings_inpanel() {
  const int w = _p.split->width();
  QList<int> base;
  if (_settings_soft_split) {
    base = *_settings_soft_split;
  } else if (_settings_prev_split) {
    base = *_settings_prev_split;
  } else {
    base = {kSliderMin, std::max(kSoftLimit, w - kSliderRoom)};
  }
  // The earlier width is kept as far as the sliders leave room, but never below the limit. With w
  // 1200, slider room 400, limit 500 and an earlier 900, min(900, 800) gives 800. value(1) is 0
  // for a list without a second size, which ends at the limit.
  const int right = std::max(kSoftLimit, std::min(base.value(1), w - kSliderRoom));
  _settings_inpanel = true;
  _settings_expanded = false;
  _settings_from_inpanel = false;
  // The two panes and the handle add up to w. The slider limits return only when the glide ends; a
  // minimum width set now would make the pane jump open instead of growing from 0.
  _animate_split_handle({w - kHandle - right, right}, kHandle, [this] {
    _p.slider_card->setMinimumWidth(kSliderMin);
    _p.split->setChildrenCollapsible(false);
    set_handle_enabled(_p.split, true);
    _remove_freeze();
  });
}

void SettingsInlineHost::_freeze_sliders() {
  _remove_freeze();
  run_contained(
      [this] {
        auto* freeze = new QLabel(_p.slider_card);
        freeze->setObjectName(QStringLiteral("sliderFreeze"));
        freeze->setPixmap(QPixmap::fromImage(_opaque_grab(_p.slider_card)));
        freeze->setScaledContents(false);
        freeze->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // The label keeps this full size while the card shrinks, so the card clips the picture and
        // the sliders do not appear squeezed.
        freeze->setGeometry(_p.slider_card->rect());
        freeze->show();
        freeze->raise();
        _slider_freeze = freeze;
      },
      QStringLiteral("slider freeze"));
}

void SettingsInlineHost::_remove_freeze() {
  if (_slider_freeze) delete _slider_freeze.data();
}

// --- The other entries ---------------------------------------------------------------------

void SettingsInlineHost::_show_profiles_detail() {
  _ensure_settings_inline();
  // The combined page is built once and reused. A failed build, or a view that returns no page,
  // leaves it null: the panel is shown alone and the next call tries again.
  if (!_profiles_full && _settings_src) {
    try {
      if (QWidget* page = _settings_src->_build_profiles()) _profiles_full = _profiles_with_panel(page);
    } catch (...) {
      qWarning("inline profiles build failed: %s", qPrintable(describe_exception(std::current_exception())));
    }
  }
  if (_profiles_full) {
    _detail->_show_detail(QStringLiteral("APP PROFILES"), _profiles_full, true);
    return;
  }
  // Without the settings view's page the panel shows alone, with its own Auto-Switch row.
  _p.own_profile_panel->setMinimumWidth(0);
  if (_p.own_profile_head) _p.own_profile_head->show();
  _detail->_show_detail(QStringLiteral("APP PROFILES"), _p.own_profile_panel, true);
}

// Moves the mixer page's own profile panel into a new box above the settings view's profiles page.
// The box has no parent yet; the caller hands it to the detail host.
QWidget* SettingsInlineHost::_profiles_with_panel(QWidget* profiles_page) {
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("appProfilesDetail"));
  box->setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QVBoxLayout(box);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(10);
  QWidget* panel = _p.own_profile_panel;
  panel->setMinimumWidth(0);
  // The page's "Auto-Switch App Profiles" drives the panel's switch: one switch on screen.
  if (_p.own_profile_head) _p.own_profile_head->hide();
  panel->setParent(box);
  // Stretch factors 2 and 3 share the height: of 500 px the panel gets about 200 and the page 300,
  // as far as their size limits allow.
  lay->addWidget(panel, 2);
  lay->addWidget(profiles_page, 3);
  // Changing a widget's parent hides it, so the panel has to be shown again.
  panel->show();
  return box;
}

void SettingsInlineHost::_show_widgets_detail() {
  _ensure_settings_inline();
  // Built once like the profiles page; without it the mixer page's plain widget switches are
  // shown.
  if (!_widgets_full && _settings_src) {
    try {
      _widgets_full = _settings_src->_build_widgets();
    } catch (...) {
      qWarning("inline widgets build failed: %s", qPrintable(describe_exception(std::current_exception())));
    }
  }
  if (_widgets_full) {
    _detail->_show_detail(QStringLiteral("WIDGETS"), _widgets_full, true);
    return;
  }
  _detail->_show_detail(QStringLiteral("WIDGETS"), _p.widget_switches(), false);
}

void SettingsInlineHost::_open_manage_plugins() { _show_settings_detail(true); }

void SettingsInlineHost::_open_plugin_discover() {
  _show_settings_detail(true);
  // _show_settings_detail itself selects plugin view 0, so view 1 is chosen 60 ms later and
  // replaces it. With the page as context, the call is dropped if the page is destroyed first.
  QTimer::singleShot(60, _p.page, [this] {
    if (!_settings_src) return;
    try {
      _settings_src->_s5_plug_show_view(1);
    } catch (...) {
      qDebug("plugin discover view failed");
    }
  });
}

}  // namespace ostrel
