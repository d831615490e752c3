#pragma once
// The Discover page of the plugin marketplace: featured carousel, search, category pills and
// a grid of square tiles with two promotional cards woven in. A press on a card or tile
// installs its entry on a worker thread, with a download overlay on the card or tile itself.
// Embedded by the Plugins page; transparent, it draws on whatever its host paints. GUI thread
// only.
#include "plugins/marketplace_catalog.h"

#include <QFrame>
#include <QPixmap>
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

// A picture panel: the picture cropped to cover the panel and shaded, or the program's logo
// on a dark ground; coming soon: a plain dark ground.
class _DiscoverHero : public QWidget {
  Q_OBJECT
 public:
  _DiscoverHero(int radius, const QString& picture_path, bool all_corners, bool coming_soon,
                QWidget* parent = nullptr);
  bool has_picture() const { return !_pix.isNull(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int _radius;
  bool _all_corners;
  bool _coming_soon;
  QPixmap _pix;
};

// The carousel's horizontal scroll area, dragged sideways with the left button. The moved
// flag tells whether the last drag travelled more than 3 px; the wheel is left to the page.
class _GrabScroll : public QScrollArea {
  Q_OBJECT
 public:
  explicit _GrabScroll(QWidget* parent = nullptr);
  bool moved() const { return _moved; }
  // A drag may also begin on a card (which then forwards the pointer here).
  void _drag_press(int global_x);
  void _drag_move(int global_x);
  void _drag_release();
  bool dragging() const { return _dragging; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  bool _dragging = false;
  bool _moved = false;
  int _press_x = 0;
  int _press_value = 0;
};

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
    QPointer<QFrame> frame;
    CatalogEntry data;
    bool installed = false;
    bool show = true;
  };

  // --- State the host and the tests read -----------------------------------------------------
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
  QSettings* _settings;
  std::function<void()> _on_manage;

  static constexpr int _CAR_STEP = 210;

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
  QWidget* _grid_host = nullptr;
  QGridLayout* _grid = nullptr;
  // The catalog fetch while it runs (its results are dropped after cleanup()).
  QPointer<_MarketplaceFetchWorker> _fetch_worker;

  // --- Steps -------------------------------------------------------------------------------
  void _on_loaded(CatalogList entries);
  void _on_fetch_error(const QString& text);
  void _build_category_pills();
  void _select_category(const QString& cat);
  void _apply_filters();
  // `width` < 0: the grid's width (else the page's, else 380).
  void _relayout_grid(bool force = false, int width = -1);
  QFrame* _make_featured_card(const CatalogEntry& entry);
  QFrame* _make_tile(const CatalogEntry& entry, bool installed);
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
  void _tile_hover(QFrame* tile, bool enter);
  void _place_arrows();

  int _intro_serial = 0;
};

}  // namespace ostrel
