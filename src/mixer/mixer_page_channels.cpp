// The channels side of the page: device values onto the faders, fader moves to the router,
// and the VU bars.
#include "audio/meter_poll_worker.h"
#include "mixer/mixer_page.h"
#include "mixer/slider_channels.h"
#include "mixer/vertical_slider.h"

namespace ostrel {

// The cast keeps the comparison signed. An index outside the built faders gives null, so callers
// must test the result.
VerticalSlider* MixerPage::fader(int i) const {
  return i >= 0 && i < static_cast<int>(_sliders.size()) ? _sliders[i] : nullptr;
}

void MixerPage::on_cdc_slider(int index, int value) {
  // An index from the device with no fader behind it is dropped here, before it reaches the
  // vector.
  if (index < 0 || index >= static_cast<int>(_sliders.size())) return;
  _sliders[index]->setValue(value, false);
}

void MixerPage::_on_slider(int index, int value) {
  _router->_on_slider(index, value);
  _schedule_autosave();
}

void MixerPage::_close_midi_ports() { _router->_close_midi_ports(); }

QStringList MixerPage::_load_ha_entity_list(QSettings* settings, int index) {
  return SliderRouter::_load_ha_entity_list(settings, index);
}

QString MixerPage::_color_for_slider(int index, const QString& mode) const {
  // The qualifier picks the namespace's free function; the bare name would find this member and
  // call itself without end.
  return ostrel::_color_for_slider(index, mode);
}

void MixerPage::_poll_vu_meters() {
  if (!_meter_resolver) return;
  for (int i = 0; i < static_cast<int>(_sliders.size()); ++i) {
    // A negative peak or an exception empties this bar only, and the loop goes on: 50 becomes 0.5,
    // -1 becomes 0.0.
    int peak = -1;
    try {
      peak = _meter_resolver->_resolve_peak(i);
    } catch (...) {
      peak = -1;
    }
    _sliders[i]->set_meter(peak < 0 ? 0.0 : peak / 100.0);
  }
}

void MixerPage::_smooth_vu_meters() {
  for (auto* s : _sliders) s->_ease_meter();
}

}  // namespace ostrel
