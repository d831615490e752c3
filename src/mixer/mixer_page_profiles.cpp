// The page's side of the profiles: the list rows and what an apply shows. The records, the
// apply's order and the autosave live in ProfileStore.
#include "core/log.h"
#include "device/cdc_reader.h"
#include "macros/profile_switch_overlay.h"
#include "mixer/mixer_host.h"
#include "mixer/mixer_page.h"
#include "mixer/vertical_slider.h"

#include <QListWidget>

namespace ostrel {

const QString& MixerPage::active_profile_name() const { return _profiles->active_profile_name(); }

void MixerPage::on_pc_profile_select(const QString& name) { _profiles->on_pc_profile_select(name); }

void MixerPage::apply_default_profile() { _profiles->apply_default_profile(); }

void MixerPage::_schedule_autosave() { _profiles->_schedule_autosave(); }

void MixerPage::_apply_profile(QListWidgetItem* item) {
  if (item) _profiles->apply_profile_at(_profiles_list->row(item));
}

void MixerPage::_apply_profile(const Json& record) { _profiles->_apply_profile(record); }

void MixerPage::_fill_profile_list() {
  if (!_profiles_list) return;
  _profiles_list->clear();
  for (const Json& r : _profiles->records()) new QListWidgetItem(ProfileStore::list_text(r), _profiles_list);
  _update_profile_indicators();
}

void MixerPage::_update_profile_indicators() {
  if (!_profiles_list) return;
  const std::vector<Json>& records = _profiles->records();
  const QString& active = _profiles->active_profile_name();
  for (int row = 0; row < _profiles_list->count() && row < static_cast<int>(records.size()); ++row) {
    QListWidgetItem* item = _profiles_list->item(row);
    QFont f = item->font();
    f.setBold(ProfileStore::is_named(records[row], active));
    item->setFont(f);
  }
}

int MixerPage::_channel_count() const { return static_cast<int>(_sliders.size()); }

QString MixerPage::_channel_label(int i) const { return _sliders[i]->label(); }

int MixerPage::_channel_value(int i) const { return _sliders[i]->value(); }

void MixerPage::_show_channel(int i, const QString& label, const QString& color, int value) {
  VerticalSlider* f = _sliders[i];
  f->setLabel(label);
  f->setColor(color);
  f->setValue(value, false);
}

void MixerPage::_show_first_macro_page() {
  _set_macro_page(0);
  _update_mac_page_dots();
  _position_strip(true);
}

void MixerPage::_show_slot(int g) { _refresh_tile(g); }

void MixerPage::_active_profile_changed(const QString& name) {
  _update_profile_indicators();
  emit profile_changed(name);
  _refresh_status_dashboard();
}

void MixerPage::_show_switch_overlay(const QString& name, int duration_ms) {
  if (_switch_overlay) _switch_overlay->show_switch(name, duration_ms);
}

void MixerPage::_resync_device() {
  if (_host && _is_r5k_device(_device_type())) {
    run_contained([this] { _host->_sync_device_labels(); }, QStringLiteral("device resync"));
  }
}

}  // namespace ostrel
