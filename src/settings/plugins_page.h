#pragma once
// The settings view's Plugins page: the Installed view (blocked packages under review,
// downloads in progress, loaded, disabled, quarantined and old-format plugins), the Discover
// view that holds the marketplace browser, and the Settings view (developer links, the
// allow-all switch, the plugins folder, terms and FAQ), the plugin's own settings page and the
// widget prompts. What the actions decide lives in InstalledPlugins; the page draws and asks.
// Its files: plugins_page.cpp (the page, its segments, notices and prompts),
// plugins_installed_view.cpp, plugin_cards.cpp, plugins_discover_view.cpp and
// plugins_settings_view.cpp.
//
// One page per settings view, a child of it (PluginsPage::of finds it). GUI thread only,
// except the catalog fetch and update install workers, which answer through queued signals.
#include "core/json_fwd.h"
#include "core/plugin_registry.h"
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_catalog.h"
#include "plugins/widget_bundle_sync.h"
#include "settings/installed_plugins.h"
#include "ui/slice_builder.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class QBoxLayout;
class QFrame;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace ostrel {

class S5Toggle;
class SettingsDialog;

// A folder or file name as a title: the last extension dropped, "_" to blanks, each letter
// that starts the text or follows a non-letter upper-cased, the others lower-cased.
QString _display_name_from_file(const QString& name);
// A plugin description as a card shows it: at most 120 characters, else 118 and "…".
QString _card_description(const QString& text);

class PluginsPage : public QObject, public WidgetSyncPage, public MarketplaceHost, public InstalledPluginsView {
  Q_OBJECT
 public:
  // Durations of the page's timers (tests shorten them).
  struct Timings {
    int notice_ms = 3500;
    int remove_arm_ms = 2500;
    int bypass_arm_ms = 4000;
    int sent_flash_ms = 2600;
  };
  using CardFacts = InstalledPlugins::CardFacts;
  using QuarantineEntry = InstalledPlugins::QuarantineEntry;

  PluginsPage(SettingsDialog& view, PluginsPageHooks hooks);
  ~PluginsPage() override;

  // The page of a settings view, or null while the view has not built it.
  static PluginsPage* of(QObject* view);

  SettingsDialog& view() const { return _view; }
  Timings& timings() { return _timings; }
  InstalledPlugins& installed() { return *_plugins; }
  QStackedWidget* plug_stack() const { return _s5_plug_stack; }
  QWidget* notice() const;
  QLabel* notice_text() const;
  const std::vector<QPointer<QBoxLayout>>& card_boxes() const { return _card_boxes; }
  // The Installed view builds its cards a slice at a time, the first screenful at once.
  bool building() const { return _card_slices.running() || _demolition.running(); }
  const SliceBuilder& card_slices() const { return _card_slices; }
  static constexpr int kFirstPieces = 8;

  // --- Views and cards ---------------------------------------------------------------------
  QWidget* _build_plugins5();
  bool _s5_plug_show_view(int index);
  void _s5_plug_header_collapse(int value);
  void _s5_reflow_plugin_cards(int width);
  void _s5_rebuild_installed_plugins() override;
  // The review of blocked packages, as pieces of the Installed view (see the rebuild).
  void _s5_build_pending_review(std::vector<std::function<void()>>& pieces);
  void _s5_trust_and_load(const QString& digest, const PendingPackage& info);
  void _s5_remove_pending(const QString& digest, const PendingPackage& info);
  void _s5_note_installing(const QString& name, bool on) override;
  QWidget* _s5_downloading_card(const QString& name);
  QWidget* _s5_plugin_card(const CardFacts& facts, const PluginPtr& plugin, bool verified, bool enabled,
                           const std::optional<QuarantineEntry>& quarantine);
  QWidget* _s5_plugin_card_dormant(const QString& folder);
  QWidget* _s5_plugin_card_legacy(const QString& name);
  QPushButton* _s5_bypass_btn();
  QPushButton* _s5_plug_iconbtn(const QString& icon, const QString& color, const QString& tooltip,
                                std::function<void()> cb);

  // --- Actions -----------------------------------------------------------------------------
  void _on_s5_toggle_plugin(const QString& folder, bool enabled);
  void _on_s5_plug_updates(const CatalogList& entries);
  void _on_s5_plug_update(const CatalogEntry& entry, QPushButton* button);
  void _on_s5_open_plugdir();
  void _s5_plug_notify(const QString& text) override;
  // False when neither the card nor the install bar could ask (the caller installs then).
  bool _s5_install_prompt(const PluginPtr& plugin, const Json& manifest);
  void _on_s5_send_widgets(const PluginPtr& plugin);
  void _s5_flash_widget_sent(const QString& plugin_id);
  void _s5_widget_update_prompt(int count, std::function<void()> on_update, std::function<void()> on_skip) override;
  void _s5_install_macro_page(const QString& package_dir, const PluginPtr& plugin);
  void _s5_open_plugin_settings(const PluginPtr& plugin);
  void _on_s5_remove_plugin(const QString& id_or_folder);
  // Before the settings view closes: the catalog answer and the browser's workers are dropped.
  void cleanup();

  // InstalledPluginsView.
  bool sign_in() override;
  void plugins_folder_changed() override;

 private:
  struct UpdateSlot {
    QString version;
    QPointer<QPushButton> button;
    QPointer<QLabel> chip;
  };
  struct CardPrompt {
    QPointer<QWidget> cluster, prompt;
    QPointer<QLabel> label;
    QPointer<QPushButton> install, no;
    QPointer<S5Toggle> toggle;
  };

  void remove_items(QBoxLayout* layout);
  void restyle_segments();
  QScrollArea* view_scroll(int index) const;
  void arm_remove(QPushButton* btn, const QString& target);
  void disarm_remove(QPushButton* btn);
  void redraw_bypass();
  QWidget* build_discover_view();
  QWidget* build_settings_view();
  void build_notice_and_bar(QVBoxLayout* layout);
  QWidget* empty_state();
  QWidget* pending_card(const QString& digest, const PendingPackage& info);
  // Puts a piece of the Installed view where the build stands (before the notice line).
  void put(QWidget* w);
  void reflow_box(QBoxLayout* box, int width);
  void light_update(const QString& key, const CatalogEntry& entry);
  // Installed versions by lower-case name, as the cards show them.
  std::map<QString, QString> installed_versions() const;

  SettingsDialog& _view;
  InstalledPlugins* _plugins;
  Timings _timings;

  QWidget* _page = nullptr;
  QStackedWidget* _s5_plug_stack = nullptr;
  std::vector<QPushButton*> _seg_buttons;
  QLabel* _installed_dot = nullptr;
  std::optional<int> _installed_count;
  int _cur_view = 0;
  QScrollArea* _installed_scroll = nullptr;
  QScrollArea* _settings_scroll = nullptr;
  QVBoxLayout* _installed_lay = nullptr;
  QWidget* _s5_market = nullptr;  // the Discover view
  QPointer<MarketplaceBrowser> _market_browser;
  std::vector<QPointer<QBoxLayout>> _card_boxes;
  SliceBuilder _card_slices;
  // The pieces of earlier builds, hidden, deleted a slice at a time.
  std::vector<QPointer<QWidget>> _doomed;
  SliceBuilder _demolition;
  int _installed_at = 0;  // where the next piece of the Installed view goes
  // Installed versions by lower-case name, as the listing the cards show has them; and the
  // catalog's updates offered for them (each card lights its own when it is built).
  std::map<QString, QString> _listed_versions;
  std::map<QString, CatalogEntry> _offered;
  std::optional<int> _viewport_w;
  std::map<QString, UpdateSlot> _update_slots;
  std::map<QString, CardPrompt> _card_prompts;
  QPointer<QWidget> _notice;
  QPointer<QLabel> _notice_text;
  QPointer<QWidget> _install_bar;
  QPointer<QLabel> _install_bar_text;
  QPointer<QPushButton> _install_bar_skip, _install_bar_ok;
  QList<QPair<QLabel*, QString>> _favicon_queue;
  bool _bypass_armed = false;
  QPointer<QPushButton> _bypass;
  QPointer<_MarketplaceFetchWorker> _s5_plug_fetch;
  std::map<QString, QPointer<QPushButton>> _send_buttons;
  int _notice_seq = 0;
};

}  // namespace ostrel
