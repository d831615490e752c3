#pragma once
// The mixer page's host of the one settings view: builds it at first need (or warms it up 2.5 s
// after the page), opens it inside the macro card when two macro page blocks fit ("in-panel")
// or over the whole body ("takeover"), keeps the in-panel view at least two blocks wide
// (promote to the takeover, demote back when the window grows), and opens the App profiles,
// Widgets and Plugins entries. GUI thread only.
#include "mixer/inline_settings_view.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QLabel;
class QPropertyAnimation;
class QSettings;
class QSplitter;
class QStackedWidget;
class QVariantAnimation;
class QWidget;

namespace ostrel {

class DetailHost;

class SettingsInlineHost {
 public:
  static constexpr int kSoftLimit = 540;
  static constexpr int kSliderRoom = 312;
  static constexpr int kDemoteHysteresis = 80;
  static constexpr int kSlideMs = 300;
  static constexpr int kGlideMs = 300;
  static constexpr int kSliderMin = 300;
  static constexpr int kHandle = 12;

  struct Parts {
    QWidget* page;
    QSettings* settings;
    QSplitter* split;
    QWidget* slider_card;
    QWidget* macro_card;
    QStackedWidget* stack;
    QWidget* toolbar;
    QWidget* own_profile_panel;  // the page's own profile list, shown above the App profiles page
    QWidget* own_profile_head;   // its Auto-Switch row, left out where the page's own switch shows
    std::function<int()> blocks_visible;
    std::function<QWidget*()> widget_switches;  // a fresh fallback switch list for Widgets
  };
  SettingsInlineHost(Parts parts, DetailHost* detail);
  ~SettingsInlineHost();

  void set_factory(InlineSettingsFactory factory) { _factory = std::move(factory); }

  void _ensure_settings_inline();
  void _prewarm_settings();
  void _show_settings_detail(bool plugins_only = false);
  void _slide_settings(bool opening);
  void _animate_split_handle(const QList<int>& sizes, int handle, std::function<void()> on_done = {});
  void _check_settings_soft_limit();
  void _promote_settings_takeover();
  void _demote_settings_inpanel();
  void _show_profiles_detail();
  void _show_widgets_detail();
  void _open_manage_plugins();
  void _open_plugin_discover();
  // After each redraw of the page's status line.
  void refresh_meta();

  InlineSettingsView* _settings_src = nullptr;
  QWidget* _settings_content = nullptr;
  bool _settings_inpanel = false;
  bool _settings_expanded = false;
  bool _settings_from_inpanel = false;
  std::optional<QList<int>> _settings_prev_split;
  std::optional<QList<int>> _settings_soft_split;
  int _settings_promote_total = 0;
  QPointer<QLabel> _slider_freeze;
  // The App profiles detail: the page's profile panel above the settings view's page.
  QPointer<QWidget> _profiles_full;
  QPointer<QWidget> _widgets_full;
  bool sliding() const { return _slide_label != nullptr; }
  bool gliding() const { return _glide != nullptr; }

 private:
  void _dock_inline_back();
  void _apply_open_state();
  void _apply_closed_state();
  // Jumps a running takeover slide to its end; every new slide does this first.
  void _finish_slide();
  void _freeze_sliders();
  void _remove_freeze();
  void _prepare_snapshot();
  // The panel and the settings view's App profiles page in one column.
  QWidget* _profiles_with_panel(QWidget* profiles_page);
  // Handles the detail page's closing while the view is open; true when it did it itself.
  bool _on_close_detail();

  Parts _p;
  DetailHost* _detail;
  InlineSettingsFactory _factory;
  QPointer<QWidget> _view_widget;
  QPointer<QLabel> _slide_label;
  QPointer<QPropertyAnimation> _slide_anim;
  bool _cut_short = false;  // the landing runs from _finish_slide
  QPointer<QLabel> _fading;  // a landed slide's picture while it fades out
  QPointer<QVariantAnimation> _glide;
};

}  // namespace ostrel
