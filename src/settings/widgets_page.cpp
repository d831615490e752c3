/*
 * Builds the settings page of the device's widgets: a rail of buttons beside a stack of pages,
 * where a button's id equals the index of its page. The constructor makes the debounce timers, and
 * _build_widgets then creates the pages, the plugin pages among them, and ties the object's life
 * to the root widget. An edit is written to the settings through store, and where the running
 * widget has to follow, a timer or a direct call leads to a hook that restarts its feed if that
 * widget is active. The settings pointer may be null and a hook may be empty: reads then give
 * defaults, and writes and restarts do nothing.
 */
#include "settings/widgets_page.h"

#include "core/log.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "core/secret_keeper.h"
#include "core/secrets.h"
#include "plugins/plugin_settings_form.h"
#include "settings/settings_dialog.h"
#include "ui/elided_button.h"
#include "ui/animated_combo_box.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/widget_helpers.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"
#include "ui/standard_dialogs.h"

#include <QButtonGroup>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

namespace ostrel {

// Label and icon of the built-in widgets, in rail order. _build_widgets pairs entry i with its
// builder i, so both lists must have the same length and order; a new widget needs an entry in
// each.
const std::vector<WidgetCategory>& _widget_categories() {
  static const std::vector<WidgetCategory> rail = {
      {QStringLiteral("Clock"), QStringLiteral("fa5s.clock")},
      {QStringLiteral("Weather"), QStringLiteral("fa5s.cloud-sun")},
      {QStringLiteral("Stocks"), QStringLiteral("fa5s.chart-line")},
      {QStringLiteral("Images"), QStringLiteral("fa5s.image")},
      {QStringLiteral("OBS"), QStringLiteral("fa5s.video")},
      {QStringLiteral("Home"), QStringLiteral("fa5s.home")},
      {QStringLiteral("Printer"), QStringLiteral("fa5s.print")},
      {QStringLiteral("Spotify"), QStringLiteral("fa5b.spotify")},
      {QStringLiteral("Screen"), QStringLiteral("fa5s.desktop")},
  };
  return rail;
}

// Replaces the combo box's whole style sheet. A caller with extra rules has to append them
// afterwards, as the smart-home page does for its font size.
void _s5_combo_style(QComboBox* combo) {
  combo->setStyleSheet(QStringLiteral("QComboBox { color: %1; background: %2; border: none; border-radius: 8px; "
                                      "padding: 5px 10px; }"
                                      "QComboBox QAbstractItemView { color: %1; background: %3; border: none; "
                                      "selection-background-color: %2; padding: 4px; outline: none; }"
                                      "QComboBox QFrame { background: %3; border: none; }")
                           .arg(S5_WHITE, S5_CARD2, S5_CARD));
}

// Gives the field a fixed width and the monospaced font along with its colours, so keys and
// symbols line up from row to row.
void _s5_lineedit_style(QLineEdit* edit, int width) {
  edit->setFixedWidth(width);
  edit->setFont(QFont(S5_MONO(), 9));
  edit->setStyleSheet(QStringLiteral("QLineEdit { color: %1; background: %2; border: none; border-radius: 8px; "
                                     "padding: 6px 10px; }")
                          .arg(S5_WHITE, S5_CARD2));
}

WidgetsPage::WidgetsPage(SettingsDialog& view, WidgetFeedHooks hooks)
    : _view(view), _settings(view.settings()), _hooks(std::move(hooks)) {
  // Makes a one-shot timer owned by this object. Calling start on a running timer begins its wait
  // again, which is how a burst of edits becomes a single refresh.
  auto single = [this](std::function<void()> done) {
    auto* t = new QTimer(this);
    t->setSingleShot(true);
    connect(t, &QTimer::timeout, this, std::move(done));
    return t;
  };
  _weather_timer = single([this] { _refresh_weather(); });
  _weather_timer->setInterval(kWeatherLocationMs);
  // No interval is set here because the callers pass one at each start: kStocksProviderMs for a
  // change of provider, kStocksEditMs for typing.
  _stocks_debounce = single([this] { _refresh_stocks(); });
  _wid_ha_debounce = single([this] { _refresh_smarthome(); });
  _wid_ha_debounce->setInterval(kSmartHomeMs);
}

WidgetsPage::~WidgetsPage() = default;

// --- Small helpers -------------------------------------------------------------------------

bool WidgetsPage::setting_on(const char* key, bool def) const {
  // Without a settings store the default is the answer.
  if (!_settings) return def;
  // Switches are stored as the words "true" and "false". A missing key gives the default, but a
  // stored text other than "true" reads as off, even where the default is on.
  return _settings->value(QLatin1String(key), def ? QStringLiteral("true") : QStringLiteral("false")).toString() ==
         QLatin1String("true");
}

// The one place where the pages write a setting, and it does nothing without a store, so callers
// need no test of their own.
void WidgetsPage::store(const QString& key, const QVariant& value) {
  if (_settings) _settings->setValue(key, value);
}

// The hooks are std::function objects and calling an empty one throws, so each is tested first.
// Without a hook the name is empty and matches no widget, and the refresh methods do nothing.
QString WidgetsPage::active_widget() const { return _hooks.active_widget ? _hooks.active_widget() : QString(); }
QString WidgetsPage::active_screen() const { return _hooks.active_screen ? _hooks.active_screen() : QString(); }

// A dialog belongs over the window the user is looking at. The root widget may be shown apart from
// the settings dialog, so it is preferred while it is visible.
QWidget* WidgetsPage::dialog_parent() const {
  if (_root && _root->isVisible()) return _root;
  return &_view;
}

std::pair<QWidget*, QVBoxLayout*> WidgetsPage::page(const QString& object_name) {
  auto [w, lay] = _view._s5_page();
  w->setObjectName(object_name);
  return {w, lay};
}

// Plain text is the default so that "<" or "&" in a hint is shown and not read as markup; a caller
// has to ask for rich text. The word wrap and the zero minimum width let a long hint shrink with
// the page.
QLabel* WidgetsPage::hint(const QString& text, bool rich) {
  auto* l = new QLabel(text);
  l->setObjectName(QStringLiteral("widHint"));
  l->setTextFormat(rich ? Qt::RichText : Qt::PlainText);
  l->setFont(QFont(S5_MONO(), 8));
  l->setWordWrap(true);
  l->setMinimumWidth(0);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent; padding: 2px 10px;").arg(S5_DIM));
  return l;
}

QScrollArea* WidgetsPage::wrap(QWidget* inner) {
  QScrollArea* area = _view._s5_wrap(inner);
  // Beside the rail in a narrow window a widget's rows may need more width than there is: the
  // page scrolls sideways then, rather than cutting them at its edge.
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Appended to the style sheet that _s5_wrap set, so the rules already there stay in force.
  area->setStyleSheet(area->styleSheet() +
                      QStringLiteral("QScrollBar:horizontal { background: rgba(255,255,255,0.06); height: 6px; "
                                     "border-radius: 3px; margin: 2px; }\n"
                                     "QScrollBar::handle:horizontal { background: rgba(255,255,255,0.50); "
                                     "border-radius: 3px; min-width: 28px; }\n"
                                     "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0px; }\n"
                                     "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: none; }"));
  return area;
}

// --- Page and rail -------------------------------------------------------------------------

QWidget* WidgetsPage::_build_widgets() {
  auto* root = new QFrame;
  root->setObjectName(QStringLiteral("s5Widgets"));
  root->setAttribute(Qt::WA_StyledBackground, true);
  _root = root;
  // The root widget becomes the parent of this object, so deleting the widget tree also deletes
  // the page object and its timers. Connections made with it as context end at the same time.
  setParent(root);
  auto* lay = new QHBoxLayout(root);
  lay->setContentsMargins(8, 10, 8, 10);
  lay->setSpacing(kRailGap);

  auto* rail = new QFrame;
  rail->setObjectName(QStringLiteral("widRail"));
  rail->setFixedWidth(kRailWide);
  _rail_frame = rail;
  rail->setAttribute(Qt::WA_StyledBackground, true);
  rail->setStyleSheet(QStringLiteral("QFrame#widRail { background: rgba(255,255,255,0.05); border-radius: 12px; }"));
  _rail_lay = new QVBoxLayout(rail);
  _rail_lay->setContentsMargins(8, 8, 8, 8);
  _rail_lay->setSpacing(3);
  _rail = new QButtonGroup(this);
  // Exclusive, so checking one rail button unchecks the one before it.
  _rail->setExclusive(true);

  _stack = new QStackedWidget;
  _stack->setObjectName(QStringLiteral("widStack"));
  // The Ignored vertical policy keeps the height of the tallest page from setting the window's
  // height; each page has its own scroll area for what does not fit.
  _stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
  _stack->setStyleSheet(QStringLiteral("QStackedWidget#widStack { background: transparent; }"));
  lay->addWidget(rail, 0);
  lay->addWidget(_stack, 1);

  // Listed in the order of _widget_categories. The position of a builder becomes both the index of
  // its page in the stack and the id of its rail button.
  const std::vector<std::function<QScrollArea*()>> builders = {
      [this] { return _build_wid_clock(); },   [this] { return _build_wid_weather(); },
      [this] { return _build_wid_stocks(); },  [this] { return _build_wid_images(); },
      [this] { return _build_wid_obs(); },     [this] { return _build_wid_smarthome(); },
      [this] { return _build_wid_printer(); }, [this] { return _build_wid_spotify(); },
      [this] { return _build_wid_screenshot(); },
  };
  const auto& cats = _widget_categories();
  for (size_t i = 0; i < builders.size(); ++i) {
    _stack->addWidget(builders[i]());
    add_rail_button(int(i), cats[i].label, cats[i].icon);
  }

  // Plugins that own a device widget and have settings, present now; the rail is not rebuilt.
  std::vector<std::tuple<QString, QString, std::shared_ptr<SettingsFormPlugin>>> plugins;
  try {
    for (const auto& [id, plugin] : PluginRegistry::instance().plugins()) {
      // Three tests decide whether a plugin gets an entry: it names a device widget, it offers a
      // settings form, and that form has settings. Plugins that fail one of them are passed over.
      if (!plugin || plugin->widget_id().isEmpty()) continue;
      std::shared_ptr<SettingsFormPlugin> form = _settings_form_plugin(plugin);
      if (!form || !_plugin_has_settings(*form)) continue;
      plugins.emplace_back(plugin->plugin_name(), plugin->plugin_icon(), form);
    }
    // Names are compared without regard to case, and the stable sort leaves plugins of equal name
    // in the order of the registry.
    std::stable_sort(plugins.begin(), plugins.end(), [](const auto& a, const auto& b) {
      return std::get<0>(a).toLower() < std::get<0>(b).toLower();
    });
  } catch (...) {
    qDebug("plugin widget rail scan failed");
    // An exception may leave a half-filled list. It is emptied so that the rail shows the built-in
    // widgets alone, without a separator and an arbitrary part of the plugins.
    plugins.clear();
  }
  if (!plugins.empty()) {
    _rail_lay->addSpacing(4);
    auto* sep_box = new QWidget;
    auto* sep_lay = new QHBoxLayout(sep_box);
    sep_lay->setContentsMargins(6, 0, 6, 0);
    auto* sep = new QFrame;
    sep->setObjectName(QStringLiteral("widRailSep"));
    sep->setFixedHeight(1);
    sep->setStyleSheet(QStringLiteral("background: rgba(255,255,255,0.10); border: none;"));
    sep_lay->addWidget(sep);
    _rail_lay->addWidget(sep_box);
    _rail_lay->addSpacing(4);
    for (const auto& [name, icon, form] : plugins) {
      // Taken before the page is added, so it is the index the page will get: 9 for the first
      // plugin after the nine built-in pages.
      const int idx = _stack->count();
      _stack->addWidget(_build_wid_plugin(name, form));
      add_rail_button(idx, name, icon.isEmpty() ? QStringLiteral("fa5s.puzzle-piece") : icon);
    }
  }
  _rail_lay->addStretch(1);

  // idClicked follows the user's clicks and not setChecked, so checking the first button below
  // does not turn the page; the stack is set on its own.
  connect(_rail, &QButtonGroup::idClicked, _stack, &QStackedWidget::setCurrentIndex);
  if (QAbstractButton* first = _rail->button(0)) first->setChecked(true);
  _stack->setCurrentIndex(0);

  // The kit's colours are made for a dark ground: shown outside the view's body, the page
  // brings its own in the light theme, as the body does (checked again at every showing, as
  // the theme may have changed while it was hidden).
  apply_ground();
  connect(&_view, &SettingsDialog::theme_changed, this, [this] { apply_ground(); });
  // The filter lets this object see the root's Show and Resize events, which keep the ground and
  // the rail's width up to date without a widget subclass.
  root->installEventFilter(this);
  // Beside a narrow rail the settings' rows put their control under their name.
  for (QFrame* row : root->findChildren<QFrame*>(QStringLiteral("s5row"))) stack_when_narrow(row);

  // The first load waits half a second, so that building the page does not also start a request.
  // With this object as context the call is dropped if the page is deleted first.
  QTimer::singleShot(500, this, [this] { _ha_load_entities(); });
  return root;
}

// Called after the build, on a change of theme and at each showing. The style sheet is set again
// only when the mode has really changed, since setting one makes Qt restyle the widget and its
// children.
void WidgetsPage::apply_ground() {
  if (!_root) return;
  const bool light = _is_light_mode();
  if (_ground_light == light) return;
  _ground_light = light;
  _root->setStyleSheet(QStringLiteral("QFrame#s5Widgets { background: %1; border: none; border-radius: 14px; }")
                           .arg(light ? S5_CARD : QStringLiteral("transparent")));
}

bool WidgetsPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _root && event->type() == QEvent::Show) apply_ground();
  // The width is taken from the event, which carries the new size of the root.
  if (watched == _root && event->type() == QEvent::Resize) fit_rail(static_cast<QResizeEvent*>(event)->size().width());
  // The events are observed and not consumed, so the root still handles them itself.
  return QObject::eventFilter(watched, event);
}


void WidgetsPage::add_rail_button(int index, const QString& label, const QString& icon) {
  // A plugin's widget is named by the plugin: shortened to the rail's width, whole under the
  // pointer, its "&" shown as written.
  auto* b = new ElidedButton(QStringLiteral("  ") + label);
  b->setObjectName(QStringLiteral("widRailBtn"));
  // Keeps the label without the leading spaces and without shortening, whatever the button shows
  // at its present width.
  b->setProperty("rail_label", label);
  b->setCheckable(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setAutoDefault(false);
  const QIcon ic = _fa(icon, S5_GREY);
  // A plugin may name an icon that cannot be drawn; its button then has text alone.
  if (!ic.isNull()) {
    b->setIcon(ic);
    b->setIconSize(QSize(15, 15));
  }
  QFont f(S5_DISP(), 10);
  f.setWeight(QFont::DemiBold);
  b->setFont(f);
  b->setStyleSheet(QStringLiteral("QPushButton { text-align: left; color: %1; background: transparent; border: none; "
                                  "padding: 8px 10px; border-radius: 8px; }"
                                  "QPushButton:checked { color: %2; background: rgba(255,255,255,0.16); }"
                                  "QPushButton:hover:!checked { color: %2; background: rgba(255,255,255,0.08); }")
                       .arg(S5_GREY, S5_WHITE));
  // The id must be the index of the page in the stack, because the click handler passes it on
  // unchanged.
  _rail->addButton(b, index);
  _rail_lay->addWidget(b);
}

// Lets the plugin's form draw into the page's own layout. The hint takes the place of the form
// when there is no settings store, when nothing was drawn or when the drawing threw.
QScrollArea* WidgetsPage::_build_wid_plugin(const QString& name, const std::shared_ptr<SettingsFormPlugin>& plugin) {
  auto [w, lay] = page(QStringLiteral("widPluginPage"));
  lay->addWidget(_view._s5_section(name));
  bool drawn = false;
  try {
    drawn = _settings && _render_plugin_settings(plugin, lay, *_settings);
  } catch (...) {
    // A plugin's exception is logged and stops here, so the remaining pages are still built. The
    // pointer is tested because this line may run for a null plugin.
    qCritical("widget rail: settings render failed for %s: %s", qPrintable(plugin ? plugin->plugin_id() : QString()),
              qPrintable(describe_exception(std::current_exception())));
    drawn = false;
  }
  if (!drawn) lay->addWidget(hint(QStringLiteral("This plugin has no configurable settings.")));
  lay->addStretch(1);
  return wrap(w);
}

// --- Clock, weather, stocks, screenshots ---------------------------------------------------

QScrollArea* WidgetsPage::_build_wid_clock() {
  auto [w, lay] = page(QStringLiteral("widClock"));
  lay->addWidget(_view._s5_section(QStringLiteral("Clock")));
  // The first function tells the switch its stored state and the second answers a change. Both
  // switches of this page share one handler.
  _clock_24h = _view._s5_stored_toggle([this] { return setting_on("widget_clock_24h", false); }, [this](bool) { _on_clock_setting_changed(); });
  _clock_24h->setObjectName(QStringLiteral("widClock24h"));
  lay->addWidget(_view._s5_row(QStringLiteral("Use 24-Hour Format"), QString(), _clock_24h));
  _clock_date = _view._s5_stored_toggle([this] { return setting_on("widget_clock_date", true); }, [this](bool) { _on_clock_setting_changed(); });
  _clock_date->setObjectName(QStringLiteral("widClockDate"));
  lay->addWidget(_view._s5_row(QStringLiteral("Show Date"), QString(), _clock_date));
  lay->addWidget(hint(QStringLiteral("Time is synced from your PC automatically.")));
  lay->addStretch(1);
  return wrap(w);
}

// Stores both switches whichever one was changed, so both must exist before a change can arrive.
// The settings are written before the hook sends the time to the device.
void WidgetsPage::_on_clock_setting_changed() {
  store(QStringLiteral("widget_clock_24h"), _clock_24h->isChecked() ? "true" : "false");
  store(QStringLiteral("widget_clock_date"), _clock_date->isChecked() ? "true" : "false");
  if (_hooks.send_clock_time) _hooks.send_clock_time();
}

QScrollArea* WidgetsPage::_build_wid_weather() {
  auto [w, lay] = page(QStringLiteral("widWeather"));
  lay->addWidget(_view._s5_section(QStringLiteral("Weather")));

  auto* enabled = _view._s5_stored_toggle([this] { return setting_on("widget_weather_enabled", false); }, [this](bool on) {
    store(QStringLiteral("widget_weather_enabled"), on ? "true" : "false");
  });
  enabled->setObjectName(QStringLiteral("widWeatherEnabled"));
  lay->addWidget(_view._s5_row(QStringLiteral("Enable Weather"), QString(), enabled));

  auto* provider = new AnimatedComboBox;
  provider->setObjectName(QStringLiteral("widWeatherProvider"));
  provider->setFixedWidth(180);
  _s5_combo_style(provider);
  provider->addItem(QStringLiteral("NWS (USA)"), 0);
  provider->addItem(QStringLiteral("Open-Meteo (World)"), 1);
  bool ok = false;
  // Read as text and then converted, so that ok tells a number from anything else. A stored "7" is
  // a number but beyond the two entries and gives the first provider, as does text that is not a
  // number.
  const int stored = _settings ? _settings->value(QStringLiteral("widget_weather_provider"), 0).toString().toInt(&ok) : 0;
  provider->setCurrentIndex(ok && stored >= 0 && stored < provider->count() ? stored : 0);
  // Connected after the stored choice is set, so opening the page neither writes the setting nor
  // restarts the feed.
  connect(provider, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int idx) {
    store(QStringLiteral("widget_weather_provider"), idx);
    _refresh_weather();
  });
  lay->addWidget(_view._s5_row(QStringLiteral("Provider"), QString(), provider));

  auto* location = new AnimatedComboBox;
  location->setObjectName(QStringLiteral("widWeatherLocation"));
  location->setFixedWidth(180);
  location->setEditable(true);
  // Pressing Enter in an editable combo box would otherwise add the typed text to the drop-down
  // list.
  location->setInsertPolicy(QComboBox::NoInsert);
  location->setCompleter(nullptr);  // what is typed is stored, never a completion of it
  _s5_combo_style(location);
  location->addItem(QStringLiteral("Auto-detect"));
  location->addItem(QString());
  // The edit text is set rather than an index, as the stored location can be free text that is not
  // in the list. This comes before the connection below, which would otherwise store it again and
  // start the timer.
  location->setEditText(_settings ? _settings->value(QStringLiteral("widget_weather_location"), QStringLiteral("Auto-detect")).toString()
                                  : QStringLiteral("Auto-detect"));
  connect(location, &QComboBox::currentTextChanged, this, &WidgetsPage::_on_weather_location_changed);
  lay->addWidget(_view._s5_row(QStringLiteral("Location"), QString(), location));

  auto* celsius = _view._s5_stored_toggle([this] { return setting_on("widget_weather_celsius", false); }, [this](bool on) {
    store(QStringLiteral("widget_weather_celsius"), on ? "true" : "false");
    _refresh_weather();
  });
  celsius->setObjectName(QStringLiteral("widWeatherCelsius"));
  lay->addWidget(_view._s5_row(QStringLiteral("Use Celsius"), QString(), celsius));
  lay->addWidget(hint(QStringLiteral("Updates every 15 minutes. Auto-detect uses IP location.")));
  lay->addStretch(1);
  return wrap(w);
}

void WidgetsPage::_on_weather_location_changed(const QString& text) {
  store(QStringLiteral("widget_weather_location"), text);
  // The text is stored with every keystroke, but the feed waits until typing pauses: each new
  // character begins the wait again. Without that, each part of a place name would be looked up.
  _weather_timer->start(kWeatherLocationMs);
}

// Restarts the feed only if the weather widget is the active one, so a change made for a widget
// out of sight costs no request.
void WidgetsPage::_refresh_weather() {
  if (active_widget() == QLatin1String("WEATHER") && _hooks.restart_widget_feed)
    _hooks.restart_widget_feed(QStringLiteral("WEATHER"));
}

void WidgetsPage::_refresh_stocks() {
  if (active_widget() == QLatin1String("STOCKS") && _hooks.restart_widget_feed)
    _hooks.restart_widget_feed(QStringLiteral("STOCKS"));
}

QScrollArea* WidgetsPage::_build_wid_stocks() {
  auto [w, lay] = page(QStringLiteral("widStocks"));
  lay->addWidget(_view._s5_section(QStringLiteral("Stocks")));

  auto* enabled = _view._s5_stored_toggle([this] { return setting_on("widget_stocks_enabled", false); }, [this](bool on) {
    store(QStringLiteral("widget_stocks_enabled"), on ? "true" : "false");
  });
  enabled->setObjectName(QStringLiteral("widStocksEnabled"));
  lay->addWidget(_view._s5_row(QStringLiteral("Enable Stocks Widget"), QString(), enabled));

  _stocks_provider = new AnimatedComboBox;
  _stocks_provider->setObjectName(QStringLiteral("widStocksProvider"));
  // As wide as its longest choice where there is room; shortened with "…" in a narrow page.
  _stocks_provider->setMinimumWidth(150);
  _stocks_provider->setMaximumWidth(270);
  _s5_combo_style(_stocks_provider);
  _stocks_provider->addItem(QStringLiteral("Yahoo Finance (free, sparkline)"), QStringLiteral("yahoo"));
  _stocks_provider->addItem(QStringLiteral("Finnhub (needs API key)"), QStringLiteral("finnhub"));
  // Found by the stored word and not by position, so the entries may be reordered. An unknown word
  // gives -1 and falls back to the first entry.
  const int at = _stocks_provider->findData(
      _settings ? _settings->value(QStringLiteral("widget_stocks_provider"), QStringLiteral("yahoo")).toString()
                : QStringLiteral("yahoo"));
  _stocks_provider->setCurrentIndex(at >= 0 ? at : 0);
  connect(_stocks_provider, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int) {
    // The setting has to be written first: the next call reads the provider from the settings to
    // decide whether the key row shows.
    store(QStringLiteral("widget_stocks_provider"), _stocks_provider->currentData().toString());
    _wid_stocks_provider_changed();
    _stocks_debounce->start(kStocksProviderMs);
  });
  lay->addWidget(_view._s5_row(QStringLiteral("Data Provider"), QString(), _stocks_provider));

  // The key is never read back into the field: only its masked end shows, as the placeholder.
  _stocks_key = new QLineEdit;
  _stocks_key->setObjectName(QStringLiteral("widStocksKey"));
  _stocks_key->setEchoMode(QLineEdit::Password);
  _s5_lineedit_style(_stocks_key, 200);
  // The keyring is not waited for: the hint comes once it has answered, and every edit is
  // queued (edits made while one is being written collapse into one write).
  const QString key_name = QStringLiteral("widget_stocks_api_key");
  _stocks_key->setPlaceholderText(QString::fromUtf8(KEYRING_LOADING));
  _get_secrets_later(this, {key_name}, [this, key_name](const SecretValues& values) {
    const QString stored_key = values.value(key_name);
    // The stored key reaches the page only as the masked form made here. An empty value means that
    // none is stored, and the placeholder then says where to get one.
    _stocks_key->setPlaceholderText(stored_key.isEmpty() ? QStringLiteral("Free key at finnhub.io") : _masked_hint(stored_key));
  });
  connect(_stocks_key, &QLineEdit::textEdited, this, [this, key_name](const QString& text) {
    // Numbers this edit so that a late answer can be recognised. After two quick edits the counter
    // is at 2, so the answer to the first, holding 1, is ignored and the second one decides.
    const int mine = ++_stocks_key_writes;
    _set_secret_later(key_name, text.trimmed(), this, [this, mine](const SecretWriteAnswer& a) {
      if (mine != _stocks_key_writes) return;  // a later edit's answer decides
      // Kept as a member because the line must also hide and return when the provider is switched.
      // The error text is set before the call below, which decides whether it is visible.
      _stocks_key_failed = !a.ok;
      // The field keeps what was typed; the line says why the keyring did not take it.
      if (!a.ok) _stocks_key_error->setText(QStringLiteral("Could not save the key: %1.").arg(a.why));
      _wid_stocks_provider_changed();
    });
    _stocks_debounce->start(kStocksEditMs);
  });
  // The whole row is kept, so the caption disappears together with the field when the provider
  // needs no key.
  _stocks_key_row = _view._s5_row(QStringLiteral("Finnhub API Key"), QString(), _stocks_key);
  lay->addWidget(_stocks_key_row);
  _stocks_key_error = hint(QStringLiteral("Could not save the key."));
  _stocks_key_error->setTextFormat(Qt::PlainText);  // may quote the keyring
  _stocks_key_error->setObjectName(QStringLiteral("widStocksKeyError"));
  _stocks_key_error->setStyleSheet(QStringLiteral("color: %1; background: transparent; padding: 2px 10px;").arg(S5_RED_TEXT()));
  _stocks_key_error->hide();
  lay->addWidget(_stocks_key_error);

  // Each entry holds the caption, the settings key, the placeholder and the object name, in the
  // order in which the loop below unpacks them.
  const std::array<std::array<const char*, 4>, 3> symbols = {{
      {"Main Stock", "widget_stocks_main", "e.g. AAPL", "widStocksMain"},
      {"Sub Stock (Left)", "widget_stocks_sub1", "e.g. TSLA", "widStocksSub1"},
      {"Sub Stock (Right)", "widget_stocks_sub2", "e.g. MSFT", "widStocksSub2"},
  }};
  for (const auto& [label, key, placeholder, name] : symbols) {
    auto* edit = new QLineEdit;
    edit->setObjectName(QLatin1String(name));
    _s5_lineedit_style(edit, 200);
    edit->setPlaceholderText(QLatin1String(placeholder));
    edit->setText(_settings ? _settings->value(QLatin1String(key)).toString() : QString());
    // A QString copy for the lambda, since a structured binding cannot be captured in C++17.
    const QString k = QLatin1String(key);
    connect(edit, &QLineEdit::textEdited, this, [this, k](const QString& text) {
      // Symbols are stored in upper case, "aapl" as "AAPL", while the field keeps what was typed.
      // Changing its text from here would move the cursor.
      store(k, text.toUpper());
      _stocks_debounce->start(kStocksEditMs);
    });
    lay->addWidget(_view._s5_row(QLatin1String(label), QString(), edit));
  }
  lay->addWidget(hint(QStringLiteral("Yahoo Finance is the default — free, no key, includes a sparkline. Switch to "
                                     "Finnhub if Yahoo is rate-limiting you (no sparkline). Updates every 60 seconds.")));
  lay->addStretch(1);
  // Called last, when both the key row and the error line exist, to give them their first
  // visibility.
  _wid_stocks_provider_changed();
  return wrap(w);
}

// Goes by the stored provider and not by the combo box, so it gives the same result from the
// build, a change of provider or an answer of the keyring. Without a settings store the provider
// counts as yahoo and the key row stays hidden.
void WidgetsPage::_wid_stocks_provider_changed() {
  if (!_stocks_key_row) return;
  const QString provider =
      _settings ? _settings->value(QStringLiteral("widget_stocks_provider"), QStringLiteral("yahoo")).toString()
                : QStringLiteral("yahoo");
  _stocks_key_row->setVisible(provider == QLatin1String("finnhub"));
  // The error needs both conditions: a failed write is remembered while another provider is chosen
  // and shows again on the return to Finnhub.
  if (_stocks_key_error) _stocks_key_error->setVisible(provider == QLatin1String("finnhub") && _stocks_key_failed);
}

QScrollArea* WidgetsPage::_build_wid_screenshot() {
  auto [w, lay] = page(QStringLiteral("widScreenshot"));
  lay->addWidget(_view._s5_section(QStringLiteral("Screenshot")));
  lay->addWidget(hint(QStringLiteral(
      "Tap Full Screen or Crop on the device to capture your screen. The image is always copied to the clipboard "
      "and a preview is shown on the device. A popup on this PC offers to save a PNG to the folder below. Hold the "
      "preview for a bigger view.")));
  _screenshot_dir = new QLineEdit;
  _screenshot_dir->setObjectName(QStringLiteral("widScreenshotDir"));
  // The folder changes through the Browse button alone, so the field cannot hold a path that was
  // only half typed.
  _screenshot_dir->setReadOnly(true);
  // Narrower on a narrow page, so that the row keeps its caption and button inside it.
  _screenshot_dir->setMinimumWidth(90);
  _screenshot_dir->setMaximumWidth(220);
  _screenshot_dir->setFont(QFont(S5_MONO(), 9));
  _screenshot_dir->setStyleSheet(
      QStringLiteral("QLineEdit { color: %1; background: %2; border: none; border-radius: 6px; padding: 4px 8px; }")
          .arg(S5_WHITE, S5_CARD2));
  const QString stored = _settings ? _settings->value(QStringLiteral("widget_screenshot_dir")).toString() : QString();
  // The default folder is shown but not stored, so the setting stays empty until the user picks
  // one.
  _screenshot_dir->setText(stored.isEmpty() ? SCREENSHOTS_DIR() : stored);
  // setText leaves the cursor at the end, which would scroll a long path to its last part; this
  // shows its beginning.
  _screenshot_dir->setCursorPosition(0);
  QPushButton* browse = _view._s5_button(QStringLiteral("Browse…"), QStringLiteral("ghost"), [this] {
    const QString chosen =
        _choose_directory(dialog_parent(), QStringLiteral("Screenshot Save Folder"), _screenshot_dir->text());
    // An empty answer means that the dialog was cancelled, and the folder stays as it is.
    if (chosen.isEmpty()) return;
    store(QStringLiteral("widget_screenshot_dir"), chosen);
    _screenshot_dir->setText(chosen);
    _screenshot_dir->setCursorPosition(0);
  });
  browse->setObjectName(QStringLiteral("widScreenshotBrowse"));
  lay->addWidget(_view._s5_row(QStringLiteral("Save Folder"), QString(), _view._s5_compose({_screenshot_dir, browse}, 8)));
  lay->addWidget(hint(QStringLiteral("Saved PNGs land in this folder when the device's \"Save to disk\" toggle is on.")));
  lay->addStretch(1);
  return wrap(w);
}

// --- OBS and printer demos -----------------------------------------------------------------

namespace {
// The demo buttons keep their rows while the page is wide enough; a narrower page takes them
// in fewer columns, in reading order, instead of running them past its edge.
class DemoReflow : public QObject {
 public:
  // The box is the parent, so this helper lives exactly as long as the widget it watches and needs
  // no other owner. The first place() call puts the buttons into the grid, which also makes them
  // children of the box.
  DemoReflow(QWidget* box, QGridLayout* grid, std::vector<std::vector<QPushButton*>> rows)
      : QObject(box), _box(box), _grid(grid), _rows(std::move(rows)) {
    // The grid's own width must not hold the page wide: the box takes the page's width.
    QSizePolicy policy = box->sizePolicy();
    policy.setHorizontalPolicy(QSizePolicy::Ignored);
    box->setSizePolicy(policy);
    box->installEventFilter(this);
    place();
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Resize) place();
    // False passes the resize on, so the box and its layout still handle it.
    return false;
  }

 private:
  // Works out how many equal columns fit and lays the buttons out again if that number has
  // changed. The widest button sets the column width, so no button is cut whichever column it
  // falls into.
  void place() {
    int widest = 0;
    int most = 0;
    for (const auto& row : _rows) {
      most = std::max(most, static_cast<int>(row.size()));
      for (QPushButton* b : row) widest = std::max(widest, b->sizeHint().width());
    }
    const QMargins m = _grid->contentsMargins();
    const int spacing = _grid->horizontalSpacing();
    const int room = _box->width() - m.left() - m.right();
    // The last column needs no gap after it, so one spacing is added to the room before dividing.
    // With 300 px of room, a widest button of 100 and a spacing of 8, that is 308 / 108, so 2
    // columns. The outer maximum keeps one column on a very narrow page, and the inner one rules
    // out a division by zero.
    const int fit = std::max(1, (room + spacing) / std::max(1, widest + spacing));
    const int cols = std::min(most, fit);
    // Most resizes do not change the number of columns and end here. The first call goes on, as
    // _cols starts at -1, which cannot be a result.
    if (cols == _cols) return;
    _cols = cols;
    for (const auto& row : _rows) {
      // removeWidget takes the button out of the layout without deleting it, so it can be added
      // again at its new place.
      for (QPushButton* b : row) _grid->removeWidget(b);
    }
    // The stretch of the previous arrangement sat in the column after its last one, which can be
    // as far along as most; hence the inclusive bound.
    for (int c = 0; c <= most; ++c) _grid->setColumnStretch(c, 0);
    int r = 0;
    int c = 0;
    for (const auto& row : _rows) {
      // At full width each row starts on a line of its own; otherwise the buttons simply run on.
      // With rows A B C and D, three columns give A B C over D, while two give A B over C D. The
      // test on c keeps the first row from leaving an empty line above it.
      if (cols == most) {
        r += c > 0 ? 1 : 0;
        c = 0;
      }
      for (QPushButton* b : row) {
        if (c == cols) {
          ++r;
          c = 0;
        }
        _grid->addWidget(b, r, c++);
      }
    }
    // The column after the last button takes up the spare width, so the buttons keep to the left
    // at their own size.
    _grid->setColumnStretch(cols, 1);
  }

  QWidget* _box;
  QGridLayout* _grid;
  std::vector<std::vector<QPushButton*>> _rows;
  int _cols = -1;
};
}  // namespace

// Each entry is the button's text, its tooltip and the line to send. The two lists become the two
// rows that are kept while there is room for them, and the note under the grid shows how the
// sending went.
QWidget* WidgetsPage::demo_grid(const std::vector<std::array<QString, 3>>& row1,
                                const std::vector<std::array<QString, 3>>& row2) {
  auto* outer = new QWidget;
  outer->setStyleSheet(QStringLiteral("background: transparent;"));
  auto* column = new QVBoxLayout(outer);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* box = new QWidget;
  box->setStyleSheet(QStringLiteral("background: transparent;"));
  column->addWidget(box);
  QLabel* note = _view._s5_note(QStringLiteral("widDemoNote"));
  column->addWidget(note);
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(10, 4, 10, 4);
  grid->setSpacing(8);
  std::vector<std::vector<QPushButton*>> rows;
  for (const auto* row : {&row1, &row2}) {
    rows.emplace_back();
    for (const auto& [text, tip, line] : *row) {
      // The newline ends the line for the device. It is added here, so the entries and the
      // demo_line property stay without it.
      const QString out = line + QLatin1Char('\n');
      QPushButton* b =
          _view._s5_button(text, QStringLiteral("ghost"), [this, out, note] { _view._send_and_tell(out, note); });
      b->setObjectName(QStringLiteral("widDemo"));
      b->setProperty("demo_line", line);
      b->setToolTip(tip);
      rows.back().push_back(b);
    }
  }
  // No pointer is kept, because the constructor hands the object to the box as its child. It comes
  // after the loop since it takes over the finished rows.
  new DemoReflow(box, grid, std::move(rows));
  return outer;
}

QScrollArea* WidgetsPage::_build_wid_obs() {
  auto [w, lay] = page(QStringLiteral("widObs"));
  lay->addWidget(_view._s5_section(QStringLiteral("OBS")));
  lay->addWidget(hint(QStringLiteral("Shows live/recording status, scene name, bitrate, FPS, and dropped frames.\n\n"
                                     "Configure OBS connection in the Connections tab.")));
  lay->addWidget(_view._s5_section(QStringLiteral("Test")));
  lay->addWidget(hint(QStringLiteral("Send demo data to preview the widget on the device.")));
  // Three buttons make up the first row and Idle stands alone in the second. The lines are sent as
  // they are written here, so an example must follow the format of a real status line.
  lay->addWidget(demo_grid(
      {{QStringLiteral("Live Stream"), QStringLiteral("Simulates an active live stream"),
        QStringLiteral("MULTIOBSDATA=1|0|Main Scene|01:23:45|6000|60|0|")},
       {QStringLiteral("Recording"), QStringLiteral("Simulates an active recording"),
        QStringLiteral("MULTIOBSDATA=0|1|Game Capture|00:15:30|0|60|0|256 MB")},
       {QStringLiteral("Live + Rec"), QStringLiteral("Simulates streaming and recording at the same time"),
        QStringLiteral("MULTIOBSDATA=1|1|Webcam|02:10:00|4500|30|12|1.50 GB")}},
      {{QStringLiteral("Idle"), QStringLiteral("Simulates OBS idle (not streaming or recording)"),
        QStringLiteral("MULTIOBSDATA=0|0|||0|0|0|")}}));
  lay->addStretch(1);
  return wrap(w);
}

QScrollArea* WidgetsPage::_build_wid_printer() {
  auto [w, lay] = page(QStringLiteral("widPrinter"));
  lay->addWidget(_view._s5_section(QStringLiteral("3D Printer")));
  lay->addWidget(hint(QStringLiteral("Shows print file name, progress, temperatures, and time remaining.\n\n"
                                     "Configure your printer connection in the Connections tab.")));
  lay->addWidget(_view._s5_section(QStringLiteral("Test")));
  lay->addWidget(hint(QStringLiteral("Send demo data to preview the widget on the device.")));
  lay->addWidget(demo_grid(
      {{QStringLiteral("Printing"), QStringLiteral("Simulates an active print job"),
        QStringLiteral("MULTIPRINTERDATA=benchy.gcode|67|printing|205|210|60|60|done@3:45 PM|0:45:12|42|180")},
       {QStringLiteral("Paused"), QStringLiteral("Simulates a paused print"),
        QStringLiteral("MULTIPRINTERDATA=case_v2.gcode|34|paused|190|200|55|60|done@5:15 PM|1:30:00|87|250")},
       {QStringLiteral("Complete"), QStringLiteral("Simulates a completed print"),
        QStringLiteral("MULTIPRINTERDATA=holder.gcode|100|complete|25|0|25|0|elapsed@2:15:30|0|180|180")}},
      {{QStringLiteral("Idle"), QStringLiteral("Simulates printer idle state"),
        QStringLiteral("MULTIPRINTERDATA=|0|idle|0|0|0|0|||0|0")}}));
  lay->addStretch(1);
  return wrap(w);
}

// --- Now playing ---------------------------------------------------------------------------

MediaSessionSourceText _media_session_source(MediaSessionSystem system) {
  // What the "smtc" source reads differs by system: the label and hint say what it is there.
  switch (system) {
    case MediaSessionSystem::Windows:
      return {QStringLiteral("Windows (any media app)"),
              QStringLiteral("Windows media sessions are not read yet: with this source the widget shows nothing "
                             "playing. Playlists, like button, and queue browsing are Spotify-only.")};
    case MediaSessionSystem::MacOS:
      return {QStringLiteral("Other players"),
              QStringLiteral("Other players are not read on macOS yet: with this source the widget shows nothing "
                             "playing. Playlists, like button, and queue browsing are Spotify-only.")};
    case MediaSessionSystem::Linux:
      // Linux leaves the switch for the text below it, which gives the function a return on every
      // path.
      break;
  }
  return {QStringLiteral("Media players (MPRIS)"),
          QStringLiteral("Switch to Media players if you use a browser, VLC, Rhythmbox, or any player that shows in "
                         "the desktop's media controls (MPRIS). Title, artist, album art, and play/pause/next/prev all "
                         "work. Playlists, like button, and queue browsing are Spotify-only.")};
}

// The system is fixed when the program is compiled, while the overload above takes it as an
// argument and can give the text of any system on any machine. A build that is neither Windows nor
// macOS gets the MPRIS text.
MediaSessionSourceText _media_session_source() {
#if defined(Q_OS_WIN)
  return _media_session_source(MediaSessionSystem::Windows);
#elif defined(Q_OS_MACOS)
  return _media_session_source(MediaSessionSystem::MacOS);
#else
  return _media_session_source(MediaSessionSystem::Linux);
#endif
}

QScrollArea* WidgetsPage::_build_wid_spotify() {
  auto [w, lay] = page(QStringLiteral("widSpotify"));
  lay->addWidget(_view._s5_section(QStringLiteral("Spotify")));
  auto* source = new AnimatedComboBox;
  source->setObjectName(QStringLiteral("widSpotifySource"));
  source->setFixedWidth(220);
  _s5_combo_style(source);
  source->addItem(QStringLiteral("Spotify (full features)"), QStringLiteral("spotify"));
  // The label differs by system but the stored word is "smtc" on all of them, so the setting means
  // the same everywhere.
  source->addItem(_media_session_source().label, QStringLiteral("smtc"));
  const int at =
      source->findData(_settings ? _settings->value(QStringLiteral("widget_music_source"), QStringLiteral("spotify")).toString()
                                 : QStringLiteral("spotify"));
  source->setCurrentIndex(at >= 0 ? at : 0);
  // Kept so that _on_device_music_source can move the choice when the device changes it.
  _wid_spotify_source = source;
  // Connected after the stored source is set, so building the page does not restart the worker.
  connect(source, qOverload<int>(&QComboBox::currentIndexChanged), this, [this, source](int) {
    store(QStringLiteral("widget_music_source"), source->currentData().toString());
    _restart_spotify_worker();
  });
  lay->addWidget(_view._s5_row(QStringLiteral("Music Source"), QString(), source));
  lay->addWidget(hint(_media_session_source().hint));

  _spotify_bar = _view._s5_toggle(setting_on("widget_spotify_bar", true), [this](bool) { _on_spotify_widget_setting_changed(); });
  _spotify_bar->setObjectName(QStringLiteral("widSpotifyBar"));
  lay->addWidget(_view._s5_row(QStringLiteral("Show Progress Bar"),
                               QStringLiteral("thin bar at the bottom of the widget showing track progress"), _spotify_bar));
  _spotify_bar_note = _view._s5_note(QStringLiteral("widSpotifyBarNote"));
  lay->addWidget(_spotify_bar_note);

  lay->addWidget(_view._s5_section(QStringLiteral("Library Playlist Order")));
  lay->addWidget(hint(QStringLiteral(
      "Choose the order (and hide) the playlists shown in the device's Your Library carousel. You can also \"Pin to "
      "Front\" a playlist directly on the device.")));
  QPushButton* order = _view._s5_button(QStringLiteral("Reorder Library Playlists…"), QStringLiteral("ghost"),
                                        [this] { _view._open_playlist_order_dialog(); });
  order->setObjectName(QStringLiteral("widPlaylistOrder"));
  auto* order_box = _view._s5_compose({order});
  order_box->layout()->setContentsMargins(10, 4, 10, 4);
  qobject_cast<QHBoxLayout*>(order_box->layout())->addStretch(1);
  elide_when_narrow(order);
  lay->addWidget(order_box);
  lay->addStretch(1);
  return wrap(w);
}

// The choice is stored before it is sent, so it lasts even if the device does not get the line.
// Switched on, the line is "MULTISPOTBAR=1" with a newline at its end.
void WidgetsPage::_on_spotify_widget_setting_changed() {
  const bool on = _spotify_bar->isChecked();
  store(QStringLiteral("widget_spotify_bar"), on ? "true" : "false");
  _view._send_and_tell(QStringLiteral("MULTISPOTBAR=%1\n").arg(on ? 1 : 0), _spotify_bar_note,
                       QStringLiteral("The choice is saved here"));
}

void WidgetsPage::_restart_spotify_worker() {
  // The player can be running as the active widget or as the active screen, so the restart is
  // skipped only when neither of them is SPOTIFY.
  if (active_widget() != QLatin1String("SPOTIFY") && active_screen() != QLatin1String("SPOTIFY")) return;
  if (!_hooks.restart_now_playing) return;
  // This runs inside a Qt signal handler, and an exception must not pass through Qt's event loop,
  // so a failed restart ends as a warning in the log.
  try {
    _hooks.restart_now_playing();
  } catch (...) {
    qWarning("[SMTC] worker restart failed: %s", qPrintable(describe_exception(std::current_exception())));
  }
}

// Shows a source that was chosen on the device. It may be called before the page is built, and a
// word that the list does not know leaves the choice as it is.
void WidgetsPage::_on_device_music_source(const QString& source) {
  if (!_wid_spotify_source) return;
  const int at = _wid_spotify_source->findData(source);
  if (at < 0) return;
  // With the signals blocked, moving the choice does not run the handler that stores the source
  // and restarts the worker. This method therefore changes the display alone.
  const QSignalBlocker block(_wid_spotify_source);
  _wid_spotify_source->setCurrentIndex(at);
}

}  // namespace ostrel
