#pragma once
// A reader (shared, as firmware code holds it) connected to a fresh fake deck, with a short
// write time-out so a deck that stops reading is noticed in seconds.
#include "device/cdc_reader.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QtTest>
#include <memory>

namespace ostrel::test {

struct FirmwareDeck {
  FakeDeck deck;
  std::shared_ptr<CDCReader> reader;

  bool open(double write_timeout_s = 0.4) {
    if (!deck.start()) return false;
    reader = std::make_shared<CDCReader>(deck.path());
    reader->_serial_options.write_timeout = write_timeout_s;
    reader->start();
    return deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000) && wait_until([&] { return reader->_ser() != nullptr; }, 5000);
  }
  // The reader took the port back: not paused, lock free, and command lines flow again.
  bool reader_resumed() {
    if (!reader || reader->_paused.is_set() || reader->_transfer_lock.locked()) return false;
    const int from = deck.lines().size();
    reader->write_command(QStringLiteral("PING\n"));
    return deck.wait_for_line(QStringLiteral("PING"), 3000, from);
  }
  void stop() {
    if (reader) {
      reader->requestInterruption();
      reader->quit();
      reader->wait(5000);
    }
  }
  ~FirmwareDeck() {
    stop();
    reader.reset();
    deck.stop();
  }
};

inline QByteArray firmware_image(int size) {
  QByteArray img(size, Qt::Uninitialized);
  quint32 x = 0x12345678u ^ static_cast<quint32>(size);
  for (int i = 0; i < size; ++i) {
    x = x * 1664525u + 1013904223u;
    img[i] = static_cast<char>(x >> 24);
  }
  return img;
}

}  // namespace ostrel::test
