#pragma once
// The dialog in which the user arranges the deck's playlist carousel: drag rows to reorder,
// pin playlists to the front, hide some with the eye, search to find rows. Save writes the
// arrangement the carousel reads (pinned list, manual order, hidden set) and drops the
// carousel's cached covers, so the deck's next carousel follows it.
//
// GUI thread; only the cover downloads run on the thumbnail worker's thread.
#include "core/off_gui.h"
#include "feeds/playlist_carousel.h"
#include "ui/slice_builder.h"

#include <QDialog>
#include <QImage>
#include <QListWidget>
#include <QPointer>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ostrel {

class _PlaylistThumbWorker : public QThread {
  Q_OBJECT
 public:
  explicit _PlaylistThumbWorker(std::vector<std::pair<QString, QString>> pairs, QObject* parent = nullptr);
  void stop() { _stop = true; }
  std::atomic<bool> _stop{false};

 signals:
  void thumb_ready(const QString& uri, const QImage& thumb);

 protected:
  void run() override;

 private:
  std::vector<std::pair<QString, QString>> _pairs;
};

class _PlaylistRowDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  static constexpr int URI = Qt::UserRole + 0;
  static constexpr int NAME = Qt::UserRole + 1;
  static constexpr int OWNER = Qt::UserRole + 2;
  static constexpr int PIX = Qt::UserRole + 3;
  static constexpr int HIDDEN = Qt::UserRole + 4;
  static constexpr int TRACKS = Qt::UserRole + 5;
  static constexpr int PINNED = Qt::UserRole + 6;
  static constexpr int ROW_H = 66;

  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  static QRect eyeRect(const QRect& r);
  static QRect pinRect(const QRect& r);
  // The row's second line ("<owner>  ·  <n> songs", "   ·   Hidden" ...).
  static QString sub_line(const QString& owner, qint64 tracks, bool hidden);
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class _ReorderList : public QListWidget {
  Q_OBJECT
 public:
  explicit _ReorderList(QWidget* parent = nullptr);
  void _toggle_pin(int row);

 signals:
  void hiddenChanged();
  void pinChanged();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
};

class PlaylistOrderDialog : public QDialog {
  Q_OBJECT
 public:
  PlaylistOrderDialog(QSettings* settings, QWidget* parent = nullptr);
  ~PlaylistOrderDialog() override;

  QSettings* _s;
  QPointer<_PlaylistThumbWorker> _thumb_worker;
  QHash<QString, QListWidgetItem*> _item_by_uri;
  QLineEdit* _search = nullptr;
  _ReorderList* _list = nullptr;
  QLabel* _status = nullptr;
  QPushButton* _save_btn = nullptr;
  QPushButton* _reset_btn = nullptr;
  QPushButton* _cancel_btn = nullptr;

  // Fills the list from the service; the request runs off the window's thread and only the
  // latest one's answer is taken.
  void _load();
  void _on_thumb(const QString& uri, const QImage& thumb);
  void _filter(const QString& text);
  void _update_status();
  void _on_reset();
  void _on_save();
  // Lets the thumbnail worker go at once: it ends on its own after its current download.
  void _stop_worker();
  // True once a load filled the list: Save is refused before, so an empty list never
  // replaces a stored arrangement.
  bool loaded() const { return _loaded; }

 protected:
  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void apply_style();
  struct Loaded {
    bool linked = true;  // false: no Spotify credentials stored
    std::vector<LibraryPlaylist> playlists;
    QString error;
  };
  void _on_loaded(Loaded loaded);
  bool _loaded = false;
  // The rows of a long library, a slice at a time; Save waits for the last of them.
  SliceBuilder _row_slices;
  RequestGeneration _loads;
  // Pins and hidden marks of playlists the load did not bring (beyond the first 50): kept
  // as they were by Save.
  QStringList _unseen_pinned, _unseen_hidden, _unseen_order;
};

// Opens the dialog modally over `parent` (the settings view's "Reorder Library Playlists…").
int _open_playlist_order_dialog(QSettings* settings, QWidget* parent);

}  // namespace ostrel
