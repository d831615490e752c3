#pragma once
// One row of the Connections page: icon, name and description, then either CONNECT or the
// orange "Connected" status with EDIT. Both buttons call the same handler.
#include "core/off_gui.h"

#include <QFrame>
#include <QPixmap>
#include <functional>

class QLabel;
class QPushButton;
class QWidget;

namespace ostrel {

class _S5ServiceCard : public QFrame {
  Q_OBJECT
 public:
  _S5ServiceCard(const QString& icon_path, const QString& name, const QString& desc,
                 const std::function<void()>& on_click = {}, bool connected = false,
                 const QString& connect_label = QStringLiteral("Connect"), QWidget* parent = nullptr);

  void set_connected(bool connected);
  // Shows the picture of `icon_path` once it is decoded (off the window's thread).
  void set_icon(const QString& icon_path);
  // A picture asked for is still being decoded (tests wait for it).
  bool icon_pending() const { return _icon_pending; }
  bool is_connected() const { return _connected; }

  // True when the image should sit on a light chip (dark monochrome logos).
  static bool _is_dark_icon(const QImage& image);
  // The pixmap set_icon shows for an image (null for a null image).
  static QPixmap _icon_pixmap(const QImage& image);

  QLabel* _icon = nullptr;
  QLabel* _name = nullptr;
  QLabel* _desc = nullptr;
  QWidget* _status = nullptr;
  QPushButton* _connect_btn = nullptr;
  QPushButton* _edit_btn = nullptr;

 private:
  std::function<void()> _on_click;
  bool _connected = false;
  RequestGeneration _icon_requests;
  bool _icon_pending = false;
};

}  // namespace ostrel
