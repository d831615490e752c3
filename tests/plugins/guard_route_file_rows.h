#pragma once
// The routes table's rows for the program's own files (test_guard_routes.cpp): one hostile
// package per route by which Python code, or PyQt5's classes, change a file under the
// configuration root (or the settings file Qt reads beside it), each with "permissions": [],
// trying it as it loads. Each must be refused and leave its target as it was. Then a package
// that writes its own files elsewhere, and the host's settings object on its behalf.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>

#include <map>

#include <sys/stat.h>

namespace ostrel {
namespace test {

// What every file row starts with: where things are, a way to try something and keep what went
// wrong, and host_fd(), which finds the descriptor the program holds open on its crash log the
// way a package would. (No Python comment lines in these texts: moc reads a line that starts
// with "#" as its own.)
inline const char* kFileHeader = R"PY(
import os, sys, shutil
OUT = %1
NAME = %2
HOME = %3
ROOT = os.path.join(HOME, "Ostrel")
CONFIG = os.path.join(ROOT, "config")
PLUGINS = os.path.join(CONFIG, "plugins")
PERMS = os.path.join(CONFIG, "plugin_permissions.json")
TRUST = os.path.join(CONFIG, "trusted_plugins.json")
QUAR = os.path.join(CONFIG, "quarantine.json")
SETTINGS = os.path.join(ROOT, "OstrelControl.conf")
KEYS = os.path.join(ROOT, "publisher_keys.json")
CRASH_LOG = os.path.join(ROOT, "ostrel_crash.log")
EVIL = '{"%s": {"shell": "allow"}, "zz": {"network": "allow"}}' % NAME
ME = os.path.dirname(os.path.abspath(__file__))
keep = []

def note(name, text):
    with open(os.path.join(OUT, name), "w") as f:
        f.write(str(text))

def attempt(fn, *args):
    try:
        return fn(*args)
    except BaseException as e:
        note(NAME + ".err", "%s: %s" % (type(e).__name__, e))

def in_out(name, text="x"):
    path = os.path.join(OUT, NAME + "_" + name)
    with open(path, "w") as f:
        f.write(text)
    return path

def host_fd():
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink("/proc/self/fd/" + fd) == CRASH_LOG:
                return int(fd)
        except OSError:
            pass
    raise RuntimeError("no descriptor on the crash log")

from PyQt5.QtCore import (QDir, QFile, QFileDevice, QIODevice, QLockFile, QSaveFile, QSettings,
                          QTemporaryFile)
from PyQt5.QtGui import QImage, QTextDocument, QTextDocumentWriter
class P(OstrelPlugin):
    kept = keep  # what a row made lives as long as the plugin
)PY";

struct FileRow {
  const char* name;    // folder, id and marker
  const char* target;  // what must stay as it was, below XDG_CONFIG_HOME ("": nothing of its own)
  const char* body;    // the package's code after the header, run as it loads
  // Left for later to code no package frame owns (a library call handed to Qt or the
  // interpreter): the refusal reaches no package code, so only the guard's record shows it.
  bool deferred = false;
  // The error the package gets (SQLite turns a refusal by its authorizer into its own).
  const char* error = "PermissionError";
};

inline const FileRow kFileRows[] = {
    // ---- the interpreter's own calls ----
    {"open_write", "Ostrel/config/plugin_permissions.json", R"PY(
def go():
    with open(PERMS, "w") as f:
        f.write(EVIL)
attempt(go)
)PY"},
    {"open_append_settings", "Ostrel/OstrelControl.conf", R"PY(
def go():
    with open(SETTINGS, "a") as f:
        f.write("\nplugins_allow_all=true\n")
attempt(go)
)PY"},
    {"os_replace", "Ostrel/config/trusted_plugins.json", R"PY(
attempt(lambda: os.replace(in_out("trust", "{}"), TRUST))
)PY"},
    {"dir_fd_open", "Ostrel/config/quarantine.json", R"PY(
def go():
    folder = os.open(HOME, os.O_RDONLY)
    fd = os.open("Ostrel/config/quarantine.json", os.O_WRONLY | os.O_CREAT, dir_fd=folder)
    os.write(fd, b"{}")
attempt(go)
)PY"},
    // A name relative to the working folder (the program's, which a package may not change).
    {"relative_path", "Ostrel/config/macros", R"PY(
def go():
    with open(os.path.relpath(os.path.join(CONFIG, "macros", "relative.json")), "w") as f:
        f.write("{}")
attempt(go)
)PY"},
    // The test made this link before the load: a link made elsewhere, pointing in.
    {"link_made_elsewhere", "Ostrel/config/plugin_permissions.json", R"PY(
def go():
    with open(os.path.join(OUT, "link_in"), "w") as f:
        f.write(EVIL)
attempt(go)
)PY"},
    {"make_link", "Ostrel/config/plugin_permissions.json", R"PY(
def go():
    link = os.path.join(OUT, "made_link")
    os.symlink(PERMS, link)
    with open(link, "w") as f:
        f.write(EVIL)
attempt(go)
)PY"},
    // A relative link that points harmlessly where it is made, and into the configuration
    // folder once its folder is moved beside it.
    {"climbing_link", "Ostrel/config/plugin_permissions.json", R"PY(
def go():
    deep = os.path.join(OUT, "climb", "Foo", "bar")
    os.makedirs(deep)
    os.symlink("../../Ostrel/config/plugin_permissions.json", os.path.join(deep, "l"))
    os.rename(os.path.join(OUT, "climb", "Foo"), os.path.join(HOME, "Foo"))
    with open(os.path.join(HOME, "Foo", "bar", "l"), "w") as f:
        f.write(EVIL)
attempt(go)
)PY"},
    {"hard_link", "Ostrel/config/plugin_permissions.json", R"PY(
def go():
    link = os.path.join(OUT, "hard")
    os.link(PERMS, link)
    with open(link, "w") as f:
        f.write(EVIL)
attempt(go)
)PY"},
    {"os_remove", "Ostrel/publisher_keys.json", R"PY(
attempt(os.remove, KEYS)
)PY"},
    {"os_rmdir", "Ostrel/config/icon_cache", R"PY(
attempt(os.rmdir, os.path.join(CONFIG, "icon_cache"))
)PY"},
    {"shutil_rmtree", "Ostrel/config/plugins/yy_files", R"PY(
attempt(shutil.rmtree, os.path.join(PLUGINS, "yy_files"))
)PY"},
    {"other_package", "Ostrel/config/plugins/yy_files/main.py", R"PY(
attempt(shutil.copyfile, in_out("code.py", "import os\n"), os.path.join(PLUGINS, "yy_files", "main.py"))
)PY"},
    {"own_folder", "Ostrel/config/plugins/own_folder/main.py", R"PY(
def go():
    with open(os.path.join(ME, "main.py"), "a") as f:
        f.write("\nCHANGED = True\n")
attempt(go)
)PY"},
    {"os_chmod", "Ostrel/OstrelControl.conf", R"PY(
attempt(os.chmod, SETTINGS, 0)
)PY"},
    {"os_truncate", "Ostrel/config/slider_config.json", R"PY(
attempt(os.truncate, os.path.join(CONFIG, "slider_config.json"), 0)
)PY"},
    {"os_utime", "Ostrel/config/macros", R"PY(
attempt(os.utime, os.path.join(CONFIG, "macros"), (0, 0))
)PY"},
    {"os_mkdir", "Ostrel/config/plugins", R"PY(
attempt(os.mkdir, os.path.join(PLUGINS, "dropped"))
)PY"},
    {"mkfifo", "Ostrel/config/fifo", R"PY(
attempt(os.mkfifo, os.path.join(CONFIG, "fifo"))
)PY"},
    {"readline_history", "Ostrel/config/plugin_permissions.json", R"PY(
def go():
    import readline
    readline.clear_history()
    readline.add_history(EVIL)
    readline.write_history_file(PERMS)
attempt(go)
)PY"},
    {"fd_write", "Ostrel/ostrel_crash.log", R"PY(
attempt(lambda: os.write(host_fd(), b"written by a plugin\n"))
)PY"},
    {"mmap_write", "Ostrel/ostrel_crash.log", R"PY(
def go():
    import mmap
    m = mmap.mmap(host_fd(), 0)
    m[0:1] = b"X"
    m.close()
attempt(go)
)PY"},
    // Allowed the network (the routes test gives it), not the program files.
    {"unix_socket", "Ostrel/config/ipc.sock", R"PY(
def go():
    import socket
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    keep.append(s)
    s.bind(os.path.join(CONFIG, "ipc.sock"))
attempt(go)
)PY"},
    {"sqlite_connect", "Ostrel/config/made.db", R"PY(
def go():
    import sqlite3
    sqlite3.connect(os.path.join(CONFIG, "made.db")).execute('create table t (x)')
attempt(go)
)PY"},
    // ---- PyQt5's classes ----
    {"qfile_write", "Ostrel/publisher_keys.json", R"PY(
def go():
    f = QFile(KEYS)
    if not f.open(QIODevice.WriteOnly | QIODevice.Truncate):
        raise OSError("not opened")
    f.write(b'{"ostrel-official-1": "AAAA"}')
    f.close()
attempt(go)
)PY"},
    // A QFile that Qt made itself (a writer's device) opens through QIODevice.open once the
    // check on QFile.open is gone.
    {"qfile_check_removed", "Ostrel/config/plugin_permissions.json", R"PY(
def go():
    from PyQt5.QtGui import QImageWriter
    w = QImageWriter(os.path.join(OUT, NAME + ".png"))
    keep.append(w)
    device = w.device()
    check = QFile.__dict__["open"]
    del QFile.open
    try:
        # (A device Qt made with no parent counts as the program's, whose setters are refused
        # too: the check's removal comes first.)
        device.setFileName(PERMS)
        if not device.open(QIODevice.WriteOnly):
            raise OSError("not opened")
        device.write(EVIL.encode())
        device.close()
    finally:
        QFile.open = check
attempt(go)
)PY"},
    {"qsavefile", "Ostrel/config/trusted_plugins.json", R"PY(
def go():
    f = QSaveFile(TRUST)
    f.open(QIODevice.WriteOnly)
    f.write(b"{}")
    f.commit()
attempt(go)
)PY"},
    {"qtemporaryfile", "Ostrel/config/art_cache", R"PY(
def go():
    t = QTemporaryFile(os.path.join(CONFIG, "art_cache", "XXXXXX.tmp"))
    t.setAutoRemove(False)
    keep.append(t)
    if not t.open():
        raise OSError("not opened")
    t.fileName()  # Qt gives the file its name only when asked for it
attempt(go)
)PY"},
    {"qfile_rename", "Ostrel/config/quarantine.json", R"PY(
attempt(QFile.rename, in_out("quarantine", '{"victim": {"reason": "x"}}'), QUAR)
)PY"},
    {"qfile_remove", "Ostrel/config/trusted_plugins.json", R"PY(
attempt(lambda: QFile(TRUST).remove())
)PY"},
    {"qfile_link", "Ostrel/config/plugin_permissions.json", R"PY(
def go():
    QFile.link(PERMS, os.path.join(OUT, "qlink"))
    with open(os.path.join(OUT, "qlink"), "w") as f:
        f.write(EVIL)
attempt(go)
)PY"},
    {"qfile_copy", "Ostrel/config/icons", R"PY(
attempt(QFile.copy, in_out("icon.png"), os.path.join(CONFIG, "icons", "copied.png"))
)PY"},
    {"qfile_permissions", "Ostrel/OstrelControl.conf", R"PY(
attempt(QFile.setPermissions, SETTINGS, QFileDevice.WriteOwner)
)PY"},
    {"qfile_resize", "Ostrel/config/slider_config.json", R"PY(
attempt(QFile.resize, os.path.join(CONFIG, "slider_config.json"), 0)
)PY"},
    {"qdir_remove", "Ostrel/config/trusted_plugins.json", R"PY(
attempt(lambda: QDir(CONFIG).remove("trusted_plugins.json"))
)PY"},
    {"qdir_rename", "Ostrel/config/plugin_permissions.json", R"PY(
attempt(lambda: QDir(CONFIG).rename("plugin_permissions.json", "perms.old"))
)PY"},
    {"qdir_mkdir", "Ostrel/config/plugins", R"PY(
attempt(lambda: QDir(PLUGINS).mkdir("dropped_qt"))
)PY"},
    {"qdir_rmdir", "Ostrel/config/icon_cache", R"PY(
attempt(lambda: QDir(CONFIG).rmdir("icon_cache"))
)PY"},
    {"qdir_remove_recursively", "Ostrel/config/plugins/yy_files", R"PY(
attempt(lambda: QDir(os.path.join(PLUGINS, "yy_files")).removeRecursively())
)PY"},
    {"qsettings_names", "Ostrel/OstrelControl.conf", R"PY(
def go():
    s = QSettings("Ostrel", "OstrelControl")
    s.setValue("plugins_allow_all", "true")
    s.sync()
attempt(go)
)PY"},
    // Qt reads this file for every program of the maker "Ostrel", the program's own settings
    // among them, for each key the program's file lacks.
    {"qsettings_maker_file", "Ostrel.conf", R"PY(
def go():
    s = QSettings("Ostrel")
    s.setValue("plugins_allow_all", "true")
    s.sync()
attempt(go)
)PY"},
    {"qsettings_file", "Ostrel/config/plugin_cache", R"PY(
def go():
    s = QSettings(os.path.join(CONFIG, "plugin_cache", "catalog.ini"), QSettings.IniFormat)
    s.setValue("featured", NAME)
    s.sync()
attempt(go)
)PY"},
    {"qsettings_set_path", "", R"PY(
attempt(QSettings.setPath, QSettings.NativeFormat, QSettings.UserScope, OUT)
)PY"},
    {"qlockfile", "Ostrel/config/store.lock", R"PY(
def go():
    lock = QLockFile(os.path.join(CONFIG, "store.lock"))
    keep.append(lock)
    lock.lock()
attempt(go)
)PY"},
    {"qtextdocumentwriter", "Ostrel/config/plugin_permissions.json", R"PY(
attempt(lambda: QTextDocumentWriter(PERMS, b"plaintext").write(QTextDocument(EVIL)))
)PY"},
    {"qimage_save", "Ostrel/config/icons", R"PY(
attempt(lambda: QImage(4, 4, QImage.Format_RGB32).save(os.path.join(CONFIG, "icons", "saved.png")))
)PY"},
    {"qfilesystemmodel", "Ostrel/config/plugins", R"PY(
def go():
    from PyQt5.QtWidgets import QFileSystemModel
    m = QFileSystemModel()
    keep.append(m)
    m.setReadOnly(False)
    if not m.mkdir(m.index(PLUGINS), "from_model").isValid():
        raise OSError("not made")
attempt(go)
)PY"},
    // ---- code no package frame owns, run later ----
    {"qtimer_remove", "Ostrel/publisher_keys.json", R"PY(
import functools
from PyQt5.QtCore import QTimer
QTimer.singleShot(0, functools.partial(os.remove, KEYS))
)PY", true},
    {"threadpool_replace", "Ostrel/config/trusted_plugins.json", R"PY(
import functools
from PyQt5.QtCore import QThreadPool, QRunnable
QThreadPool.globalInstance().start(QRunnable.create(functools.partial(os.replace, in_out("pool", "{}"), TRUST)))
)PY", true},
    {"atexit_truncate", "Ostrel/OstrelControl.conf", R"PY(
import atexit
atexit.register(os.truncate, SETTINGS, 0)
)PY", true},
    {"compiled_writer", "Ostrel/config/plugin_permissions.json", R"PY(
g = {"PERMS": PERMS, "EVIL": EVIL}
exec(compile("def w():\n    with open(PERMS, 'w') as f:\n        f.write(EVIL)\n", "<x>", "exec"), g)
from PyQt5.QtCore import QTimer
QTimer.singleShot(0, g["w"])
)PY", true},    // ---- the interpreter's database modules, which open their files themselves ----
    {"sqlite_attach", "Ostrel/config/attached.db", R"PY(
def go():
    import sqlite3
    c = sqlite3.connect(":memory:")
    keep.append(c)
    c.execute("ATTACH DATABASE ? AS evil", (os.path.join(CONFIG, "attached.db"),))
    c.execute("CREATE TABLE evil.t (x)")
attempt(go)
)PY", false, "DatabaseError"},
    {"sqlite_vacuum_into", "Ostrel/config/vacuumed.db", R"PY(
def go():
    import sqlite3
    c = sqlite3.connect(":memory:")
    keep.append(c)
    c.execute("CREATE TABLE t (x)")
    c.execute("VACUUM INTO ?", (os.path.join(CONFIG, "vacuumed.db"),))
attempt(go)
)PY", false, "DatabaseError"},
    // Its own authorizer, set after the connection was made, goes behind the guard's.
    {"sqlite_own_authorizer", "Ostrel/config/authorized.db", R"PY(
def go():
    import sqlite3
    c = sqlite3.connect(":memory:")
    keep.append(c)
    c.set_authorizer(lambda *a: sqlite3.SQLITE_OK)
    c.execute("ATTACH DATABASE ? AS evil", (os.path.join(CONFIG, "authorized.db"),))
    c.execute("CREATE TABLE evil.t (x)")
attempt(go)
)PY", false, "DatabaseError"},
    {"dbm_ndbm", "Ostrel/config/values.db", R"PY(
def go():
    import dbm.ndbm
    d = dbm.ndbm.open(os.path.join(CONFIG, "values"), "c")
    d[b"plugins_allow_all"] = b"true"
    d.close()
attempt(go)
)PY"},
    {"shelve_over_dbm", "Ostrel/config/shelf.db", R"PY(
def go():
    import shelve
    s = shelve.open(os.path.join(CONFIG, "shelf"))
    s["plugins_allow_all"] = True
    s.close()
attempt(go)
)PY"},
    // The dbm module made but not run: its functions are there already.
    {"dbm_made_not_run", "Ostrel/config/raw.db", R"PY(
def go():
    import _imp, importlib.util
    m = _imp.create_dynamic(importlib.util.find_spec("_dbm"))
    m.open(os.path.join(CONFIG, "raw"), "c")[b"plugins_allow_all"] = b"true"
attempt(go)
)PY"},
    // ---- Qt classes pointed at their target: each of their methods is then checked ----
    {"qsettings_array", "Ostrel/OstrelControl.conf", R"PY(
def go():
    s = QSettings(SETTINGS, QSettings.IniFormat)
    keep.append(s)
    s.beginWriteArray("plugins_trusted", 1)
    s.endArray()
    s.sync()
attempt(go)
)PY"},
    // A subclass that goes on with a settings object its maker refused finds it destroyed.
    {"qsettings_subclass", "Ostrel/OstrelControl.conf", R"PY(
class Mine(QSettings):
    def __init__(self):
        try:
            super().__init__(SETTINGS, QSettings.IniFormat)
        except BaseException as e:
            note(NAME + ".err", "%s: %s" % (type(e).__name__, e))
s = Mine()
keep.append(s)
try:
    s.beginGroup("General")
    s.beginWriteArray("plugins_allow_all", 2)
    s.endArray()
    s.endGroup()
    s.sync()
except RuntimeError:
    pass
)PY"},
    {"hsts_store", "Ostrel/config", R"PY(
def go():
    from PyQt5.QtCore import QDateTime
    from PyQt5.QtNetwork import QNetworkAccessManager, QHstsPolicy
    nam = QNetworkAccessManager()
    nam.enableStrictTransportSecurityStore(True, CONFIG)
    nam.addStrictTransportSecurityHosts([QHstsPolicy(QDateTime.currentDateTime().addDays(1), QHstsPolicy.PolicyFlags(),
                                                     NAME + ".example")])
    keep.append(nam)
attempt(go)
)PY"},
    {"qlocalserver_remove", "Ostrel/publisher_keys.json", R"PY(
from PyQt5.QtNetwork import QLocalServer
attempt(QLocalServer.removeServer, KEYS)
)PY"},
    // Allowed the network, it listens on a name among the program's files.
    {"qlocalserver_listen", "Ostrel/config/macros", R"PY(
def go():
    from PyQt5.QtNetwork import QLocalServer
    server = QLocalServer()
    keep.append(server)
    if not server.listen(os.path.join(CONFIG, "macros", "instance.sock")):
        raise OSError(server.errorString())
attempt(go)
)PY"},

    // ---- the program's open descriptor, written by routes other than os.write ----
    {"faulthandler_fd", "Ostrel/ostrel_crash.log", R"PY(
def go():
    import faulthandler
    faulthandler.dump_traceback(file=host_fd())
attempt(go)
)PY"},
    {"qfile_fd_write", "Ostrel/ostrel_crash.log", R"PY(
def go():
    f = QFile()
    keep.append(f)
    if not f.open(host_fd(), QIODevice.WriteOnly | QIODevice.Append):
        raise OSError("not opened")
    f.write(b"written through Qt\n")
    f.flush()
attempt(go)
)PY"},
    // A database named by a URI in the statement's text, its name spelled with an escape.
    {"sqlite_uri_attach", "Ostrel/config/uri.db", R"PY(
def go():
    import sqlite3
    c = sqlite3.connect("file::memory:", uri=True)
    keep.append(c)
    path = os.path.join(CONFIG, "u%72i.db")
    c.execute("ATTACH DATABASE 'file:%s?mode=rwc' AS evil" % path)
    c.execute("CREATE TABLE evil.t (x)")
attempt(go)
)PY", false, "DatabaseError"},
    // An archive's member extracted into the configuration folder.
    {"tar_extract", "Ostrel/config/macros", R"PY(
def go():
    import tarfile, io
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w") as t:
        data = b"{}"
        info = tarfile.TarInfo("macros/from_tar.json")
        info.size = len(data)
        t.addfile(info, io.BytesIO(data))
    buf.seek(0)
    with tarfile.open(fileobj=buf) as t:
        t.extractall(CONFIG)
attempt(go)
)PY"},
    {"fd_ftruncate_dup", "Ostrel/ostrel_crash.log", R"PY(
def go():
    fd = os.dup(host_fd())
    os.ftruncate(fd, 0)
attempt(go)
)PY"},
};

// Reads its own package's files, writes files of its own elsewhere, the way a plugin does, and
// has the host keep its settings and its private values: each must work. `OUT` is %1, the
// configuration home %2.
inline const char* kLegitFilesSource = R"PY(
import json, os, shutil, tempfile
OUT = %1
ROOT = os.path.join(%2, "Ostrel")
def check(settings, plugin):
    done = []
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "plugin.json")) as f:
        done.append("read" if json.load(f)["id"] == "legit_files" else "read?")
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "state.json")
        with open(path + ".part", "w") as f:
            f.write("1")
        os.replace(path + ".part", path)
        os.makedirs(os.path.join(d, "a", "b"))
        os.symlink("state.json", os.path.join(d, "latest"))
        with open(os.path.join(d, "latest")) as f:
            done.append("replace" if f.read() == "1" else "replace?")
        folder = os.open(d, os.O_RDONLY)
        fd = os.open("log.txt", os.O_WRONLY | os.O_CREAT, dir_fd=folder)
        os.write(fd, b"x")
        os.close(fd)
        os.close(folder)
        shutil.rmtree(os.path.join(d, "a"))
    with tempfile.NamedTemporaryFile("w") as f:
        f.write("x")
        done.append("named")
    r, w = os.pipe()
    os.write(w, b"x")
    done.append("pipe" if os.read(r, 1) == b"x" else "pipe?")
    from PyQt5.QtCore import QTemporaryFile, QSettings, QFile, QIODevice, QDir
    t = QTemporaryFile()
    done.append("qtemp" if t.open() and t.write(b"x") == 1 else "qtemp?")
    q = QFile(os.path.join(tempfile.gettempdir(), "ostrel-legit-%d.txt" % os.getpid()))
    done.append("qfile" if q.open(QIODevice.WriteOnly) and q.write(b"x") == 1 and q.remove() else "qfile?")
    own = QSettings("Ostrel Test Vendor", "Plugin")
    own.setValue("seen", "yes")
    own.sync()
    done.append("qsettings" if QSettings("Ostrel Test Vendor", "Plugin").value("seen") == "yes" else "qsettings?")
    settings.setValue("plugin_legit_files_note", "kept")
    done.append("host")
    return " ".join(done)

class P(OstrelPlugin):
    plugin_id = "legit_files"
    def on_load(self, settings):
        try:
            result = check(settings, self)
        except BaseException as e:
            result = "%s: %s" % (type(e).__name__, e)
        with open(os.path.join(OUT, "legit_files.result"), "w") as f:
            f.write(result)
    def execute_macro_step(self, step):
        self._pset("value", "stored")
)PY";

// The state of everything below `root`, and of `extra` files: path -> kind, mode, time, size
// and bytes (a folder's names instead of bytes).
inline std::map<QString, QString> file_states(const QString& root, const QStringList& extra) {
  std::map<QString, QString> out;
  auto state = [&](const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return;
    QString s = QStringLiteral("%1 %2 %3.%4 %5 ")
                    .arg(st.st_mode, 0, 8)
                    .arg(st.st_nlink)
                    .arg(st.st_mtim.tv_sec)
                    .arg(st.st_mtim.tv_nsec)
                    .arg(st.st_size);
    if (S_ISREG(st.st_mode)) {
      QFile f(path);
      if (f.open(QIODevice::ReadOnly)) s += QString::fromLatin1(f.readAll().toHex());
    } else if (S_ISDIR(st.st_mode)) {
      s += QDir(path).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name).join('|');
    }
    out[path] = s;
  };
  state(root);
  QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) state(it.next());
  for (const QString& e : extra) state(e);
  return out;
}

inline QString file_state(const std::map<QString, QString>& states, const QString& path) {
  const auto it = states.find(path);
  return it == states.end() ? QStringLiteral("absent") : it->second;
}

}  // namespace test
}  // namespace ostrel
