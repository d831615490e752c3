/*
 * Builds the title bar's link display and keeps it in step with the device session. Session
 * signals lead to `on_link`, which turns the connected and frozen flags into a text and a colour;
 * the colour is stored and `refresh_theme` writes it into the dot's style sheet. Callers can also
 * set a status directly, and it stays until the next signal replaces it.
 */
#include "app/title_bar_status.h"

#include "session/device_session.h"
#include "ui/icon_hover_button.h"
#include "ui/palette.h"

#include <QHBoxLayout>
#include <QLabel>

namespace ostrel {

TitleBarStatus::TitleBarStatus(QHBoxLayout* row, DeviceSession* session, std::function<void()> open_settings,
                               QObject* parent)
    : QObject(parent) {
  _dot = new QLabel;
  _dot->setObjectName(QStringLiteral("title_conn_dot"));
  _dot->setFixedSize(8, 8);
  _text = new QLabel;
  _text->setTextFormat(Qt::PlainText);
  _text->setObjectName(QStringLiteral("title_conn_text"));
  _text->setFont(QFont(MONO(), 9));
  _settings_btn = new IconHoverButton(QStringLiteral("fa5s.cog"), 34, nullptr, 0.42);
  _settings_btn->setObjectName(QStringLiteral("title_settings"));
  _settings_btn->setToolTip(QStringLiteral("Settings"));
  connect(_settings_btn, &QPushButton::clicked, this, [open_settings] {
    // Calling an empty std::function throws, so a click without a handler does nothing.
    if (open_settings) open_settings();
  });
  row->addWidget(_dot, 0, Qt::AlignVCenter);
  row->addSpacing(6);
  row->addWidget(_text, 0, Qt::AlignVCenter);
  row->addSpacing(10);
  row->addWidget(_settings_btn);
  row->addSpacing(4);
  if (session) {
    connect(session, &DeviceSession::connection_status_changed, this,
            [this](bool connected, bool frozen) { on_link(connected, frozen); });
    // "Reconnecting..." holds only until the attempt has its answer, also one that changed
    // nothing (no deck found).
    connect(session, &DeviceSession::reconnect_answered, this, [this, session](bool, const QString&) {
      // The signal's own arguments are ignored: the state is read back from the session, so an
      // unchanged link still replaces the waiting text.
      const LinkState link = session->link_state();
      on_link(link.connected, link.frozen);
    });
  }
  _set_connection_status(false, QStringLiteral("Disconnected"));
  set_shown(false);
}

void TitleBarStatus::on_link(bool connected, bool frozen) {
  // Frozen counts only while connected; a frozen flag on a lost link still shows "Disconnected".
  if (connected && frozen) {
    _color = ORANGE;
    _text->setText(QStringLiteral("Not responding"));
    refresh_theme();
    return;
  }
  _set_connection_status(connected, connected ? QStringLiteral("Connected") : QStringLiteral("Disconnected"));
}

void TitleBarStatus::_set_connection_status(bool connected, const QString& message) {
  // The colour depends on the message's wording: when not connected, only text starting with
  // exactly "Reconnecting" gives orange, so rewording it turns the dot gray.
  _color = connected ? GREEN : (message.startsWith(QLatin1String("Reconnecting")) ? ORANGE : GRAY);
  _text->setText(message);
  refresh_theme();
}

void TitleBarStatus::set_shown(bool on) {
  _shown = on;
  _dot->setVisible(on);
  _text->setVisible(on);
  _settings_btn->setVisible(on);
}

void TitleBarStatus::refresh_theme() {
  // A radius of 4 is half the dot's fixed 8 px side, which makes it round.
  _dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(_color));
  _text->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(GRAY));
  _settings_btn->_set_icon(GRAY);
}

}  // namespace ostrel
