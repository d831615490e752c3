#pragma once
// Fake MPRIS players (the ostrel-fake-mpris-player program) on a private session bus,
// driven through their control interface and stopped by process id.
#include "support/child_process.h"
#include "support/session_bus.h"
#include "support/test_env.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

#include <memory>
#include <vector>

namespace ostrel::test {

inline QString fake_mpris_player_path() {
  return build_dir() + QStringLiteral("/tests/feeds/ostrel-fake-mpris-player");
}

class FakeMprisPlayer {
 public:
  FakeMprisPlayer(PrivateSessionBus& bus, QString name) : _bus(bus), _name(std::move(name)) {}
  bool start() {
    const QString run = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    // The child finds the private bus through this variable; the player's name keeps its log apart
    // from those of other players.
    if (!_proc.start(fake_mpris_player_path(), {_name}, {QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + _bus.address()},
                     run + QStringLiteral("/player-") + _name + QStringLiteral(".log")))
      return false;
    // A started process cannot be reached until it owns its bus name, so wait for that.
    return _proc.wait_ready([&] { return _bus.has_owner(service()); }, 10000);
  }
  QString service() const { return QStringLiteral("org.mpris.MediaPlayer2.") + _name; }
  QString name() const { return _name; }
  bool set_track(const QString& title, const QString& artist, const QString& album, const QString& art_url,
                 qlonglong length_us) {
    return call(QStringLiteral("SetTrack"), {title, artist, album, art_url, length_us});
  }
  bool set_status(const QString& status) { return call(QStringLiteral("SetStatus"), {status}); }
  bool set_position(qlonglong us) { return call(QStringLiteral("SetPos"), {us}); }
  QStringList calls() {
    QDBusInterface i(service(), QStringLiteral("/control"), QStringLiteral("org.ostrel.FakePlayer"), connection());
    QDBusReply<QStringList> r = i.call(QStringLiteral("Calls"));
    // A failed call gives an empty list, just like a player with nothing to list.
    return r.isValid() ? r.value() : QStringList();
  }
  void stop() { _proc.stop(); }

 private:
  QDBusConnection connection() {
    // Qt hands back the existing connection for a known name, so repeated calls share one per
    // player name.
    return QDBusConnection::connectToBus(_bus.address(), QStringLiteral("ostrel-test-") + _name);
  }
  bool call(const QString& method, const QList<QVariant>& args) {
    QDBusInterface i(service(), QStringLiteral("/control"), QStringLiteral("org.ostrel.FakePlayer"), connection());
    const QDBusMessage m = i.callWithArgumentList(QDBus::Block, method, args);
    // An error reply, such as for an absent service, yields false.
    return m.type() == QDBusMessage::ReplyMessage;
  }
  // Held by reference, so the bus must outlive the player.
  PrivateSessionBus& _bus;
  QString _name;
  ChildProcess _proc;
};

}  // namespace ostrel::test
