// Input injection into the X11 session through the XTEST extension. One connection to the X
// server, opened on first use and kept, is shared by every runner thread under one lock.
#include "macros/input_platform.h"
#include "core/child_process.h"
#include "macros/input_simulation.h"

#include <QDebug>
#include <QFileInfo>
#include <QStandardPaths>
#include <QtGlobal>

#include <X11/XF86keysym.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ostrel::input_platform {

namespace {

// The process-wide keyboard and mouse controller of the X11 session.
class X11Controller {
 public:
  static X11Controller& get() {
    static X11Controller* instance = nullptr;
    static std::mutex create_mutex;
    std::lock_guard<std::mutex> lock(create_mutex);
    if (!instance) instance = new X11Controller();  // throws when there is no usable session
    return *instance;
  }

  std::mutex& mutex() { return _mutex; }
  Display* display() const { return _dpy; }

  // The key code that produces `sym`, and whether Shift is needed for it. A symbol the layout
  // does not have is put on a spare key code first.
  std::optional<std::pair<KeyCode, bool>> keycode_for(KeySym sym) {
    int per = 0;
    const int count = _max_kc - _min_kc + 1;
    KeySym* map = XGetKeyboardMapping(_dpy, static_cast<KeyCode>(_min_kc), count, &per);
    std::optional<std::pair<KeyCode, bool>> found;
    if (map) {
      for (int level = 0; level < std::min(per, 2) && !found; ++level) {
        for (int i = 0; i < count; ++i) {
          if (map[i * per + level] == sym) {
            found = std::make_pair(static_cast<KeyCode>(_min_kc + i), level == 1);
            break;
          }
        }
      }
      if (!found) {
        // Not on a plain or shifted level (AltGr and beyond are not reached simply), or no
        // longer on the spare code it was given: put it on a spare code.
        _scratch.erase(sym);
        found = remap(sym, map, per, count);
      }
      XFree(map);
    }
    return found;
  }

  KeyCode shift_keycode() const { return _shift_kc; }

 private:
  X11Controller() {
    _dpy = XOpenDisplay(nullptr);
    if (!_dpy) throw std::runtime_error("no X11 display for input injection");
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(_dpy, &ev, &err, &major, &minor)) {
      XCloseDisplay(_dpy);
      _dpy = nullptr;
      throw std::runtime_error("the X server has no XTEST extension");
    }
    // The default Xlib handler ends the process on any protocol error; a failed injection must
    // only fail its step.
    XSetErrorHandler([](Display*, XErrorEvent* e) {
      qDebug("X11 input injection error %d", int(e->error_code));
      return 0;
    });
    XDisplayKeycodes(_dpy, &_min_kc, &_max_kc);
    _shift_kc = XKeysymToKeycode(_dpy, XK_Shift_L);
  }

  // Puts `sym` on a key code that has no symbols of its own. Spare codes are used in turn and
  // keep their last symbol, so a client still reading an earlier key press sees the right one.
  std::optional<std::pair<KeyCode, bool>> remap(KeySym sym, KeySym* map, int per, int count) {
    // A code is usable while it holds nothing, or only what this program put there: a
    // layout switched since it was chosen must never lose a real key.
    auto usable = [&](KeyCode kc) {
      const int i = kc - _min_kc;
      if (i < 0 || i >= count) return false;
      KeySym ours = NoSymbol;
      for (const auto& [s, code] : _scratch) {
        if (code == kc) ours = s;
      }
      for (int l = 0; l < per; ++l) {
        const KeySym cur = map[i * per + l];
        if (cur != NoSymbol && cur != ours) return false;
      }
      return true;
    };
    std::optional<KeyCode> chosen;
    for (size_t tries = 0; tries < _spare.size() && !chosen; ++tries) {
      const KeyCode kc = _spare.front();
      _spare.pop_front();
      _spare.push_back(kc);
      if (usable(kc)) chosen = kc;
    }
    if (!chosen) {
      _spare.clear();
      for (int i = count - 1; i >= 0; --i) {
        const KeyCode kc = static_cast<KeyCode>(_min_kc + i);
        if (usable(kc)) _spare.push_back(kc);
      }
      if (_spare.empty()) return std::nullopt;
      chosen = _spare.front();
      _spare.pop_front();
      _spare.push_back(*chosen);
    }
    const KeyCode kc = *chosen;
    for (auto it = _scratch.begin(); it != _scratch.end();) {
      it = it->second == kc ? _scratch.erase(it) : std::next(it);
    }
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(_dpy, kc, 2, syms, 1);
    XSync(_dpy, False);
    // The server tells every client about the change; this connection reads no events, so
    // drop the notices instead of letting them pile up.
    while (XPending(_dpy) > 0) {
      XEvent ev;
      XNextEvent(_dpy, &ev);
    }
    _scratch[sym] = kc;
    return std::make_pair(kc, false);
  }

  Display* _dpy = nullptr;
  int _min_kc = 8, _max_kc = 255;
  KeyCode _shift_kc = 0;
  std::deque<KeyCode> _spare;
  std::map<KeySym, KeyCode> _scratch;
  std::mutex _mutex;
};

KeySym keysym_for_char(char32_t ch) {
  if (ch == U'\n' || ch == U'\r') return XK_Return;
  if (ch == U'\t') return XK_Tab;
  if ((ch >= 0x20 && ch <= 0x7E) || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<KeySym>(ch);
  if (ch < 0x20 || ch == 0x7F) return NoSymbol;
  return static_cast<KeySym>(0x01000000u | static_cast<uint32_t>(ch));
}

void fake_key(X11Controller& x, KeyCode kc, bool down) {
  XTestFakeKeyEvent(x.display(), kc, down ? True : False, CurrentTime);
}

unsigned int button_number(MouseButton b) {
  switch (b) {
    case MouseButton::Right: return 3;
    case MouseButton::Middle: return 2;
    case MouseButton::Left: break;
  }
  return 1;
}

void press_keysym(KeySym sym, bool down, bool allow_shift) {
  X11Controller& x = X11Controller::get();
  std::lock_guard<std::mutex> lock(x.mutex());
  auto kc = x.keycode_for(sym);
  if (!kc) return;
  const bool shift = allow_shift && kc->second && x.shift_keycode() != 0;
  if (shift && down) fake_key(x, x.shift_keycode(), true);
  fake_key(x, kc->first, down);
  if (shift && !down) fake_key(x, x.shift_keycode(), false);
  XSync(x.display(), False);
}

}  // namespace

bool active() { return true; }
bool combo_waits_without_keys() { return true; }

std::optional<Key> resolve(const QString& name) {
  const auto lk = _linux_key(name);
  if (!lk) return std::nullopt;
  KeySym sym = NoSymbol;
  switch (lk->kind) {
    case LinuxKey::Kind::Named: sym = XStringToKeysym(lk->named.toLatin1().constData()); break;
    case LinuxKey::Kind::Function: sym = XK_F1 + static_cast<KeySym>(lk->function - 1); break;
    case LinuxKey::Kind::Char: sym = keysym_for_char(lk->ch); break;
  }
  if (sym == NoSymbol) return std::nullopt;
  return Key{static_cast<uint32_t>(sym), 0};
}

void key_event(const Key& key, bool down) {
  // Keys of a combination press their own key only, like the Windows scan codes do; the
  // combination names its modifiers itself.
  press_keysym(static_cast<KeySym>(key.code), down, false);
}

bool type_char(char32_t ch) {
  X11Controller::get();  // a session without injection fails the step here
  const KeySym sym = keysym_for_char(ch);
  if (sym == NoSymbol) return true;  // skipped silently; the pause still follows
  try {
    press_keysym(sym, true, true);
    press_keysym(sym, false, true);
  } catch (...) {
    // One character that cannot be typed does not end the text.
  }
  return true;
}

void mouse_move_abs(int x, int y) {
  X11Controller& c = X11Controller::get();
  std::lock_guard<std::mutex> lock(c.mutex());
  XTestFakeMotionEvent(c.display(), -1, x, y, CurrentTime);
  XSync(c.display(), False);
}

void mouse_move_rel(int dx, int dy) {
  X11Controller& c = X11Controller::get();
  std::lock_guard<std::mutex> lock(c.mutex());
  Window root = DefaultRootWindow(c.display()), root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(c.display(), root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask)) return;
  XTestFakeMotionEvent(c.display(), -1, rx + dx, ry + dy, CurrentTime);
  XSync(c.display(), False);
}

void mouse_button(MouseButton button, bool down) {
  X11Controller& c = X11Controller::get();
  std::lock_guard<std::mutex> lock(c.mutex());
  XTestFakeButtonEvent(c.display(), button_number(button), down ? True : False, CurrentTime);
  XSync(c.display(), False);
}

void mouse_click(int x, int y, MouseButton button, int hold_ms) {
  mouse_move_abs(x, y);
  _sleep_ms(20);
  mouse_button(button, true);
  if (hold_ms > 0) _sleep_ms(hold_ms);
  mouse_button(button, false);
}

void media_key(const QString& action) {
  static const std::map<QString, KeySym> syms = {
      {"play_pause", XF86XK_AudioPlay},       {"next", XF86XK_AudioNext},
      {"prev", XF86XK_AudioPrev},             {"vol_up", XF86XK_AudioRaiseVolume},
      {"vol_down", XF86XK_AudioLowerVolume},  {"mute", XF86XK_AudioMute},
  };
  auto it = syms.find(action);
  if (it == syms.end()) return;
  press_keysym(it->second, true, false);
  press_keysym(it->second, false, false);
}

void play_sound(const QString& path) {
  // Absolute, so a file name beginning with "-" cannot read as a player option.
  const SoundPlayerCommand cmd =
      _sound_player_command(QFileInfo(path).absoluteFilePath(), [](const QString& name) { return QStandardPaths::findExecutable(name); });
  if (cmd.program.isEmpty()) return;
  if (_spawn_detached(cmd.program, cmd.args, ChildOutput::Discard) < 0)
    qDebug().noquote() << QStringLiteral("play_sound linux failed: could not start %1").arg(cmd.program);
}

}  // namespace ostrel::input_platform
