#pragma once
// The Discover page of the plugin marketplace: featured carousel, search, category pills and
// a grid of square tiles with two promotional cards woven in. A press on a card or tile
// installs its entry on a worker thread, with a download overlay on the card or tile itself.
// Embedded by the Plugins page; transparent, it draws on whatever its host paints. GUI thread
// only. The page, its catalog, search and pills live in marketplace_browser.cpp; the carousel
// in marketplace_carousel.cpp, the tile grid and promotional cards in marketplace_tiles.cpp,
// the install flow and its overlay in marketplace_install.cpp.
#include "plugins/discover_grid.h"
#include "plugins/discover_hero.h"
#include "plugins/marketplace_carousel.h"
#include "plugins/marketplace_catalog.h"
#include "ui/slice_builder.h"

#include <QFrame>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <vector>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;

namespace ostrel {

class _PluginInstallWorker;

// What the Discover page tells its host (the Plugins page) while an install runs, so the
// host can show a placeholder in its installed list.
class MarketplaceHost {
 public:
  virtual ~MarketplaceHost() = default;
  virtual void _s5_note_installing(const QString& name, bool on) = 0;
};

// The trimmed text, cut to n - 1 characters (trailing blanks dropped) plus "…" when longer
// than n.
QString _trunc(const QString& text, int n);

class MarketplaceBrowser : public QWidget {
  Q_OBJECT
 public:
  MarketplaceBrowser(QSettings* settings, QWidget* parent = nullptr, std::function<void()> on_manage = {});
  ~MarketplaceBrowser() override;

  // Drops the results of the catalog fetch and of every running install: the threads run
  // to their end and nothing reaches this page any more. The host calls it before it closes.
  void cleanup();
  // Rebuild the carousel and the tiles from the entries held and the plugins folder as it
  // is now (the host calls both after it removes a plugin).
  void _build_featured();
  void _build_cards();

  // Columns of the grid for a width: width / 172, held within 2 to 4.
  static int _grid_columns_for(int width);

  struct Card {
    QString id;
    QPointer<QFrame> frame;  // built when the grid first places it
    CatalogEntry data;
    bool installed = false;
    bool show = true;
  };

  // The tiles, the carousel and the pills are built a slice at a time (the tiles' first slice
  // at once): a long catalog never holds the window's thread.
  bool building() const {
    return _tile_slices.running() || _featured_slices.running() || _pill_slices.running();
  }
  const SliceBuilder& tile_slices() const { return _tile_slices; }

  static constexpr int _CAR_STEP = 210;

  // The host told of installs (the Plugins page); null for none.
  void set_host(MarketplaceHost* host) { _host_settings = host; }

  // --- What the host and the tests read ------------------------------------------------------
  QScrollArea* page_scroll() const { return _page_scroll; }
  const std::vector<Card>& cards() const { return _cards; }  // display order
  const QString& active_cat() const { return _active_cat; }
  const QSet<QString>& installing() const { return _installing; }
  const std::map<QString, QPointer<QFrame>>& dl_tiles() const { return _dl_tiles; }
  const std::vector<QPointer<_PluginInstallWorker>>& workers() const { return _workers; }
  int grid_cols() const { return _grid_cols; }
  const std::vector<QPointer<QFrame>>& grid_promos() const { return _grid_promos; }
  bool intro_played() const { return _intro_played; }
  // The intro's tiles have floated in and the rows laid out again where they landed.
  bool intro_settled() const { return _intro_settled; }
  QWidget* carousel_box() const { return _carousel_box; }
  _GrabScroll* carousel() const { return _carousel; }
  QPushButton* car_prev() const { return _car_prev; }
  QPushButton* car_next() const { return _car_next; }
  const std::vector<QPointer<QFrame>>& featured_cards() const { return _featured_cards; }
  QLineEdit* search() const { return _search; }
  QLabel* stats() const { return _stats; }
  const std::vector<QPushButton*>& pills() const { return _pills; }
  QLabel* status() const { return _status; }
  DiscoverGrid* grid() const { return _grid; }
  // The catalog fetch while it runs.
  _MarketplaceFetchWorker* fetch_worker() const;

  // --- Steps -------------------------------------------------------------------------------
  void _on_loaded(CatalogList entries);
  void _on_fetch_error(const QString& text);
  void _build_category_pills();
  void _select_category(const QString& cat);
  void _apply_filters();
  // `width` < 0: the grid's width (else the page's, else 380).
  void _relayout_grid(bool force = false, int width = -1);
  QFrame* _make_featured_card(const CatalogEntry& entry);
  QFrame* _make_tile(const CatalogEntry& entry, bool installed, QWidget* parent = nullptr);
  QFrame* _make_promo(int index);
  void _tile_install(const QString& id);
  void _featured_install(const QString& id);
  void _install_plugin(const CatalogEntry& entry, QFrame* frame);
  void _play_intro(int tries_left);
  void _update_arrows();
  void _scroll_carousel(int direction);
  void _set_status(const QString& text, const QString& color);
  bool _is_installed(const CatalogEntry& entry, const QSet<QString>& present) const;
  const Card* _card(const QString& id) const;

  // The maker website's two promotional pages.
  static QString _promo_url(int index);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void _note_host(const QString& name, bool on);
  void _install_done(const QString& id, const QString& name);
  void _install_failed(const QString& id, const QString& name, const QString& reason);
  void _rebuild_all();
  void _card_hover(QFrame* card, bool enter);
  // Places the next shown tile (building it first); false when every shown tile is placed.
  bool _place_next_tile();
  QFrame* _tile_frame(Card& card);
  void _tile_hover(QFrame* tile, bool enter);
  void _place_arrows();

  QScrollArea* _page_scroll = nullptr;
  MarketplaceHost* _host_settings = nullptr;
  CatalogList _plugins;
  std::vector<Card> _cards;  // display order
  QString _active_cat = QStringLiteral("All");
  QSet<QString> _installing;
  std::map<QString, QPointer<QFrame>> _dl_tiles;
  std::vector<QPointer<_PluginInstallWorker>> _workers;
  int _grid_cols = 0;
  std::vector<QPointer<QFrame>> _grid_promos;
  bool _intro_played = false;
  bool _intro_settled = false;
  QSettings* _settings;
  std::function<void()> _on_manage;

  // Widgets.
  QWidget* _carousel_box = nullptr;  // the carousel and its arrows
  _GrabScroll* _carousel = nullptr;
  QHBoxLayout* _car_row = nullptr;
  QPushButton* _car_prev = nullptr;
  QPushButton* _car_next = nullptr;
  std::vector<QPointer<QFrame>> _featured_cards;
  QLineEdit* _search = nullptr;
  QLabel* _stats = nullptr;
  QScrollArea* _pill_scroll = nullptr;
  QHBoxLayout* _pill_row = nullptr;
  std::vector<QPushButton*> _pills;
  QLabel* _status = nullptr;
  DiscoverGrid* _grid = nullptr;
  // Where the grid's placement stands: the shown cards in order, the next to place, its cell.
  struct Placement {
    std::vector<size_t> shown;  // indices into _cards
    size_t next = 0;
    int cols = 2, col = 0, tile_rows = 0;
  };
  Placement _place;
  SliceBuilder _tile_slices;
  SliceBuilder _featured_slices;
  SliceBuilder _pill_slices;
  // The catalog fetch while it runs (its results are dropped after cleanup()).
  QPointer<_MarketplaceFetchWorker> _fetch_worker;
  int _intro_serial = 0;
};

}  // namespace ostrel
