#pragma once
// A device session with its real reader on a fresh fake deck, for tests of what reaches the
// deck through the session (no window, no port enumeration).
#include "device/device_participant.h"
#include "session/device_session.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QSettings>
#include <memory>

namespace ostrel::test {

struct DeckSession {
  TestEnv env;
  QSettings settings{env.settings_file(), QSettings::IniFormat};
  FakeDeck deck;
  std::unique_ptr<DeviceSession> session;

  // Connects and waits for the handshake. The boot sync follows the deck's type after
  // `boot_sync_ms`; `part`, when given, follows the deck as the master-volume sync does.
  bool open(int boot_sync_ms = 600000, DeviceParticipant* part = nullptr) {
    if (!deck.start()) return false;
    SessionIntervals iv;
    iv.boot_sync_ms = boot_sync_ms;
    session = std::make_unique<DeviceSession>(&settings, iv);
    if (part) session->add_participant(part, DeviceParticipant::kMasterSync);
    session->set_serial_available(true);
    session->select_port(deck.path());
    session->_start_device_monitoring();
    return wait_until([&] { return session->device_connected() && deck.count(QStringLiteral("DEV_TYPE")) == 1; }, 5000);
  }
  ~DeckSession() {
    session.reset();
    deck.stop();
  }
};

}  // namespace ostrel::test
