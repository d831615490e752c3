/*
 * Builds the settings page for profile auto-switching and the switch overlay, and applies the
 * auto-switch choice. Its controls are given a pair of lambdas, one reading a key from the view's
 * settings and one writing it back. The auto-switch toggle does more than store: its writer also
 * uses the hooks to bring the panel's switch and the watcher into line. The finished page is
 * wrapped in a scroll area whose background follows the theme.
 */
#include "settings/app_profiles_page.h"

#include "core/log.h"
#include "settings/settings_dialog.h"
#include "ui/palette.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"

#include <QLabel>
#include <QScrollArea>
#include <algorithm>
#include <QSettings>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// The default applies only when there is no settings object or no stored value. Anything stored
// other than the exact text "true", such as "1", reads as off even where the default is on.
bool setting_on(QSettings* s, const char* key, bool def) {
  if (!s) return def;
  return s->value(QLatin1String(key), def ? QStringLiteral("true") : QStringLiteral("false")).toString() ==
         QLatin1String("true");
}

// A stored number that is not a whole number counts as the default.
int setting_int(QSettings* s, const char* key, int def) {
  if (!s) return def;
  bool ok = false;
  // Parsing goes through text, so " 250 " gives 250 while "2.5" or a number too large for an int
  // gives the default. No range is enforced here.
  const int v = s->value(QLatin1String(key), def).toString().trimmed().toInt(&ok);
  return ok ? v : def;
}

}  // namespace

// The choice is stored before the hooks run, so code they reach that reads the setting sees the
// new value. Empty hooks are skipped, and the watcher is touched only when it can be both queried
// and run.
void _on_auto_switch_settings(QSettings* settings, const AutoSwitchHooks& hooks, bool checked) {
  if (settings) settings->setValue(QStringLiteral("auto_switch_profiles"), checked ? "true" : "false");
  if (hooks.set_panel_switch) run_contained([&] { hooks.set_panel_switch(checked); }, QStringLiteral("auto-switch"));
  // The panel's switch may already have stood there (and so not acted): the watcher is put
  // right either way.
  if (hooks.watcher_running && hooks.run_watcher && hooks.watcher_running() != checked) hooks.run_watcher(checked);
}

// The toggle's lambda keeps its own copy of the hooks, but the settings are held by plain pointer
// and must outlive the controls. Without settings the page still builds, shows defaults and drops
// changes.
QWidget* _build_profiles_page(SettingsDialog& view, AutoSwitchHooks hooks) {
  QSettings* settings = view.settings();
  auto [page, lay] = view._s5_page();
  page->setObjectName(QStringLiteral("s5AppProfiles"));

  lay->addWidget(view._s5_section(QStringLiteral("Auto-Switch")));
  // Only the note depends on this flag; the toggle below is built and stores its value either way.
  if (!hooks.foreground_reported) {
    auto* note = new QLabel(QStringLiteral("This system does not report the app in front: auto-switch has no effect."));
    note->setObjectName(QStringLiteral("s5NoForeground"));
    note->setWordWrap(true);
    note->setFont(QFont(S5_MONO(), 8));
    note->setStyleSheet(QStringLiteral("color: %1; background: transparent; padding: 2px 10px 4px 12px;").arg(S5_GREY));
    lay->addWidget(note);
  }
  S5Toggle* auto_switch =
      view._s5_stored_toggle([settings] { return setting_on(settings, "auto_switch_profiles", false); },
                      [settings, hooks](bool on) { _on_auto_switch_settings(settings, hooks, on); });
  auto_switch->setObjectName(QStringLiteral("s5AutoSwitch"));
  lay->addWidget(view._s5_row(QStringLiteral("Auto-Switch App Profiles"), QString(), auto_switch));

  // This choice is only stored; no hook is told of it.
  S5Toggle* sticky = view._s5_stored_toggle([settings] { return setting_on(settings, "auto_switch_sticky", false); },
                                     [settings](bool on) {
    if (settings) settings->setValue(QStringLiteral("auto_switch_sticky"), on ? "true" : "false");
  });
  sticky->setObjectName(QStringLiteral("s5AutoSwitchSticky"));
  lay->addWidget(view._s5_row(QStringLiteral("Only Switch for Linked Apps"),
                              QStringLiteral("profile stays until a foreground app with an explicit linked "
                                             "profile is detected"),
                              sticky));

  // Written as a number where the toggles write text; setting_int converts to text before parsing,
  // so 300 reads back as 300 in either form.
  QWidget* delay = view._s5_stored_stepper(
      [settings] { return setting_int(settings, "auto_switch_delay", 0); },
      [settings](int v) {
        if (settings) settings->setValue(QStringLiteral("auto_switch_delay"), v);
      },
      0, 5000, 100, QStringLiteral(" ms"));
  delay->setObjectName(QStringLiteral("s5AutoSwitchDelay"));
  lay->addWidget(view._s5_row(QStringLiteral("Auto-Switch Delay (ms)"), QString(), delay));

  lay->addWidget(view._s5_section(QStringLiteral("Overlay")));
  // Defaults to on, unlike the two toggles above, so a missing key counts as enabled.
  S5Toggle* overlay = view._s5_stored_toggle([settings] { return setting_on(settings, "profile_overlay_enabled", true); },
                                      [settings](bool on) {
    if (settings) settings->setValue(QStringLiteral("profile_overlay_enabled"), on ? "true" : "false");
  });
  overlay->setObjectName(QStringLiteral("s5OverlayEnabled"));
  lay->addWidget(view._s5_row(QStringLiteral("Show Switch Overlay"), QString(), overlay));

  QWidget* duration = view._s5_stored_stepper(
      [settings] { return setting_int(settings, "profile_overlay_duration", 2000); },
      [settings](int v) {
        if (settings) settings->setValue(QStringLiteral("profile_overlay_duration"), v);
      },
      500, 10000, 500, QStringLiteral(" ms"));
  duration->setObjectName(QStringLiteral("s5OverlayDuration"));
  lay->addWidget(view._s5_row(QStringLiteral("Overlay Duration (ms)"), QString(), duration));

  lay->addStretch(1);
  QScrollArea* wrap = view._s5_wrap(page);
  // The kit's colours are made for a dark ground: shown outside the view's body, the page
  // brings its own in the light theme, as the body does.
  wrap->setObjectName(QStringLiteral("s5AppProfilesWrap"));
  wrap->setAttribute(Qt::WA_StyledBackground, true);
  // Taken once, before the first restyle: each theme change appends to this base, not to the
  // previous result, so rules don't pile up.
  const QString base_css = wrap->styleSheet();
  const auto ground = [wrap, base_css] {
    const bool light = _is_light_mode();
    // The selector must match the object name set above, or the background and padding are lost.
    // Light gives the card colour with 8px padding, dark a transparent ground with 0px.
    wrap->setStyleSheet(base_css + QStringLiteral("QScrollArea#s5AppProfilesWrap { background: %1; border: none; "
                                                  "border-radius: 14px; padding: %2px; }")
                                       .arg(light ? S5_CARD : QStringLiteral("transparent"))
                                       .arg(light ? 8 : 0));
  };
  // The signal covers only later changes, so the first styling is done by hand.
  ground();
  // With `wrap` as context object, Qt drops the connection when the scroll area is destroyed, so
  // the lambda can't use a dangling pointer while the view lives on.
  QObject::connect(&view, &SettingsDialog::theme_changed, wrap, ground);
  return wrap;
}

}  // namespace ostrel
