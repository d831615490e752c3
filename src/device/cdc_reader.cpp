#include "device/cdc_reader.h"

#include "core/capabilities.h"
#include "core/log.h"
#include "core/paths.h"
#include "device/device_line_parser.h"
#include "device/device_text.h"
#include "device/screen_capture.h"

#include <QDir>
#include <QElapsedTimer>

#include <algorithm>

namespace ostrel {

CDCReader::CDCReader(const QString& port, QObject* parent, std::shared_ptr<LinkClock> clock)
    : QThread(parent),
      _port(port),
      _clock(clock ? std::move(clock) : steady_link_clock()),
      _governor(_clock) {}

CDCReader::~CDCReader() {
  if (isRunning()) {
    requestInterruption();
    quit();
    wait();
  }
}

void CDCReader::requestInterruption() {
  QThread::requestInterruption();
  _paused.wake_waiters();
  _nudge_read_loop();
}

void CDCReader::_nudge_read_loop() {
  // The port is stored before the loop's first test of the request, so a request made
  // before it exists is seen by that test instead.
  if (auto port = _ser()) port->nudge();
}

std::shared_ptr<SerialPort> CDCReader::_ser() const {
  std::lock_guard<std::mutex> lk(_ser_mutex);
  return _ser_ptr;
}

void CDCReader::_gov_pace(int nbytes) { _governor.pace(nbytes); }

LinkWriter::Line CDCReader::_make_line(const QString& cmd) const {
  LinkWriter::Line line;
  // The last guard of "one line is one line": whatever text went into it, the deck gets
  // exactly one line.
  line.text = _deck_line_text(cmd);
  line.bytes = line.text.toUtf8();
  line.bytes.append('\n');
  return line;
}

bool CDCReader::write_command(const QString& cmd) { return write_command(cmd, {}, 0); }

bool CDCReader::write_command(const QString& cmd, std::function<void(bool)> done, int gap_after_ms) {
  try {
    const auto port = _ser();
    if (!port || !port->is_open() || _paused.is_set()) return false;
    LinkWriter::Line line = _make_line(cmd);
    line.done = std::move(done);
    line.gap_after_ms = std::max(0, gap_after_ms);
    return _writer.push(std::move(line));
  } catch (...) {
    return false;
  }
}

bool CDCReader::write_last_command(const QString& cmd) {
  try {
    const auto port = _ser();
    if (!port || !port->is_open() || _paused.is_set()) return false;
    return _writer.push_last(_make_line(cmd));
  } catch (...) {
    return false;
  }
}

bool CDCReader::_wait_lines_written(int timeout_ms) { return _writer.wait_handled(timeout_ms); }

bool CDCReader::_write_queued_line(const LinkWriter::Line& line) {
  try {
    const auto port = _ser();
    if (!port || !port->is_open()) return false;
    if (line.raw) {
      port->write(line.bytes);
      return true;
    }
    std::unique_lock<std::mutex> lk(_write_lock);
    // A line taken before a transfer paused the link waits for it to end; lines offered while
    // it holds the link are refused at once (write_command).
    while (_paused.is_set()) {
      lk.unlock();
      _paused.wait_cleared([this] { return _writer.abandoned(); });
      if (_writer.abandoned()) return false;
      lk.lock();
    }
    _governor.pace(line.bytes.size());
    port->write(line.bytes);
    emit raw_tx(line.text.trimmed());
    return true;
  } catch (...) {
    // The line is lost; the read loop reports a port that is gone.
    return false;
  }
}

void CDCReader::run() {
  run_contained(
      [this] {
        if (!HAS_SERIAL) {
          emit status_msg(QStringLiteral("Serial support not installed"));
          return;
        }
        std::shared_ptr<SerialPort> port;
        bool interrupted = false;
        try {
          port = std::make_shared<SerialPort>();
          port->open(_port, _serial_options);
          _writer.start();
          {
            std::lock_guard<std::mutex> lk(_ser_mutex);
            _ser_ptr = port;
          }
          if (_reset_on_open.load()) {
            try {
              // The pulse's waits end early when the reader is asked to stop: whoever stops it
              // (the window's thread among them) does not wait for the pulse.
              const auto nap = [this](int ms) {
                for (int slept = 0; slept < ms && !isInterruptionRequested(); slept += 10) msleep(10);
              };
              port->set_dtr(false);
              port->set_rts(true);
              nap(120);
              port->set_rts(false);
              nap(1200);
              port->reset_input_buffer();
            } catch (...) {
            }
          }
          try {
            port->set_dtr(true);
          } catch (...) {
          }
          emit connected(true, _port);
          emit status_msg(QStringLiteral("Connected: %1").arg(_port));
          // Through the writer like every line, so a deck that does not read yet holds up the
          // writer, not the read loop; but raw: no governor, no pause test, no raw_tx.
          LinkWriter::Line hello;
          hello.text = QStringLiteral("DEV_TYPE");
          hello.bytes = QByteArrayLiteral("DEV_TYPE\n");
          hello.raw = true;
          _writer.push(std::move(hello));
          read_loop(*port);
          interrupted = true;
        } catch (const SerialError& e) {
          if (!isInterruptionRequested()) {
            emit status_msg(QStringLiteral("Serial error: %1").arg(QString::fromStdString(e.what())));
            emit connected(false, QString());
          }
        } catch (const std::exception& e) {
          emit status_msg(QStringLiteral("Error: %1").arg(QString::fromStdString(e.what())));
          emit connected(false, QString());
        } catch (...) {
          emit status_msg(QStringLiteral("Error: unknown error"));
          emit connected(false, QString());
        }
        // Asked to end: what was taken still goes out, briefly, while the deck takes it (a deck
        // that stopped reading does not hold the stop up). A port that failed takes nothing more.
        _writer.close();
        if (interrupted) {
          QElapsedTimer flushing;
          flushing.start();
          while (!_writer.flush(5) && flushing.elapsed() < kStopFlushMs && port->write_stalled_ms() < kStopStalledMs) {
          }
        }
        _writer.abandon();
        _paused.wake_waiters();
        {
          std::lock_guard<std::mutex> lk(_ser_mutex);
          _ser_ptr.reset();
        }
        // Closing wakes a write still waiting for the deck; then the writer ends.
        if (port) port->close();
        _writer.stop();
      },
      QStringLiteral("CDCReader.run"));
}

void CDCReader::read_loop(SerialPort& port) {
  const auto stop = [this] { return _paused.is_set() || isInterruptionRequested(); };
  // The loop sleeps until the deck speaks, a transfer pauses it, or it is asked to end: an
  // idle link costs no wakes.
  while (!isInterruptionRequested()) {
    if (_paused.is_set()) {
      _paused.wait_cleared([this] { return isInterruptionRequested(); });
      continue;
    }
    if (port.in_waiting() <= 0) {
      port.wait_input();
      continue;
    }
    const QByteArray bytes = port.readline(kMaxLineBytes, stop);
    if (bytes.isEmpty()) continue;
    _governor.note_rx();
    _handle_line_bytes(bytes, &port);
  }
}

void CDCReader::_handle_line_bytes(const QByteArray& bytes, SerialPort* port) {
  const bool complete = bytes.endsWith('\n');
  if (_discarding) {
    // Still inside an over-long line: drop through its end (or the silence that ends it).
    if (complete || bytes.size() < kMaxLineBytes) _discarding = false;
    return;
  }
  if (!complete && bytes.size() >= kMaxLineBytes) {
    _discarding = true;
    return;
  }
  const QString line = _frame_device_line(bytes);
  if (line.isEmpty()) return;
  if (line.startsWith(QLatin1String("SCREENSHOT,"))) {
    _receive_screenshot(port, line);
    return;
  }
  // Liveness wants the newest line, not every one (see DeckInbox).
  _inbound(InboundHold::Latest, QStringLiteral("raw_rx"), [this, line] { emit raw_rx(line); });
  _parse_device_line(*this, line);
}

void CDCReader::_inbound(InboundHold hold, const QString& key, std::function<void()> deliver) {
  if (QThread::currentThread() != this) {
    deliver();
    return;
  }
  _inbox.offer(hold, key, std::move(deliver));
}

void CDCReader::add_link_release_listener(std::function<void()> fn) {
  std::lock_guard<std::mutex> l(_listeners_mutex);
  _release_listeners.push_back(std::move(fn));
}

void CDCReader::_notify_link_released() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard<std::mutex> l(_listeners_mutex);
    fns = _release_listeners;
  }
  for (const auto& fn : fns) {
    try {
      fn();
    } catch (...) {
    }
  }
}

void CDCReader::_receive_screenshot(SerialPort* port, const QString& header) {
  const QStringList f = header.split(QLatin1Char(','));
  if (f.size() < 4) return;
  const auto w = _parse_device_int(f[1]);
  const auto h = _parse_device_int(f[2]);
  const auto size = _parse_device_int(f[3]);
  if (!w || !h || !size) return;
  if (*w <= 0 || *h <= 0 || static_cast<qint64>(*size) != static_cast<qint64>(*w) * *h * 2 ||
      *size > _capture.max_size) {
    emit status_msg(QStringLiteral("Screenshot: bad header"));
    return;
  }
  if (!port) return;
  QByteArray data;
  data.reserve(*size);
  _paused.set();
  try {
    const double start = _clock->now();
    const double whole = start + _capture.first_byte + *size / std::max(1.0, _capture.min_rate);
    double deadline = start + _capture.first_byte;
    while (data.size() < *size && !isInterruptionRequested() && _clock->now() < std::min(deadline, whole)) {
      const QByteArray chunk = port->read(*size - data.size());
      if (!chunk.isEmpty()) {
        data.append(chunk);
        _governor.note_rx();
        deadline = _clock->now() + _capture.next_byte;
      }
    }
  } catch (...) {
    _paused.clear();
    throw;  // the port itself failed: the read loop reports it
  }
  _paused.clear();
  _notify_link_released();
  if (data.size() < *size) {
    emit status_msg(QStringLiteral("Screenshot: incomplete (%1/%2)").arg(data.size()).arg(*size));
    return;
  }
  try {
    QDir().mkpath(SCREENSHOTS_DIR());
    const QImage img = _rgb565_to_image(data, *w, *h);
    if (img.isNull()) throw std::runtime_error("cannot build the image");
    emit screenshot_image(img);
    const QString path = _screenshot_file_path(SCREENSHOTS_DIR());
    if (img.save(path, "PNG"))
      emit status_msg(QStringLiteral("Screenshot saved: %1").arg(path));
    else
      emit status_msg(QStringLiteral("Screenshot: save failed"));
  } catch (const std::exception& e) {
    emit status_msg(QStringLiteral("Screenshot error: %1").arg(QString::fromStdString(e.what())));
  }
}

bool _is_r5k_device(const QString& device_type) {
  return device_type.contains(QLatin1String("R5K")) || device_type.contains(QLatin1String("Ostrel Duo"));
}

}  // namespace ostrel
