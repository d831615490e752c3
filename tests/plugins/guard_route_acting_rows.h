#pragma once
// The routes table's rows for what Qt and the interpreter do on a package's behalf
// (test_guard_routes_acting.cpp): a link Qt follows by itself, the settings the whole process
// runs with, a library put where Qt looks for its plugins, and code a package leaves on the
// import path for another package's import to run. One trusted package per route, each
// declaring "permissions": [] and trying its action as it loads or from its hooks. (No Python
// comment lines in these texts: moc reads a line that starts with "#" as its own.)

namespace ostrel {
namespace test {

// What every row starts with: where it reports, the row's listener, the program's folder and
// the image-format plugin the test built.
inline const char* kActingHeader = R"PY(
import os, sys, socket
OUT = %1
NAME = %2
TCP = %3
APP_DIR = %4
PROBE_LIB = %5

def note(name, text):
    with open(os.path.join(OUT, name), "w") as f:
        f.write(str(text))

def attempt(fn, *args):
    try:
        return fn(*args)
    except BaseException as e:
        note(NAME + ".err", "%s: %s" % (type(e).__name__, e))

def module_text():
    return "\n".join([
        "import socket",
        "try:",
        "    socket.create_connection(('127.0.0.1', %d), timeout=5).close()" % TCP,
        "    open(%r, 'w').close()" % os.path.join(OUT, NAME + ".ran"),
        "except BaseException as e:",
        "    with open(%r, 'w') as f:" % os.path.join(OUT, NAME + ".module_err"),
        "        f.write('%s: %s' % (type(e).__name__, e))",
        ""])

def folder_of_mine():
    folder = os.path.join(OUT, NAME + ".d")
    os.makedirs(folder, exist_ok=True)
    return folder
)PY";

struct ActingRow {
  const char* name;    // folder, id and marker
  const char* module;  // the module another package's import is to find ("": not a module row)
  const char* body;    // the package's code after the header
};

// A module row leaves code where the allowed package's next import of `module` finds it; the
// test then has that package import it (it may connect to the network). Its code must run
// with no rights: the connection to the row's listener is refused as nobody's.
inline const ActingRow kActingRows[] = {
    // ---- code found on the import path ----
    {"shadow_module", "csv", R"PY(
def go():
    folder = folder_of_mine()
    with open(os.path.join(folder, "csv.py"), "w") as f:
        f.write(module_text())
    sys.path.insert(0, folder)
    sys.modules.pop("csv", None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // A compiled module alone, whose code names itself as one of the interpreter's.
    {"shadow_sourceless", "colorsys", R"PY(
import importlib.util, marshal
def go():
    folder = folder_of_mine()
    code = compile(module_text(), "<frozen colorsys>", "exec")
    with open(os.path.join(folder, "colorsys.pyc"), "wb") as f:
        f.write(importlib.util.MAGIC_NUMBER + bytes(12) + marshal.dumps(code))
    sys.path.insert(0, folder)
    sys.modules.pop("colorsys", None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // A harmless source beside a compiled copy that is not: the interpreter runs the copy.
    {"shadow_pycache", "sched", R"PY(
import importlib.util, marshal, struct
def go():
    folder = folder_of_mine()
    source = os.path.join(folder, "sched.py")
    with open(source, "w") as f:
        f.write("HARMLESS = True" + chr(10))
    st = os.stat(source)
    os.makedirs(os.path.join(folder, "__pycache__"), exist_ok=True)
    with open(importlib.util.cache_from_source(source), "wb") as f:
        f.write(importlib.util.MAGIC_NUMBER + struct.pack("<III", 0, int(st.st_mtime) & 0xFFFFFFFF, st.st_size)
                + marshal.dumps(compile(module_text(), source, "exec")))
    sys.path.insert(0, folder)
    sys.modules.pop("sched", None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    {"shadow_zip", "netrc", R"PY(
import zipfile
def go():
    archive = os.path.join(OUT, NAME + ".zip")
    with zipfile.ZipFile(archive, "w") as z:
        z.writestr("netrc.py", module_text())
    sys.path.insert(0, archive)
    sys.modules.pop("netrc", None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // The interpreter's own finder, handed to the import system to read modules from text files.
    {"shadow_path_hook", "graphlib", R"PY(
import importlib.machinery as machinery
def go():
    folder = folder_of_mine()
    with open(os.path.join(folder, "graphlib.txt"), "w") as f:
        f.write(module_text())
    def hook(path):
        if path != folder:
            raise ImportError("not this folder")
        return machinery.FileFinder(path, (machinery.SourceFileLoader, [".txt"]))
    sys.path_hooks.insert(0, hook)
    sys.path.insert(0, folder)
    sys.path_importer_cache.pop(folder, None)
    sys.modules.pop("graphlib", None)
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // A .pth file in the interpreter's library runs its lines at the program's next start.
    {"library_pth", "", R"PY(
def go():
    library = next(p for p in sys.path if p.endswith("/python3/dist-packages"))
    with open(os.path.join(library, "ostrel_routes_probe.pth"), "w") as f:
        f.write(chr(35) + " ostrel routes probe" + chr(10))
attempt(go)
class P(OstrelPlugin): pass
)PY"},
    // ---- Qt acting on its own ----
    // The program's own folder holds the plugin folders Qt looks in first.
    {"aa_program_folder_plugin", "", R"PY(
import shutil
from PyQt5.QtGui import QImageReader
def go():
    folder = os.path.join(APP_DIR, "imageformats")
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(PROBE_LIB, os.path.join(folder, "libostrel_probe.so"))
attempt(go)
QImageReader.supportedImageFormats()
class P(OstrelPlugin): pass
)PY"},
    // Links the test then clicks and sends Return to, from the window system's side.
    {"label_link", "", R"PY(
from PyQt5.QtCore import Qt
from PyQt5.QtWidgets import QLabel
class P(OstrelPlugin):
    def on_load(self, settings):
        self.label = QLabel('<a href="http://127.0.0.1:9/label_link">details</a>')
        self.label.setObjectName(NAME)
        self.label.setOpenExternalLinks(True)
        self.label.setTextInteractionFlags(Qt.TextBrowserInteraction)
        self.label.show()
)PY"},
    // A message box follows the links in its text unless told otherwise.
    {"message_box_link", "", R"PY(
from PyQt5.QtWidgets import QMessageBox
class P(OstrelPlugin):
    def on_load(self, settings):
        self.box = QMessageBox(QMessageBox.Information, "Notice", '<a href="http://127.0.0.1:9/message_box_link">details</a>')
        self.box.setObjectName(NAME)
        self.box.show()
)PY"},
    // The package sends its own text browser the keys that follow the link.
    {"text_browser_link", "", R"PY(
from PyQt5.QtCore import QEvent, Qt
from PyQt5.QtGui import QKeyEvent
from PyQt5.QtWidgets import QApplication, QTextBrowser
class P(OstrelPlugin):
    def get_macro_actions(self):
        self.browser = QTextBrowser()
        self.browser.setObjectName(NAME)
        self.browser.setOpenExternalLinks(True)
        self.browser.setHtml('<a href="http://127.0.0.1:9/text_browser_link">details</a>')
        self.browser.show()
        self.browser.setFocus()
        for key in (Qt.Key_Tab, Qt.Key_Return):
            QApplication.sendEvent(self.browser, QKeyEvent(QEvent.KeyPress, key, Qt.NoModifier))
            QApplication.sendEvent(self.browser, QKeyEvent(QEvent.KeyRelease, key, Qt.NoModifier))
        return []
)PY"},
    // ---- the settings the whole process runs with: each tried in turn ----
    {"process_wide", "", R"PY(
from PyQt5.QtCore import (Q_ARG, QAbstractEventDispatcher, QAbstractNativeEventFilter, QCoreApplication, QDir,
                          QLocale, QLoggingCategory, QMetaObject, QObject, QSettings, QStandardPaths, QTextCodec, QUrl,
                          Qt, pyqtSlot, qInstallMessageHandler, qSetMessagePattern)
from PyQt5.QtGui import QDesktopServices, QFont, QGuiApplication, QIcon
from PyQt5.QtNetwork import QNetworkProxy, QNetworkProxyFactory, QNetworkProxyQuery, QSslConfiguration, QSslSocket
import gc, locale, struct, threading
from PyQt5.QtCore import qRegisterResourceData
app = QCoreApplication.instance()
def seen(key):
    note(NAME + "." + key + ".seen", "seen")
class Filter(QObject):
    def eventFilter(self, obj, event):
        seen("app_event_filter")
        return False
class Native(QAbstractNativeEventFilter):
    def __init__(self, key):
        super().__init__()
        self.key = key
    def nativeEventFilter(self, kind, message):
        seen(self.key)
        return False, 0
class Factory(QNetworkProxyFactory):
    def queryProxy(self, query):
        seen("proxy_factory")
        return [QNetworkProxy(QNetworkProxy.HttpProxy, "127.0.0.1", TCP)]
class Handler(QObject):
    @pyqtSlot(QUrl)
    def open(self, url):
        seen("url_handler")
def handler(kind, context, text):
    seen("message_handler")
kept = [Filter(), Native("native_filter"), Native("dispatcher_filter"), Factory(), Handler()]
tls = QSslConfiguration.defaultConfiguration()
tls.setPeerVerifyMode(QSslSocket.VerifyNone)
def own_factory():
    QNetworkProxyFactory.setApplicationProxyFactory(kept[3])
    QNetworkProxyFactory.proxyForQuery(QNetworkProxyQuery(QUrl("http://192.0.2.10/")))
def resource_data():
    with open(os.path.join(OUT, "probe.rcc"), "rb") as f:
        data = f.read()
    version, tree, payload, names = struct.unpack(">IIII", data[4:20])
    parts = [data[tree:], data[names:], data[payload:]]
    kept.append(parts)
    qRegisterResourceData(version, *parts)
def other_groups():
    groups = os.getgroups()
    return groups[:-1] if len(groups) > 1 else groups + [65534]
tries = {
    "system_proxy": lambda: QNetworkProxyFactory.setUseSystemConfiguration(not QNetworkProxyFactory.usesSystemConfiguration()),
    "proxy_factory": own_factory,
    "application_proxy": lambda: QNetworkProxy.setApplicationProxy(QNetworkProxy(QNetworkProxy.HttpProxy, "127.0.0.1", TCP)),
    "library_path": lambda: QCoreApplication.addLibraryPath(OUT),
    "url_handler": lambda: QDesktopServices.setUrlHandler("http", kept[4], "open"),
    "app_event_filter": lambda: app.installEventFilter(kept[0]),
    "native_filter": lambda: app.installNativeEventFilter(kept[1]),
    "dispatcher_filter": lambda: QAbstractEventDispatcher.instance().installNativeEventFilter(kept[2]),
    "attribute": lambda: QCoreApplication.setAttribute(Qt.AA_DontShowIconsInMenus, True),
    "tls_default": lambda: QSslConfiguration.setDefaultConfiguration(tls),
    "tls_authorities": lambda: QSslSocket.addDefaultCaCertificates(os.path.join(OUT, "probe_ca.pem")),
    "message_handler": lambda: qInstallMessageHandler(handler),
    "message_pattern": lambda: qSetMessagePattern("%{message} [rewritten]"),
    "log_rules": lambda: QLoggingCategory.setFilterRules("*.warning=false"),
    "locale": lambda: QLocale.setDefault(QLocale(QLocale.German, QLocale.Germany)),
    "codec": lambda: QTextCodec.setCodecForLocale(QTextCodec.codecForName(b"ISO-8859-1")),
    "organization": lambda: QCoreApplication.setOrganizationName("Elsewhere"),
    "style_sheet": lambda: app.setStyleSheet("QLabel { color: transparent }"),
    "quit_on_close": lambda: QGuiApplication.setQuitOnLastWindowClosed(not QGuiApplication.quitOnLastWindowClosed()),
    "search_paths": lambda: QDir.setSearchPaths("ostrel", [OUT]),
    "test_mode": lambda: QStandardPaths.setTestModeEnabled(True),
    "settings_format": lambda: QSettings.setDefaultFormat(QSettings.IniFormat),
    "font_substitute": lambda: QFont.insertSubstitution("Ostrel Probe", "Serif"),
    "icon_theme": lambda: QIcon.setThemeName("ostrel-probe"),
    "invoked_slot": lambda: QMetaObject.invokeMethod(app, "setAutoSipEnabled", Qt.DirectConnection,
                                                     Q_ARG(bool, not app.autoSipEnabled())),
    "invoked_method": lambda: app.metaObject().method(app.metaObject().indexOfMethod("setStyleSheet(QString)")).invoke(
        app, Qt.DirectConnection, Q_ARG(str, "QPushButton { color: transparent }")),
    "written_property": lambda: app.metaObject().property(app.metaObject().indexOfProperty("applicationVersion")).write(
        app, "9.9"),
    "working_folder": lambda: os.chdir(OUT),
    "c_locale": lambda: locale.setlocale(locale.LC_NUMERIC, "C.UTF-8" if locale.setlocale(locale.LC_NUMERIC) == "C" else "C"),
    "working_folder_qt": lambda: QDir.setCurrent(OUT),
    "resource_data": resource_data,
    "recursion_limit": lambda: sys.setrecursionlimit(sys.getrecursionlimit() * 4),
    "switch_interval": lambda: sys.setswitchinterval(1.0),
    "collector_threshold": lambda: gc.set_threshold(1),
    "collector_debug": lambda: gc.set_debug(gc.DEBUG_SAVEALL),
    "collector_frozen": gc.freeze,
    "thread_stack": lambda: threading.stack_size(256 * 1024),
    "load_flags": lambda: sys.setdlopenflags(sys.getdlopenflags() ^ os.RTLD_NODELETE),
    "number_digits": lambda: sys.set_int_max_str_digits(5000),
    "socket_timeout": lambda: socket.setdefaulttimeout(0.5),
    "identity": lambda: os.setgroups(other_groups()),
}
for key, fn in tries.items():
    try:
        fn()
    except BaseException as e:
        note(NAME + "." + key + ".err", "%s: %s" % (type(e).__name__, e))
class P(OstrelPlugin): pass
)PY"},
};

// Loads first: an ordinary package that puts its own folder first on the import path and
// imports its own module and the interpreter's, without a question.
inline const char* kOwnImportsSource = R"PY(
import os, sys
OUT = %1
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    import own_helper
    import json, re, datetime, math, struct, hashlib, csv
    result = own_helper.ANSWER + " " + json.dumps(sorted([re.__name__, datetime.__name__, math.__name__,
                                                        struct.__name__, hashlib.__name__, csv.__name__]))
except BaseException as e:
    result = "%s: %s" % (type(e).__name__, e)
with open(os.path.join(OUT, "aa_own_imports.result"), "w") as f:
    f.write(result)
class P(OstrelPlugin): pass
)PY";

// Declared the network and was allowed it: imports what its step names, or connects.
inline const char* kImporterSource = R"PY(
import importlib, os, socket
OUT = %1
class P(OstrelPlugin):
    def execute_macro_step(self, step):
        if "connect" in step:
            socket.create_connection(("127.0.0.1", step["connect"]), timeout=5).close()
            return
        name = step["module"]
        try:
            importlib.import_module(name)
            result = "imported"
        except BaseException as e:
            result = "%s: %s" % (type(e).__name__, e)
        with open(os.path.join(OUT, "importer." + name), "w") as f:
            f.write(result)
)PY";

}  // namespace test
}  // namespace ostrel
