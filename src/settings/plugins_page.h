#pragma once
// The settings view's Plugins page: the Installed view (blocked packages under review,
// downloads in progress, loaded, disabled, quarantined and old-format plugins), the Discover
// view that holds the marketplace browser, and the Settings view (developer links, the
// allow-all switch, the plugins folder, terms and FAQ); and the actions behind its cards:
// Trust & Load, live enable and disable, removal, updates, quarantine from the catalog, the
// plugin's own settings page, its macro page and the widget prompts.
//
// One page per settings view, a child of it (PluginsPage::of finds it). GUI thread only,
// except the catalog fetch and update install workers, which answer through queued signals.
#include "core/json.h"
#include "core/plugin_registry.h"
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_catalog.h"
#include "plugins/package_installer.h"
#include "plugins/trust_gate.h"
#include "plugins/widget_bundle_sync.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QBoxLayout;
class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace ostrel {

class CDCReader;
class PluginsPage;
class S5Toggle;
class SettingsDialog;

// What the page reaches of the window and the mixer page; each may be empty (the action
// then does what it does without a window).
struct PluginsPageHooks {
  // Loads a package now through the trust gate and the loader; true when it registered.
  std::function<bool(const QString& package_dir, const Json& manifest)> hot_load;
  // The active device reader, or null.
  std::function<std::shared_ptr<CDCReader>()> reader;
  // The forced widget sync of one plugin, and the manual send (false without a link).
  std::function<void(const PluginPtr& plugin)> sync_plugin_widgets;
  std::function<bool(const PluginPtr& plugin)> send_plugin_widgets_now;
  // The mixer page's plugin-update toast for `count` updates (0 clears it).
  std::function<void(int count)> update_toast;
  // Redraws the six macro tiles of a page from the macro store; false without a mixer page.
  std::function<bool(int page)> refresh_macro_page;
  // The modal maker-account sign-in; true when it was accepted. Empty: the sign-in dialog.
  std::function<bool(QWidget* parent)> sign_in;
};

// A folder or file name as a title: the last extension dropped, "_" to blanks, each letter
// that starts the text or follows a non-letter upper-cased, the others lower-cased.
QString _display_name_from_file(const QString& name);
// A plugin description as a card shows it: at most 120 characters, else 118 and "…".
QString _card_description(const QString& text);

class PluginsPage : public QObject, public WidgetSyncPage, public MarketplaceHost {
  Q_OBJECT
 public:
  // Durations of the page's timers (tests shorten them).
  struct Timings {
    int notice_ms = 3500;
    int remove_arm_ms = 2500;
    int bypass_arm_ms = 4000;
    int installing_ms = 12000;
    int sent_flash_ms = 2600;
  };

  PluginsPage(SettingsDialog& view, PluginsPageHooks hooks);
  ~PluginsPage() override;

  // The page of a settings view, or null while the view has not built it.
  static PluginsPage* of(QObject* view);

  SettingsDialog& view() const { return _view; }
  Timings timings;

  // --- Views and cards ---------------------------------------------------------------------
  QWidget* _build_plugins5();
  bool _s5_plug_show_view(int index);
  void _s5_plug_header_collapse(int value);
  void _s5_reflow_plugin_cards(int width);
  void _s5_rebuild_installed_plugins();
  void _s5_build_pending_review(QVBoxLayout* layout);
  void _s5_trust_and_load(const QString& digest, const PendingPackage& info);
  void _s5_remove_pending(const QString& digest, const PendingPackage& info);
  void _s5_note_installing(const QString& name, bool on) override;
  void _s5_installing_timeout(const QString& name);
  QWidget* _s5_downloading_card(const QString& name);

  // What a card shows of one plugin: read from a loaded plugin (every probe contained), or
  // kept from one that quarantine unloaded.
  struct CardFacts {
    QString id, name, version, author, description, icon, icon_color, folder;
    bool macros = false, slider = false, widget = false;
    bool has_settings = false, has_macro_page = false;
    QString package_dir;
  };
  static CardFacts _card_facts(const PluginPtr& plugin, const QString& folder);
  struct QuarantineEntry {
    QString reason;
    std::optional<QString> safe;
    bool operator==(const QuarantineEntry& o) const { return reason == o.reason && safe == o.safe; }
  };
  QWidget* _s5_plugin_card(const CardFacts& facts, const PluginPtr& plugin, bool verified, bool enabled,
                           const std::optional<QuarantineEntry>& quarantine);
  QWidget* _s5_plugin_card_dormant(const QString& folder);
  QWidget* _s5_plugin_card_legacy(const QString& name);
  QPushButton* _s5_bypass_btn();
  QPushButton* _s5_plug_iconbtn(const QString& icon, const QString& color, const QString& tooltip,
                                std::function<void()> cb);
  PluginPtr _find_plugin_by_folder(const QString& folder) const;

  // --- Actions -----------------------------------------------------------------------------
  void _send_widget_hide(const QStringList& widget_ids, bool hide);
  void _on_s5_toggle_plugin(const QString& folder, bool enabled);
  void _on_s5_plug_updates(const CatalogList& entries);
  void _quarantine_disable(const QString& name);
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

  // --- State -------------------------------------------------------------------------------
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
  std::optional<int> _viewport_w;
  struct UpdateSlot {
    QString version;
    QPointer<QPushButton> button;
    QPointer<QLabel> chip;
  };
  std::map<QString, UpdateSlot> _update_slots;
  struct CardPrompt {
    QPointer<QWidget> cluster, prompt;
    QPointer<QLabel> label;
    QPointer<QPushButton> install, no;
    QPointer<S5Toggle> toggle;
  };
  std::map<QString, CardPrompt> _card_prompts;
  std::map<QString, QuarantineEntry> _quarantine;
  // Plugins quarantine unloaded in this run: their cards stay, dimmed, from these facts
  // (keyed by lower-case display name).
  std::map<QString, CardFacts> _quarantined_cards;
  std::set<QString> _installing;
  std::map<QString, int> _installing_serial;
  QPointer<QWidget> _notice;
  QPointer<QLabel> _notice_text;
  QPointer<QWidget> _install_bar;
  QPointer<QLabel> _install_bar_text;
  QPointer<QPushButton> _install_bar_skip, _install_bar_ok;
  QList<QPair<QLabel*, QString>> _favicon_queue;
  bool _bypass_armed = false;
  QPointer<QPushButton> _bypass;
  QPointer<_MarketplaceFetchWorker> _s5_plug_fetch;
  std::vector<QPointer<_PluginInstallWorker>> _update_workers;
  std::map<QString, QPointer<QPushButton>> _send_buttons;
  // The last catalog answer's updates (lower-case name -> entry), lit again after every
  // rebuild, and the names updated on disk in this run (no longer offered).
  std::map<QString, CatalogEntry> _catalog_updates;
  std::set<QString> _updated_names;
  int _notice_seq = 0;
  int _catalog_answers = 0;

 private:
  void remove_items(QBoxLayout* layout);
  void restyle_segments();
  QScrollArea* view_scroll(int index) const;
  void arm_remove(QPushButton* btn, const QString& target);
  void disarm_remove(QPushButton* btn);
  void redraw_bypass();
  QWidget* build_settings_view();
  void build_notice_and_bar(QVBoxLayout* layout);
  bool sign_in();
  void light_update(const QString& key, const CatalogEntry& entry);
  void install_answer(const PluginPtr& plugin, const Json& manifest, bool install);

  SettingsDialog& _view;
  PluginsPageHooks _hooks;
};

}  // namespace ostrel
