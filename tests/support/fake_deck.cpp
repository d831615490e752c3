/*
 * Plays the deck at the far end of a pseudo-terminal: a thread reads what the program writes,
 * records it and answers as the device would. loop() passes raw bytes to handle_bytes(), which
 * cuts lines for handle_line() until a transfer header switches it to collecting a payload;
 * finish_payload() then records that and answers. _mutex guards the records, scripts and modelled
 * state, _write_mutex guards writing to and closing the master. Where both are held _mutex is
 * taken first, and answers go out with _mutex released. Other threads wake the loop through a
 * pipe.
 */
#include "support/fake_deck.h"

#include "support/deadline.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace ostrel::test {

namespace {

// Commands whose header ends in the payload length.
bool is_transfer_command(const QString& cmd) {
  static const QStringList kCmds = {"ALBUMART", "WIMG", "SHOTIMG", "SHOTBIG", "ICON_UPLOAD",
                                    "WIDGET_UPLOAD", "FW_UPDATE", "SPOTCOVER", "SPOTTHUMBS"};
  return kCmds.contains(cmd);
}

// The device's rule for names of files streamed to it.
bool device_accepts_name(const QString& name) {
  static const QRegularExpression re(QStringLiteral("^[a-z0-9_][a-z0-9_.\\-]{0,27}\\.(png|json|txt)$"));
  // The pattern allows a stem of 1 to 28 characters, so with ".json" it alone would pass 33; the
  // length check caps the whole name at 32.
  return name.size() >= 5 && name.size() <= 32 && re.match(name).hasMatch();
}

// A widget bundle's file goes into the widget's own folder: "<widget id>/<stream name>".
bool device_accepts_widget_file(const QString& name) {
  static const QRegularExpression id(QStringLiteral("^[a-z0-9_\\-]{2,24}$"));
  const int slash = name.indexOf(QLatin1Char('/'));
  // A name without a folder is held to the plain rule. Only the first slash splits, and the file
  // rule allows none, so "clock/a.png" passes and "clock/img/a.png" does not.
  if (slash < 0) return device_accepts_name(name);
  return id.match(name.left(slash)).hasMatch() && device_accepts_name(name.mid(slash + 1));
}

}  // namespace

// Seconds on a steady clock, so deadlines and recorded times are unaffected by changes of the wall
// clock. Only differences between two values mean anything.
double FakeDeck::now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

FakeDeck::FakeDeck() = default;

FakeDeck::~FakeDeck() { stop(); }

bool FakeDeck::start() {
  if (_running) return true;
  // Raw mode keeps the terminal from echoing input or translating line ends and control
  // characters, which would corrupt binary payloads.
  termios tio{};
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD | CS8;
  char name[256] = {0};
  // The master is made non-blocking so that write_master() can keep its own deadline. Both ends
  // close on exec, so a program spawned by the test does not inherit them and hold the terminal
  // open past an unplug.
  if (::openpty(&_master, &_slave, name, &tio, nullptr) != 0) return false;
  ::fcntl(_master, F_SETFL, ::fcntl(_master, F_GETFL) | O_NONBLOCK);
  ::fcntl(_master, F_SETFD, FD_CLOEXEC);
  ::fcntl(_slave, F_SETFD, FD_CLOEXEC);
  // A byte in this pipe ends the loop's poll at once instead of after its 50 ms. The read end is
  // non-blocking because loop() drains it until a read fails.
  int p[2];
  if (::pipe(p) != 0) {
    ::close(_master);
    ::close(_slave);
    _master = _slave = -1;
    return false;
  }
  _wake_rd = p[0];
  _wake_wr = p[1];
  ::fcntl(_wake_rd, F_SETFL, O_NONBLOCK);
  _pts = QString::fromLocal8Bit(name);
  // Without a link the terminal's own name is the path, and _path equal to _pts tells
  // close_master_locked() that there is nothing to unlink.
  if (!link_path()) _path = _pts;
  // Started again after an unplug or a reboot into storage mode: the deck is back.
  _unplug_request = false;
  _unplugged = false;
  // Must be set before the thread starts, since loop() returns as soon as it finds _running false.
  _running = true;
  _thread = std::thread([this] { loop(); });
  return true;
}

void FakeDeck::stop() {
  {
    std::lock_guard<std::mutex> lk(_mutex);
    if (!_running) return;
    _running = false;
  }
  const char b = 1;
  [[maybe_unused]] ssize_t w = ::write(_wake_wr, &b, 1);
  // Joined with _mutex released: loop() needs it to see that _running is false, so holding it here
  // would deadlock. The descriptors are closed after the join, when the loop no longer polls them.
  if (_thread.joinable()) _thread.join();
  std::lock_guard<std::mutex> lk(_mutex);
  close_master_locked();
  if (_slave >= 0) ::close(_slave);
  _slave = -1;
  ::close(_wake_rd);
  ::close(_wake_wr);
  _wake_rd = _wake_wr = -1;
}

// The caller holds _mutex. Taking _write_mutex here waits for a write in progress to end, and the
// next write finds _master at -1 and sends nothing.
void FakeDeck::close_master_locked() {
  std::lock_guard<std::mutex> wl(_write_mutex);
  if (_master >= 0) ::close(_master);
  _master = -1;
  // Unplugged: the name leads nowhere, before the terminal's number is free for another.
  if (_path != _pts) ::unlink(QFile::encodeName(_path).constData());
}

bool FakeDeck::link_path() {
  const QByteArray target = QFile::encodeName(_pts);
  // Kept across restarts: the deck comes back where it was.
  if (!_path.isEmpty() && _path != _pts) {
    // The old link is removed first because symlink() fails on an existing name. If the name can't
    // be made again, a new one is drawn below.
    const QByteArray link = QFile::encodeName(_path);
    ::unlink(link.constData());
    if (::symlink(target.constData(), link.constData()) == 0) return true;
  }
  // Short, in /tmp whatever TMPDIR says: the window shows the port's name.
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  // A name already taken (EEXIST) gets another draw, up to 100 in all. Another error ends the
  // loop, and start() then falls back to the terminal's own name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    QByteArray link("/tmp/deck-");
    for (int i = 0; i < 6; ++i) link.append(kLetters[rd() % (sizeof kLetters - 1)]);
    if (::symlink(target.constData(), link.constData()) == 0) {
      _path = QFile::decodeName(link);
      return true;
    }
    if (errno != EEXIST) break;
  }
  return false;
}

void FakeDeck::set_device_type(const QString& type) {
  std::lock_guard<std::mutex> lk(_mutex);
  _device_type = type;
}

void FakeDeck::set_identity(const QString& version, const QString& serial) {
  std::lock_guard<std::mutex> lk(_mutex);
  _version = version;
  _serial = serial;
}

void FakeDeck::set_curve(int mode) {
  std::lock_guard<std::mutex> lk(_mutex);
  _curve = mode;
}

int FakeDeck::curve() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _curve;
}

void FakeDeck::set_transfer_script(const QString& command, const Script& script) {
  std::lock_guard<std::mutex> lk(_mutex);
  _scripts[command] = script;
}

void FakeDeck::set_reply(const QString& line, const QStringList& answers) {
  std::lock_guard<std::mutex> lk(_mutex);
  _replies[line] = answers;
}

void FakeDeck::set_silent(bool silent) {
  std::lock_guard<std::mutex> lk(_mutex);
  _silent = silent;
}

// Bytes the program has written and the deck has not yet read; 0 once unplugged. _write_mutex
// keeps the master from being closed during the query.
int FakeDeck::unread_bytes() {
  std::lock_guard<std::mutex> wl(_write_mutex);
  int n = 0;
  if (_master < 0 || ::ioctl(_master, FIONREAD, &n) != 0) return 0;
  return n;
}

int FakeDeck::untaken_bytes() {
  // The program's end of the terminal, which the deck keeps open: what waits in its input.
  std::lock_guard<std::mutex> lk(_mutex);
  int n = 0;
  if (_slave < 0 || ::ioctl(_slave, FIONREAD, &n) != 0) return 0;
  return n;
}

void FakeDeck::set_reading(bool reading) {
  {
    std::lock_guard<std::mutex> lk(_mutex);
    _reading = reading;
  }
  // Makes loop() build its poll set anew now. While reading is off, the program's bytes stay in
  // the terminal, and its writes back up once that is full.
  const char b = 1;
  [[maybe_unused]] ssize_t w = ::write(_wake_wr, &b, 1);
}

// Only files a request, because loop() closes the master on its own thread and so not in the
// middle of its poll or read. The wait lets the caller go on once the port is gone, or after 5
// seconds. Hooks run on the loop's thread, so calling this from one would use up the whole wait.
void FakeDeck::unplug() {
  {
    std::lock_guard<std::mutex> lk(_mutex);
    if (!_running) return;
    _unplug_request = true;
  }
  const char b = 1;
  [[maybe_unused]] ssize_t w = ::write(_wake_wr, &b, 1);
  std::unique_lock<std::mutex> lk(_mutex);
  _cv.wait_for(lk, std::chrono::seconds(5), [this] { return _unplugged; });
}

bool FakeDeck::unplugged() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _unplugged;
}

void FakeDeck::set_line_hook(std::function<void(const Line&)> hook) {
  std::lock_guard<std::mutex> lk(_mutex);
  _hook = std::move(hook);
}

void FakeDeck::set_payload_hook(std::function<void(const Payload&)> hook) {
  std::lock_guard<std::mutex> lk(_mutex);
  _payload_hook = std::move(hook);
}

void FakeDeck::send_line(const QString& line) { write_master(line.toUtf8() + '\n'); }

void FakeDeck::send_raw(const QByteArray& bytes) { write_master(bytes); }

// Holds _write_mutex for the whole message, so lines from a test's thread and answers from the
// loop do not mix. When the terminal is full it retries in 20 ms steps and drops the rest after 5
// seconds; other errors and an unplugged deck end it without a report.
void FakeDeck::write_master(const QByteArray& bytes) {
  std::lock_guard<std::mutex> wl(_write_mutex);
  qint64 off = 0;
  const double deadline = now() + 5.0;
  while (off < bytes.size() && _master >= 0) {
    const ssize_t n = ::write(_master, bytes.constData() + off, static_cast<size_t>(bytes.size() - off));
    if (n > 0) {
      off += n;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    if (now() > deadline) return;
    pollfd p{_master, POLLOUT, 0};
    ::poll(&p, 1, 20);
  }
}

void FakeDeck::answer(const QString& line) { send_line(line); }

QList<FakeDeck::Line> FakeDeck::lines() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _lines;
}

QStringList FakeDeck::line_texts() const {
  std::lock_guard<std::mutex> lk(_mutex);
  QStringList out;
  for (const Line& l : _lines) out << l.text;
  return out;
}

int FakeDeck::count(const QString& exact_line) const {
  std::lock_guard<std::mutex> lk(_mutex);
  int n = 0;
  for (const Line& l : _lines) n += l.text == exact_line;
  return n;
}

QList<FakeDeck::Payload> FakeDeck::payloads() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _payloads;
}

void FakeDeck::clear_records() {
  std::lock_guard<std::mutex> lk(_mutex);
  _lines.clear();
  _payloads.clear();
}

// Calls `cond` with _mutex released, so it may use the accessors that lock it. It polls rather
// than waiting on _cv because the condition may depend on things that never notify. `cond` is
// asked before the clock, so a time-out of 0 still checks once.
bool FakeDeck::wait_for(const std::function<bool()>& cond, int timeout_ms) const {
  const double deadline = now() + deadline_ms(timeout_ms) / 1000.0;
  for (;;) {
    if (cond()) return true;
    if (now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Pass the number of lines recorded before the cause as `from_index`, and an equal line from
// earlier does not count.
bool FakeDeck::wait_for_line(const QString& text, int timeout_ms, int from_index) const {
  return wait_for(
      [&] {
        std::lock_guard<std::mutex> lk(_mutex);
        for (int i = from_index; i < _lines.size(); ++i)
          if (_lines[i].text == text) return true;
        return false;
      },
      timeout_ms);
}

void FakeDeck::loop() {
  char buf[65536];
  for (;;) {
    bool reading;
    int master;
    {
      std::lock_guard<std::mutex> lk(_mutex);
      if (!_running) return;
      if (_unplug_request && !_unplugged) {
        close_master_locked();
        _unplugged = true;
        _cv.notify_all();
      }
      reading = _reading;
      master = _master;
    }
    // poll() skips a negative descriptor, so a deck that is unplugged or told not to read waits
    // only for a wake-up or the 50 ms.
    pollfd fds[2] = {{_wake_rd, POLLIN, 0}, {reading ? master : -1, POLLIN, 0}};
    ::poll(fds, 2, 50);
    if (fds[0].revents & POLLIN) {
      char c[64];
      // Several wake-ups may have piled up. Bytes left here would make each following poll return
      // at once.
      while (::read(_wake_rd, c, sizeof c) > 0) {
      }
    }
    if (!reading || master < 0 || !(fds[1].revents & (POLLIN | POLLHUP))) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {
      // EIO while no program has the port open: wait for the next one.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    handle_bytes(buf, n, now());
  }
}

// One read can hold several lines, or a header with its payload, so the state is checked again for
// each piece. For "ICON_UPLOAD,a.png,4", a newline and "abcdVE", the header switches to payload
// mode, "abcd" completes it, and "VE" waits in _buf for the rest of its line.
void FakeDeck::handle_bytes(const char* data, qint64 n, double t) {
  qint64 i = 0;
  while (i < n) {
    if (_in_payload) {
      qint64 want = _payload_len - _current.data.size();
      const Answer a = _payload_script.answer;
      // Stops the take at the scripted point: with 1000 bytes announced, after_bytes 300 and 250
      // already here, `want` falls from 750 to 50.
      if (a == Answer::StallMidPayload || a == Answer::UnplugMidPayload)
        want = std::min(want, std::max<qint64>(0, _payload_script.after_bytes - _current.data.size()));
      const qint64 take = std::min(want, n - i);
      if (take > 0) {
        std::lock_guard<std::mutex> lk(_mutex);
        if (_current.data.isEmpty()) _current.t_start = t;
        _current.data.append(data + i, static_cast<int>(take));
        _current.reads.append(take);
        _current.t_end = t;
        i += take;
      }
      // Needs a stall point below the full length. With after_bytes at or beyond it the transfer
      // completes instead, and finish_payload() leaves it unanswered.
      if ((a == Answer::StallMidPayload || a == Answer::UnplugMidPayload) &&
          _current.data.size() >= _payload_script.after_bytes && _current.data.size() < _payload_len) {
        std::lock_guard<std::mutex> lk(_mutex);
        _payloads.append(_current);  // what arrived before the stall
        _in_payload = false;
        if (a == Answer::StallMidPayload) {
          // The loop stops polling the terminal until set_reading(true), so to the program the
          // deck looks hung but still plugged in.
          _reading = false;
        } else {
          close_master_locked();
          _unplugged = true;
          _cv.notify_all();
        }
        return;  // bytes after the stall point are never taken
      }
      if (_current.data.size() >= _payload_len) finish_payload(t);
      continue;
    }
    const char* nl = static_cast<const char*>(memchr(data + i, '\n', static_cast<size_t>(n - i)));
    if (!nl) {
      _buf.append(data + i, static_cast<int>(n - i));
      if (_buf.size() > (16 << 20)) _buf.clear();  // a flood without line ends
      return;
    }
    const qint64 end = nl - data;
    // The line may have begun in an earlier read, so its end joins what _buf kept. The swap leaves
    // _buf empty for the next line, and dropping one '\r' accepts both line endings.
    _buf.append(data + i, static_cast<int>(end - i));
    i = end + 1;
    QByteArray raw;
    raw.swap(_buf);
    if (raw.endsWith('\r')) raw.chop(1);
    handle_line(QString::fromUtf8(raw), t);
  }
}

void FakeDeck::handle_line(const QString& text, double t) {
  std::function<void(const Line&)> hook;
  bool silent;
  QString type, version, serial;
  QStringList replies;
  {
    // Copies what the answer depends on, then lets go of the lock: the hook may call accessors
    // that take it, and an answer may wait on a full terminal.
    std::lock_guard<std::mutex> lk(_mutex);
    _lines.append({t, text});
    hook = _hook;
    silent = _silent;
    type = _device_type;
    version = _version;
    serial = _serial;
    replies = _replies.value(text);
  }
  _cv.notify_all();
  if (hook) hook(Line{t, text});
  // A silent deck still records the line and calls the hook; only the answer is left out.
  if (silent) return;
  // A scripted answer wins over the built-in ones (an older firmware's version line, ...).
  if (!replies.isEmpty()) {
    for (const QString& r : replies) answer(r);
    return;
  }
  if (text == QLatin1String("DEV_TYPE")) {
    if (!type.isEmpty()) answer(QStringLiteral("DEV_TYPE,") + type);
    return;
  }
  if (text == QLatin1String("PING")) return answer(QStringLiteral("PONG"));
  if (text == QLatin1String("VER")) return answer(QStringLiteral("VER,") + version);
  if (text == QLatin1String("SN")) return answer(QStringLiteral("SN,") + serial);
  // State commands come first, so only lines refused there are read as transfer headers.
  if (handle_state_line(text)) return;
  const QStringList f = text.split(QLatin1Char(','));
  const QString cmd = f.first();
  Script script;
  bool scripted = false;
  {
    std::lock_guard<std::mutex> lk(_mutex);
    auto it = _scripts.find(cmd);
    if (it != _scripts.end()) {
      script = *it;
      scripted = true;
      // `times` counts the lines a script still serves: 2 covers two and then removes it, while 0
      // keeps it in force. The copy above is taken before the erase ends the entry's life.
      if (it->times > 0 && --it->times == 0) _scripts.erase(it);
    }
  }
  // A script makes any command a transfer, even one missing from the built-in list.
  if (f.size() < 2 || (!scripted && !is_transfer_command(cmd))) return;
  bool ok = false;
  qint64 len = 0;
  QString tag = cmd;
  if (cmd == QLatin1String("SPOTTHUMBS")) {
    // This field counts blocks of 32 x 32 x 2 bytes, not bytes: "SPOTTHUMBS,3" announces 6144. Its
    // answers use the singular tag.
    len = f.value(1).toLongLong(&ok) * 32 * 32 * 2;
    tag = QStringLiteral("SPOTTHUMB");
  } else {
    len = f.last().toLongLong(&ok);
  }
  if (!ok || len < 0) return;
  if (script.answer == Answer::Silent) return;
  // The device's own checks apply only without a script, so a test can script an answer for a
  // header they would refuse.
  if (!scripted && (cmd == QLatin1String("ICON_UPLOAD") || cmd == QLatin1String("WIDGET_UPLOAD"))) {
    const bool name_ok = cmd == QLatin1String("WIDGET_UPLOAD") ? device_accepts_widget_file(f.value(1))
                                                               : device_accepts_name(f.value(1));
    if (f.size() != 3 || !name_ok) return answer(cmd + QStringLiteral("_ERR,BAD_NAME"));
    if (len <= 0 || len > 524288) return answer(cmd + QStringLiteral("_ERR,BAD_SIZE"));
    if (cmd == QLatin1String("ICON_UPLOAD")) {
      bool taken = false;
      {
        std::lock_guard<std::mutex> lk(_mutex);
        taken = _icons.contains(f[1]);
      }
      // The deck never overwrites a stored icon.
      if (taken) return answer(QStringLiteral("ICON_UPLOAD_ERR,EXISTS"));
    }
  }
  if (!scripted && cmd == QLatin1String("WIMG")) {
    const qint64 w = f.value(2).toLongLong(), h = f.value(3).toLongLong();
    // The announced length must be two bytes for each pixel: 10 by 20 needs 400.
    if (f.size() != 5 || w <= 0 || h <= 0 || len != w * h * 2) return answer(QStringLiteral("WIMG_ERR"));
  }
  // Returns without entering payload mode, so bytes the program sends after a refusal are read as
  // lines.
  if (script.answer == Answer::ErrOnHeader) {
    answer(tag + QStringLiteral("_ERR") + (script.reason.isEmpty() ? QString() : QStringLiteral(",") + script.reason));
    return;
  }
  {
    std::lock_guard<std::mutex> lk(_mutex);
    _in_payload = true;
    _payload_len = len;
    _payload_cmd = cmd;
    _ok_tag = tag + QStringLiteral("_OK");
    _err_tag = tag + QStringLiteral("_ERR");
    _payload_script = script;
    _current = Payload{};
    _current.header = text;
    _current.t_header = t;
  }
  answer(tag + QStringLiteral("_READY"));
  // No byte will arrive for an empty payload, so handle_bytes() would not finish it. Doing it
  // after _READY keeps the answers in order.
  if (len == 0) finish_payload(t);
}

void FakeDeck::finish_payload(double /*t*/) {
  Script script;
  std::function<void(const Payload&)> hook;
  Payload done;
  {
    std::lock_guard<std::mutex> lk(_mutex);
    // Recorded before the answer goes out, so a test that sees _OK already finds the payload in
    // payloads().
    _payloads.append(_current);
    _in_payload = false;
    script = _payload_script;
    hook = _payload_hook;
    done = _current;
  }
  _cv.notify_all();
  if (hook) hook(done);
  // Sleeps on the loop's thread: until it ends the deck reads nothing and an unplug request waits.
  if (script.ok_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(script.ok_delay_ms));
  switch (script.answer) {
    case Answer::Accept: {
      // The deck keeps what it was sent.
      const QStringList f = done.header.split(QLatin1Char(','));
      std::lock_guard<std::mutex> lk(_mutex);
      // Scripted headers skipped the field checks, so the size is compared with the third field
      // before anything is kept. An icon name is listed once, while a widget file sent again
      // replaces the earlier one.
      if (f.value(0) == QLatin1String("ICON_UPLOAD") && done.data.size() == f.value(2).toLongLong()) {
        if (!_icons.contains(f.value(1))) _icons << f.value(1);
      } else if (f.value(0) == QLatin1String("WIDGET_UPLOAD") && done.data.size() == f.value(2).toLongLong()) {
        _widget_files[f.value(1)] = done.data;
      }
    }
      answer(_ok_tag);
      break;
    case Answer::ErrAfterPayload:
      answer(_err_tag + (script.reason.isEmpty() ? QString() : QStringLiteral(",") + script.reason));
      break;
    case Answer::NoElemAfterPayload:
      answer(QStringLiteral("WIMG_NOELEM"));
      break;
    case Answer::UnplugAfterPayload: {
      // The payload stays recorded but no answer is sent: the program loses the port while it
      // waits for one.
      std::lock_guard<std::mutex> lk(_mutex);
      close_master_locked();
      _unplugged = true;
      _cv.notify_all();
      break;
    }
    default:
      break;
  }
}

}  // namespace ostrel::test

namespace ostrel::test {

// Returns false for a line it does not know, which handle_line() then tries as a transfer. Answers
// are gathered under _mutex and sent after its release, so a full terminal does not block other
// users of the state.
bool FakeDeck::handle_state_line(const QString& text) {
  const QStringList f = text.split(QLatin1Char(','));
  const QString cmd = f.first();
  QStringList out;
  bool unplug_now = false;
  {
    std::lock_guard<std::mutex> lk(_mutex);
    if (text == QLatin1String("WLIST")) {
      out << QStringLiteral("WLIST_BEGIN");
      for (const auto& w : _widgets) out << QStringLiteral("WLIST,%1,%2").arg(w.first, w.second);
      out << QStringLiteral("WLIST_END");
    } else if (cmd == QLatin1String("WIDGET_HIDE") && f.size() == 3) {
      // Any value other than "1" means shown.
      _hidden[f[1]] = f[2] == QLatin1String("1");
    } else if (text == QLatin1String("GET_CURVE")) {
      out << QStringLiteral("CURVE,%1").arg(_curve);
    } else if (cmd == QLatin1String("SET_CURVE") && f.size() == 2) {
      // The deck knows two curves and ignores anything else.
      if (f[1] == QLatin1String("0") || f[1] == QLatin1String("1")) _curve = f[1].toInt();
    } else if (text == QLatin1String("CAL_RESET")) {
      // Calibration is not modelled: nothing to answer.
    } else if (text == QLatin1String("FACTORY_RESET")) {
      _widgets.clear();
      _icons.clear();
      _widget_files.clear();
      _hidden.clear();
      _curve = 0;
    } else if (text == QLatin1String("LIST_ICONS")) {
      // Two icons give "ICON_LIST,2|a.png|b.png", none gives "ICON_LIST,0".
      out << QStringLiteral("ICON_LIST,%1").arg(_icons.size()) + (_icons.isEmpty() ? QString() : QStringLiteral("|") + _icons.join(QLatin1Char('|')));
    } else if (cmd == QLatin1String("RENAME_ICON") && f.size() == 3) {
      // The first failing check decides the answer: unknown source, then bad new name, then name
      // taken. Renaming an icon to its own valid name therefore gives EXISTS.
      if (!_icons.contains(f[1])) {
        out << QStringLiteral("RENAME_ICON_ERR,NOT_FOUND");
      } else if (!device_accepts_name(f[2]) || !f[2].endsWith(QLatin1String(".png"))) {
        out << QStringLiteral("RENAME_ICON_ERR,BAD_NAME");
      } else if (_icons.contains(f[2])) {
        out << QStringLiteral("RENAME_ICON_ERR,EXISTS");
      } else {
        _icons[_icons.indexOf(f[1])] = f[2];
        out << QStringLiteral("RENAME_ICON_OK");
      }
    } else if (cmd == QLatin1String("DELETE_ICON") && f.size() == 2) {
      out << (_icons.removeAll(f[1]) ? QStringLiteral("DELETE_ICON_OK") : QStringLiteral("DELETE_ICON_ERR,NOT_FOUND"));
    } else if (text == QLatin1String("ENTER_STORAGE")) {
      unplug_now = true;
    } else {
      return false;
    }
    if (unplug_now) {
      // Closed at once, as this already runs on the loop's thread. Widgets, icons and files are
      // kept, so the next start() brings the deck back with them.
      close_master_locked();
      _unplugged = true;
    }
  }
  if (unplug_now) _cv.notify_all();
  for (const QString& line : out) answer(line);
  return true;
}

void FakeDeck::set_widgets(const QList<QPair<QString, QString>>& id_versions) {
  std::lock_guard<std::mutex> lk(_mutex);
  _widgets = id_versions;
}

void FakeDeck::set_icons(const QStringList& names) {
  std::lock_guard<std::mutex> lk(_mutex);
  // Replaces the whole list without applying the rules uploads must meet, so a test can begin with
  // any stored names.
  _icons = names;
}

QStringList FakeDeck::icons() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _icons;
}

QMap<QString, QByteArray> FakeDeck::widget_files() const {
  std::lock_guard<std::mutex> lk(_mutex);
  return _widget_files;
}

QMap<QString, bool> FakeDeck::hidden_widgets() const {
  std::lock_guard<std::mutex> lk(_mutex);
  // Holds only widgets named in a WIDGET_HIDE since the last factory reset; a missing id means the
  // program never set it.
  return _hidden;
}

}  // namespace ostrel::test
