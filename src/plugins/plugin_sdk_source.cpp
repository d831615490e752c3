// The Python side of the plugin SDK: the base class every plugin derives from, the host's
// log and error plumbing and the module loader. It runs once, in the namespace of the
// built-in module ostrel_host, when the interpreter starts.
#include "plugins/python_runtime.h"

namespace ostrel::py {

// Returns the Python text that gives plugins their base class and the host its helpers. Calls go
// both ways: the host calls the hooks of OstrelPlugin, whose defaults do nothing or return an
// empty answer, and plugin code calls back through the push, _pget and _pset methods and
// PluginSettings. Those end in functions the text uses but does not define, such as _log,
// _push_data and _pget, so the namespace must hold them before they are called. The widget folder
// lookups read _ostrel_source and _manifest_widgets from the instance, and find nothing until
// _ostrel_source is set.
const char* sdk_source() {
  // Log text is cut at line ends: writing "ab\ncd" logs "ab" and keeps "cd" for the next newline
  // or flush, and the lock is released before _log is called. The push methods turn an exception
  // into False, and a series keeps its last 48 numbers. PluginSettings.value with type=int and no
  // default gives 0 for a missing key, while a given default comes back unconverted. _stop_threads
  // shares one deadline: with 2 seconds, a thread that takes 1.5 leaves 0.5 for the rest. It then
  // empties the lock set, where there is one, because interpreter shutdown waits on it for
  // non-daemon threads.
  return R"SDK(
import os as _os
import sys as _sys
import types as _types
import traceback as _traceback
import threading as _threading


class _LogStream:
    """sys.stdout / sys.stderr: whole lines go to the program's log."""

    def __init__(self, level):
        self._level = level
        self._buf = ""
        self._lock = _threading.Lock()

    def write(self, text):
        if not isinstance(text, str):
            text = str(text)
        with self._lock:
            self._buf += text
            lines = self._buf.split("\n")
            self._buf = lines.pop()
        for line in lines:
            if line:
                _log(self._level, line)
        return len(text)

    def flush(self):
        with self._lock:
            rest, self._buf = self._buf, ""
        if rest:
            _log(self._level, rest)

    def isatty(self):
        return False


def _excepthook(kind, value, tb):
    _log(2, "Unhandled exception in plugin code:\n" + "".join(_traceback.format_exception(kind, value, tb)).rstrip())


def _thread_excepthook(args):
    if args.exc_type is SystemExit:
        return
    name = args.thread.name if args.thread is not None else "?"
    _log(2, "Unhandled exception in plugin thread %s:\n%s" % (
        name, "".join(_traceback.format_exception(args.exc_type, args.exc_value, args.exc_traceback)).rstrip()))


def _format_current_error():
    return "".join(_traceback.format_exception(*_sys.exc_info())).rstrip()


class OstrelPlugin:
    plugin_id = ""
    plugin_name = "Unnamed Plugin"
    plugin_version = "0.0.0"
    plugin_author = ""
    plugin_description = ""
    plugin_icon = "fa5s.puzzle-piece"
    plugin_icon_color = ""
    plugin_icons_dir = ""
    widget_id = ""

    # ---- hooks the host calls ----
    def on_load(self, settings):
        self._settings = settings

    def on_unload(self):
        pass

    def get_macro_actions(self):
        return []

    def get_macro_action_groups(self):
        return []

    def get_macro_action_icons(self):
        return {}

    def get_macro_step_defaults(self):
        return {}

    def execute_macro_step(self, step):
        pass

    def describe_macro_step(self, step):
        return self.plugin_name

    def build_macro_editor(self, step, row, layout, upd, upd_refresh, lbl):
        pass

    def prime_client(self, settings):
        pass

    def get_slider_mode(self):
        return None

    def build_slider_config_ui(self, slider_index, layout, settings):
        pass

    def save_slider_config(self, slider_index):
        return {}

    def handle_slider_value(self, slider_index, value, fraction):
        pass

    def get_slider_color(self, slider_index):
        return None

    def build_settings_ui(self, layout, settings):
        pass

    def has_settings_ui(self):
        return type(self).build_settings_ui is not OstrelPlugin.build_settings_ui

    def on_widget_event(self, widget_id, element_id, action):
        pass

    def widget_bundle_dir(self):
        wid = self.widget_id
        src = getattr(self, "_ostrel_source", None)
        if not wid or not src:
            return None
        folder = _os.path.join(_os.path.dirname(src), "widgets", str(wid))
        return folder if _os.path.isfile(_os.path.join(folder, "widget.json")) else None

    def widget_bundle_dirs(self):
        out = []
        src = getattr(self, "_ostrel_source", None)
        if src:
            for w in getattr(self, "_manifest_widgets", None) or []:
                if isinstance(w, dict) and w.get("id"):
                    wid = str(w["id"])
                    folder = _os.path.join(_os.path.dirname(src), "widgets", wid)
                    if _os.path.isfile(_os.path.join(folder, "widget.json")):
                        out.append((wid, folder))
        if out:
            return out
        folder = self.widget_bundle_dir()
        return [(self.widget_id, folder)] if folder else []

    def on_widget_shown(self, widget_id):
        pass

    def on_widget_hidden(self, widget_id):
        pass

    # ---- the host's side, for plugin code ----
    def _widget_ns(self, widget):
        ns = self.widget_id if widget is None else widget
        return "" if ns is None else str(ns)

    def push_widget_data(self, key, value, widget=None):
        try:
            return bool(_push_data(self._widget_ns(widget), str(key), str(value)))
        except Exception:
            return False

    def push_widget_series(self, key, values, widget=None):
        try:
            numbers = [float(v) for v in list(values)[-48:]]
            return bool(_push_series(self._widget_ns(widget), str(key), numbers))
        except Exception:
            return False

    def push_widget_image(self, key, source, width, height, widget=None):
        try:
            w, h = int(width), int(height)
            if isinstance(source, (bytes, bytearray, memoryview)):
                source = bytes(source)
            elif not isinstance(source, str):
                from PyQt5.QtGui import QImage, QPixmap
                if isinstance(source, QPixmap):
                    source = source.toImage()
                if not isinstance(source, QImage):
                    return False
            return bool(_push_image(self._widget_ns(widget), str(key), source, w, h))
        except Exception:
            return False

    def _pget(self, key, default=""):
        return _pget(str(self.plugin_id), str(key), default)

    def _pset(self, key, value):
        _pset(str(self.plugin_id), str(key), value)


_SETTINGS_TYPES = {int: "int", float: "float", bool: "bool", str: "str", list: "list", bytes: "bytes"}


class PluginSettings:
    """The settings store as a plugin is handed it, read and written as with QSettings, but
    only at the plugin's own keys, "plugin_<plugin id>_<name>": the rest of the store holds the
    user's settings and other plugins' values."""

    __slots__ = ("_op",)

    def __init__(self, op):
        object.__setattr__(self, "_op", op)

    def __setattr__(self, name, value):
        raise AttributeError("PluginSettings has no attribute %r to set" % name)

    def value(self, key, defaultValue=None, type=None):
        if type is not None and type not in _SETTINGS_TYPES:
            raise TypeError("unsupported type for a setting: %r" % (type,))
        found, value = self._op("value", str(key), _SETTINGS_TYPES.get(type, ""))
        if found:
            return value
        if defaultValue is None and type is not None:
            return type()
        return defaultValue

    def setValue(self, key, value):
        self._op("set", str(key), value)

    def remove(self, key):
        self._op("remove", str(key))

    def contains(self, key):
        return self._op("contains", str(key))

    def allKeys(self):
        return self._op("keys", "all")

    def childKeys(self):
        return self._op("keys", "child")

    def childGroups(self):
        return self._op("keys", "groups")

    def sync(self):
        self._op("sync")


def _plugin_classes(module):
    found = []
    names = vars(module)
    for name in sorted(names):
        obj = names[name]
        if isinstance(obj, type) and issubclass(obj, OstrelPlugin) and obj is not OstrelPlugin:
            found.append((name, obj))
    return found


def _fa(name, color=None):
    return _fa_icon(str(name), "" if color is None else str(color))


def _EDITOR_COMBO_STYLE():
    return _editor_combo_style()


def _style_combo_view(combo):
    _style_combo(combo)


def _stop_threads(timeout):
    """Before the interpreter ends: give plugin threads that are still running a short
    while, then let the interpreter end without waiting for them."""
    import time
    deadline = time.monotonic() + timeout
    for t in _threading.enumerate():
        if t is _threading.main_thread() or t.daemon:
            continue
        t.join(max(0.0, deadline - time.monotonic()))
        if t.is_alive():
            _log(2, "Plugin thread %r still running at quit; not waiting for it" % t.name)
    locks = getattr(_threading, "_shutdown_locks", None)
    guard = getattr(_threading, "_shutdown_locks_lock", None)
    if locks is not None:
        if guard is not None:
            with guard:
                locks.clear()
        else:
            locks.clear()
)SDK";
}

}  // namespace ostrel::py
