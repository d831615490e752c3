#pragma once
// A private JACK server on the dummy driver for MIDI tests: its own server name (set as
// JACK_DEFAULT_SERVER for this process, so every JACK client of the test talks to it), never
// auto-started by clients, stopped by process id.
#include "support/child_process.h"

#include <QString>

namespace ostrel::test {

class JackServer {
 public:
  JackServer() = default;
  ~JackServer();
  // Starts jackd and waits until jack_lsp lists its ports. False (with `error`) when it cannot.
  bool start(QString* error = nullptr);
  void stop();
  QString name() const { return _name; }
  // jack_lsp output against this server ("" on failure).
  QString lsp() const;

 private:
  ChildProcess _proc;
  QString _name;
};

}  // namespace ostrel::test
