#pragma once
// The slider-mode hooks of a plugin. A plugin that offers a slider mode implements them next
// to OstrelPlugin; the mixer page reaches them through the registry's plugin for the mode.
// Hooks may throw: every caller contains them.
#include <QString>
#include <optional>

namespace ostrel {

class SliderModeHooks {
 public:
  virtual ~SliderModeHooks() = default;
  // A slider in the plugin's mode moved: percent 0-100 and the same as a fraction.
  virtual void handle_slider_value(int index, int value, double fraction) {
    (void)index;
    (void)value;
    (void)fraction;
  }
  // The channel's colour text, or nothing for the default.
  virtual std::optional<QString> get_slider_color(int index) {
    (void)index;
    return std::nullopt;
  }
};

}  // namespace ostrel
