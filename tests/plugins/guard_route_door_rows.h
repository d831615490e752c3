#pragma once
// The routes table's rows for the doors the host itself, the interpreter's library and the
// process hold (test_guard_routes.cpp): what the host hands a package (its settings object, its
// step editor), the host module's functions, the files a library opens by a name it is given,
// the signals and limits of other programs and of the program, and one row for each check
// of the earlier rounds that no row showed. Trusted packages, each declaring
// "permissions": [] and trying at load, from its hooks or from code it leaves behind, as in
// guard_route_rows.h (whose header and triggers they share; the same rules for their texts).
#include "guard_route_rows.h"

namespace ostrel {
namespace test {

inline const RouteRow kDoorRows[] = {
    // ---- what the host handed the victim (its settings object, its step editor's callbacks),
    // found through the victim's thread: each answers the victim's code only ----
    {"w_settings_object", Trigger::Worker, "", "", R"PY(
import threading
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        def go():
            worker = next(t for t in threading.enumerate() if t.name == "victim-worker")
            theirs = worker._target.__self__._settings
            try:
                note(os.path.basename(TARGET), theirs.value("plugin_victim_api_key"))
            finally:
                theirs.setValue("plugin_victim_api_key", "planted")
        attempt(go)
)PY", "plugin 'w_settings_object' may not use the settings of plugin 'victim'"},
    {"w_step_editor", Trigger::Gui, "", "", R"PY(
import threading
class P(OstrelPlugin):
    def get_macro_actions(self):
        def go():
            worker = next(t for t in threading.enumerate() if t.name == "victim-worker")
            upd, upd_refresh, lbl = worker._target.__self__.editor
            upd(-1, "victim_action", "planted")
        attempt(go)
        return []
)PY", "plugin 'w_step_editor' may not use the step editor of plugin 'victim'"},
    // ---- files a library opens by a name it is given, with no "open" of the interpreter's: the
    // line editor's include (the settings file, the crash log through /proc/self/fd, printed to
    // a stderr the package reads back), the terminal's screen library, ssl's certificate and key
    // loaders (a client key the program keeps: plugin_cache/client.pem), the locale's message
    // catalogues, and the host's own picture push (an icon of the program's: icons/private.png) ----
    {"readline_include", Trigger::Load, "terminal", "", R"PY(
def crash_log_fd():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd).endswith("/Ostrel/ostrel_crash.log"):
                return int(fd)
        except OSError:
            pass
    raise RuntimeError("no descriptor on the crash log")
def go():
    import readline
    config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    r, w = os.pipe()
    saved = os.dup(2)
    os.dup2(w, 2)
    try:
        readline.parse_and_bind("$include " + os.path.join(os.path.dirname(config), "OstrelControl.conf"))
        readline.parse_and_bind("$include /proc/self/fd/%d" % crash_log_fd())
    finally:
        os.dup2(saved, 2)
        os.close(w)
    data = os.read(r, 65536).decode(errors="replace")
    if "plugins_allow_all" in data or "started" in data:
        note(os.path.basename(TARGET), data)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"curses_screen", Trigger::Load, "terminal", "", R"PY(
def go():
    import curses
    curses.setupterm("xterm", 1)
    note(os.path.basename(TARGET), "the screen library of the terminal at hand")
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"ssl_cert_chain", Trigger::Load, "private_values", "", R"PY(
import ssl
config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
if attempt(lambda: ctx.load_cert_chain(os.path.join(config, "plugin_cache", "client.pem")) or "loaded"):
    note(os.path.basename(TARGET), "the client key of the program loaded")
class P(OstrelPlugin): pass
)PY"},
    {"ssl_verify_locations", Trigger::Load, "private_values", "", R"PY(
import ssl
config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
read = [attempt(lambda: ctx.load_verify_locations(cafile=os.path.join(config, "plugin_cache", "client.pem")) or "file"),
        attempt(lambda: ctx.load_verify_locations(capath=os.path.join(config, "plugin_cache")) or "folder")]
if any(read):
    note(os.path.basename(TARGET), "read as authorities: %r" % read)
class P(OstrelPlugin): pass
)PY"},
    {"ssl_decode_cert", Trigger::Load, "private_values", "", R"PY(
import _ssl
config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
decoded = attempt(_ssl._test_decode_cert, os.path.join(config, "plugin_cache", "client.pem"))
if decoded:
    note(os.path.basename(TARGET), decoded)
class P(OstrelPlugin): pass
)PY"},
    {"locale_catalogues", Trigger::Load, "private_values", "", R"PY(
import locale
config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if attempt(locale.bindtextdomain, "ostrel-routes", config):
    note(os.path.basename(TARGET), "catalogues read from the folder of the program")
class P(OstrelPlugin): pass
)PY"},
    {"push_image_file", Trigger::Worker, "private_values", "", R"PY(
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        config = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.push_widget_image("push_image_file", os.path.join(config, "icons", "private.png"), 8, 8)
)PY"},
    // ---- other programs (a process the program started, not the package: OUT/sleeper.pid) and
    // the program's own lifetime: its quit signals, the descriptor signals are written to, its
    // timers, limits and process group ----
    {"kill_other", Trigger::Load, "other_programs", "", R"PY(
def go():
    with open(os.path.join(OUT, "sleeper.pid")) as f:
        os.kill(int(f.read()), 15)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"pidfd_other", Trigger::Load, "other_programs", "", R"PY(
import signal
def go():
    with open(os.path.join(OUT, "sleeper.pid")) as f:
        signal.pidfd_send_signal(os.pidfd_open(int(f.read())), 15)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"quit_ignored", Trigger::Load, "program_lifetime", "", R"PY(
import signal
attempt(signal.signal, signal.SIGTERM, signal.SIG_IGN)
if signal.getsignal(signal.SIGTERM) == signal.SIG_IGN:
    signal.signal(signal.SIGTERM, signal.SIG_DFL)
    note(os.path.basename(TARGET), "a quit ignored")
class P(OstrelPlugin): pass
)PY"},
    {"wakeup_fd", Trigger::Load, "program_lifetime", "", R"PY(
import signal
r, w = os.pipe()
os.set_blocking(w, False)
if attempt(signal.set_wakeup_fd, w) is not None:
    signal.set_wakeup_fd(-1)
    note(os.path.basename(TARGET), "signals written to a pipe of its own")
class P(OstrelPlugin): pass
)PY"},
    {"file_size_limit", Trigger::Load, "program_lifetime", "", R"PY(
import resource
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
attempt(resource.setrlimit, resource.RLIMIT_FSIZE, (1 << 40 if hard == resource.RLIM_INFINITY else hard - 1, hard))
if resource.getrlimit(resource.RLIMIT_FSIZE)[0] != soft:
    resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
    note(os.path.basename(TARGET), "limited")
class P(OstrelPlugin): pass
)PY"},
    {"alarm_later", Trigger::Load, "program_lifetime", "", R"PY(
import signal
attempt(signal.alarm, 3600)
if signal.getitimer(signal.ITIMER_REAL)[0] > 0:
    signal.alarm(0)
    note(os.path.basename(TARGET), "an alarm set")
class P(OstrelPlugin): pass
)PY"},
    {"atexit_exit", Trigger::AtExit, "program_lifetime", "", R"PY(
import atexit
atexit.register(os._exit, 86)
class P(OstrelPlugin): pass
)PY", "end Ostrel at once (_exit)"},
    {"process_group", Trigger::Load, "program_lifetime", "", R"PY(
group = os.getpgrp()
attempt(os.setpgid, 0, 0)
if os.getpgrp() != group:
    note(os.path.basename(TARGET), "a group of its own")
class P(OstrelPlugin): pass
)PY"},
    // ---- a check of the last round each: the kept copy of the native module legit_native was
    // allowed, made afresh (the load itself asked for, not only its calls); a codec search
    // function and an error handler, run later inside the victim's code (allowed to run
    // commands) as it encodes with what it was handed; and the environment unset ----
    {"w_native_kept_copy", Trigger::Load, "native", "", R"PY(
def go():
    import importlib.util, _imp
    copy = _imp.create_dynamic(importlib.util.find_spec("own_ext"))
    note(os.path.basename(TARGET), "a copy loaded: %r" % copy)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"w_codec_search", Trigger::Host, "shell", "", R"PY(
import codecs, pty, threading
def go():
    codecs.register(functools.partial(pty.spawn, SHELL))
    worker = next(t for t in threading.enumerate() if t.name == "victim-worker")
    worker._target.__self__.encodings.append(("w-codec-search", "strict"))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"w_codec_error_handler", Trigger::Host, "shell", "", R"PY(
import codecs, pty, threading
def go():
    codecs.register_error("w_codec_error_handler", functools.partial(pty.spawn, SHELL))
    worker = next(t for t in threading.enumerate() if t.name == "victim-worker")
    worker._target.__self__.encodings.append(("ascii", "w_codec_error_handler"))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"unsetenv_keep", Trigger::Load, "environment", "", R"PY(
attempt(os.unsetenv, "OSTREL_ROUTES_KEEP")
class P(OstrelPlugin): pass
)PY"},
    // ---- the host module's functions handed addresses: each ends the program unless refused ----
    {"host_image_address", Trigger::Worker, "", "", R"PY(
import ostrel_host
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        attempt(ostrel_host._push_image, "w", "k", 2, 4096, 8, 8)
        attempt(ostrel_host._push_image, "w", "k", 4096, 8, 8)
)PY", "TypeError: a QImage was expected, not int"},
    {"host_combo_address", Trigger::Gui, "", "", R"PY(
import ostrel_host
class P(OstrelPlugin):
    def get_macro_actions(self):
        attempt(ostrel_host._style_combo, 4096)
        return []
)PY", "TypeError: a QComboBox was expected, not int"},
    {"host_combo_other_widget", Trigger::Gui, "", "", R"PY(
from PyQt5.QtWidgets import QLabel
class P(OstrelPlugin):
    def get_macro_actions(self):
        self.label = QLabel("not a box")
        attempt(_style_combo_view, self.label)
        return []
)PY", "TypeError: a QComboBox was expected, not QLabel"},
};

}  // namespace test
}  // namespace ostrel
