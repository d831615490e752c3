// The macro filmstrip: visible pages, peeks, paging, device presses, swap and quick delete.
#include "core/device_host.h"
#include "core/file_config.h"
#include "core/log.h"
#include "device/cdc_reader.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "mixer/macro_button.h"
#include "mixer/mixer_host.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_channels.h"
#include "ui/meaningful_marks.h"
#include "ui/opacity_effect.h"
#include "ui/painted_surfaces.h"
#include "ui/theme.h"

#include <QBoxLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>

namespace ostrel {

namespace {

// Slots are numbered through all pages, six to a page: field "label" and slot 7 give
// "mac_label_7", the second button of the second page.
std::string slot_key(const char* field, int g) { return std::string("mac_") + field + "_" + std::to_string(g); }

// A slot with no stored entry falls back to the empty string, so callers need no separate check
// for a missing key.
QString slot_text(const char* field, int g) { return json_to_qstring(_mac_get(slot_key(field, g), Json(""))); }

}  // namespace

// The getter and setter behind the "vpWidth" property that _animate_vp_width drives; the setter
// touches the width alone, so the height must be fixed separately.
int MixerPage::vpWidth() const { return _mac_viewport ? _mac_viewport->width() : 0; }

void MixerPage::setVpWidth(int w) {
  if (_mac_viewport) _mac_viewport->setFixedWidth(w);
}

// Finds how many whole blocks fit, then derives viewport width, peek, spacer and strip position
// from that number. The fields are set before the helpers run, because _mac_left_peek and
// _display_start read them.
void MixerPage::_relayout_macro_grid() {
  if (!_macro_grid_view || !_mac_viewport) return;
  const int avail = _macro_grid_view->width() - 8;
  int n = 1;
  // Tried from the widest down, so the first hit is the most that fits: three blocks need three
  // widths and two gaps. If not even one fits, n stays 1.
  for (int c = 4; c >= 1; --c) {
    if (c * MAC_BLOCK_W + (c - 1) * MAC_BLOCKGAP <= avail) {
      n = c;
      break;
    }
  }
  // Empty on the first layout, which keeps the page from animating into its initial size.
  const std::optional<int> prev = _mac_prev_visible;
  _mac_prev_visible = n;
  _mac_blocks_visible = n;
  const int w = n * MAC_BLOCK_W + (n - 1) * MAC_BLOCKGAP;
  // With a single block, half the space left over shows the edge of a neighbour: 100 pixels left
  // give a sliver of 50. One no wider than the gap would show only the gap, so it is dropped.
  int sliver = n == 1 ? std::max(0, (avail - w) / 2) : 0;
  if (sliver <= MAC_BLOCKGAP) sliver = 0;
  _mac_sliver = sliver;
  _mac_vp_w = w;
  const int peek = _mac_left_peek();
  const int target = w + sliver + peek;
  // Only a change in the number of blocks is animated; a plain resize sets the size at once. While
  // an animation runs the size is left to it.
  if (prev && *prev != n && isVisible()) {
    _animate_vp_width(target);
  } else if (!_mac_vp_animating) {
    _mac_viewport->setFixedSize(target, MAC_VP_H);
  }
  // Spacer and left peek together make up the sliver, so the block stays in place when the peek
  // appears. The spacer never goes below 1 pixel.
  _mac_balance_l->setFixedWidth(std::max(1, sliver - peek));
  _position_strip(false);
  // With all pages in view there is nothing to page through, so the bars are hidden.
  for (auto* bar : _mac_page_dots) bar->setVisible(n < MAC_PAGES);
  _update_mac_page_dots();
}

int MixerPage::_display_start() const {
  // Near the end the view stops at the last full set: with four pages, two visible and page 3
  // selected, it starts at page 2 and page 3 is the right-hand block.
  return std::clamp(_macro_page, 0, MAC_PAGES - _mac_blocks_visible);
}

// Zero on the first page, which has no neighbour on the left.
int MixerPage::_mac_left_peek() const {
  return (_mac_sliver > 0 && _mac_blocks_visible == 1 && _display_start() > 0) ? _mac_sliver : 0;
}

// The strip moves left by one pitch per page; the peek pushes it back right so the previous
// block's edge comes into view.
int MixerPage::_strip_offset(int start) const { return -start * MAC_PITCH + _mac_left_peek(); }

void MixerPage::_sync_peek_geometry() {
  // Paging between the first page and a later one changes the peek, and with it the viewport
  // width, without any resize.
  const int peek = _mac_left_peek();
  const int target = _mac_vp_w + _mac_sliver + peek;
  if (!_mac_vp_animating && _mac_viewport->width() != target) _mac_viewport->setFixedSize(target, MAC_VP_H);
  _mac_balance_l->setFixedWidth(std::max(1, _mac_sliver - peek));
}

void MixerPage::_position_strip(bool animate) {
  if (!_mac_holder) return;
  _sync_peek_geometry();
  const QPoint target(_strip_offset(_display_start()), 0);
  // The animation was started with DeleteWhenStopped, so stopping it also disposes of it and the
  // pointer must not be kept.
  if (_strip_anim) {
    _strip_anim->stop();
    _strip_anim = nullptr;
  }
  if (!animate || !_mac_holder->isVisible()) {
    _mac_holder->move(target);
    return;
  }
  auto* anim = new QPropertyAnimation(_mac_holder, "pos", this);
  anim->setDuration(300);
  // Starts from where the strip is now, so a slide interrupted by another page change goes on
  // without a jump.
  anim->setStartValue(_mac_holder->pos());
  anim->setEndValue(target);
  anim->setEasingCurve(QEasingCurve::InOutQuart);
  _strip_anim = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void MixerPage::_animate_vp_width(int target) {
  if (_mac_viewport->width() == target) return;
  _mac_viewport->setFixedHeight(MAC_VP_H);
  // Stopping does not emit finished, so the replaced animation cannot clear the flag that the new
  // one relies on.
  if (_vp_anim) _vp_anim->stop();
  _mac_vp_animating = true;
  auto* anim = new QPropertyAnimation(this, "vpWidth", this);
  anim->setDuration(300);
  anim->setStartValue(_mac_viewport->width());
  anim->setEndValue(target);
  anim->setEasingCurve(QEasingCurve::InOutCubic);
  connect(anim, &QPropertyAnimation::finished, this, [this, target] {
    _mac_vp_animating = false;
    _mac_viewport->setFixedSize(target, MAC_VP_H);
  });
  _vp_anim = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void MixerPage::_update_mac_page_dots() {
  const int s = _display_start();
  const int n = _mac_blocks_visible;
  for (int i = 0; i < static_cast<int>(_mac_page_dots.size()); ++i) {
    // The visible pages are s up to but not including s + n: a start of 1 with two blocks lights
    // bars 1 and 2.
    const bool active = s <= i && i < s + n;
    _mac_page_dots[i]->setFixedWidth(active ? 22 : 10);
    // White bars vanish on the light theme's near-white card: there they take the theme's ink.
    // The bars of the pages out of view are the ink faded only as far as still stands out 3:1
    // from the glass wherever the background shows through it.
    const bool light = _is_light_mode();
    const QString on = light ? QStringLiteral("#000000") : QStringLiteral("#ffffff");
    const QString off =
        _legible_on_glass(light ? QColor(0, 0, 0, 56) : QColor(255, 255, 255, 56), QColor(), kMarkContrast).name();
    _mac_page_dots[i]->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(active ? on : off));
  }
  for (int g = 0; g < static_cast<int>(_macros.size()); ++g) {
    // Slot 13 lies on page 2, so it is dimmed unless that page is in view.
    const int page = g / 6;
    _macros[g]->set_page_dim((s <= page && page < s + n) ? 1.0 : 0.45);
  }
}

void MixerPage::_reflow_mac_meta() {
  if (!_mac_meta || !_left_col || !_sc_row) return;
  const bool is_short = height() < 560;
  // Resizes that stay on the same side of the limit end here; otherwise each one would move the
  // widget and restart the fade.
  if (_mac_meta_short && *_mac_meta_short == is_short) return;
  const bool first = !_mac_meta_short.has_value();
  _mac_meta_short = is_short;
  if (first && !is_short) return;  // already in its tall place
  if (is_short) {
    _left_col->removeWidget(_mac_meta);
    _sc_row->insertWidget(1, _mac_meta, 0, Qt::AlignVCenter);
    _mac_meta->setContentsMargins(0, 0, 22, 0);
  } else {
    _sc_row->removeWidget(_mac_meta);
    _left_col->insertWidget(_mac_meta_index, _mac_meta);
    _mac_meta->setContentsMargins(0, 0, 0, 0);
  }
  auto* effect = new OpacityEffect(_mac_meta);
  // The widget owns its effect: setting another deletes the old one, and setting null at the end
  // of the fade removes this one.
  _mac_meta->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", _mac_meta);
  fade->setDuration(260);
  fade->setStartValue(0.0);
  fade->setEndValue(1.0);
  connect(fade, &QPropertyAnimation::finished, _mac_meta, [this] { _mac_meta->setGraphicsEffect(nullptr); });
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

// The executor must learn of the page too: a device press carries only the button's place on the
// page, not the slot number.
void MixerPage::_set_macro_page(int page) {
  _macro_page = page;
  if (_macro_exec) _macro_exec->set_current_page(page);
}

MacroButton* MixerPage::tile(int g) const {
  return g >= 0 && g < static_cast<int>(_macros.size()) ? _macros[g] : nullptr;
}

void MixerPage::_change_macro_page(int page) {
  page = std::clamp(page, 0, MAC_PAGES - 1);
  // At either end the clamped page equals the current one, so paging stops there without wrapping
  // round and no signal is sent.
  if (page == _macro_page) return;
  _set_macro_page(page);
  _position_strip(true);
  _update_mac_page_dots();
  emit macro_page_changed(page);
}

void MixerPage::on_page_changed(const QString& direction) {
  // Any direction other than "LEFT" pages forward.
  _change_macro_page(direction == QLatin1String("LEFT") ? _macro_page - 1 : _macro_page + 1);
}

void MixerPage::on_cdc_macro(int button, bool pressed) {
  if (_macro_exec) {
    // The run starts before the tile lights up: the press must not wait for painting.
    run_contained([&] { _macro_exec->execute(button, pressed); }, QStringLiteral("macro button"));
  }
  // Releases go to the executor as well, but only a press lights the tile.
  if (!pressed) return;
  const int g = _macro_page * 6 + button;
  if (g >= 0 && g < static_cast<int>(_macros.size())) _macros[g]->flash();
}

// Holding a dragged tile near an edge arms a timer for the neighbouring page; leaving the edge
// disarms it.
void MixerPage::_on_viewport_drag_move(int x) {
  std::optional<int> aim;
  if (x < MAC_EDGE) aim = _macro_page - 1;
  else if (x > _mac_viewport->width() - MAC_EDGE) aim = _macro_page + 1;
  if (!aim) {
    _mac_dwell_timer.stop();
    _mac_dwell_target_page.reset();
    return;
  }
  const int target = std::clamp(*aim, 0, static_cast<int>(_mac_page_dots.size()) - 1);
  // At the first or last page the clamp gives the current page back, so there is nothing to wait
  // for.
  if (target == _macro_page) {
    _mac_dwell_timer.stop();
    _mac_dwell_target_page.reset();
    return;
  }
  // The timer starts only for a new target. Restarting it on every mouse move would keep pushing
  // the flip back.
  if (_mac_dwell_target_page != target) {
    _mac_dwell_target_page = target;
    _mac_dwell_timer.start();
  }
}

void MixerPage::_dwell_page_flip() {
  if (!_mac_dwell_target_page) return;
  const int page = *_mac_dwell_target_page;
  // Cleared before the flip, so the next move at the edge can arm the timer for the page after.
  _mac_dwell_target_page.reset();
  _change_macro_page(page);
}

void MixerPage::_refresh_tile(int g) {
  if (g < 0 || g >= static_cast<int>(_macros.size())) return;
  // Read from the macro store, so the store must hold the new values before a tile is refreshed.
  _macros[g]->setLabel(slot_text("label", g));
  _macros[g]->setColor(slot_text("color", g));
  _macros[g]->setIconName(slot_text("icon", g));
}

void MixerPage::_write_macro_rows(const QList<int>& slot_list) {
  if (!_host || !_is_r5k_device(_device_type())) return;
  run_contained(
      [&] {
        QStringList rows;
        // Slot 13 becomes page 2, button 1. All rows go out as one queue.
        for (int g : slot_list) rows << _host->_build_macro_cache_cmd(g / 6, g % 6);
        _host->_send_command_queue(rows);
      },
      QStringLiteral("macro cache rows"));
}

void MixerPage::_swap_macros(int source, int target) {
  if (source == target || source < 0 || source > 23 || target < 0 || target > 23) return;
  Json updates = Json::object();
  for (const char* field : {"label", "action", "color", "icon"}) {
    // Both sides are read before anything is stored, and all eight values go in one update, so no
    // half-swapped pair is stored in between.
    const Json a = _mac_get(slot_key(field, source), Json(""));
    const Json b = _mac_get(slot_key(field, target), Json(""));
    updates[slot_key(field, source)] = b;
    updates[slot_key(field, target)] = a;
  }
  try {
    _mac_set_many(updates);
  } catch (const std::exception& e) {
    // The new values are in effect in memory; the tiles show them and the file catches up
    // at the next successful write.
    qWarning("Macro store write failed during a swap: %s", e.what());
  }
  _refresh_tile(source);
  _refresh_tile(target);
  _schedule_autosave();
  _write_macro_rows({source, target});
}

void MixerPage::_delete_macro_quick(int g) {
  if (g < 0 || g >= static_cast<int>(_macros.size())) return;
  QString action = slot_text("action", g).trimmed();
  if (action.isEmpty()) action = QStringLiteral("none");
  const QString label = slot_text("label", g).trimmed();
  const QString icon = slot_text("icon", g).trimmed();
  const QString color = slot_text("color", g).trimmed();
  const bool has_macro = action.startsWith(QLatin1String("macro:"));
  // Nothing to delete: the flash answers the click, and neither the store nor the device is
  // touched.
  if (!has_macro && label.isEmpty() && icon.isEmpty() && color.isEmpty()) {
    _macros[g]->flash();
    return;
  }
  // Another slot, or another profile's slot, may still run the same macro: the library file
  // stays while one refers to it, or switching to that profile would bring back a dead slot.
  const bool drop_macro = has_macro && _config_mgr && !_macro_used_elsewhere(g, action);
  Json updates = Json::object();
  updates[slot_key("label", g)] = "";
  updates[slot_key("action", g)] = "none";
  updates[slot_key("color", g)] = "";
  updates[slot_key("icon", g)] = "";
  // The file goes only once the store on disk no longer names it. A write that fails (the
  // window names the store and why) changes nothing: the slot keeps its macro, and a delete
  // once the disk takes writes again does it all.
  try {
    // Unlike the swap's _mac_set_many, a failure here must leave the slot unchanged, because the
    // macro file is deleted next.
    _mac_commit_many(updates);
  } catch (const std::exception& e) {
    qWarning("Macro store write failed during a delete: %s", e.what());
    _macros[g]->flash();
    return;
  }
  if (drop_macro) {
    // Cuts off the six characters of "macro:", so "macro:abc" gives "abc".
    const QString id = action.mid(6);
    run_contained([&] { _config_mgr->delete_macro(id); }, QStringLiteral("macro delete"));
  }
  _refresh_tile(g);
  _macros[g]->flash();
  _schedule_autosave();
  _write_macro_rows({g});
}

}  // namespace ostrel
