#pragma once
// A reader connected to a fresh fake deck, stopped by the destructor. Shared, as the device
// session and the serial workers hold it.
#include "device/cdc_reader.h"
#include "reader_recorder.h"
#include "support/fake_deck.h"
#include "support/test_env.h"

#include <QtTest>
#include <memory>

namespace ostrel::test {

struct ConnectedReader {
  FakeDeck deck;
  std::shared_ptr<LinkClock> clock;  // null: the real clock
  std::shared_ptr<CDCReader> reader;
  std::unique_ptr<ReaderRecorder> rec;

  // Starts the deck and the reader and waits for the handshake. `tune` runs before start().
  bool open(const std::function<void(CDCReader&)>& tune = {}) {
    if (!deck.start()) return false;
    reader = std::make_shared<CDCReader>(deck.path(), nullptr, clock);
    if (tune) tune(*reader);
    rec = std::make_unique<ReaderRecorder>(*reader, true);
    reader->start();
    return deck.wait_for_line(QStringLiteral("DEV_TYPE"), 5000) &&
           wait_until([&] { return rec->has(QStringLiteral("device_type_rx(R5K)")); }, 5000);
  }
  // Lines the program wrote before this call are on the deck once the answer to a ping, queued
  // on the same link after them, is.
  bool flushed(int timeout_ms = 5000) {
    const int pongs = deck.count(QStringLiteral("PONG"));
    deck.send_line(QStringLiteral("PING"));
    return wait_until([&] { return deck.count(QStringLiteral("PONG")) > pongs; }, timeout_ms);
  }
  void stop() {
    if (reader) {
      reader->requestInterruption();
      reader->quit();
      reader->wait(5000);
    }
  }
  ~ConnectedReader() {
    stop();
    rec.reset();
    reader.reset();
    deck.stop();
  }
};

}  // namespace ostrel::test
