#pragma once
// The title bar's connection dot and text and its settings button, shown on the mixer page
// only. The dot and text follow the device session; the window's reconnect shows
// "Reconnecting..." until the link reports again.
#include <QObject>
#include <QString>

#include <functional>

class QHBoxLayout;
class QLabel;

namespace ostrel {

class DeviceSession;
class IconHoverButton;

class TitleBarStatus : public QObject {
  Q_OBJECT
 public:
  // Adds the dot, the text and the button to the title bar's row.
  TitleBarStatus(QHBoxLayout* row, DeviceSession* session, std::function<void()> open_settings, QObject* parent);

  void _set_connection_status(bool connected, const QString& message);
  // Wizard pages hide all three.
  void set_shown(bool on);
  void refresh_theme();

  QLabel* dot() const { return _dot; }
  QLabel* text() const { return _text; }
  IconHoverButton* settings_button() const { return _settings_btn; }

 private:
  void on_link(bool connected, bool frozen);

  QLabel* _dot = nullptr;
  QLabel* _text = nullptr;
  IconHoverButton* _settings_btn = nullptr;
  QString _color;
  bool _shown = false;
};

}  // namespace ostrel
