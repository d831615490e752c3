#pragma once
// One tile of the macro grid: shows a slot's label, colour and icon, glows on a press, and
// reports clicks, drops of another tile and its menu choices. It never writes the macro
// store; the page pushes new values back through the setters. GUI thread only.
#include "core/off_gui.h"

#include <QImage>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class QMenu;
class QPropertyAnimation;
class QSequentialAnimationGroup;

namespace ostrel {

class MacroButton : public QWidget {
  Q_OBJECT
  Q_PROPERTY(double flashLevel READ flashLevel WRITE setFlashLevel)

 public:
  static constexpr const char* MIME = "application/x-macro-index";

  explicit MacroButton(const QString& label = QStringLiteral("Macro"), const QString& color = QString(),
                       const QString& icon_name = QString(), QWidget* parent = nullptr);

  void setLabel(const QString& text);
  void setColor(const QString& color);
  void setIconName(const QString& name);
  void flash();

  QString label() const { return _label; }
  QString color() const { return _color; }
  QString iconName() const { return _icon_name; }
  bool has_icon_image() const { return !_icon_image.isNull(); }
  // The icon file is still being read (tests wait for it).
  bool icon_pending() const { return _icon_pending; }
  double flashLevel() const { return _flash; }
  void setFlashLevel(double v);
  bool hovered() const { return _hover; }

  // The global slot 0-23 the tile stands for; -1 until the page sets it.
  int global_idx() const { return _global_idx; }
  void set_global_idx(int g) { _global_idx = g; }
  // Paint opacity: 1.0 on a visible page, lower on the others; repaints only on a change.
  double page_dim() const { return _page_dim; }
  void set_page_dim(double dim);

  // The context menu as it is shown (tests pick entries from it).
  QMenu* _build_menu();

 signals:
  void editRequested();
  void deleteRequested();
  void swapRequested(int source, int target);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;

 private:
  void _load_icon();
  void _start_drag(const QPoint& hot_spot);

  QString _label;
  QString _color;
  QString _icon_name;
  int _global_idx = -1;
  double _page_dim = 1.0;
  QImage _icon_image;
  bool _icon_pending = false;
  RequestGeneration _icon_requests;
  bool _hover = false;
  bool _pressed = false;
  double _flash = 0.0;
  std::optional<QPoint> _drag_start;
  QPointer<QSequentialAnimationGroup> _flash_anim;
};

}  // namespace ostrel
