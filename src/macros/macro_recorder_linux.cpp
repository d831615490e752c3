// Global keyboard and mouse listening in the X11 session through the RECORD extension. Each
// listener owns two connections: one whose context delivers the intercepted device events,
// polled by the listener's own thread, and one to control the context and look up keys.
//
// There is no Raw Input here, so pointer motion comes from RECORD's motion events as the
// difference to the last known pointer position: a replay then moves the pointer as the user
// did, and the clicks land where they were made.
#include "macros/macro_recorder_platform.h"

#include "core/capabilities.h"
#include "core/log.h"

#include <QDebug>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ostrel::recorder_platform {

namespace {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

class X11RecordListener {
 public:
  enum class Kind { Keyboard, Mouse };

  X11RecordListener(Kind kind, Sink& sink, std::atomic<bool>& motion_enabled)
      : _kind(kind), _sink(sink), _motion_enabled(motion_enabled) {}
  ~X11RecordListener() { stop(); }

  // Opens the connections and the context, then starts the thread; throws on failure.
  void start() {
    XSetErrorHandler(ignore_x_error);
    _ctrl = XOpenDisplay(nullptr);
    _data = XOpenDisplay(nullptr);
    if (!_ctrl || !_data) {
      close_displays();
      throw std::runtime_error("cannot open the X11 display");
    }
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(_ctrl, &major, &minor)) {
      close_displays();
      throw std::runtime_error("the X server has no RECORD extension");
    }
    XRecordRange* range = XRecordAllocRange();
    if (!range) {
      close_displays();
      throw std::runtime_error("out of memory");
    }
    if (_kind == Kind::Keyboard) {
      range->device_events.first = KeyPress;
      range->device_events.last = KeyRelease;
    } else {
      range->device_events.first = ButtonPress;
      range->device_events.last = MotionNotify;
    }
    XRecordClientSpec clients = XRecordAllClients;
    _ctx = XRecordCreateContext(_ctrl, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!_ctx) {
      close_displays();
      throw std::runtime_error("cannot create a RECORD context");
    }
    XSync(_ctrl, False);
    if (_kind == Kind::Mouse) {
      Window root_ret = 0, child = 0;
      int wx = 0, wy = 0;
      unsigned int mask = 0;
      XQueryPointer(_ctrl, DefaultRootWindow(_ctrl), &root_ret, &child, &_last_x, &_last_y, &wx, &wy, &mask);
    }
    if (!XRecordEnableContextAsync(_data, _ctx, &X11RecordListener::callback, reinterpret_cast<XPointer>(this))) {
      XRecordFreeContext(_ctrl, _ctx);
      _ctx = 0;
      close_displays();
      throw std::runtime_error("cannot enable the RECORD context");
    }
    _stop = false;
    _ended = false;
    _thread = std::thread([this] {
      run_contained([this] { loop(); }, QStringLiteral("MacroRecorder listener"));
      std::lock_guard<std::mutex> lock(_end_mutex);
      _ended = true;
      _end_cv.notify_all();
    });
  }

  // Asks the thread to end and joins it; a thread still inside an X call after `wait_ms` is
  // warned about and still waited for, since it calls into the sink this object serves.
  void stop(int wait_ms = 2000) {
    if (!_thread.joinable()) return;
    _stop = true;
    std::unique_lock<std::mutex> lock(_end_mutex);
    const bool ended = _end_cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return _ended; });
    lock.unlock();
    if (!ended) qWarning("Recorder listener did not stop within %d ms; waiting for it", wait_ms);
    _thread.join();
  }

 private:
  void loop() {
    const int fd = ConnectionNumber(_data);
    while (!_stop.load()) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 20);
      XRecordProcessReplies(_data);
    }
    // Disable from the control connection, then drain until the context reports its end so the
    // data connection closes cleanly.
    XRecordDisableContext(_ctrl, _ctx);
    XSync(_ctrl, False);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (!_end_of_data && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10);
      XRecordProcessReplies(_data);
    }
    XRecordFreeContext(_ctrl, _ctx);
    _ctx = 0;
    close_displays();
  }

  void close_displays() {
    if (_data) XCloseDisplay(_data);
    if (_ctrl) XCloseDisplay(_ctrl);
    _data = nullptr;
    _ctrl = nullptr;
  }

  static void callback(XPointer closure, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<X11RecordListener*>(closure);
    try {
      if (data->category == XRecordEndOfData) self->_end_of_data = true;
      if (data->category == XRecordFromServer && data->data && data->data_len * 4 >= sizeof(xEvent)) {
        self->handle(*reinterpret_cast<const xEvent*>(data->data));
      }
    } catch (...) {
      // That event is lost; recording goes on.
    }
    XRecordFreeData(data);
  }

  void handle(const xEvent& ev) {
    if (_stop.load() || _listener_stopped) return;
    const int type = ev.u.u.type & 0x7f;
    bool keep = true;
    if (type == KeyPress || type == KeyRelease) {
      KeySym sym = NoSymbol;
      unsigned int consumed = 0;
      XkbLookupKeySym(_ctrl, ev.u.u.detail, ev.u.keyButtonPointer.state, &consumed, &sym);
      keep = _sink.key(type == KeyPress, _x11_listener_key(static_cast<uint32_t>(sym)));
    } else if (type == ButtonPress || type == ButtonRelease) {
      const int x = ev.u.keyButtonPointer.rootX;
      const int y = ev.u.keyButtonPointer.rootY;
      keep = motion_to(x, y);
      // Buttons 4 to 7 are the wheel, 8 and 9 the side buttons: none of them is a click.
      const int b = ev.u.u.detail;
      const char* name = b == 1 ? "left" : b == 2 ? "middle" : b == 3 ? "right" : nullptr;
      if (keep && name) keep = _sink.button(type == ButtonPress, x, y, QString::fromLatin1(name));
    } else if (type == MotionNotify) {
      keep = motion_to(ev.u.keyButtonPointer.rootX, ev.u.keyButtonPointer.rootY);
    }
    if (!keep) _listener_stopped = true;
  }

  // Reports the move from the last known position to (x, y).
  bool motion_to(int x, int y) {
    const int dx = x - _last_x, dy = y - _last_y;
    _last_x = x;
    _last_y = y;
    if (!_motion_enabled.load() || (dx == 0 && dy == 0)) return true;
    return _sink.motion(dx, dy);
  }

  Kind _kind;
  Sink& _sink;
  std::atomic<bool>& _motion_enabled;
  Display* _ctrl = nullptr;
  Display* _data = nullptr;
  XRecordContext _ctx = 0;
  int _last_x = 0, _last_y = 0;
  bool _end_of_data = false;
  bool _listener_stopped = false;
  std::atomic<bool> _stop{false};
  std::thread _thread;
  std::mutex _end_mutex;
  std::condition_variable _end_cv;
  bool _ended = false;
};

class X11Listeners : public Listeners {
 public:
  ~X11Listeners() override { stop(); }

  void start(Sink& sink) override {
    _keyboard = std::make_unique<X11RecordListener>(X11RecordListener::Kind::Keyboard, sink, _motion);
    _keyboard->start();
    try {
      _mouse = std::make_unique<X11RecordListener>(X11RecordListener::Kind::Mouse, sink, _motion);
      _mouse->start();
    } catch (...) {
      _mouse.reset();
      _keyboard->stop();
      _keyboard.reset();
      throw;
    }
  }

  bool start_motion(Sink&) override {
    // Motion comes through the mouse listener.
    _motion = true;
    return true;
  }
  void pump_motion() override {}
  void stop_motion() override { _motion = false; }

  void stop() override {
    for (auto* l : {&_keyboard, &_mouse}) {
      if (!*l) continue;
      (*l)->stop(2000);
    }
  }

 private:
  std::atomic<bool> _motion{false};
  std::unique_ptr<X11RecordListener> _keyboard;
  std::unique_ptr<X11RecordListener> _mouse;
};

void probe_input_hooks() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    HAS_INPUT_HOOKS = false;
    return;
  }
  int major = 0, minor = 0;
  HAS_INPUT_HOOKS = XRecordQueryVersion(d, &major, &minor) != 0;
  XCloseDisplay(d);
}

struct RegisterProbe {
  RegisterProbe() { _register_capability_probe(probe_input_hooks); }
} register_probe;

}  // namespace

std::unique_ptr<Listeners> make_listeners() { return std::make_unique<X11Listeners>(); }

}  // namespace ostrel::recorder_platform
