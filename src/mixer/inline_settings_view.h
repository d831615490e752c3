#pragma once
// What the mixer page uses of the settings view it hosts. The view lives in a later area
// (src/settings); the application's wiring installs a factory that builds it, so the page
// never includes it.
#include <functional>

class QScrollArea;
class QWidget;

namespace ostrel {

class InlineSettingsView {
 public:
  virtual ~InlineSettingsView() = default;

  // The view itself (hidden; owns everything below) and its body, the content the page lifts.
  virtual QWidget* view_widget() = 0;
  virtual QWidget* inline_content() = 0;
  // The page holds the view for its life: nothing may close or delete it meanwhile.
  virtual void set_held(bool held) = 0;

  virtual void _s5_set_plugins_only(bool on) = 0;
  virtual int plugins_page_idx() const = 0;
  virtual void _switch_page(int idx) = 0;
  virtual int cur_tab() const = 0;
  virtual void check_tab_button(int idx) = 0;
  // Shows view 0 (Installed) or 1 (Discover) of the Plugins page; false when it has no switch.
  virtual bool _s5_plug_show_view(int view) = 0;

  // The header's back caret: present or not, and the callback it runs.
  virtual bool has_back_caret() const = 0;
  virtual void set_back_cb(std::function<void()> cb) = 0;

  virtual void _apply_v_compact(int height) = 0;
  virtual void _move_tab_selector(int idx, bool animate) = 0;
  virtual QScrollArea* tab_scroll() = 0;
  virtual void _s5_refresh_meta() = 0;

  // Runs `fn` on the view's thread when it is idle, after the view's own work of that kind
  // (building its pages ahead), each piece in a turn of its own.
  virtual void run_when_idle(std::function<void()> fn) = 0;

  // New App profiles and Widgets pages; null when the view cannot build them.
  virtual QWidget* _build_profiles() = 0;
  virtual QWidget* _build_widgets() = 0;
};

// Builds the one settings view with the page as its parent; throws or returns null on failure.
using InlineSettingsFactory = std::function<InlineSettingsView*(QWidget* page)>;

}  // namespace ostrel
