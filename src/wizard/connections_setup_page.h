#pragma once
// The Connections page: four service tiles that open the services' connection dialogs and
// mark each service that is set up. Continue (or Skip, while nothing is set up) finishes
// setup. The page writes nothing itself: the dialogs store what the user enters.
#include "core/off_gui.h"

#include <QFrame>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QSettings>
#include <QWidget>

#include <functional>

class QLabel;
class QPropertyAnimation;
class QPushButton;

namespace ostrel {

class PrimaryBtn;

// A frosted panel: a backdrop picture under a light veil, square top corners, rounded bottom.
class _GlassPanel : public QWidget {
  Q_OBJECT
 public:
  explicit _GlassPanel(QWidget* parent = nullptr, const QColor& veil = QColor(255, 255, 255, 56), int radius = 16);
  void set_backdrop(const QPixmap& pixmap);
  QPixmap backdrop() const { return _backdrop; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPixmap _backdrop;
  QColor _veil;
  int _radius;
};

// One service tile: the service's picture, "Ostrel" with a verified mark, the name and a line
// about it; a "CONNECTED" badge; and, under the pointer, a frosted panel that slides up with
// the Connect (or Edit) button.
class _ServiceCard : public QFrame {
  Q_OBJECT
 public:
  static constexpr int W = 160;
  static constexpr int H = 188;
  static constexpr int IMG_H = 84;
  static constexpr int RADIUS = 16;

  _ServiceCard(const QString& image_file, const QString& name, const QString& description, const QString& color,
               std::function<void()> on_connect, QWidget* parent = nullptr);

  void set_connected(bool connected);
  bool is_connected() const { return _connected; }

  // The header picture: the image covering 160 x 84 with rounded top corners, or a flat grey
  // block when the file cannot be read.
  static QPixmap _header_pixmap(const QString& path);
  // The description word-wrapped to `width` in at most two lines, the second elided.
  static QString _two_lines(const QString& text, const QFont& font, int width, const QPaintDevice* device = nullptr);
  // The description's font: 9 points, or smaller (down to 7) until `text` takes at most two
  // lines of `width` on `device` (the default resolution without one).
  static QFont _description_font(const QString& text, int width, const QPaintDevice* device = nullptr);

  QLabel* _image = nullptr;
  QWidget* _body = nullptr;
  QLabel* _name = nullptr;
  QLabel* _desc = nullptr;
  QLabel* _badge = nullptr;
  _GlassPanel* _overlay = nullptr;
  QPushButton* _action = nullptr;
  bool _backdrop_made = false;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  void _place_badge();
  void _slide_overlay(int y, bool hide_at_end);
  void _make_backdrop();

  QString _color;
  std::function<void()> _on_connect;
  bool _connected = false;
  QPointer<QPropertyAnimation> _slide;
};

class ConnectionsSetupPage : public QWidget {
  Q_OBJECT
 public:
  ConnectionsSetupPage(QSettings* settings, std::function<void()> on_done, std::function<void()> on_skip,
                       QWidget* parent = nullptr);

  // Sets every tile from what is stored and shows Skip or Continue, once the stores have
  // answered (read off the window's thread).
  void _refresh();
  // Marks the tiles of `connected` (keys) as set up, the others not; Skip while none is.
  void _apply_connected(const QSet<QString>& connected);
  // Opens a tile's dialog (key: spotify, ha, discord, obs) modally; refreshes when it closes.
  void _open(const QString& key);

  QHash<QString, _ServiceCard*> _cards;
  QList<_ServiceCard*> _intro_order;
  QPushButton* _skip_btn = nullptr;
  PrimaryBtn* _continue_btn = nullptr;
  bool _intro_played = false;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _play_intro();

  QSettings* _settings;
  RequestGeneration _readings;
  std::function<void()> _on_done;
  std::function<void()> _on_skip;
};

}  // namespace ostrel
