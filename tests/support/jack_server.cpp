#include "support/jack_server.h"

#include "support/test_env.h"

#include "core/capabilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

#include <RtMidi.h>

namespace ostrel::test {

JackServer::~JackServer() {
  stop();
  // Read by a failing test before this point; nothing of a run is left in the shared /tmp.
  if (!_log.isEmpty()) QFile::remove(_log);
}

bool JackServer::start(QString* error) {
  _name = QStringLiteral("ostrel_test_%1").arg(QCoreApplication::applicationPid());
  qputenv("JACK_DEFAULT_SERVER", _name.toUtf8());
  qputenv("JACK_NO_START_SERVER", "1");
  qputenv("JACK_NO_AUDIO_RESERVATION", "1");
  _log = QDir::temp().filePath(_name + QStringLiteral(".log"));
  const QString& log = _log;
  // "-r" before the driver: no realtime scheduling (containers refuse it). Without realtime
  // the clients' process threads lag behind the period on a busy machine; in the default
  // asynchronous mode the server then starts the next cycle anyway, the sending client clears
  // its MIDI buffer again before the receiver has read it, and the event is gone. "-S" with a
  // long client time-out makes every cycle wait for all clients, as they keep up on a
  // realtime system.
  if (!_proc.start(QStringLiteral("jackd"),
                   {QStringLiteral("-r"), QStringLiteral("-S"), QStringLiteral("-t"), QStringLiteral("10000"),
                    QStringLiteral("-n"), _name, QStringLiteral("-d"), QStringLiteral("dummy"), QStringLiteral("-r"),
                    QStringLiteral("48000"), QStringLiteral("-p"), QStringLiteral("256")},
                   {}, log)) {
    if (error) *error = QStringLiteral("jackd did not start");
    return false;
  }
  const bool ok = _proc.wait_ready([this] { return lsp().contains(QLatin1String("system:")); }, 10000);
  if (!ok && error) *error = QStringLiteral("jackd did not come up");
  return ok;
}

bool JackServer::start_for_midi(QString* error) {
  if (!start(error)) return false;
  ostrel::_probe_capabilities();
  if (!ostrel::HAS_MIDI && error) *error = QStringLiteral("the program found no MIDI with the JACK server up");
  return ostrel::HAS_MIDI;
}

void JackServer::stop() {
  if (_proc.running()) _proc.stop(3000);
}

QString JackServer::lsp() const {
  QProcess p;
  p.start(QStringLiteral("jack_lsp"), QStringList());
  if (!p.waitForFinished(deadline_ms(3000))) {
    p.kill();
    p.waitForFinished(1000);
    return QString();
  }
  return QString::fromUtf8(p.readAllStandardOutput());
}

QString JackServer::log_tail(int bytes) const {
  QFile f(_log);
  if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("(no server log)");
  if (f.size() > bytes) f.seek(f.size() - bytes);
  return QString::fromUtf8(f.readAll());
}

JackMidiIn::JackMidiIn(const char* client, const char* port)
    : _in(std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, client)) {
  _in->setCallback(&JackMidiIn::_received, this);
  _in->openVirtualPort(port);
}

JackMidiIn::~JackMidiIn() { _in->closePort(); }

void JackMidiIn::_received(double, std::vector<unsigned char>* message, void* self) {
  auto* in = static_cast<JackMidiIn*>(self);
  std::lock_guard<std::mutex> l(in->_m);
  in->_messages.push_back(*message);
}

std::vector<std::vector<unsigned char>> JackMidiIn::messages() const {
  std::lock_guard<std::mutex> l(_m);
  return _messages;
}

size_t JackMidiIn::count() const {
  std::lock_guard<std::mutex> l(_m);
  return _messages.size();
}

void JackMidiIn::keep_first(size_t n) {
  std::lock_guard<std::mutex> l(_m);
  if (_messages.size() > n) _messages.resize(n);
}

}  // namespace ostrel::test
