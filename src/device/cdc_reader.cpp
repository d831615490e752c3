#include "device/cdc_reader.h"

#include "core/capabilities.h"
#include "core/log.h"
#include "core/paths.h"
#include "device/device_line_parser.h"
#include "device/device_text.h"
#include "device/screen_capture.h"

#include <QDir>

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

std::shared_ptr<SerialPort> CDCReader::_ser() const {
  std::lock_guard<std::mutex> lk(_ser_mutex);
  return _ser_ptr;
}

void CDCReader::_gov_pace(int nbytes) { _governor.pace(nbytes); }

bool CDCReader::write_command(const QString& cmd) {
  try {
    std::lock_guard<std::mutex> lk(_write_lock);
    auto port = _ser();
    if (!port || !port->is_open() || _paused.is_set()) return false;
    // The last guard of "one line is one line": whatever text went into it, the deck gets
    // exactly one line.
    const QString line = _deck_line_text(cmd);
    QByteArray bytes = line.toUtf8();
    bytes.append('\n');
    _governor.pace(bytes.size());
    port->write(bytes);
    emit raw_tx(line.trimmed());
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
        try {
          port = std::make_shared<SerialPort>();
          port->open(_port, _serial_options);
          {
            std::lock_guard<std::mutex> lk(_ser_mutex);
            _ser_ptr = port;
          }
          if (_reset_on_open.load()) {
            try {
              port->set_dtr(false);
              port->set_rts(true);
              msleep(120);
              port->set_rts(false);
              msleep(1200);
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
          port->write(QByteArrayLiteral("DEV_TYPE\n"));
          read_loop(*port);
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
        {
          std::lock_guard<std::mutex> lk(_ser_mutex);
          _ser_ptr.reset();
        }
        if (port) port->close();
      },
      QStringLiteral("CDCReader.run"));
}

void CDCReader::read_loop(SerialPort& port) {
  const auto stop = [this] { return _paused.is_set() || isInterruptionRequested(); };
  while (!isInterruptionRequested()) {
    if (_paused.is_set()) {
      msleep(20);
      continue;
    }
    if (port.in_waiting() <= 0) {
      port.wait_readable(0.020);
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
  emit raw_rx(line);
  _parse_device_line(*this, line);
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
    double deadline = _clock->now() + _capture.first_byte;
    while (data.size() < *size && !isInterruptionRequested() && _clock->now() < deadline) {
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
