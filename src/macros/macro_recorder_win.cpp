// Windows: low-level keyboard and mouse hooks, each on a listener thread of its own with a
// message loop (a low-level hook is called on the thread that installed it), and relative
// mouse motion from Raw Input through a message-only window owned by the recorder thread, so
// that movement is captured even where a game has locked the cursor.
#include "macros/macro_recorder_platform.h"

#include "core/capabilities.h"
#include "core/log.h"

#include <QDebug>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace ostrel::recorder_platform {

namespace {

constexpr UINT kWmInput = 255;            // WM_INPUT
constexpr UINT kRidInput = 268435459;     // RID_INPUT
constexpr DWORD kRimTypeMouse = 0;        // RIM_TYPEMOUSE
constexpr DWORD kRidevInputSink = 256;    // RIDEV_INPUTSINK
const wchar_t kRawClass[] = L"OstrelRawInputCapture";
const wchar_t kRawTitle[] = L"OstrelRI";

// One hook thread: installs its hook, runs a message loop until told to quit.
class HookThread {
 public:
  using Install = HHOOK (*)();

  explicit HookThread(Install install) : _install(install) {}

  // Returns once the listener has reported whether its hook went in. The predicate makes the wait
  // right even when the report comes first. On failure the thread is joined before the throw,
  // because destroying a std::thread that is still joinable ends the process.
  void start() {
    std::unique_lock<std::mutex> lock(_mutex);
    _thread = std::thread([this] {
      run_contained([this] { loop(); }, QStringLiteral("MacroRecorder listener"));
      std::lock_guard<std::mutex> l(_mutex);
      _ended = true;
      // Set here as well as in loop(), so that start() is released even if loop() ends before it
      // has reported. _ok is then still false and start() throws.
      _started = true;
      _cv.notify_all();
    });
    _cv.wait(lock, [this] { return _started; });
    if (!_ok) {
      // The listener's closing block needs _mutex to set _ended; joining with the lock held would
      // deadlock.
      lock.unlock();
      _thread.join();
      throw std::runtime_error("SetWindowsHookEx failed with error " + std::to_string(_error));
    }
  }

  // WM_QUIT makes GetMessageW return 0, which ends loop(). `wait_ms` limits only the time until
  // the warning, not the wait itself. After a join, or a start() that threw, the thread is no
  // longer joinable and the call does nothing.
  void stop(int wait_ms) {
    if (!_thread.joinable()) return;
    PostThreadMessageW(_thread_id.load(), WM_QUIT, 0, 0);
    std::unique_lock<std::mutex> lock(_mutex);
    const bool ended = _cv.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] { return _ended; });
    lock.unlock();
    // A hook still running after `wait_ms` calls into the sink this object serves: warned
    // about and still waited for.
    if (!ended) qWarning("Recorder hook thread did not stop within %d ms; waiting for it", wait_ms);
    _thread.join();
  }

  // Ends the message loop from inside the hook (the listener stops itself).
  void quit_from_hook() { PostQuitMessage(0); }

 private:
  void loop() {
    MSG msg;
    // Has to come before start() is released: posting to a thread without a message queue fails,
    // and stop() would then wait for a WM_QUIT that never arrives.
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the message queue
    _thread_id = GetCurrentThreadId();
    HHOOK hook = _install();
    {
      std::lock_guard<std::mutex> l(_mutex);
      _ok = hook != nullptr;
      _error = hook ? 0 : GetLastError();
      _started = true;
      _cv.notify_all();
    }
    if (!hook) return;
    // Windows calls the low-level hook while this thread waits for messages, so the loop is needed
    // even though nothing else is posted here. Testing for > 0 also ends it on -1, the error
    // result.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    UnhookWindowsHookEx(hook);
  }

  Install _install;
  std::thread _thread;
  // Written by the listener and read by whichever thread calls stop(), hence atomic. The flags and
  // the error code below are guarded by _mutex instead.
  std::atomic<DWORD> _thread_id{0};
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _started = false;
  bool _ended = false;
  bool _ok = false;
  DWORD _error = 0;
};

// The sink of the hook running on this thread (hooks have no closure argument).
thread_local Sink* t_sink = nullptr;
thread_local HookThread* t_hook = nullptr;
// These four are set before HookThread::start() and copied into the thread locals by the install
// functions. A running hook reads only its own copies.
Sink* g_keyboard_sink = nullptr;  // handed to the hook thread before it installs its hook
Sink* g_mouse_sink = nullptr;
HookThread* g_keyboard_thread = nullptr;
HookThread* g_mouse_thread = nullptr;

// The text a key press would type in the foreground window. The modifier state is put together by
// hand, because the listener thread receives no keyboard input that would keep its own state
// current. With Shift held, VK_SHIFT and the left or right entry are both marked down, so the A
// key gives "A" on a US layout.
QString text_for(const KBDLLHOOKSTRUCT& k) {
  BYTE state[256] = {};
  for (int vk : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU}) {
    if (GetAsyncKeyState(vk) & 0x8000) state[vk] = 0x80;
  }
  if (GetKeyState(VK_CAPITAL) & 1) state[VK_CAPITAL] = 1;
  wchar_t buf[8] = {};
  // Each Windows thread has its own layout, so the one of the foreground window's thread is used,
  // not the listener's.
  HKL layout = GetKeyboardLayout(GetWindowThreadProcessId(GetForegroundWindow(), nullptr));
  // Flag 4: leave the keyboard state (dead keys) of the application in front untouched.
  const int n = ToUnicodeEx(k.vkCode, k.scanCode, state, buf, 8, 4, layout);
  // Negative means a dead key and 0 no translation; both give empty text.
  if (n <= 0) return QString();
  return QString::fromWCharArray(buf, n);
}

// Reports each press and release to the sink and passes the event on in every case, so the
// application still receives it. The WM_SYS forms arrive while Alt is held. A held key repeats as
// further presses.
LRESULT CALLBACK keyboard_proc(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && t_sink) {
    const auto* k = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lparam);
    const bool press = wparam == WM_KEYDOWN || wparam == WM_SYSKEYDOWN;
    const bool release = wparam == WM_KEYUP || wparam == WM_SYSKEYUP;
    if (press || release) {
      bool keep = true;
      // An exception must not travel through the Windows code that called this procedure. A sink
      // that throws leaves `keep` true, so listening goes on.
      try {
        keep = t_sink->key(press, _win_listener_key(static_cast<int>(k->vkCode), press ? text_for(*k) : QString()));
      } catch (...) {
      }
      if (!keep) {
        // Cleared first, so that events delivered before the loop sees WM_QUIT no longer reach the
        // sink.
        t_sink = nullptr;
        if (t_hook) t_hook->quit_from_hook();
      }
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Follows the same stop protocol as keyboard_proc(). Positions are screen coordinates and can be
// negative on a monitor left of or above the primary one. Movement is not reported here but by
// raw_window_proc().
LRESULT CALLBACK mouse_proc(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && t_sink) {
    const auto* m = reinterpret_cast<const MSLLHOOKSTRUCT*>(lparam);
    const char* button = nullptr;
    bool press = false;
    switch (wparam) {
      case WM_LBUTTONDOWN: button = "left"; press = true; break;
      case WM_LBUTTONUP: button = "left"; break;
      case WM_RBUTTONDOWN: button = "right"; press = true; break;
      case WM_RBUTTONUP: button = "right"; break;
      case WM_MBUTTONDOWN: button = "middle"; press = true; break;
      case WM_MBUTTONUP: button = "middle"; break;
      default: break;  // side buttons and the wheel are not clicks
    }
    if (button) {
      bool keep = true;
      try {
        keep = t_sink->button(press, m->pt.x, m->pt.y, QString::fromLatin1(button));
      } catch (...) {
      }
      if (!keep) {
        t_sink = nullptr;
        if (t_hook) t_hook->quit_from_hook();
      }
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}

// Called from loop() on the listener thread, so the thread locals belong to the thread on which
// the hook will be called.
HHOOK install_keyboard() {
  t_sink = g_keyboard_sink;
  t_hook = g_keyboard_thread;
  return SetWindowsHookExW(WH_KEYBOARD_LL, keyboard_proc, GetModuleHandleW(nullptr), 0);
}

HHOOK install_mouse() {
  t_sink = g_mouse_sink;
  t_hook = g_mouse_thread;
  return SetWindowsHookExW(WH_MOUSE_LL, mouse_proc, GetModuleHandleW(nullptr), 0);
}

LRESULT CALLBACK raw_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  if (msg == kWmInput) {
    auto* sink = reinterpret_cast<Sink*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    RAWINPUT raw{};
    UINT size = sizeof(raw);
    const UINT got = GetRawInputData(reinterpret_cast<HRAWINPUT>(lparam), kRidInput, &raw, &size, sizeof(RAWINPUTHEADER));
    // GetRawInputData returns (UINT)-1 on failure. Flags of 0 mean relative motion; absolute
    // positions, as some tablets and remote sessions send, are left out because they are not
    // deltas.
    if (sink && got != static_cast<UINT>(-1) && got > 0 && raw.header.dwType == kRimTypeMouse &&
        raw.data.mouse.usFlags == 0) {
      const LONG dx = raw.data.mouse.lLastX, dy = raw.data.mouse.lLastY;
      if (dx != 0 || dy != 0) {
        try {
          sink->motion(static_cast<int>(dx), static_cast<int>(dy));
        } catch (...) {
        }
      }
    }
  }
  // WM_INPUT goes to the default procedure too, which does the system's cleanup for it.
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

class WinListeners : public Listeners {
 public:
  ~WinListeners() override { stop(); }

  // Both hooks run or neither does: if the mouse hook fails, the keyboard listener is stopped
  // before the exception goes on. The globals must be set before each start(), as the new thread
  // reads them at once.
  void start(Sink& sink) override {
    _keyboard = std::make_unique<HookThread>(install_keyboard);
    g_keyboard_sink = &sink;
    g_keyboard_thread = _keyboard.get();
    _keyboard->start();
    try {
      _mouse = std::make_unique<HookThread>(install_mouse);
      g_mouse_sink = &sink;
      g_mouse_thread = _mouse.get();
      _mouse->start();
    } catch (...) {
      _mouse.reset();
      _keyboard->stop(2000);
      _keyboard.reset();
      throw;
    }
  }

  bool start_motion(Sink& sink) override {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = raw_window_proc;
    wc.hInstance = inst;
    wc.lpszClassName = kRawClass;
    // Fails when the class name is already registered in this process, so a second capture at the
    // same time returns false.
    if (!RegisterClassW(&wc)) return false;
    _class_registered = true;
    _hwnd = CreateWindowExW(0, kRawClass, kRawTitle, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, inst, nullptr);
    if (!_hwnd) {
      stop_motion();
      return false;
    }
    SetWindowLongPtrW(_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&sink));
    RAWINPUTDEVICE dev{};
    dev.usUsagePage = 1;
    dev.usUsage = 2;
    // Delivers input while another application is in front; this flag requires a target window.
    dev.dwFlags = kRidevInputSink;
    dev.hwndTarget = _hwnd;
    if (!RegisterRawInputDevices(&dev, 1, sizeof(dev))) {
      stop_motion();
      return false;
    }
    return true;
  }

  // Must run on the thread that called start_motion(), since a thread can only fetch messages of
  // its own windows. The sink's motion() is called from within this call.
  void pump_motion() override {
    if (!_hwnd) return;
    MSG msg;
    while (PeekMessageW(&msg, _hwnd, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  // The window goes before its class, which cannot be unregistered while a window uses it. Handles
  // a half-finished start_motion() and repeated calls.
  void stop_motion() override {
    if (_hwnd) DestroyWindow(_hwnd);
    _hwnd = nullptr;
    if (_class_registered) UnregisterClassW(kRawClass, GetModuleHandleW(nullptr));
    _class_registered = false;
  }

  void stop() override {
    for (auto* l : {&_keyboard, &_mouse}) {
      if (!*l) continue;
      (*l)->stop(2000);
      l->reset();
    }
  }

 private:
  std::unique_ptr<HookThread> _keyboard;
  std::unique_ptr<HookThread> _mouse;
  HWND _hwnd = nullptr;
  bool _class_registered = false;
};

struct RegisterProbe {
  RegisterProbe() {
    // The flag is set when the registered lambda is called, not by this constructor.
    _register_capability_probe([] { HAS_INPUT_HOOKS = true; });
  }
} register_probe;

}  // namespace

std::unique_ptr<Listeners> make_listeners() { return std::make_unique<WinListeners>(); }

}  // namespace ostrel::recorder_platform
