// A real Python plugin's step editor in the macro builder, keeping the field writers it is
// handed and calling them later: after the steps were reordered (when its row means another
// step) and after the builder closed, they do nothing; while its editor is shown they write
// into its own step.
#include <Python.h>

#include "core/credential_store.h"
#include "core/plugin_registry.h"
#include "mixer/macro_builder_panel.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_plugin.h"
#include "plugins/python_runtime.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QDir>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

using namespace ostrel;

class TestMacroBuilderPlugin : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> settings;
  PythonPluginPtr plugin;

  // Runs `code` in the plugin's module with `self` bound to the plugin; "" or the error.
  QString run(const QString& code) {
    py::Gil gil;
    PyObject* d = PyModule_GetDict(py::host_module());
    PyDict_SetItemString(d, "self", plugin->object());
    py::Ref r = py::Ref::steal(PyRun_String(code.toUtf8().constData(), Py_file_input, d, d));
    return r ? QString() : py::take_error_text();
  }

 private slots:
  void initTestCase() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    settings = std::make_unique<QSettings>(QDir::homePath() + "/host.ini", QSettings::IniFormat);
    QVERIFY(py::ensure_started());
    const QString dir = QDir::homePath() + "/pk_keeper";
    test::write_bytes(dir + "/main.py", R"(
class Keeper(OstrelPlugin):
    plugin_id = "keep"
    plugin_name = "Keeper"
    kept = []
    def get_macro_actions(self):
        return [("go", "Go")]
    def build_macro_editor(self, step, row, layout, upd, upd_refresh, lbl):
        # Kept for later, as a plugin with a timer or a callback of its own would.
        self.kept.append((row, upd, upd_refresh, lbl))
    def describe_macro_step(self, step):
        return step.get("note", "-")
)");
    const auto plugins = _load_plugin_module(dir + "/main.py", *settings);
    QCOMPARE(plugins.size(), size_t(1));
    plugin = plugins.front();
    QVERIFY(PluginRegistry::instance().register_plugin(plugin));
  }
  void cleanupTestCase() {
    plugin.reset();
    PluginRegistry::instance()._clear_for_tests();
    py::shutdown();
    set_credential_store(nullptr);
  }

  void kept_writers_reach_only_their_own_editor() {
    MacroRecord record = json_parse(R"({"steps":[{"type":"plugin:keep","keep_action":"go","note":"first"},
                                                 {"type":"plugin:keep","keep_action":"go","note":"second"}]})");
    auto* b = new MacroBuilderPanel(record);
    b->_list->setCurrentRow(1);  // the editor of "second", at row 1
    QCOMPARE(run("r = self.kept[-1][0]\nassert r == 1, r"), QString());

    // "second" moves up: its editor is rebuilt for row 0, and the writers kept from the row-1
    // editor would now land in "first".
    b->_up_btn->click();
    QCOMPARE(b->_selected_step, 0);
    QCOMPARE(run("row, upd, upd_refresh, lbl = self.kept[-2]\n"
                 "upd(row, 'note', 'late')\n"
                 "upd_refresh(row, 'note', 'late too')\n"
                 "upd(-1, 'note', 'pending?')\n"),
             QString());
    QCOMPARE(b->_steps[0].value("note", ""), std::string("second"));
    QCOMPARE(b->_steps[1].value("note", ""), std::string("first"));
    QVERIFY(!b->_pending_step);

    // The writers of the editor shown now write into its step, and redraw the list.
    QCOMPARE(run("row, upd, upd_refresh, lbl = self.kept[-1]\n"
                 "assert row == 0, row\n"
                 "upd_refresh(row, 'note', 'second, edited')\n"),
             QString());
    QCOMPARE(b->_steps[0].value("note", ""), std::string("second, edited"));
    QVERIFY(b->_list->item(0)->text().contains(QStringLiteral("second, edited")));

    // The builder goes: every writer kept does nothing, and a caption is still a label.
    delete b;
    QCOMPARE(run("for row, upd, upd_refresh, lbl in self.kept:\n"
                 "    upd(row, 'note', 'after close')\n"
                 "    upd_refresh(row, 'note', 'after close')\n"
                 "    upd(-1, 'note', 'after close')\n"
                 "caption = lbl('still a label')\n"
                 "assert caption.text() == 'still a label'\n"
                 "from PyQt5 import sip\n"
                 "sip.delete(caption)\n"),
             QString());
    QCOMPARE(run("self.kept.clear()"), QString());
  }
};

OSTREL_QTEST_MAIN(TestMacroBuilderPlugin)
#include "test_macro_builder_plugin.moc"
