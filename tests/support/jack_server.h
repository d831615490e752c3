#pragma once
// A private JACK server on the dummy driver for MIDI tests: its own server name (set as
// JACK_DEFAULT_SERVER for this process, so every JACK client of the test talks to it), never
// auto-started by clients, stopped by process id.
#include "support/child_process.h"
#include "support/test_env.h"

#include <QString>

#include <memory>
#include <mutex>
#include <vector>

class RtMidiIn;

namespace ostrel::test {

class JackServer {
 public:
  JackServer() = default;
  ~JackServer();
  // Starts jackd and waits until jack_lsp lists its ports. False (with `error`) when it cannot.
  bool start(QString* error = nullptr);
  // Starts it, then probes the program's capabilities as start-up does; false (with `error`)
  // also when the program finds no MIDI.
  bool start_for_midi(QString* error);
  void stop();
  QString name() const { return _name; }
  // jack_lsp output against this server ("" on failure).
  QString lsp() const;
  // Whether the server process is still there, and the end of what it printed: a client that
  // cannot open tells nothing of why, the server's log does.
  bool running() const { return _proc.running(); }
  QString log_tail(int bytes = 3000) const;

 private:
  ChildProcess _proc;
  QString _name;
  QString _log;
};

// Requires the JACK tools, then starts `server` (a JackServer) for the program's MIDI: the
// test fails when it cannot.
#define OSTREL_START_JACK_FOR_MIDI(server)                                      \
  OSTREL_REQUIRE_TOOL("jackd");                                                 \
  OSTREL_REQUIRE_TOOL("jack_lsp");                                              \
  do {                                                                          \
    QString jack_error_;                                                        \
    QVERIFY2((server).start_for_midi(&jack_error_), qPrintable(jack_error_));    \
  } while (0)

// A MIDI input port of the test on the running JACK server (client `client`, port `port`)
// that keeps every message it receives, in order.
class JackMidiIn {
 public:
  JackMidiIn(const char* client, const char* port);
  ~JackMidiIn();
  std::vector<std::vector<unsigned char>> messages() const;
  size_t count() const;
  // Forgets what came after the first `n` messages.
  void keep_first(size_t n);

 private:
  static void _received(double, std::vector<unsigned char>* message, void* self);
  mutable std::mutex _m;
  std::vector<std::vector<unsigned char>> _messages;
  std::unique_ptr<RtMidiIn> _in;
};

}  // namespace ostrel::test
