#include "app/obscured_watch.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QRegion>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace ostrel {

// The X server's own visibility events say nothing here: the translucent window (and the
// frame a window manager gives it) has a 32-bit visual, so the server redirects it into a
// picture of its own, and a redirected window is always "unobscured". Instead the windows
// stacked above ours are read from the server whenever a top-level window maps, moves or
// restacks, and the window counts as covered when opaque ones hide all of it. Under a
// compositing manager every window may be translucent: never covered there.
struct ObscuredWatch::Native {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_window_t window = 0;
  xcb_atom_t compositor = 0;
  QSocketNotifier* notifier = nullptr;
  QTimer* settle = nullptr;
  ~Native() {
    delete settle;
    delete notifier;
    if (conn) xcb_disconnect(conn);
  }

  void select(xcb_window_t w, uint32_t mask) { xcb_change_window_attributes(conn, w, XCB_CW_EVENT_MASK, &mask); }

  // The window's ancestor just below the root: the frame the window manager put it in.
  xcb_window_t top_level() {
    xcb_window_t w = window;
    for (int depth = 0; depth < 16; ++depth) {
      xcb_query_tree_reply_t* r = xcb_query_tree_reply(conn, xcb_query_tree(conn, w), nullptr);
      if (!r) return 0;
      const xcb_window_t parent = r->parent;
      std::free(r);
      if (parent == root || parent == XCB_NONE) return w;
      w = parent;
    }
    return 0;
  }

  bool compositing() {
    if (!compositor) return false;
    xcb_get_selection_owner_reply_t* r =
        xcb_get_selection_owner_reply(conn, xcb_get_selection_owner(conn, compositor), nullptr);
    const bool owned = r && r->owner != XCB_NONE;
    std::free(r);
    return owned;
  }

  bool covered() {
    if (!window || compositing()) return false;
    const xcb_window_t top = top_level();
    if (!top) return false;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(conn, xcb_query_tree(conn, root), nullptr);
    if (!tree) return false;
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    const int n = xcb_query_tree_children_length(tree);
    // Children come bottom to top: those after ours lie above it.
    std::vector<xcb_window_t> above;
    bool found = false;
    for (int i = 0; i < n; ++i) {
      if (found) above.push_back(kids[i]);
      if (kids[i] == top) found = true;
    }
    std::free(tree);
    if (!found) return false;
    // All the questions at once, then the answers: one wait on the server.
    const xcb_get_geometry_cookie_t own = xcb_get_geometry(conn, top);
    std::vector<xcb_get_window_attributes_cookie_t> attrs;
    std::vector<xcb_get_geometry_cookie_t> geoms;
    for (xcb_window_t w : above) {
      attrs.push_back(xcb_get_window_attributes(conn, w));
      geoms.push_back(xcb_get_geometry(conn, w));
    }
    QRegion visible;
    if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn, own, nullptr)) {
      visible = QRegion(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
      std::free(g);
    }
    for (size_t i = 0; i < above.size(); ++i) {
      xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(conn, attrs[i], nullptr);
      xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(conn, geoms[i], nullptr);
      // Mapped, drawn and without an alpha channel: nothing of ours shows through it.
      if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT &&
          g->depth != 32) {
        visible -= QRegion(g->x, g->y, g->width + 2 * g->border_width, g->height + 2 * g->border_width);
      }
      std::free(a);
      std::free(g);
    }
    return visible.isEmpty();
  }
};

ObscuredWatch::ObscuredWatch(QWidget* window) : QObject(window), _window(window) {}

ObscuredWatch::~ObscuredWatch() = default;

void ObscuredWatch::attach() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  if (!_native) {
    auto n = std::make_unique<Native>();
    // A connection of our own to the display Qt is on: errors (a window already gone) arrive
    // as events and are dropped, they never end the program as Xlib's default handler would.
    int screen = 0;
    n->conn = xcb_connect(nullptr, &screen);
    if (!n->conn || xcb_connection_has_error(n->conn)) return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(n->conn));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return;
    n->root = it.data->root;
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(screen);
    if (xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            n->conn, xcb_intern_atom(n->conn, 0, static_cast<uint16_t>(name.size()), name.constData()), nullptr)) {
      n->compositor = r->atom;
      std::free(r);
    }
    // Event masks are per client: ours leaves the masks of Qt and of the window manager alone.
    n->select(n->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
    xcb_flush(n->conn);
    // A burst of changes (a window dragged over ours) is read once it settles.
    n->settle = new QTimer;
    n->settle->setSingleShot(true);
    n->settle->setInterval(100);
    connect(n->settle, &QTimer::timeout, this, [this] {
      if (_native) set_obscured(_native->covered());
    });
    n->notifier = new QSocketNotifier(xcb_get_file_descriptor(n->conn), QSocketNotifier::Read);
    connect(n->notifier, &QSocketNotifier::activated, this, [this] {
      if (!_native) return;
      bool any = false;
      while (xcb_generic_event_t* ev = xcb_poll_for_event(_native->conn)) {
        any = true;
        std::free(ev);
      }
      if (any && !_native->settle->isActive()) _native->settle->start();
    });
    _native = std::move(n);
  }
  _native->window = static_cast<xcb_window_t>(_window->winId());
  _native->settle->start();
}

}  // namespace ostrel
