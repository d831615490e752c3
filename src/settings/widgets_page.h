#pragma once
// The Widgets page of the settings view: a category rail beside one page per device widget
// (clock, weather, stocks, images, OBS, smart home, printer, now playing, screenshots) and one
// per plugin that owns a device widget and has settings. Every control stores its `widget_...`
// key the moment it changes; a change that concerns the widget the deck shows right now
// restarts that widget's feed (free text after a pause). The feeds belong to the application's
// wiring, reached through WidgetFeedHooks. GUI thread only.
#include "core/off_gui.h"

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QFrame;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QSettings;
class QStackedWidget;
class QTimer;
class QVBoxLayout;
class QWidget;
class TestWidgetsPage;

namespace ostrel {

class CDCReader;
class ElidedButton;
class ElidedLabel;
class S5Toggle;
struct PickedFile;
class SettingsDialog;
class SettingsFormPlugin;

// The Music Source entry of the now-playing source that reads other players ("smtc"): its
// name and hint on this system.
struct MediaSessionSourceText {
  QString label;
  QString hint;
};
enum class MediaSessionSystem { Windows, MacOS, Linux };
MediaSessionSourceText _media_session_source(MediaSessionSystem system);
MediaSessionSourceText _media_session_source();

struct WidgetFeedHooks {
  // What the deck shows: its MULTI widget ("TIME", "WEATHER", ... "" none) and its page.
  std::function<QString()> active_widget;
  std::function<QString()> active_screen;
  // The active device reader (null without a link).
  std::function<std::shared_ptr<CDCReader>()> reader;
  // Writes the clock line now when the clock widget is shown.
  std::function<void()> send_clock_time;
  // Starts the feed of a widget afresh (called only while the deck shows that widget).
  std::function<void(const QString& widget)> restart_widget_feed;
  // The now-playing source: stopped, then started again with the stored source.
  std::function<void()> restart_now_playing;
};

// The rail and its pages, in rail order; plugin pages follow from index kPluginBase.
struct WidgetCategory {
  QString label;
  QString icon;
};
const std::vector<WidgetCategory>& _widget_categories();

// The five smart-home tiles of the deck.
inline constexpr int kSmartHomeSlots = 5;
// (item, stored letter) of a tile's glyph, in drop-down order.
const std::vector<std::pair<QString, QString>>& _ha_icon_choices();
// The Home Assistant domains the entity picker offers.
const QStringList& _ha_allow_domains();
// (chip, domains) in the picker's chip row; "All" has no domains.
const std::vector<std::pair<QString, QStringList>>& _ha_chips();
// "light.living_room" -> "Living Room".
QString _ha_fallback_name(const QString& entity_id);

// The settings view's drop-down and single-line field looks.
void _s5_combo_style(QComboBox* combo);
void _s5_lineedit_style(QLineEdit* edit, int width = 200);

// The device name suggested for an uploaded widget picture.
QString _suggest_widget_image_name(const QString& path);
// The text a failed widget picture upload shows for the device's answer.
QString _widget_upload_reason_text(const QString& message);

class WidgetsPage : public QObject {
  Q_OBJECT
 public:
  static constexpr int kPluginBase = 9;
  static constexpr int kWeatherLocationMs = 1000;
  static constexpr int kStocksProviderMs = 300;
  static constexpr int kStocksEditMs = 1500;
  static constexpr int kSmartHomeMs = 1500;
  static constexpr qint64 kMaxImageBytes = 524288;

  struct HaEntity {
    QString entity_id, friendly_name, state, domain;
  };

  // The page lives as long as `root` (the widget _build_widgets returns).
  WidgetsPage(SettingsDialog& view, WidgetFeedHooks hooks);
  ~WidgetsPage() override;

  // The whole page: rail and stack.
  QWidget* _build_widgets();
  QScrollArea* _build_wid_clock();
  QScrollArea* _build_wid_weather();
  QScrollArea* _build_wid_stocks();
  QScrollArea* _build_wid_images();
  QScrollArea* _build_wid_screenshot();
  QScrollArea* _build_wid_obs();
  QScrollArea* _build_wid_smarthome();
  QScrollArea* _build_wid_printer();
  QScrollArea* _build_wid_spotify();
  QScrollArea* _build_wid_plugin(const QString& name, const std::shared_ptr<SettingsFormPlugin>& plugin);

  void _on_clock_setting_changed();
  void _on_weather_location_changed(const QString& text);
  void _refresh_weather();
  void _refresh_stocks();
  void _wid_stocks_provider_changed();
  // Picks a picture; once it has been read (off the window's thread), the checks, the name
  // and the upload follow.
  void _stream_new_widget_image();
  void _stream_picked_widget_image(const std::shared_ptr<CDCReader>& reader, const QString& path,
                                   const PickedFile& file);

  // `pressed`: the user asked (Refresh Entities): the line under the button then tells what was
  // found, or why nothing could be (no Home Assistant set up, no token, its failure).
  void _ha_load_entities(bool pressed = false);
  QString _ha_friendly_for_eid(const QString& entity_id) const;
  void _ha_update_slot_labels();
  void _ha_pick_entity(int slot);
  void _ha_save_custom_name(int slot, const QString& text);
  void _ha_save_icon(int slot, const QString& letter);
  void _ha_set_color(int slot, const QString& hex, QWidget* dialog);
  void _ha_pick_color(int slot);
  void _ha_clear_slot(int slot);
  void _refresh_smarthome();

  void _on_spotify_widget_setting_changed();
  void _restart_spotify_worker();
  // The deck switched the now-playing source itself: the drop-down follows without acting.
  void _on_device_music_source(const QString& source);

  bool eventFilter(QObject* watched, QEvent* event) override;

  // --- What tests and the hosts reach ------------------------------------------------------
  QWidget* root() const { return _root; }
  QStackedWidget* stack() const { return _stack; }
  QButtonGroup* rail() const { return _rail; }
  QTimer* weather_timer() const { return _weather_timer; }
  QTimer* stocks_debounce() const { return _stocks_debounce; }
  QTimer* smarthome_debounce() const { return _wid_ha_debounce; }
  QComboBox* _wid_spotify_source = nullptr;
  std::vector<HaEntity> _wid_ha_all_entities;

 private:
  friend class ::TestWidgetsPage;
  struct Slot {
    ElidedButton* entity = nullptr;
    QLineEdit* name = nullptr;
    QComboBox* glyph = nullptr;
    QPushButton* swatch = nullptr;
  };

  std::pair<QWidget*, QVBoxLayout*> page(const QString& object_name);
  QLabel* hint(const QString& text, bool rich = false);
  QScrollArea* wrap(QWidget* page);
  // The demo buttons, and under them the line that says when a demo did not reach the deck.
  QWidget* demo_grid(const std::vector<std::array<QString, 3>>& row1, const std::vector<std::array<QString, 3>>& row2);
  void add_rail_button(int index, const QString& label, const QString& icon);
  // The rail at its full width, or, where that would leave the settings beside it narrower than
  // kContentMin, its icons alone with each name as the icon's tooltip.
  void fit_rail(int page_width);
  static void stack_when_narrow(QWidget* row);
  static void elide_when_narrow(QPushButton* button);
  void style_swatch(int slot);
  void apply_ground();
  bool setting_on(const char* key, bool def) const;
  void store(const QString& key, const QVariant& value);
  QString active_widget() const;
  QString active_screen() const;
  QWidget* dialog_parent() const;

  SettingsDialog& _view;
  QSettings* _settings;
  WidgetFeedHooks _hooks;
  QPointer<QWidget> _root;
  QStackedWidget* _stack = nullptr;
  QButtonGroup* _rail = nullptr;
  QVBoxLayout* _rail_lay = nullptr;
  QFrame* _rail_frame = nullptr;
  bool _rail_compact = false;
  static constexpr int kRailWide = 172;
  static constexpr int kRailGap = 12;  // between the full rail and the settings
  static constexpr int kContentMin = 240;
  QTimer* _weather_timer = nullptr;
  QTimer* _stocks_debounce = nullptr;
  QTimer* _wid_ha_debounce = nullptr;
  QComboBox* _stocks_provider = nullptr;
  QWidget* _stocks_key_row = nullptr;
  QLineEdit* _stocks_key = nullptr;
  QLabel* _stocks_key_error = nullptr;  // shown while the latest edit of the key failed to store
  int _stocks_key_writes = 0;
  bool _stocks_key_failed = false;
  QLineEdit* _screenshot_dir = nullptr;
  S5Toggle* _clock_24h = nullptr;
  S5Toggle* _clock_date = nullptr;
  S5Toggle* _spotify_bar = nullptr;
  std::array<Slot, kSmartHomeSlots> _slots{};
  bool _slots_built = false;
  // The entity list's latest request (it runs off the window's thread).
  RequestGeneration _ha_entities_request;
  QLabel* _ha_refresh_note = nullptr;
  QString _ha_listed_url;  // the server whose entities the list holds
  QLabel* _spotify_bar_note = nullptr;
  // The picked picture's latest read.
  RequestGeneration _widget_image_request;
  std::optional<bool> _ground_light;
};

// The progress of one widget picture upload. Modal, without a window close button; while its
// transfer runs nothing closes it (Escape, the close event, reject), so no worker signal can
// reach a deleted dialog.
class WidgetUploadDialog : public QDialog {
  Q_OBJECT
 public:
  WidgetUploadDialog(const QString& name, int total_bytes, QWidget* parent);
  bool running() const { return _running; }
  void set_progress(int sent, int total);
  void set_status(const QString& text);
  // The transfer ended: "Close" works from now on; success closes the dialog 1,200 ms later.
  void finish(bool ok, const QString& message);
  void reject() override;

  ElidedLabel* status_label = nullptr;
  QProgressBar* bar = nullptr;
  QLabel* detail_label = nullptr;
  QPushButton* close_button = nullptr;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QString _name;
  bool _running = true;
};

}  // namespace ostrel
