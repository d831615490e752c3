// A real Python plugin's slider mode in the slider editor: the editor hands the plugin its
// page's layout (the plugin builds PyQt5 widgets into it) and stores what the plugin's save
// hook returns under the plugin's own keys.
#include "core/credential_store.h"
#include "core/file_config.h"
#include "core/plugin_registry.h"
#include "mixer/slider_channels.h"
#include "mixer/slider_edit_panel.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_runtime.h"
#include "support/memory_credential_store.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QSettings>
#include <QStackedWidget>
#include <QtTest>

using namespace ostrel;

// Takes a plugin-supplied slider mode through its whole path: a package written to disk is loaded
// by the embedded interpreter, registered, picked up through the stored mode of slider 2, shown by
// the panel and saved back. The credential store, the interpreter and the registry are shared by
// the process, so they are set up once for the class and taken down in cleanupTestCase.
class TestSliderEditorPlugin : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> settings;

 private slots:
  void initTestCase() {
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    settings = std::make_unique<QSettings>(QDir::homePath() + "/host.ini", QSettings::IniFormat);
    QVERIFY(py::ensure_started());
  }
  // The registry still holds the Python plugin, so it is emptied while the interpreter is running.
  void cleanupTestCase() {
    PluginRegistry::instance()._clear_for_tests();
    py::shutdown();
    set_credential_store(nullptr);
  }

  void python_page_and_save_hook() {
    const QString dir = QDir::homePath() + "/pk_dimmer";
    test::write_bytes(dir + "/main.py", R"(
from PyQt5.QtWidgets import QLabel
class Dimmer(OstrelPlugin):
    plugin_id = "dimmer"
    plugin_name = "Dimmer"
    def get_slider_mode(self):
        return ("dimmer_mode", "Desk Dimmer")
    def build_slider_config_ui(self, slider_index, layout, settings):
        label = QLabel("Dimmer page for %d" % slider_index)
        label.setObjectName("dimmerLabel")
        layout.addWidget(label)
    def save_slider_config(self, slider_index):
        return {"gain": slider_index * 3, "room": "desk"}
    def get_slider_color(self, slider_index):
        return "\x23224466"
)");
    const auto plugins = _load_plugin_module(dir + "/main.py", *settings);
    QCOMPARE(plugins.size(), size_t(1));
    QVERIFY(PluginRegistry::instance().register_plugin(plugins.front()));
    // Has to be stored before the panel is built: the panel takes its starting mode from here,
    // which makes the plugin's page current without a click.
    _sl_set("ch_mode_2", "dimmer_mode");

    bool done = false;
    SliderEditPanel ed(2, settings.get(), [&] { done = true; });
    QCOMPARE(ed._selected_mode, QStringLiteral("dimmer_mode"));
    // The raw string leaves \x23 for Python, whose \x takes exactly two digits: "\x23224466"
    // becomes "#" followed by "224466".
    QCOMPARE(ed._chosen_color, QStringLiteral("#224466"));
    QCOMPARE(ed._plugin_combo->currentText(), QStringLiteral("Desk Dimmer"));
    auto* label = ed._plugin_stack->currentWidget()->findChild<QLabel*>(QStringLiteral("dimmerLabel"));
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("Dimmer page for 2"));
    QVERIFY(ed._save());
    QVERIFY(done);
    // The key is built from the plugin id, the field name and the slider index; for slider 2 the
    // hook returns 2 * 3 = 6, kept as a number.
    QCOMPARE(_sl_get("plugin_dimmer_gain_2"), Json(6));
    QCOMPARE(_sl_get("plugin_dimmer_room_2"), Json("desk"));
    QCOMPARE(_sl_get("ch_color_2"), Json("#224466"));
  }
};

OSTREL_QTEST_MAIN(TestSliderEditorPlugin)
#include "test_slider_editor_plugin.moc"
