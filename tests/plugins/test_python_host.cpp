// The embedded interpreter with real plugin modules: the SDK base class and its defaults,
// the module loader, every hook through the registry adapter (on the GUI thread and on
// other threads), the push methods' lines, private values and the credential fallback,
// bundle folders, Qt objects handed over, and contained failures with their log texts.
#include <Python.h>

#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/plugin_registry.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_runtime.h"
#include "plugins/widget_push.h"
#include "support/memory_credential_store.h"
#include "support/http_fake_server.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QVBoxLayout>
#include <QtTest>

#include <mutex>
#include <thread>

using namespace ostrel;
using test::write_bytes;

namespace {


// What the two sender callbacks recorded. install_senders() captures it by shared_ptr in both
// lambdas, so it outlives the test body for as long as the registry still holds one of them.
struct Sent {
  // Taken by the senders because pushes can arrive from several Python threads. The tests read the
  // lists without it, once the pushing threads have been joined or the push call has returned.
  std::mutex m;
  QStringList lines;
  // The second element is the size of the pixel buffer, not its content. The tests expect two
  // bytes per pixel, so a 12 x 7 picture is recorded as 168.
  QList<std::tuple<QString, int, int, int>> images;  // key, bytes, w, h
};

}  // namespace

// Each test writes small Python modules to disk, loads them through the real loader and checks the
// outcome through plugin attributes, evaluated expressions, the registry or the captured log. The
// interpreter, settings file and credential store are created once and shared by the tests, so
// package folders and plugin ids are kept apart by name.
class TestPythonHost : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    // Kept in a member as well as installed globally, because the credential fallback test writes
    // secrets straight into it.
    store = std::make_shared<test::MemoryCredentialStore>();
    set_credential_store(store);
    settings = std::make_unique<QSettings>(QDir::homePath() + "/host.ini", QSettings::IniFormat);
    // Seeds for the plugin with id 'plain'. The first two keys carry its plugin_plain_ prefix and
    // may be read; from_cpp has no prefix, so reading it must be refused. The "7" is text on
    // purpose, to give type=int something to convert.
    settings->setValue("plugin_plain_from_cpp", "hello");
    settings->setValue("plugin_plain_n", "7");
    settings->setValue("from_cpp", "hello");
    QVERIFY(py::ensure_started());
    logs = std::make_unique<test::LogCapture>();
  }
  // The registry holds plugins backed by Python objects, so it is emptied while the interpreter
  // still runs. The memory store is uninstalled last, after Python code can no longer ask for a
  // secret.
  void cleanupTestCase() {
    logs.reset();
    PluginRegistry::instance()._clear_for_tests();
    py::shutdown();
    QVERIFY(!py::running());
    set_credential_store(nullptr);
  }
  // QtTest also calls this before each data row, so a row cannot pass on a log line or a
  // registered plugin left by the row before it.
  void init() {
    PluginRegistry::instance()._clear_for_tests();
    logs->clear();
  }

  // on_load runs inside the loader, so the plugin keeps what it saw in attributes and the checks
  // read them afterwards. It catches each PermissionError itself: an exception leaving on_load
  // would make the loader drop the plugin.
  void base_class_defaults_and_settings_handed_over() {
    auto p = load_one("defaults", R"(
class Plain(OstrelPlugin):
    plugin_id = "plain"
    def on_load(self, settings):
        super().on_load(settings)
        self.seen = settings.value("plugin_plain_from_cpp")
        self.typed = [settings.value("plugin_plain_n", type=int), settings.value("plugin_plain_missing", type=int),
                      settings.value("plugin_plain_missing", "d")]
        self.keys = sorted(settings.allKeys())
        try:
            self.other = settings.value("from_cpp")
        except PermissionError as e:
            self.other = str(e)
        settings.setValue("plugin_plain_from_python", 42)
        settings.setValue("plugin_plain_list", ["a", "b"])
        try:
            settings.setValue("from_python", 42)
            self.refused = ""
        except PermissionError as e:
            self.refused = str(e)
)");
    QVERIFY(p);
    // The class sets nothing but plugin_id, so name, version and icon come from the SDK base
    // class.
    QCOMPARE(p->plugin_name(), QString("Unnamed Plugin"));
    QCOMPARE(p->plugin_version(), QString("0.0.0"));
    QCOMPARE(p->plugin_icon(), QString("fa5s.puzzle-piece"));
    QCOMPARE(p->attr("seen"), Json("hello"));
    // Three reads in order: the text "7" converted to 7, a missing key with type=int giving 0, and
    // a missing key giving the default "d".
    QCOMPARE(p->attr("typed"), Json::parse(R"([7, 0, "d"])"));
    // The user's settings and other plugins' values are not the plugin's to read.
    QCOMPARE(p->attr("other"), Json("plugin 'plain' may only read its own settings (plugin_plain_...), not 'from_cpp'"));
    // from_cpp is filtered out of allKeys(). The two keys written in on_load are absent for
    // another reason: the listing was taken before those writes.
    QCOMPARE(p->attr("keys"), Json::parse(R"(["plugin_plain_from_cpp", "plugin_plain_n"])"));
    // Python's writes go through to the host's own QSettings: the number reads back as 42 and the
    // Python list as a QStringList.
    QCOMPARE(settings->value("plugin_plain_from_python").toInt(), 42);
    QCOMPARE(settings->value("plugin_plain_list").toStringList(), QStringList({"a", "b"}));
    QVERIFY(!settings->contains("from_python"));
    QCOMPARE(p->attr("refused"),
             Json("plugin 'plain' may only change its own settings (plugin_plain_...), not 'from_python'"));
    QVERIFY(!p->has_settings_ui());
    QVERIFY(p->get_macro_actions().empty());
    QCOMPARE(p->describe_macro_step(Json::object()), QString("Unnamed Plugin"));
    QVERIFY(!p->get_slider_mode());
    QVERIFY(p->widget_bundle_dirs().empty());
    QVERIFY(p->source().endsWith("/pk_defaults/main.py"));
  }

  // main.py defines B before A and imports Base from a helper beside it, so the order and the
  // number of plugins show how the loader picks classes. NAMES lists the SDK names found in the
  // module's globals without an import.
  void module_names_and_class_order() {
    const QString dir = QDir::homePath() + "/order";
    write_bytes(dir + "/helper.py", "from ostrel_host import OstrelPlugin\nclass Base(OstrelPlugin):\n    pass\n");
    write_bytes(dir + "/main.py", R"(
import sys, os
sys.path.insert(0, os.path.dirname(__file__))
from helper import Base
NAMES = [n for n in ("OstrelPlugin", "_fa", "_EDITOR_COMBO_STYLE", "_style_combo_view", "ACCENT", "FONT") if n in globals()]
class B(OstrelPlugin):
    pass
class A(OstrelPlugin):
    names = NAMES
    module = __name__
    def has_style(self):
        return isinstance(_EDITOR_COMBO_STYLE(), str) and ACCENT.startswith("\x23")
)");
    const auto plugins = _load_plugin_module(dir + "/main.py", *settings);
    // Base counts although it was imported, since it is a plugin class in the module's globals.
    // OstrelPlugin is there too but is not instantiated.
    QCOMPARE(plugins.size(), size_t(3));
    // The order is by class name, not by definition: B is defined first yet comes second.
    QCOMPARE(plugins[0]->class_name(), QString("A"));
    QCOMPARE(plugins[1]->class_name(), QString("B"));
    QCOMPARE(plugins[2]->class_name(), QString("Base"));
    // The module name is "ostrel_plugin_" plus the file's base name, so main.py gives
    // ostrel_plugin_main and raises.py, further down, ostrel_plugin_raises.
    QCOMPARE(plugins[0]->module_name(), QString("ostrel_plugin_main"));
    QCOMPARE(plugins[0]->attr("names"),
             Json::array({"OstrelPlugin", "_fa", "_EDITOR_COMBO_STYLE", "_style_combo_view", "ACCENT", "FONT"}));
    QCOMPARE(plugins[0]->attr("module"), Json("ostrel_plugin_main"));
    // The module must not stay registered under that name. Entry files are often all called
    // main.py, and a leftover entry could be taken for the next plugin's module.
    QCOMPARE(run_text("import sys; r = str('ostrel_plugin_main' in sys.modules)"), QString("False"));
  }

  // Two folders hold the same main.py, and the first is loaded twice. Every execution of the
  // module body appends one line to runs.txt, which makes a cached module visible.
  void same_entry_names_load_side_by_side_and_run_anew() {
    const QString counter = QDir::homePath() + "/runs.txt";
    const QString src = QString(R"(
with open(%1, "a") as f:
    f.write("run\n")
class P(OstrelPlugin):
    tag = __file__
)").arg("'" + counter + "'");
    write_bytes(QDir::homePath() + "/one/main.py", src.toUtf8());
    write_bytes(QDir::homePath() + "/two/main.py", src.toUtf8());
    auto a = _load_plugin_module(QDir::homePath() + "/one/main.py", *settings);
    auto b = _load_plugin_module(QDir::homePath() + "/two/main.py", *settings);
    auto c = _load_plugin_module(QDir::homePath() + "/one/main.py", *settings);
    QCOMPARE(a.size(), size_t(1));
    QCOMPARE(b.size(), size_t(1));
    // Both modules share the name ostrel_plugin_main, so __file__ is what tells whether the second
    // load really ran its own file.
    QVERIFY(a[0]->attr("tag") != b[0]->attr("tag"));
    QFile f(counter);
    QVERIFY(f.open(QIODevice::ReadOnly));
    // Three loads must give three runs. If the second load of one/main.py reused the first module,
    // the count would be 2.
    QCOMPARE(f.readAll().count("run"), 3);
    (void)c;
  }

  // Covers the three stages at which a load can fail: compiling the file, constructing a class,
  // and its on_load. The first loses the whole module, the other two lose just the class
  // concerned.
  void load_failures_are_contained_and_named() {
    write_bytes(QDir::homePath() + "/bad/syntax.py", "def broken(:\n");
    QVERIFY(_load_plugin_module(QDir::homePath() + "/bad/syntax.py", *settings).empty());
    QVERIFY(logged_starting("Failed to load plugin module '" + QDir::homePath() + "/bad/syntax.py'"));
    // Boom fails in __init__ and LoadFails in on_load. Both are reported with the same "Failed to
    // instantiate" text, and Fine must still load although its neighbours raise.
    write_bytes(QDir::homePath() + "/bad/raises.py", R"(
class Boom(OstrelPlugin):
    def __init__(self):
        raise RuntimeError("no")
class LoadFails(OstrelPlugin):
    def on_load(self, settings):
        raise ValueError("bad settings")
class Fine(OstrelPlugin):
    pass
)");
    const auto ok = _load_plugin_module(QDir::homePath() + "/bad/raises.py", *settings);
    QCOMPARE(ok.size(), size_t(1));
    QCOMPARE(ok[0]->class_name(), QString("Fine"));
    QVERIFY(logged_starting("Failed to instantiate plugin 'ostrel_plugin_raises.Boom'"));
    QVERIFY(logged_starting("Failed to instantiate plugin 'ostrel_plugin_raises.LoadFails'"));
  }

  // Four plugins give four kinds of answer to get_slider_mode: a tuple, a list, an exception and a
  // plain string. The first two are accepted as an id and label pair, the other two must not
  // disturb the registry.
  void registry_through_the_adapter() {
    auto a = load_one("reg_a", R"(
class A(OstrelPlugin):
    plugin_id = "a"
    plugin_name = "Alpha"
    def get_macro_actions(self):
        return [("go", "Go")]
    def get_slider_mode(self):
        return ("shared_mode", "Shared")
)");
    auto b = load_one("reg_b", R"(
class B(OstrelPlugin):
    plugin_id = "b"
    def get_slider_mode(self):
        return ["shared_mode", "Shared by B"]
)");
    auto c = load_one("reg_c", R"(
class C(OstrelPlugin):
    plugin_id = "c"
    def get_slider_mode(self):
        raise RuntimeError("broken")
    def get_macro_action_groups(self):
        raise RuntimeError("broken too")
)");
    auto d = load_one("reg_d", R"(
class D(OstrelPlugin):
    plugin_id = "d"
    def get_slider_mode(self):
        return "just text"
)");
    auto& reg = PluginRegistry::instance();
    for (auto& p : {a, b, c, d}) {
      p->freeze_identity();
      // Registration succeeds for c and d as well: a hook that raises or answers with the wrong
      // type costs the plugin that feature, not its place in the registry.
      QVERIFY(reg.register_plugin(p));
    }
    QVERIFY(logged_starting("Plugin 'c' get_slider_mode failed"));
    // D returned a string where a pair is expected. This is not an exception, so the adapter
    // reports it through a flag of its own.
    QVERIFY(d->bad_slider_mode_answer());
    QCOMPARE(reg.get_macro_plugin("plugin:b"), PluginPtr(b));  // found without macro actions
    // A is the one plugin that offers an action. B and D have none and C raises while being asked,
    // so a single step type remains, labelled with A's plugin_name.
    QCOMPARE(reg.all_macro_step_types().size(), size_t(1));
    QCOMPARE(reg.all_macro_step_types()[0].label, QString("Alpha"));
    QVERIFY(logged_starting("Plugin 'c' macro introspection failed"));
    QCOMPARE(reg.get_slider_plugin("shared_mode"), PluginPtr(b));  // the later one takes it
    reg.unregister("b");
    // Removing the owner leaves the mode without one. It does not fall back to a, although a is
    // still registered and offered the same id first.
    QVERIFY(!reg.get_slider_plugin("shared_mode"));
  }

  // The first half calls hooks on the test's own thread, the second runs macro steps on a plain
  // C++ thread, which must be able to enter Python without any preparation by the caller.
  void hooks_on_the_gui_thread_and_on_a_runner_thread() {
    auto p = load_one("hooks", R"(
import threading
class H(OstrelPlugin):
    plugin_id = "h"
    seen = []
    def handle_slider_value(self, index, value, fraction):
        self.seen.append([index, value, fraction])
    def execute_macro_step(self, step):
        if step.get("h_action") == "fail":
            raise KeyError("nope")
        self.step = step
        self.step_thread = threading.get_ident() != threading.main_thread().ident
    def get_slider_color(self, index):
        return "\x23112233" if index == 1 else ""
    def save_slider_config(self, index):
        return {"gain": index * 2}
    def on_widget_event(self, wid, eid, action):
        self.event = [wid, eid, action]
)");
    p->handle_slider_value(0, 50, 0.5);
    QCOMPARE(p->attr("seen"), Json::parse("[[0, 50, 0.5]]"));
    // Python reads "\x23" as '#', so index 1 answers "#112233". Index 0 answers an empty string,
    // which the adapter turns into no colour instead of an empty one.
    QCOMPARE(p->get_slider_color(1).value_or(""), QString("#112233"));
    QVERIFY(!p->get_slider_color(0));
    QCOMPARE(p->save_slider_config(3), Json::parse("{\"gain\": 6}"));
    // The action's comma must survive: the hook gets "a,b" as one argument, not split in two.
    p->on_widget_event("wx", "btn", "a,b");
    QCOMPARE(p->attr("event"), Json::parse("[\"wx\", \"btn\", \"a,b\"]"));

    QString error;
    // The main thread blocks in join() while the runner calls into Python, so it must not hold the
    // GIL here, or the two would wait for each other.
    std::thread runner([&] {
      p->execute_macro_step(Json::parse(R"({"type": "plugin:h", "h_action": "go", "n": 2})"));
      try {
        // A Python exception comes out of execute_macro_step as a C++ one. It is caught inside the
        // thread function because an exception leaving that function would end the program; the
        // text is read after the join.
        p->execute_macro_step(Json::parse(R"({"h_action": "fail"})"));
      } catch (const py::PythonError& e) {
        error = QString::fromUtf8(e.what());
      }
    });
    runner.join();
    QCOMPARE(p->attr("step")["n"], Json(2));
    // True shows that the hook ran on a thread other than Python's main one, so the adapter did
    // not hand the step over to the window's thread.
    QCOMPARE(p->attr("step_thread"), Json(true));
    // The error text must hold the traceback as well as the exception, since a plugin's author has
    // little else to go on.
    QVERIFY(error.contains("KeyError: 'nope'"));
    QVERIFY(error.contains("Traceback"));
  }

  // Layouts and labels cross the border in both directions: Python adds its own QLabel to a C++
  // layout, and a QLabel made by a C++ callback travels through Python into another layout.
  void settings_ui_and_editor_get_real_qt_objects() {
    auto p = load_one("ui", R"(
from PyQt5.QtWidgets import QLabel, QLineEdit
class U(OstrelPlugin):
    plugin_id = "u"
    def build_settings_ui(self, layout, settings):
        label = QLabel("from python")
        label.setObjectName("py_label")
        layout.addWidget(label)
    def build_macro_editor(self, step, row, layout, upd, upd_refresh, lbl):
        layout.addWidget(lbl("Caption"))
        upd(row, "u_action", step.get("x", 0) + 1)
        upd_refresh(-1, "u_other", [1, "two"])
)");
    QVERIFY(p->has_settings_ui());
    QWidget host;
    auto* lay = new QVBoxLayout(&host);
    p->build_settings_ui(lay, *settings);
    // Adding the label to the layout makes it a child of host, so it is found here although the
    // Python method that created it has returned.
    auto* label = host.findChild<QLabel*>("py_label");
    QVERIFY(label);
    QCOMPARE(label->text(), QString("from python"));

    QWidget editor;
    auto* elay = new QVBoxLayout(&editor);
    // Row, key, value, and a flag telling which callback was used: false for upd, true for
    // upd_refresh.
    QList<std::tuple<int, QString, Json, bool>> updates;
    p->build_macro_editor(
        Json::parse("{\"x\": 4}"), 2, elay,
        [&](int row, const QString& k, const Json& v) { updates.append({row, k, v, false}); },
        [&](int row, const QString& k, const Json& v) { updates.append({row, k, v, true}); },
        [&](const QString& t) {
          auto* l = new QLabel(t);
          l->setObjectName("caption");
          return l;
        });
    QCOMPARE(updates.size(), 2);
    // The step {"x": 4} went to Python as a dict and came back as 4 + 1 = 5, with the row passed
    // on as 2.
    QCOMPARE(updates[0], std::make_tuple(2, QString("u_action"), Json(5), false));
    // Row -1 and a list of mixed types pass through unchanged; the callback layer does not clamp
    // the row to existing steps.
    QCOMPARE(updates[1], std::make_tuple(-1, QString("u_other"), Json::parse("[1, \"two\"]"), true));
    auto* cap = editor.findChild<QLabel*>("caption");
    QVERIFY(cap);
    QCOMPARE(cap->text(), QString("Caption"));
  }

  // QtTest runs slots in declaration order and the first install_senders() call comes in the next
  // test, so no sender is installed yet. The pushes must answer False instead of raising, so that
  // a plugin can push without checking first.
  void push_methods_before_any_link_answer_false() {
    auto p = load_one("nolink", "class N(OstrelPlugin):\n    widget_id = 'wx'\n");
    QCOMPARE(call(p, "self.push_widget_data('t', 1)"), QString("False"));
    QCOMPARE(call(p, "self.push_widget_series('t', [1, 2])"), QString("False"));
    QCOMPARE(call(p, "self.push_widget_image('t', b'x', 10, 10)"), QString("False"));
  }

  // Runs once per row below. An empty expected line means the push is refused: it answers False
  // and nothing at all reaches the sender.
  void widget_data_lines() {
    QFETCH(QString, expr);
    QFETCH(QString, line);
    auto sent = install_senders();
    auto p = load_one("data", "class W(OstrelPlugin):\n    widget_id = 'wx'\n");
    QCOMPARE(call(p, expr), QString(line.isEmpty() ? "False" : "True"));
    QCOMPARE(sent->lines, line.isEmpty() ? QStringList() : QStringList{line});
  }
  // A line is a kind, a key and its values, separated by commas and ended by a line feed. Commas
  // and line breaks inside a key or value must therefore be replaced, or they would shift the
  // fields or start another line. Keys get '_' and values get a space.
  void widget_data_lines_data() {
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("line");
    const QString long_key(60, 'k');
    QTest::newRow("namespaced") << "self.push_widget_data('temp', 21.5)" << "WDATA,wx.temp,21.5\n";
    QTest::newRow("other widget") << "self.push_widget_data('temp', 21.5, 'other')" << "WDATA,other.temp,21.5\n";
    // A key that starts with an underscore is shared between widgets, so it goes out without the
    // "wx." prefix.
    QTest::newRow("shared feed") << "self.push_widget_data('_mood', 'ok')" << "WDATA,_mood,ok\n";
    // Blanks around the key are stripped before the comma is replaced, so ' a,b ' becomes a_b and
    // not _a_b_.
    QTest::newRow("comma key") << "self.push_widget_data(' a,b ', 1)" << "WDATA,wx.a_b,1\n";
    QTest::newRow("value separators") << "self.push_widget_data('v', '1,2\\n3')" << "WDATA,wx.v,1 2 3\n";
    // Each character is replaced on its own, so the CR and LF leave two underscores. The doubled
    // backslashes are for C++; Python still sees the escapes.
    QTest::newRow("no line break in key") << "self.push_widget_data('a\\r\\nREBOOT', 'x')" << "WDATA,wx.a__REBOOT,x\n";
    QTest::newRow("no CR in value") << "self.push_widget_data('v', 'a\\rREBOOT')" << "WDATA,wx.v,a REBOOT\n";
    // The limit of 47 characters covers the prefix too: "wx." takes 3, which leaves 44 of the 60
    // k's.
    QTest::newRow("cut after namespacing") << "self.push_widget_data('" + long_key + "', 'x')"
                                           << "WDATA,wx." + QString(44, 'k') + ",x\n";
    // Values are cut at 47 characters, not bytes: 47 of the 60 é remain, although they take 94
    // bytes in UTF-8.
    QTest::newRow("value cut") << "self.push_widget_data('v', 'é' * 60)" << "WDATA,wx.v," + QString(47, QChar(0xE9)) + "\n";
    // Of 0 to 59 the newest 48 are kept, which are 12 to 59. The expected line is built in a
    // lambda to avoid writing the numbers out.
    QTest::newRow("series last 48") << "self.push_widget_series('s', range(60))"
                                    << [] {
                                         QStringList n;
                                         for (int i = 12; i < 60; ++i) n << QString::number(i);
                                         return "WSERIES,wx.s," + n.join(',') + "\n";
                                       }();
    // Halves go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives -2. The text '4' is
    // accepted as a number, and -0.4 becomes 0 without a minus sign.
    QTest::newRow("series half even") << "self.push_widget_series('s', [2.5, 3.5, -2.5, '4', -0.4])"
                                      << "WSERIES,wx.s,2,4,-2,4,0\n";
    QTest::newRow("series empty") << "self.push_widget_series('s', [])" << "";
    // One unusable item refuses the whole series; the valid 1 before it is not sent alone. The
    // same holds for NaN in the next row.
    QTest::newRow("series not a number") << "self.push_widget_series('s', [1, 'x'])" << "";
    QTest::newRow("series nan") << "self.push_widget_series('s', [1, float('nan')])" << "";
  }

  // Pushes the picture from each accepted source (a file path, encoded bytes, a QImage and a URL),
  // then three sources that cannot give a picture.
  void widget_image_sizes_and_sources() {
    auto sent = install_senders();
    QImage red(4, 4, QImage::Format_RGB32);
    red.fill(Qt::red);
    const QString png = QDir::homePath() + "/red.png";
    QVERIFY(red.save(png, "PNG"));
    QByteArray png_bytes;
    {
      QFile f(png);
      QVERIFY(f.open(QIODevice::ReadOnly));
      png_bytes = f.readAll();
    }
    // The handler reads png_bytes by reference. The server is declared after it and so destroyed
    // before it.
    test::HttpFakeServer web([&](httplib::Server& srv) {
      srv.Get("/red.png", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(png_bytes.toStdString(), "image/png");
      });
    });
    auto p = load_one("img", "class I(OstrelPlugin):\n    widget_id = 'wx'\n");
    // These are pasted into a lambda by call(), so each must be a single expression; hence
    // __import__ in place of an import statement. The first two also try sizes out of range, given
    // as text, or with a fraction.
    const QStringList calls = {
        "self.push_widget_image('pic', '" + png + "', 500, 0)",
        "self.push_widget_image('pic', open('" + png + "', 'rb').read(), '12', 7.9)",
        "self.push_widget_image('pic', __import__('PyQt5.QtGui', fromlist=['QImage']).QImage(3, 2, 4), 3, 2)",
        "self.push_widget_image('pic', '" + web.url("/red.png") + "', 2, 2)",
    };
    // From a plugin's own thread, as pictures are pushed: the answer is the transfer's.
    const auto call_off_window = [&](const QString& c) {
      QString r;
      std::thread t([&] { r = call(p, c); });
      t.join();
      return r;
    };
    for (const QString& c : calls) QCOMPARE(call_off_window(c), QString("True"));
    // An object of no known kind, a path the server has no handler for, and bytes that do not
    // decode. The count of 4 below shows that none of them reached the sender.
    for (const QString& c : {QString("self.push_widget_image('pic', object(), 3, 2)"),
                             "self.push_widget_image('pic', '" + web.url("/missing.png") + "', 2, 2)",
                             QString("self.push_widget_image('pic', b'not a picture', 2, 2)")})
      QCOMPARE(call_off_window(c), QString("False"));
    QCOMPARE(sent->images.size(), 4);
    // The size asked for was 500 x 0 and is brought into range as 240 x 1, which makes 240 * 1 * 2
    // = 480 bytes.
    QCOMPARE(sent->images[0], std::make_tuple(QString("wx.pic"), 240 * 1 * 2, 240, 1));
    // The width '12' is read as a number and the height 7.9 loses its fraction rather than being
    // rounded up to 8.
    QCOMPARE(sent->images[1], std::make_tuple(QString("wx.pic"), 12 * 7 * 2, 12, 7));
    QCOMPARE(sent->images[2], std::make_tuple(QString("wx.pic"), 3 * 2 * 2, 3, 2));
    QCOMPARE(sent->images[3], std::make_tuple(QString("wx.pic"), 2 * 2 * 2, 2, 2));
  }

  // Four Python threads push 50 values each while run() waits in join(), which releases the GIL so
  // that they can proceed. 4 * 50 = 200 lines must arrive, none lost between the threads.
  void pushes_from_plugin_threads() {
    auto sent = install_senders();
    auto p = load_one("threads", R"(
import threading
class T(OstrelPlugin):
    widget_id = "wx"
    def run(self):
        def work(n):
            for i in range(50):
                self.push_widget_data("k%d" % n, i)
        threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        return True
)");
    QCOMPARE(call(p, "self.run()"), QString("True"));
    QCOMPARE(sent->lines.size(), 200);
  }

  // A value is stored under "plugin_" + id + "_" + key. The ids a and a_b are chosen because
  // plugin_a_b_c can then be read two ways: as a's key b_c or as a_b's key c.
  void private_values_and_the_credential_fallback() {
    auto a = load_one("pv_a", "class A(OstrelPlugin):\n    plugin_id = 'a'\n");
    auto ab = load_one("pv_ab", "class AB(OstrelPlugin):\n    plugin_id = 'a_b'\n");
    for (auto& p : {a, ab}) {
      p->freeze_identity();
      PluginRegistry::instance().register_plugin(p);
    }
    // What a plugin stores goes to a JSON file, never to the deck: line breaks in values and
    // keys stay as they were given.
    QCOMPARE(call(a, "self._pset('n', {'x': [1, 'l\\r\\nine'], 'k\\ney': 'a\\rb'}) or self._pget('n')"),
             QString("{'x': [1, 'l\\r\\nine'], 'k\\ney': 'a\\rb'}"));
    QCOMPARE(_sl_get("plugin_a_n"), Json::parse(R"({"x": [1, "l\r\nine"], "k\ney": "a\rb"})"));
    QCOMPARE(call(a, "self._pset('k\\nREBOOT', 'two\\nlines') or self._pget('k\\nREBOOT')"), QString("two\nlines"));
    QCOMPARE(_sl_get("plugin_a_k\nREBOOT"), Json("two\nlines"));
    // Keys are not folded here as they are in pushed lines: the key with the line break was not
    // stored as k_REBOOT, so this lookup finds nothing and gives its default.
    QCOMPARE(call(a, "self._pget('k_REBOOT', 'none')"), QString("none"));
    QCOMPARE(call(a, "self._pget('missing', 'dflt')"), QString("dflt"));
    // No stored value exists for 'token' yet, so _pget falls back to the credential store, where
    // the full plugin_a_token is the account name.
    store->write("OstrelControl", "plugin_a_token", "s3cret");
    QCOMPARE(call(a, "self._pget('token')"), QString("s3cret"));
    // plugin_a_b_c is a_b's key c: a cannot read it by asking for b_c.
    store->write("OstrelControl", "plugin_a_b_c", "theirs");
    QCOMPARE(call(a, "self._pget('b_c', 'refused')"), QString("refused"));
    QCOMPARE(call(ab, "self._pget('c')"), QString("theirs"));
    // The slider store wins over the credential store.
    _sl_set("plugin_a_token", "from store");
    QCOMPARE(call(a, "self._pget('token')"), QString("from store"));
    // From a plugin thread too.
    QCOMPARE(call(a, R"(__import__('threading').Thread(target=lambda: self._pset('t', 'x')).start() or True)"), QString("True"));
    // The Python thread is started but not joined, as the expression just continues with "or
    // True". The value may therefore arrive later, and the check polls for up to three seconds.
    QVERIFY(test::wait_until([] { return _sl_get("plugin_a_t") == Json("x"); }, 3000));
  }

  // Checks how bundle folders are chosen: first from the manifest's widget list, then from the
  // class's widget_id. The folder b1 exists without a widget.json, which is not enough for a
  // bundle.
  void bundle_folders() {
    const QString dir = QDir::homePath() + "/bundles";
    write_bytes(dir + "/widgets/a1/widget.json", "{}");
    write_bytes(dir + "/widgets/c1/widget.json", "{}");
    QDir().mkpath(dir + "/widgets/b1");
    auto p = load_one("bundles", "class W(OstrelPlugin):\n    widget_id = 'c1'\n");
    // Just one of the four entries is usable: b1 has no widget.json, "x" is not an object, and the
    // last id is empty. The bad entries are skipped without losing a1.
    p->set_attr("_manifest_widgets", Json::parse(R"([{"id": "a1"}, {"id": "b1"}, "x", {"id": ""}])"));
    // load_one used a different folder: point the source at this one.
    p->set_attr("_ostrel_source", (dir + "/main.py").toStdString());
    auto dirs = p->widget_bundle_dirs();
    QCOMPARE(dirs.size(), size_t(1));
    QCOMPARE(dirs[0], std::make_pair(QString("a1"), dir + "/widgets/a1"));
    // Now the manifest yields nothing, so widget_id steps in with c1. Above, where a1 was found,
    // c1 was not added to the list.
    p->set_attr("_manifest_widgets", Json::parse(R"([{"id": "b1"}])"));
    dirs = p->widget_bundle_dirs();
    QCOMPARE(dirs.size(), size_t(1));
    QCOMPARE(dirs[0], std::make_pair(QString("c1"), dir + "/widgets/c1"));
    QCOMPARE(p->widget_bundle_dir().value_or(""), dir + "/widgets/c1");
    // The fallback has to pass the same test: b1 lacks its widget.json, so neither the single nor
    // the list form answers with a folder.
    p->set_attr("widget_id", "b1");
    QVERIFY(!p->widget_bundle_dir());
    QVERIFY(p->widget_bundle_dirs().empty());
  }

  // Covers the four ways plugin output can appear: print, a direct write to stderr, an exception
  // ending a Python thread, and sys.excepthook. The hook is called by hand with a caught
  // exception, standing for one raised in a slot.
  void output_and_uncaught_errors_reach_the_log() {
    auto p = load_one("out", R"(
import sys, threading
class O(OstrelPlugin):
    def talk(self):
        print("hello from a plugin")
        sys.stderr.write("warned\n")
        t = threading.Thread(target=lambda: 1 / 0, name="worker-x")
        t.start(); t.join()
        sys.excepthook(*self._err())
        return True
    def _err(self):
        try:
            raise ValueError("in a slot")
        except ValueError:
            return sys.exc_info()
)");
    // The division by zero in worker-x ends that thread alone; talk() goes on after the join and
    // still returns True.
    QCOMPARE(call(p, "self.talk()"), QString("True"));
    QVERIFY(logged_starting("hello from a plugin"));
    QVERIFY(logged_starting("warned"));
    QVERIFY(logged_starting("Unhandled exception in plugin thread worker-x:"));
    QVERIFY(logged_starting("Unhandled exception in plugin code:"));
  }

  void icons_from_the_sdk() {
    auto p = load_one("icons", "class I(OstrelPlugin):\n    pass\n");
    QCOMPARE(call(p, "type(_fa('fa5s.play', '#ff0000')).__name__"), QString("QIcon"));
    // A null icon would mean that the name was not found or nothing was drawn; the type check
    // alone would not notice.
    QCOMPARE(call(p, "str(_fa('fa5s.play').isNull())"), QString("False"));
  }

  // Plugin code reaches the host module's functions directly, with whatever it likes: each
  // refuses what is not the text, number or Qt object it takes (an address least of all), and
  // what touches the window's objects off the window's thread; the program lives, and nothing
  // reaches the deck.
  void the_host_module_refuses_bad_arguments_data() {
    // The outcome is the text built by the Python helper outcome(): "refused " and the exception's
    // class name. A call that goes through would give "done ..." and fail the row.
    QTest::addColumn<QString>("expr");
    QTest::addColumn<QString>("outcome");
    const QString type_error = "refused TypeError", runtime_error = "refused RuntimeError";
    QTest::newRow("image: an address, as the SDK once passed it") << "_push_image('w', 'k', 2, 4096, 8, 8)" << type_error;
    QTest::newRow("image: an address") << "_push_image('w', 'k', 4096, 8, 8)" << type_error;
    // 2 ** 70 does not fit in 64 bits. It must be refused for its type, not with an OverflowError
    // from an attempt to convert it.
    QTest::newRow("image: a huge address") << "_push_image('w', 'k', 2 ** 70, 8, 8)" << type_error;
    QTest::newRow("image: another Qt class") << "_push_image('w', 'k', QLabel(), 8, 8)" << type_error;
    // sip.delete destroys the C++ object but leaves the Python wrapper. Its type is still right,
    // so the refusal is a RuntimeError instead of a TypeError.
    QTest::newRow("image: a deleted image") << "_push_image('w', 'k', deleted(QImage(4, 4, QImage.Format_RGB32)), 8, 8)"
                                            << runtime_error;
    // Impostor overrides __class__, so Python's isinstance() takes it for a QImage. The host has
    // to look at the object's real type.
    QTest::newRow("image: one that claims to be an image") << "_push_image('w', 'k', Impostor(), 8, 8)" << type_error;
    QTest::newRow("image: nothing") << "_push_image('w', 'k', None, 8, 8)" << type_error;
    QTest::newRow("image: a number for the widget") << "_push_image(4096, 'k', b'x', 8, 8)" << type_error;
    QTest::newRow("image: a text for the size") << "_push_image('w', 'k', b'x', 'big', 8)" << type_error;
    QTest::newRow("combo: an address") << "_style_combo(4096)" << type_error;
    QTest::newRow("combo: another widget") << "_style_combo(QLabel())" << type_error;
    QTest::newRow("combo: a deleted box") << "_style_combo(deleted(QComboBox()))" << runtime_error;
    QTest::newRow("combo: one that claims to be a box") << "_style_combo(Impostor())" << type_error;
    QTest::newRow("combo: nothing") << "_style_combo(None)" << type_error;
    QTest::newRow("combo: an address, through the SDK") << "_style_combo_view(4096)" << type_error;
    // The box is created on the window's thread, because arguments are evaluated before in_thread
    // starts its worker. Just the styling call happens off that thread.
    QTest::newRow("combo: off the window's thread") << "in_thread(_style_combo, QComboBox())" << runtime_error;
    QTest::newRow("icon: numbers") << "_fa_icon(4096, 0)" << type_error;
    QTest::newRow("icon: off the window's thread") << "in_thread(_fa_icon, 'fa5s.play', '')" << runtime_error;
    QTest::newRow("style: an argument") << "_editor_combo_style(4096)" << type_error;
    QTest::newRow("style: off the window's thread") << "in_thread(_editor_combo_style)" << runtime_error;
    QTest::newRow("data: numbers") << "_push_data(1, 2, 3)" << type_error;
    QTest::newRow("series: a number") << "_push_series('w', 'k', 4096)" << type_error;
    QTest::newRow("series: no numbers") << "_push_series('w', 'k', [b'x', QLabel()])" << type_error;
    QTest::newRow("values: a number for the id") << "_pget(4096, 'k', '')" << type_error;
    QTest::newRow("values: a number for the key") << "_pset('hx', 4096, 1)" << type_error;
    QTest::newRow("log: a number for the text") << "_log(1, 4096)" << type_error;
    QTest::newRow("log: a text for the level") << "_log('x', 'y')" << type_error;
    // self.s is the settings object that on_load received and kept.
    QTest::newRow("settings: no operation") << "self.s._op()" << type_error;
    QTest::newRow("settings: an unknown operation") << "self.s._op('poke', 'x')" << "refused ValueError";
    // The key has the plugin's own prefix, so the refusal is about the value and not about whose
    // setting it is.
    QTest::newRow("settings: a value it cannot hold") << "self.s.setValue('plugin_hx_k', QLabel())" << type_error;
    // self.editor holds the callbacks handed to build_macro_editor: 0 is upd, 1 is upd_refresh and
    // 2 is lbl.
    QTest::newRow("editor: a text for the row") << "self.editor[0]('x', 'k', 1)" << type_error;
    QTest::newRow("editor: too few arguments") << "self.editor[1](1)" << type_error;
    // The callbacks take the row as a C++ int, and 2 ** 40 is far beyond 32 bits. It must raise
    // rather than be cut down to some other row.
    QTest::newRow("editor: a row past every step") << "self.editor[0](2 ** 40, 'k', 1)" << "refused OverflowError";
    QTest::newRow("editor: off the window's thread") << "in_thread(self.editor[0], -1, 'k', 1)" << runtime_error;
    QTest::newRow("editor: a caption off the window's thread") << "in_thread(self.editor[2], 'x')" << runtime_error;
  }
  void the_host_module_refuses_bad_arguments() {
    QFETCH(QString, expr);
    QFETCH(QString, outcome);
    auto sent = install_senders();
    // The raw string needs the PY delimiter because the Python text itself contains a parenthesis
    // followed by a quote, which would end a plain one.
    auto p = load_one("bad_args", R"PY(
import threading
from PyQt5 import sip
from PyQt5.QtGui import QImage
from PyQt5.QtWidgets import QComboBox, QLabel
from ostrel_host import (_push_image, _push_data, _push_series, _pget, _pset, _fa_icon, _editor_combo_style,
                         _style_combo, _log)
def outcome(fn):
    try:
        r = fn()
    except Exception as e:
        return "refused " + type(e).__name__
    return "done %r" % (r,)
def in_thread(fn, *args):
    box = []
    def run():
        try:
            fn(*args)
        except Exception as e:
            box.append(e)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    if box:
        raise box[0]
def deleted(obj):
    sip.delete(obj)
    return obj
class Impostor:
    __class__ = property(lambda self: QImage)
class H(OstrelPlugin):
    plugin_id = "hx"
    widget_id = "wx"
    def on_load(self, settings):
        self.s = settings
    def build_macro_editor(self, step, row, layout, upd, upd_refresh, lbl):
        self.editor = (upd, upd_refresh, lbl)
    def attempt(self, expr):
        return eval("outcome(lambda: " + expr + ")", dict(globals(), self=self))
)PY");
    QVERIFY(p);
    QWidget editor;
    auto* layout = new QVBoxLayout(&editor);
    QStringList updates;
    const auto record = [&](int, const QString& k, const Json&) { updates << k; };
    // Python keeps these callbacks after the call returns, and record refers to updates, which
    // lives until the end of the test. The caption callback can be null: the one row that uses it
    // calls from another thread and expects a refusal.
    p->build_macro_editor(Json::object(), -1, layout, record, record, nullptr);
    // The expression is evaluated in two steps: call() compiles self.attempt('...') in the host
    // module, and attempt() evaluates the quoted text with the plugin module's names, where the
    // imports above are visible.
    QCOMPARE(call(p, "self.attempt(" + py_quote(expr) + ")"), outcome);
    // A refusal must come before any effect: neither the editor callbacks nor the senders may have
    // been reached, whatever the row tried.
    QVERIFY(updates.isEmpty());
    QVERIFY(sent->lines.isEmpty());
    QVERIFY(sent->images.isEmpty());
    // What the functions are for still works.
    QCOMPARE(call(p, "self.attempt(" + py_quote("type(_fa('fa5s.play')).__name__") + ")"), QString("done 'QIcon'"));
    QCOMPARE(call(p, "self.attempt(" + py_quote("_style_combo_view(QComboBox())") + ")"), QString("done None"));
  }

 private:
  // One plugin from `source` in a package folder of its own.
  PythonPluginPtr load_one(const QString& name, const QString& source) {
    const QString dir = QDir::homePath() + "/pk_" + name;
    write_bytes(dir + "/main.py", source.toUtf8());
    auto plugins = _load_plugin_module(dir + "/main.py", *settings);
    return plugins.empty() ? nullptr : plugins.front();
  }

  // str() of a Python expression evaluated with `self` bound to the plugin.
  QString call(const PythonPluginPtr& p, const QString& expr) {
    // Declared before the Refs so that it is destroyed after them: their reference counts must be
    // dropped while the GIL is still held.
    py::Gil gil;
    // Wrapping the expression in a lambda makes self an ordinary parameter. It is compiled against
    // the host module's dictionary, so SDK names such as _fa resolve, but the plugin module's own
    // imports do not.
    py::Ref fn = py::Ref::steal(PyRun_String(("lambda self: str(" + expr + ")").toUtf8().constData(), Py_eval_input,
                                             PyModule_GetDict(py::host_module()), PyModule_GetDict(py::host_module())));
    // A Python failure comes back as text, so the comparison in the test prints the Python error
    // instead of just failing.
    if (!fn) return "error: " + py::take_error_text();
    py::Ref r = py::Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), p->object(), nullptr));
    if (!r) return "error: " + py::take_error_text();
    return py::to_qstring(r.get());
  }

  // Runs `code` (which sets r) with the host module's `name` bound to a wrapped QSettings.
  QString run_text(const QString& code, const char* name = nullptr, QSettings* s = nullptr) {
    py::Gil gil;
    // PyModule_GetDict gives a borrowed reference, so it must not be put in a stealing Ref. The
    // code runs in this shared dictionary, so r and its imports stay there after the call.
    PyObject* d = PyModule_GetDict(py::host_module());
    if (name) {
      py::Ref w = py::wrap_qt(s, "QtCore", "QSettings");
      PyDict_SetItemString(d, name, w.get());
    }
    // Py_file_input allows statements but yields None as the result, which is why the answer is
    // fetched from the variable r.
    py::Ref r = py::Ref::steal(PyRun_String(code.toUtf8().constData(), Py_file_input, d, d));
    if (!r) return "error: " + py::take_error_text();
    return py::to_qstring(PyDict_GetItemString(d, "r"));
  }

  // Backslashes are doubled first; the other way round, those added in front of quotes would be
  // doubled too and the quote would end the literal. Line breaks are not handled, so the text must
  // be a single line.
  static QString py_quote(const QString& s) { return "'" + QString(s).replace("\\", "\\\\").replace("'", "\\'") + "'"; }

  // Installs both senders, replacing the ones from an earlier call, and hands back a fresh record.
  // They answer true as a connected deck would, which lets a push report True.
  std::shared_ptr<Sent> install_senders() {
    auto sent = std::make_shared<Sent>();
    PluginRegistry::instance().set_wdata_sender([sent](const QString& line) {
      std::lock_guard<std::mutex> l(sent->m);
      sent->lines << line;
      return true;
    });
    // Answering the empty probe without recording it keeps images a count of the pictures really
    // sent.
    PluginRegistry::instance().set_wimg_sender([sent](const QString& key, const QByteArray& px, int w, int h) {
      if (px.isEmpty()) return true;  // only asked whether a deck is there
      std::lock_guard<std::mutex> l(sent->m);
      sent->images.append({key, px.size(), w, h});
      return true;
    });
    return sent;
  }

  std::shared_ptr<test::MemoryCredentialStore> store;
  // Handed by reference to every load, so it has to live longer than the plugins that keep the
  // settings object they got in on_load.
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<test::LogCapture> logs;
  // Compares the beginning only, so a test does not depend on the exception text or traceback that
  // may follow.
  bool logged_starting(const QString& prefix) const { return logs->starts_with(prefix); }
};

OSTREL_QTEST_MAIN(TestPythonHost)
#include "test_python_host.moc"
