#pragma once
// What the window manager itself says of a top-level window: its ICCCM WM_STATE, read from the
// X server on a connection of our own. Qt calls a window minimised or normal the moment the
// program asks; the window manager acts on that later, in its own time. A restore asked for
// before the window manager has minimised the window reaches a window that is still mapped, so
// the server ignores it, and the minimise lands after it: the window stays minimised. X11 tests
// restore only what the window manager says it has minimised.
#include "support/test_env.h"

#include <QRect>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace ostrel::test {

class WmState {
 public:
  static constexpr long ABSENT = -1, ICONIC = 3;
  WmState() : _conn(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(_conn)) return;
    static const char name[] = "WM_STATE";
    if (auto* r = xcb_intern_atom_reply(_conn, xcb_intern_atom(_conn, 0, sizeof name - 1, name), nullptr)) {
      _atom = r->atom;
      std::free(r);
    }
  }
  ~WmState() { xcb_disconnect(_conn); }
  WmState(const WmState&) = delete;
  WmState& operator=(const WmState&) = delete;

  long of(WId window) const {
    if (!_atom) return ABSENT;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        _conn, xcb_get_property(_conn, 0, static_cast<xcb_window_t>(window), _atom, _atom, 0, 2), nullptr);
    long state = ABSENT;
    if (r && r->format == 32 && xcb_get_property_value_length(r) >= 4)
      state = *static_cast<const uint32_t*>(xcb_get_property_value(r));
    std::free(r);
    return state;
  }

  // Where `window` shows on the screen with whatever frame the window manager put around it:
  // the rectangle of the outermost window below the root that holds it (the manager's frame,
  // or the window itself before it is framed), as the X server has it, whatever the toolkit
  // believes. Empty when the server does not know the window.
  QRect frame_of(WId window) const {
    xcb_window_t w = static_cast<xcb_window_t>(window);
    for (;;) {
      xcb_query_tree_reply_t* t = xcb_query_tree_reply(_conn, xcb_query_tree(_conn, w), nullptr);
      if (!t) return QRect();
      const xcb_window_t parent = t->parent, root = t->root;
      std::free(t);
      if (parent == root || parent == XCB_NONE) break;
      w = parent;
    }
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(_conn, xcb_get_geometry(_conn, w), nullptr);
    if (!g) return QRect();
    const QRect out(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
    std::free(g);
    return out;
  }

 private:
  xcb_connection_t* _conn;
  xcb_atom_t _atom = XCB_NONE;
};

// Waits until the window manager has minimised the top-level window `w`.
inline bool window_manager_minimised(QWidget* w, int timeout_ms = 3000) {
  const WmState wm;
  return wait_until([&] { return wm.of(w->winId()) == WmState::ICONIC; }, timeout_ms);
}

}  // namespace ostrel::test
