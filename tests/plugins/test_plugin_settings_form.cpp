// Plugin settings panels with real plugin modules in the embedded interpreter: the choice
// between the plugin's own panel and its schema, every field kind built and written through
// the plugin's own _pget/_pset, passwords kept out of the slider store, show_when, validation,
// the test run, hotkey capture, lists, links, and screenshots of a full form in both themes.
#include "test_plugin_settings_form.h"

namespace {

const char* PLUGIN_SOURCE = R"(
class Demo(OstrelPlugin):
    plugin_id = "demo"
    plugin_name = "Demo"

    def on_load(self, settings):
        super().on_load(settings)
        self.actions = []
        self.dyn = ["red", {"value": "g", "label": "Green"}]
        self.dyn_calls = 0
        self.test_mode = "true"

    def on_settings_action(self, action):
        self.actions.append(action)
        if action == "explode":
            raise RuntimeError("boom")

    def on_settings_test(self, action):
        m = self.test_mode
        if m == "pair_fail":
            return (False, "timeout")
        if m == "pair_ok":
            return (True, "reached " + action)
        if m == "raise":
            raise RuntimeError("no route to host")
        if m == "zero":
            return 0
        return True

    def dyn_options(self):
        self.dyn_calls += 1
        return self.dyn

    def broken_options(self):
        raise ValueError("no options today")
)";

// A plugin whose own _pset refuses the host while it is told to.
const char* STUBBORN_SOURCE = R"(
class Stubborn(OstrelPlugin):
    plugin_id = "stubborn"
    refuse = False

    def _pset(self, key, value):
        if self.refuse and key == "host":
            raise RuntimeError("read-only")
        super()._pset(key, value)
)";

const char* PLAIN_SOURCE = R"(
class Plain(OstrelPlugin):
    plugin_id = "plain"
)";

const char* OWN_PANEL_SOURCE = R"(
from PyQt5.QtWidgets import QLabel
class Own(OstrelPlugin):
    plugin_id = "own"
    fail = False
    def build_settings_ui(self, layout, settings):
        if self.fail:
            raise RuntimeError("panel broke")
        layout.addWidget(QLabel("own panel"))
)";

// Every kind of the schema, with a few rules between them.
const char* EVERY_KIND = R"({"fields": [
  {"type": "section", "label": "Connection"},
  {"type": "note", "style": "tip", "text": "Values are saved as you type."},
  {"type": "text", "key": "host", "label": "Host", "placeholder": "printer.local", "required": true,
   "help": "Name or address"},
  {"type": "password", "key": "token", "label": "Access token", "min_length": 4},
  {"type": "number", "key": "port", "label": "Port", "default": 80, "min": 1, "max": 65535},
  {"type": "number", "key": "ratio", "label": "Ratio", "default": 0.5},
  {"type": "slider", "key": "level", "label": "Level", "min": 0, "max": 10, "default": 3},
  {"type": "bool", "key": "advanced", "label": "Advanced options", "default": false},
  {"type": "heading", "label": "Advanced", "show_when": {"key": "advanced", "equals": true}},
  {"type": "choice", "key": "mode", "label": "Mode", "options": ["fast", {"value": "slow", "label": "Slow and careful"}]},
  {"type": "choice", "key": "colour_name", "label": "Colour name", "options_from": "dyn_options"},
  {"type": "multiselect", "key": "days", "label": "Days", "options": ["mon", "tue", "wed"]},
  {"type": "color", "key": "accent", "label": "Accent"},
  {"type": "file", "key": "cert", "label": "Certificate", "filter": "PEM files (*.pem\u0029"},
  {"type": "folder", "key": "out", "label": "Output folder"},
  {"type": "icon", "key": "glyph", "label": "Icon"},
  {"type": "hotkey", "key": "hk", "label": "Shortcut"},
  {"type": "list", "key": "tags", "label": "Tags", "placeholder": "tag"},
  {"type": "label", "label": "Maintenance"},
  {"type": "divider"},
  {"type": "button", "key": "reset", "label": "Reset cache"},
  {"type": "test", "key": "probe", "label": "Test connection"},
  {"type": "link", "label": "Open the guide", "url": "https:\/\/example.invalid/guide"}
]})";

}  // namespace

void TestPluginSettingsForm::initTestCase() {
  store = std::make_shared<test::MemoryCredentialStore>();
  set_credential_store(store);
  settings = std::make_unique<QSettings>(QDir::homePath() + "/host.ini", QSettings::IniFormat);
  QVERIFY(py::ensure_started());
  logs = std::make_unique<test::LogCapture>();
}

void TestPluginSettingsForm::cleanupTestCase() {
  logs.reset();
  py::shutdown();
  set_credential_store(nullptr);
}

void TestPluginSettingsForm::init() {
  _reset_stores_for_tests();
  logs->clear();
}

void TestPluginSettingsForm::every_kind_builds_and_writes_through_the_plugin() {
  auto p = load(PLUGIN_SOURCE, EVERY_KIND);
  QVERIFY(p);
  Panel panel = render(p);
  QVERIFY(panel.rendered);
  _SchemaForm* form = panel.form();
  QVERIFY(form);
  QCOMPARE(form->rows().size(), size_t(23));
  // Nothing is written by building; the state holds what the widgets show.
  QVERIFY(_sl_cfg().keys().empty());
  QCOMPARE(form->state()["port"], Json(80));
  QCOMPARE(form->state()["ratio"], Json(0.5));
  QCOMPARE(form->state()["level"], Json(3));
  QCOMPARE(form->state()["advanced"], Json(false));
  QCOMPARE(form->state()["mode"], Json("fast"));
  QCOMPARE(form->state()["colour_name"], Json("red"));
  QCOMPARE(form->state()["accent"], Json("#ffffff"));
  QCOMPARE(form->state()["glyph"], Json("fa5s.star"));
  QCOMPARE(form->state()["tags"], Json::array());

  panel.in_row<QLineEdit>(2)->setText("printer.lan");
  QCOMPARE(_sl_get("plugin_demo_host"), Json("printer.lan"));
  panel.in_row<QSpinBox>(4)->setValue(8080);
  QCOMPARE(_sl_get("plugin_demo_port"), Json(8080));
  panel.in_row<QDoubleSpinBox>(5)->setValue(0.25);
  QCOMPARE(_sl_get("plugin_demo_ratio"), Json(0.25));
  panel.in_row<QSlider>(6)->setValue(7);
  QCOMPARE(_sl_get("plugin_demo_level"), Json(7));
  bool shows_seven = false;
for (auto* l : panel.form()->rows()[6].container->findChildren<QLabel*>()) shows_seven |= l->text() == "7";
QVERIFY(shows_seven);  // the head follows the slider
  panel.in_row<QCheckBox>(7)->setChecked(true);
  QCOMPARE(_sl_get("plugin_demo_advanced"), Json("1"));
  panel.in_row<QComboBox>(9)->setCurrentIndex(1);
  QCOMPARE(_sl_get("plugin_demo_mode"), Json("slow"));
  QCOMPARE(panel.in_row<QComboBox>(9)->currentText(), QString("Slow and careful"));
  auto days = form->rows()[11].container->findChildren<QCheckBox*>();
  QCOMPARE(days.size(), 3);
  days[2]->setChecked(true);
  days[0]->setChecked(true);
  QCOMPARE(_sl_get("plugin_demo_days"), Json("[\"mon\", \"wed\"]"));

  form->set_choose_color([](const QColor& current, QWidget*) -> std::optional<QColor> {
    if (current != QColor("#ffffff")) return std::nullopt;
    return QColor(0x12, 0xAB, 0xEF);
  });
  panel.in_row<QPushButton>(12)->click();
  QCOMPARE(_sl_get("plugin_demo_accent"), Json("#12abef"));
  QCOMPARE(panel.in_row<QPushButton>(12)->text(), QString("#12abef"));
  panel.in_row<QPushButton>(12)->click();  // the chooser is cancelled this time
  QCOMPARE(_sl_get("plugin_demo_accent"), Json("#12abef"));

  QString asked_filter, asked_title;
  form->set_choose_file([&](QWidget*, const QString& title, const QString& filter) {
    asked_title = title;
    asked_filter = filter;
    return QStringLiteral("/tmp/cert.pem");
  });
  form->set_choose_folder([&](QWidget*, const QString& title) {
    asked_title = title;
    return QStringLiteral("/tmp/out");
  });
  test::find_button(form->rows()[13].container, "Browse")->click();
  QCOMPARE(asked_title, QString("Choose file"));
  QCOMPARE(asked_filter, QString("PEM files (*.pem)"));
  QCOMPARE(_sl_get("plugin_demo_cert"), Json("/tmp/cert.pem"));
  test::find_button(form->rows()[14].container, "Browse")->click();
  QCOMPARE(asked_title, QString("Choose folder"));
  QCOMPARE(_sl_get("plugin_demo_out"), Json("/tmp/out"));

  panel.in_row<QLineEdit>(15)->setText("fa5s.bell");
  QCOMPARE(_sl_get("plugin_demo_glyph"), Json("fa5s.bell"));
  QLabel* preview = nullptr;
  for (auto* l : form->rows()[15].container->findChildren<QLabel*>())
    if (l->maximumWidth() == 26) preview = l;
  QVERIFY(preview);
  QVERIFY(!preview->pixmap(Qt::ReturnByValue).isNull());
  panel.in_row<QLineEdit>(15)->setText("fa5s.no-such-icon-anywhere");
  QVERIFY(preview->pixmap(Qt::ReturnByValue).isNull());
  panel.in_row<QLineEdit>(15)->setText("  ");
  QVERIFY(!preview->pixmap(Qt::ReturnByValue).isNull());  // the question mark

  // The button and the test.
  test::find_button(form->rows()[20].container, "Reset cache")->click();
  QCOMPARE(p->attr("actions"), Json::array({"reset"}));

  // The whole form stays in step with the file on disk.
  QFile f(_sl_cfg().path());
  QVERIFY(f.open(QIODevice::ReadOnly));
  const QByteArray disk = f.readAll();
  QVERIFY(disk.contains("\"plugin_demo_port\": 8080"));
}

void TestPluginSettingsForm::password_lives_only_in_the_credential_store() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [{"type": "password", "key": "token", "default": "x"}]})");
  Panel panel = render(p);
  auto* edit = panel.in_row<QLineEdit>(0);
  QCOMPARE(edit->echoMode(), QLineEdit::Password);
  QCOMPARE(edit->text(), QString("x"));  // nothing stored yet: the default
  edit->setText("hunter22");
  QCOMPARE(_get_secret("plugin_demo_token"), QString("hunter22"));
  QVERIFY(!_sl_cfg().contains("plugin_demo_token"));
  // The plugin reads it like any other value.
  QCOMPARE(_settings_form_plugin(p)->pget("token", ""), Json("hunter22"));

  // An older copy in the slider store moves to the credential store when a form is built...
  _del_secret("plugin_demo_token");
  _sl_set("plugin_demo_token", "legacy-pass");
  Panel again = render(p);
  QCOMPARE(again.in_row<QLineEdit>(0)->text(), QString("legacy-pass"));
  QCOMPARE(_get_secret("plugin_demo_token"), QString("legacy-pass"));
  QVERIFY(!_sl_cfg().contains("plugin_demo_token"));
  QFile f(_sl_cfg().path());
  QVERIFY(f.open(QIODevice::ReadOnly));
  QVERIFY(!f.readAll().contains("legacy-pass"));

  // ...but stays put while the credential store refuses it, so it is never lost; a failed
  // write never falls back to the slider store either.
  _del_secret("plugin_demo_token");
  _sl_set("plugin_demo_token", "kept-pass");
  store->refuse_all = true;
  Panel refused = render(p);
  QCOMPARE(refused.in_row<QLineEdit>(0)->text(), QString("kept-pass"));
  QCOMPARE(_sl_get("plugin_demo_token"), Json("kept-pass"));
  refused.in_row<QLineEdit>(0)->setText("typed-while-down");
  QVERIFY(logs->contains("settings _pset failed for 'token'"));
  QCOMPARE(_sl_get("plugin_demo_token"), Json("kept-pass"));
  // The refusal is told under the field, not only logged.
  QLabel* message = refused.form()->rows().at(0).message;
  QVERIFY(message->isVisible());
  QCOMPARE(message->text(),
           QString("Could not save: the keyring answered: store refused the entry. The field keeps what you typed."));
  store->refuse_all = false;
  // Once the store takes a value, the stale copy leaves the file.
  refused.in_row<QLineEdit>(0)->setText("finally");
  QVERIFY(!message->isVisible());
  QCOMPARE(_get_secret("plugin_demo_token"), QString("finally"));
  QVERIFY(!_sl_cfg().contains("plugin_demo_token"));
}

void TestPluginSettingsForm::panel_choice_and_schema_answers_data() {
  QTest::addColumn<QString>("schema");
  QTest::addColumn<bool>("answer");
  QTest::addColumn<int>("rows");
  QTest::addColumn<QString>("warning");
  QTest::newRow("no type is text") << R"({"fields": [{"key": "a"}]})" << true << 1 << "";
  QTest::newRow("unknown kind is text") << R"({"fields": [{"type": "gauge", "key": "a"}]})" << true << 1 << "";
  QTest::newRow("keyless value fields") << R"({"fields": [{"type": "text"}, {"type": "bool", "label": "x"}]})"
                                        << true << 2 << "";
  QTest::newRow("entries that are not objects") << R"({"fields": [3, "x", {"type": "divider"}]})" << true << 1 << "";
  QTest::newRow("not JSON") << R"({"fields": [)" << false << 0 << "Plugin 'demo': unreadable settings.schema.json";
  QTest::newRow("fields not a list") << R"({"fields": {"key": "a"}})" << false << 0 << "";
  QTest::newRow("root not an object") << R"([{"key": "a"}])" << false << 0 << "";
  QTest::newRow("empty fields") << R"({"fields": []})" << false << 0 << "";
}

void TestPluginSettingsForm::panel_choice_and_schema_answers() {
  QFETCH(QString, schema);
  QFETCH(bool, answer);
  QFETCH(int, rows);
  QFETCH(QString, warning);
  auto p = load(PLUGIN_SOURCE, schema);
  auto sp = _settings_form_plugin(p);
  QVERIFY(_plugin_has_settings(*sp));
  Panel panel = render(p);
  QCOMPARE(panel.rendered, answer);
  QCOMPARE(panel.layout->count(), rows);
  if (!warning.isEmpty()) QVERIFY(logs->contains(warning));
  if (rows == 1 && panel.form()->rows()[0].key == "a") {
    panel.in_row<QLineEdit>(0)->setText("typed");
    QCOMPARE(_sl_get("plugin_demo_a"), Json("typed"));
  }
}

void TestPluginSettingsForm::own_panel_wins_and_its_failure_shows_nothing() {
  auto p = load(OWN_PANEL_SOURCE, R"({"fields": [{"key": "a"}]})");
  auto sp = _settings_form_plugin(p);
  QVERIFY(_plugin_has_settings(*sp));
  Panel own = render(p);
  QVERIFY(own.rendered);
  QVERIFY(!own.form());
  QCOMPARE(own.host->findChild<QLabel*>()->text(), QString("own panel"));

  p->set_attr("fail", true);
  Panel failed = render(p);
  QVERIFY(!failed.rendered);
  QCOMPARE(failed.layout->count(), 0);  // no fallback to the schema
  QVERIFY(logs->contains("Plugin 'own' build_settings_ui failed"));

  auto plain = load(PLAIN_SOURCE);
  QVERIFY(!_plugin_has_settings(*_settings_form_plugin(plain)));
  QVERIFY(_plugin_settings_schema_path(*_settings_form_plugin(plain)).isEmpty());
  QVERIFY(!render(plain).rendered);
}

void TestPluginSettingsForm::choice_options_and_refresh() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [
    {"type": "choice", "key": "mode", "options": ["a", "b"], "options_from": "dyn_options"},
    {"type": "choice", "key": "dyn", "options_from": "dyn_options"},
    {"type": "choice", "key": "bad", "options_from": "broken_options"},
    {"type": "choice", "key": "missing", "options_from": "no_such_method"}]})");
  _sl_set("plugin_demo_mode", "zzz");  // not among the options
  _sl_set("plugin_demo_dyn", "g");
  Panel panel = render(p);
  auto* mode = panel.in_row<QComboBox>(0);
  QCOMPARE(mode->currentText(), QString("a"));
  QCOMPARE(panel.form()->state()["mode"], Json("a"));
  QCOMPARE(_sl_get("plugin_demo_mode"), Json("zzz"));  // nothing written until a pick
  QCOMPARE(p->attr("dyn_calls"), Json(1));              // static options win
  test::find_button(panel.form()->rows()[0].container, "↻")->click();
  QCOMPARE(p->attr("dyn_calls"), Json(1));
  QCOMPARE(mode->count(), 2);

  auto* dyn = panel.in_row<QComboBox>(1);
  QCOMPARE(dyn->currentText(), QString("Green"));
  p->set_attr("dyn", Json::array({"blue", "g", "red"}));
  test::find_button(panel.form()->rows()[1].container, "↻")->click();
  QCOMPARE(dyn->count(), 3);
  QCOMPARE(dyn->currentText(), QString("g"));  // the current value stays selected
  QCOMPARE(_sl_get("plugin_demo_dyn"), Json("g"));
  dyn->setCurrentIndex(0);  // the handler now maps positions to the new values
  QCOMPARE(_sl_get("plugin_demo_dyn"), Json("blue"));

  QCOMPARE(panel.in_row<QComboBox>(2)->count(), 0);
  QCOMPARE(panel.form()->state()["bad"], Json(""));
  QVERIFY(logs->contains("options_from 'broken_options' failed"));
  QCOMPARE(panel.in_row<QComboBox>(3)->count(), 0);
}

void TestPluginSettingsForm::bool_reading_data() {
  QTest::addColumn<QString>("stored");
  QTest::addColumn<bool>("on");
  for (const char* off : {"off", "false", "False", "0", "None", ""})
    QTest::newRow(qPrintable(QStringLiteral("'%1'").arg(off))) << off << false;
  for (const char* on : {"OFF", "FALSE", "1", "yes", "true"})
    QTest::newRow(qPrintable(QStringLiteral("'%1'").arg(on))) << on << true;
}

void TestPluginSettingsForm::bool_reading() {
  QFETCH(QString, stored);
  QFETCH(bool, on);
  auto p = load(PLUGIN_SOURCE, R"({"fields": [{"type": "bool", "key": "b", "default": true}]})");
  _sl_set("plugin_demo_b", to_std(stored));
  Panel panel = render(p);
  QCOMPARE(panel.in_row<QCheckBox>(0)->isChecked(), on);
  panel.in_row<QCheckBox>(0)->toggle();
  QCOMPARE(_sl_get("plugin_demo_b"), Json(on ? "0" : "1"));
}

void TestPluginSettingsForm::show_when_rules_data() {
  QTest::addColumn<QString>("field");   // the controlling field
  QTest::addColumn<QString>("rule");
  QTest::addColumn<QString>("value");   // typed into a text field, or "check"/"uncheck"
  QTest::addColumn<bool>("shown");
  const QString text = R"({"type": "text", "key": "c"})";
  const QString check = R"({"type": "bool", "key": "c"})";
  QTest::newRow("equals true, checked") << check << R"({"key": "c", "equals": true})" << "check" << true;
  QTest::newRow("equals true, unchecked") << check << R"({"key": "c", "equals": true})" << "uncheck" << false;
  QTest::newRow("equals '1', checked") << check << R"({"key": "c", "equals": "1"})" << "check" << false;
  QTest::newRow("equals 'True' as text") << check << R"({"key": "c", "equals": "True"})" << "check" << true;
  QTest::newRow("equals number as text") << text << R"({"key": "c", "equals": 5})" << "5" << true;
  QTest::newRow("in") << text << R"({"key": "c", "in": ["x", "y"]})" << "y" << true;
  QTest::newRow("not in") << text << R"({"key": "c", "in": ["x", "y"]})" << "z" << false;
  for (const char* falsy : {"0", "FALSE", "Off", "", "none"})
    QTest::newRow(qPrintable(QStringLiteral("truthy '%1'").arg(falsy))) << text << R"({"key": "c", "truthy": true})"
                                                                        << falsy << false;
  QTest::newRow("truthy text") << text << R"({"key": "c", "truthy": true})" << "on" << true;
  QTest::newRow("truthy of a key without value") << text << R"({"key": "nothing", "truthy": true})" << "on"
                                                  << false;
  QTest::newRow("truthy false shows") << text << R"({"key": "c", "truthy": false})" << "" << true;
  QTest::newRow("rule not an object") << text << R"("always")" << "" << true;
}

void TestPluginSettingsForm::show_when_rules() {
  QFETCH(QString, field);
  QFETCH(QString, rule);
  QFETCH(QString, value);
  QFETCH(bool, shown);
  // The rule sits on an earlier row than the field it names: it is evaluated after the build.
  auto p = load(PLUGIN_SOURCE, QStringLiteral(R"({"fields": [{"type": "text", "key": "t", "show_when": %1}, %2]})")
                                   .arg(rule, field));
  Panel panel = render(p);
  if (value == "check" || value == "uncheck") {
    panel.in_row<QCheckBox>(1)->setChecked(true);
    if (value == "uncheck") panel.in_row<QCheckBox>(1)->setChecked(false);
  } else {
    panel.in_row<QLineEdit>(1)->setText("seed");
    panel.in_row<QLineEdit>(1)->setText(value);
  }
  QCOMPARE(panel.form()->rows()[0].container->isVisible(), shown);
}

void TestPluginSettingsForm::validation_messages() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [
    {"type": "text", "key": "name", "required": true},
    {"type": "text", "key": "code", "pattern": "[A-Z][A-Z][A-Z]", "min_length": 0, "max_length": 0},
    {"type": "password", "key": "pin", "min_length": 4, "max_length": 6},
    {"type": "bool", "key": "more"},
    {"type": "text", "key": "extra", "required": true, "show_when": {"key": "more", "truthy": true}},
    {"type": "text", "key": "odd", "pattern": "[unclosed"}]})");
  Panel panel = render(p);
  auto msg = [&](int i) {
    const auto& r = panel.form()->rows()[static_cast<size_t>(i)];
    return r.message->isVisible() ? r.message->text() : QString();
  };
  // A fresh form shows nothing, not even for the empty required field.
  for (int i = 0; i < 6; ++i) QCOMPARE(msg(i), QString());
  panel.in_row<QLineEdit>(1)->setText("abcd");
  QCOMPARE(msg(0), QString("Required."));
  QCOMPARE(msg(1), QString("Invalid format."));  // the whole value must match
  QCOMPARE(msg(2), QString("Min 4 characters."));  // an empty PIN is shorter too
  panel.in_row<QLineEdit>(2)->setText("1234");
  QCOMPARE(msg(2), QString());
  panel.in_row<QLineEdit>(2)->setText("1234567");
  QCOMPARE(msg(2), QString("Max 6 characters."));
  QCOMPARE(_get_secret("plugin_demo_pin"), QString("1234567"));  // invalid text is stored all the same
  panel.in_row<QLineEdit>(1)->setText("ABC");
  QCOMPARE(msg(1), QString());
  panel.in_row<QLineEdit>(1)->setText("");
  QCOMPARE(msg(1), QString());  // no pattern on empty text
  QCOMPARE(msg(4), QString());  // the hidden row's message stays hidden
  panel.in_row<QCheckBox>(3)->setChecked(true);
  QCOMPARE(msg(4), QString("Required."));
  panel.in_row<QLineEdit>(5)->setText("anything");
  QCOMPARE(msg(5), QString());  // a pattern that does not compile checks nothing
}

void TestPluginSettingsForm::validation_rules_data() {
  QTest::addColumn<QString>("rule");
  QTest::addColumn<QString>("value");
  QTest::addColumn<QString>("message");
  QTest::newRow("required empty") << R"({"required": true})" << "" << "Required.";
  QTest::newRow("required before min") << R"({"required": true, "min_length": 3})" << "" << "Required.";
  QTest::newRow("min 0 checks nothing") << R"({"min_length": 0})" << "" << "";
  QTest::newRow("max 0 checks nothing") << R"({"max_length": 0})" << "long text" << "";
  QTest::newRow("min counts characters") << R"({"min_length": 3})" << "äöü" << "";
  QTest::newRow("min before pattern") << R"({"min_length": 5, "pattern": "\\d+"})" << "ab" << "Min 5 characters.";
  QTest::newRow("pattern partial match") << R"({"pattern": "\\d+"})" << "12a" << "Invalid format.";
  QTest::newRow("pattern whole match") << R"({"pattern": "\\d+|x"})" << "x" << "";
}

void TestPluginSettingsForm::validation_rules() {
  QFETCH(QString, rule);
  QFETCH(QString, value);
  QFETCH(QString, message);
  QCOMPARE(_SchemaForm::_validate(Json::parse(rule.toStdString()), value), message);
}

void TestPluginSettingsForm::number_ranges() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [
    {"type": "number", "key": "n"},
    {"type": "number", "key": "f", "step": 0.25},
    {"type": "number", "key": "bad"},
    {"type": "slider", "key": "s", "min": 5, "max": 50}]})");
  _sl_set("plugin_demo_bad", "not a number");
  _sl_set("plugin_demo_s", "junk");
  Panel panel = render(p);
  auto* n = panel.in_row<QSpinBox>(0);
  QCOMPARE(n->minimum(), 0);
  QCOMPARE(n->maximum(), 99);
  n->setValue(150);
  QCOMPARE(_sl_get("plugin_demo_n"), Json(99));
  auto* f = panel.in_row<QDoubleSpinBox>(1);
  QCOMPARE(f->maximum(), 99.99);
  QCOMPARE(f->singleStep(), 0.25);
  QCOMPARE(panel.form()->state()["bad"], Json());  // the default (none) is held
  QCOMPARE(panel.in_row<QSpinBox>(2)->value(), 0);
  QCOMPARE(panel.in_row<QSlider>(3)->value(), 5);  // unreadable means min
}

// A plugin's schema and the values stored for it may hold any JSON number: past an int they
// are held at its ends (never wrapped round, never an undefined conversion), and the widget
// keeps them within its range.
void TestPluginSettingsForm::numbers_beyond_an_int_data() {
  QTest::addColumn<QString>("field");
  QTest::addColumn<QString>("stored");  // JSON, or empty for none
  QTest::addColumn<QList<int>>("shown");  // minimum, maximum, single step, value
  const QString spin = R"({"type": "number", "key": "v", "min": -10, "max": 10})";
  const QString slider = R"({"type": "slider", "key": "v", "min": 0, "max": 100})";
  QTest::newRow("a spin box's range past an int")
      << R"({"type": "number", "key": "v", "min": -1e300, "max": 1e300})" << "" << QList<int>{INT_MIN, INT_MAX, 1, 0};
  QTest::newRow("a spin box's step past an int")
      << R"({"type": "number", "key": "v", "min": 0, "max": 10, "step": 1e20})" << "" << QList<int>{0, 10, INT_MAX, 0};
  QTest::newRow("a spin box's value past 64 bits") << spin << "18446744073709551615" << QList<int>{-10, 10, 1, 10};
  QTest::newRow("a spin box's value past an int") << spin << "-4294967286" << QList<int>{-10, 10, 1, -10};
  QTest::newRow("a slider's value past an int") << slider << "4294967346" << QList<int>{0, 100, 1, 100};
  QTest::newRow("a slider's value past 64 bits, as a fraction") << slider << "1e300" << QList<int>{0, 100, 1, 100};
  QTest::newRow("a slider's value below 64 bits, as a fraction") << slider << "-1e300" << QList<int>{0, 100, 1, 0};
}

void TestPluginSettingsForm::numbers_beyond_an_int() {
  QFETCH(QString, field);
  QFETCH(QString, stored);
  QFETCH(QList<int>, shown);
  auto p = load(PLUGIN_SOURCE, QStringLiteral(R"({"fields": [%1]})").arg(field));
  QVERIFY(p);
  if (!stored.isEmpty()) _sl_set("plugin_demo_v", Json::parse(stored.toStdString()));
  Panel panel = render(p);
  QList<int> got;
  if (auto* box = panel.in_row<QSpinBox>(0)) {
    got = {box->minimum(), box->maximum(), box->singleStep(), box->value()};
  } else {
    auto* s = panel.in_row<QSlider>(0);
    QVERIFY(s);
    got = {s->minimum(), s->maximum(), s->singleStep(), s->value()};
  }
  QCOMPARE(got, shown);
}

void TestPluginSettingsForm::hotkey_capture() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [{"type": "hotkey", "key": "hk"}]})");
  Panel panel = render(p);
  auto* b = panel.in_row<QPushButton>(0);
  QCOMPARE(b->text(), QString("Click, then press keys…"));
  QTest::keyClick(b, Qt::Key_A);  // not armed: nothing recorded
  QVERIFY(!_sl_cfg().contains("plugin_demo_hk"));
  b->click();
  QCOMPARE(b->text(), QString("press keys…"));
  QTest::keyPress(b, Qt::Key_Shift, Qt::ShiftModifier);
  QCOMPARE(b->text(), QString("press keys…"));
  QTest::keyClick(b, Qt::Key_A, Qt::ShiftModifier);
  QCOMPARE(b->text(), QString("shift+a"));
  QCOMPARE(_sl_get("plugin_demo_hk"), Json("shift+a"));
  b->click();
  QTest::keyClick(b, Qt::Key_F5, Qt::ControlModifier | Qt::ShiftModifier);
  QCOMPARE(_sl_get("plugin_demo_hk"), Json("ctrl+shift+f5"));
  b->click();
  QTest::keyClick(b, Qt::Key_Space, Qt::AltModifier | Qt::MetaModifier);
  QCOMPARE(_sl_get("plugin_demo_hk"), Json("alt+win+space"));
}

void TestPluginSettingsForm::list_rows() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [{"type": "list", "key": "l"}]})");
  _sl_set("plugin_demo_l", "[\"one\", \"two\"]");
  Panel panel = render(p);
  QWidget* c = panel.form()->rows()[0].container;
  auto edits = [&] {
    QList<QLineEdit*> out;
    for (auto* e : c->findChildren<QLineEdit*>())
      if (!e->isHidden() && !e->parentWidget()->isHidden()) out << e;
    return out;
  };
  QCOMPARE(edits().size(), 2);
  QCOMPARE(edits()[0]->placeholderText(), QString("value"));
  test::find_button(c, "+ Add")->click();
  QCOMPARE(edits().size(), 3);
  QCOMPARE(_sl_get("plugin_demo_l"), Json("[\"one\", \"two\"]"));  // adding writes nothing
  edits()[2]->setText("   ");
  QCOMPARE(_sl_get("plugin_demo_l"), Json("[\"one\", \"two\"]"));  // blanks are not stored
  edits()[2]->setText("  three ");
  QCOMPARE(_sl_get("plugin_demo_l"), Json("[\"one\", \"two\", \"three\"]"));
  for (int i = 0; i < 3; ++i) {
    QList<QPushButton*> removes;
    for (auto* b : c->findChildren<QPushButton*>())
      if (b->text() == "×" && !b->parentWidget()->isHidden()) removes << b;
    removes.front()->click();
  }
  QCOMPARE(_sl_get("plugin_demo_l"), Json("[]"));
}

// A list field stored with more items than are shown and choices of as many options build their
// first rows and options; an edit of a shown row writes the list with the unshown items still
// after it.
void TestPluginSettingsForm::long_lists_build_their_first_rows() {
  Json options = Json::array();
  Json stored = Json::array();
  constexpr int kStored = kMaxFieldItems + 100;
  for (int i = 0; i < kStored; ++i) {
    options.push_back("o" + std::to_string(i));
    stored.push_back("s" + std::to_string(i));
  }
  Json schema = Json::parse(R"({"fields": [{"type": "list", "key": "l"}, {"type": "choice", "key": "c"},
                                            {"type": "multiselect", "key": "m"}]})");
  schema["fields"][1]["options"] = options;
  schema["fields"][2]["options"] = options;
  auto p = load(PLUGIN_SOURCE, QString::fromStdString(schema.dump()));
  _sl_set("plugin_demo_l", stored.dump());
  Panel panel = render(p);
  QWidget* c = panel.form()->rows()[0].container;
  QList<QLineEdit*> edits;
  for (auto* e : c->findChildren<QLineEdit*>())
    if (!e->isHidden() && !e->parentWidget()->isHidden()) edits << e;
  QCOMPARE(edits.size(), kMaxFieldItems);
  QCOMPARE(panel.in_row<QComboBox>(1)->count(), kMaxFieldItems);
  QCOMPARE(panel.form()->rows()[2].container->findChildren<QCheckBox*>().size(), kMaxFieldItems);
  QVERIFY(logs->contains(QString("Settings list 'l' holds %1 items: the first %2 are shown, the rest kept")
                             .arg(kStored)
                             .arg(kMaxFieldItems)));
  edits[0]->setText("first");
  Json expected = stored;
  expected[0] = "first";
  QCOMPARE(Json::parse(_sl_get("plugin_demo_l").get<std::string>()), expected);
  // No row past the bound: one more would be kept but never shown again. Refused, and told.
  QLabel* full = nullptr;
  for (auto* l : c->findChildren<QLabel*>())
    if (l->text().startsWith("This list holds")) full = l;
  QVERIFY(full && full->isHidden());
  test::find_button(c, "+ Add")->click();
  int shown = 0;
  for (auto* e : c->findChildren<QLineEdit*>())
    if (!e->isHidden() && !e->parentWidget()->isHidden()) ++shown;
  QCOMPARE(shown, kMaxFieldItems);
  QVERIFY(!full->isHidden());
  QCOMPARE(full->text(), QString("This list holds 500 items, the most shown here. Remove one first."));
}

// A value the store refuses (its next read would leave it out) is told on its field, like a
// value the keyring refused; the store and its file stay as they were.
void TestPluginSettingsForm::a_refused_write_is_told_on_its_field() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [{"type": "text", "key": "name"}]})");
  Json others = Json::object();
  for (size_t i = 0; i < kConfigMaxItems; ++i) others["plugin_other_k" + std::to_string(i)] = "v";
  _sl_set_many(others);
  Panel panel = render(p);
  const auto& row = panel.form()->rows()[0];
  panel.in_row<QLineEdit>(0)->setText("Kitchen");
  QVERIFY(!_sl_cfg().contains("plugin_demo_name"));
  QVERIFY2(row.message->isVisible() && row.message->text().startsWith("Could not save: slider_config.json already holds "
                                                                       "100,000 settings") &&
               row.message->text().endsWith("The field keeps what you typed."),
           qPrintable(row.message->text()));
  QCOMPARE(panel.in_row<QLineEdit>(0)->text(), QString("Kitchen"));
}

namespace {

// The widgets a form shows its values in, to tell whether a second showing built new ones.
QList<QWidget*> value_widgets(const _SchemaForm* form) {
  QList<QWidget*> out;
  for (const auto& row : form->rows())
    if (row.container)
      for (QWidget* w : row.container->findChildren<QWidget*>()) out << w;
  return out;
}

QList<QLineEdit*> shown_rows(QWidget* list_row) {
  QList<QLineEdit*> out;
  for (auto* e : list_row->findChildren<QLineEdit*>())
    if (!e->isHidden() && !e->parentWidget()->isHidden()) out << e;
  return out;
}

}  // namespace

// The same plugin's form built twice (the Widgets page's and the Plugins page's): what one
// changes, the other shows the next time it is shown, in the widgets it already has, and the
// showing itself writes nothing.
void TestPluginSettingsForm::a_form_shown_again_shows_what_is_stored_now() {
  auto p = load(PLUGIN_SOURCE, EVERY_KIND);
  Panel shown_first = render(p);
  Panel other = render(p);
  QCoreApplication::processEvents();  // a later turn than the one they were built in
  const QList<QWidget*> widgets_before = value_widgets(shown_first.form());
  shown_first.host->hide();

  _SchemaForm* o = other.form();
  other.in_row<QLineEdit>(2)->setText("printer.lan");
  other.in_row<QLineEdit>(3)->setText("secret-2");
  other.in_row<QSpinBox>(4)->setValue(8080);
  other.in_row<QDoubleSpinBox>(5)->setValue(0.25);
  other.in_row<QSlider>(6)->setValue(7);
  other.in_row<QCheckBox>(7)->setChecked(true);
  other.in_row<QComboBox>(9)->setCurrentIndex(1);
  auto days = o->rows()[11].container->findChildren<QCheckBox*>();
  days[2]->setChecked(true);
  o->set_choose_color([](const QColor&, QWidget*) -> std::optional<QColor> { return QColor(0x12, 0xAB, 0xEF); });
  other.in_row<QPushButton>(12)->click();
  other.in_row<QLineEdit>(13)->setText("/tmp/cert.pem");
  other.in_row<QLineEdit>(15)->setText("fa5s.bell");
  _sl_set("plugin_demo_hk", "ctrl+k");
  test::find_button(o->rows()[17].container, "+ Add")->click();
  shown_rows(o->rows()[17].container).last()->setText("red");
  const int secret_writes = store->writes.load();

  shown_first.host->show();
  _SchemaForm* f = shown_first.form();
  QCOMPARE(shown_first.in_row<QLineEdit>(2)->text(), QString("printer.lan"));
  QTRY_COMPARE(shown_first.in_row<QLineEdit>(3)->text(), QString("secret-2"));
  QCOMPARE(shown_first.in_row<QSpinBox>(4)->value(), 8080);
  QCOMPARE(shown_first.in_row<QDoubleSpinBox>(5)->value(), 0.25);
  QCOMPARE(shown_first.in_row<QSlider>(6)->value(), 7);
  bool shows_seven = false;
  for (auto* l : f->rows()[6].container->findChildren<QLabel*>()) shows_seven |= l->text() == "7";
  QVERIFY(shows_seven);
  QVERIFY(shown_first.in_row<QCheckBox>(7)->isChecked());
  QVERIFY(f->rows()[8].container->isVisible());  // the heading shown when "advanced" is on
  QCOMPARE(shown_first.in_row<QComboBox>(9)->currentText(), QString("Slow and careful"));
  auto first_days = f->rows()[11].container->findChildren<QCheckBox*>();
  QVERIFY(!first_days[0]->isChecked() && !first_days[1]->isChecked() && first_days[2]->isChecked());
  QCOMPARE(shown_first.in_row<QPushButton>(12)->text(), QString("#12abef"));
  QCOMPARE(shown_first.in_row<QLineEdit>(13)->text(), QString("/tmp/cert.pem"));
  QCOMPARE(shown_first.in_row<QLineEdit>(15)->text(), QString("fa5s.bell"));
  QCOMPARE(shown_first.in_row<QPushButton>(16)->text(), QString("ctrl+k"));
  const QList<QLineEdit*> tags = shown_rows(f->rows()[17].container);
  QCOMPARE(tags.size(), 1);
  QCOMPARE(tags[0]->text(), QString("red"));
  // What the form acts on is what it shows.
  QCOMPARE(f->state()["port"], Json(8080));
  QCOMPARE(f->state()["mode"], Json("slow"));
  QCOMPARE(f->state()["days"], Json::array({"wed"}));
  QCOMPARE(f->state()["tags"], Json::array({"red"}));
  // The widgets it had, and no more than the list's new row; nothing written back.
  const QList<QWidget*> widgets_after = value_widgets(shown_first.form());
  for (QWidget* w : widgets_before) QVERIFY(widgets_after.contains(w));
  QCOMPARE(widgets_after.size(), widgets_before.size() + 3);  // a row: its line, field and ×
  QCOMPARE(store->writes.load(), secret_writes);
  QCOMPARE(_sl_get("plugin_demo_port"), Json(8080));
  QVERIFY(!logs->contains("_pset failed"));
}

// What the user typed and the stores did not keep stays on screen with its note when the form
// is shown again; the rest of the form shows what is stored.
void TestPluginSettingsForm::what_was_not_kept_stays_as_typed_when_shown_again() {
  auto p = load(STUBBORN_SOURCE, R"({"fields": [{"type": "text", "key": "host"}, {"type": "password", "key": "token"},
                                               {"type": "text", "key": "name"}]})");
  Panel panel = render(p);
  Panel other = render(p);
  QCoreApplication::processEvents();
  store->refuse_all = true;
  panel.in_row<QLineEdit>(1)->setText("typed-token");
  QLabel* note = panel.form()->rows().at(1).message;
  QVERIFY(note->isVisible());
  p->set_attr("refuse", true);
  panel.in_row<QLineEdit>(0)->setText("typed-host");
  QVERIFY(logs->contains("settings _pset failed for 'host'"));
  p->set_attr("refuse", false);
  store->refuse_all = false;
  // Meanwhile the other form keeps values of its own.
  other.in_row<QLineEdit>(0)->setText("other-host");
  other.in_row<QLineEdit>(1)->setText("other-token");
  other.in_row<QLineEdit>(2)->setText("other-name");

  panel.host->hide();
  panel.host->show();
  QCOMPARE(panel.in_row<QLineEdit>(2)->text(), QString("other-name"));
  QCOMPARE(panel.in_row<QLineEdit>(0)->text(), QString("typed-host"));
  QLabel* host_note = panel.form()->rows().at(0).message;
  QVERIFY(host_note->isVisible());
  QVERIFY(host_note->text().startsWith("Could not save: "));
  QCoreApplication::processEvents();  // the keyring's answer, had it been asked
  QCOMPARE(panel.in_row<QLineEdit>(1)->text(), QString("typed-token"));
  QVERIFY(note->isVisible());
  QCOMPARE(note->text(),
           QString("Could not save: the keyring answered: store refused the entry. The field keeps what you typed."));
}

// A list at the bound shown again after it changed elsewhere: the rows it has take the new
// items, only the difference is built or taken away, never more rows than the bound.
void TestPluginSettingsForm::a_long_list_shown_again_builds_only_the_difference() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [{"type": "list", "key": "l"}]})");
  auto items = [](int n, const char* prefix) {
    Json out = Json::array();
    for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
  };
  _sl_set("plugin_demo_l", items(kMaxFieldItems + 100, "a").dump());
  Panel panel = render(p);
  QCoreApplication::processEvents();
  QWidget* c = panel.form()->rows()[0].container;
  const QList<QLineEdit*> first = shown_rows(c);
  QCOMPARE(first.size(), kMaxFieldItems);

  _sl_set("plugin_demo_l", items(kMaxFieldItems + 50, "b").dump());
  panel.host->hide();
  panel.host->show();
  QList<QLineEdit*> now = shown_rows(c);
  QCOMPARE(now, first);  // the same rows, holding the new items
  QCOMPARE(now.last()->text(), QString("b%1").arg(kMaxFieldItems - 1));
  // An edit keeps the unshown items of the list as it is stored now.
  now[0]->setText("edited");
  Json expected = items(kMaxFieldItems + 50, "b");
  expected[0] = "edited";
  QCOMPARE(Json::parse(_sl_get("plugin_demo_l").get<std::string>()), expected);

  _sl_set("plugin_demo_l", items(3, "c").dump());
  panel.host->hide();
  panel.host->show();
  QTRY_COMPARE(shown_rows(c).size(), 3);
  QCOMPARE(shown_rows(c)[2]->text(), QString("c2"));
  QCOMPARE(shown_rows(c)[0], first[0]);
  _sl_set("plugin_demo_l", items(kMaxFieldItems + 1, "d").dump());
  panel.host->hide();
  panel.host->show();
  QCOMPARE(shown_rows(c).size(), kMaxFieldItems);
  QCOMPARE(shown_rows(c).last()->text(), QString("d%1").arg(kMaxFieldItems - 1));
}

void TestPluginSettingsForm::test_run_answers_data() {
  QTest::addColumn<QString>("mode");
  QTest::addColumn<QString>("status");
  QTest::addColumn<QString>("colour");  // the answer's hue as it reads on the form
  QTest::newRow("failed pair") << "pair_fail" << "✗ timeout" << _legible_on(RED, CARD2);
  QTest::newRow("pair with message") << "pair_ok" << "✓ reached probe" << GREEN_TEXT;
  QTest::newRow("true") << "true" << "✓ OK" << GREEN_TEXT;
  QTest::newRow("falsy") << "zero" << "✗ Failed" << _legible_on(RED, CARD2);
  QTest::newRow("raises") << "raise" << "✗ no route to host" << _legible_on(RED, CARD2);
}

void TestPluginSettingsForm::test_run_answers() {
  QFETCH(QString, mode);
  QFETCH(QString, status);
  QFETCH(QString, colour);
  auto p = load(PLUGIN_SOURCE, R"({"fields": [{"type": "test", "key": "probe"}]})");
  p->set_attr("test_mode", to_std(mode));
  Panel panel = render(p);
  QWidget* c = panel.form()->rows()[0].container;
  test::find_button(c, "probe")->click();  // the label defaults to the key
  auto* lbl = c->findChild<QLabel*>();
  QCOMPARE(lbl->text(), status);
  QVERIFY(lbl->styleSheet().contains(colour));

  auto plain = load(PLAIN_SOURCE, R"({"fields": [{"type": "test", "label": "Try it"}]})");
  Panel none = render(plain);
  test::find_button(none.form()->rows()[0].container, "Try it")->click();
  QCOMPARE(none.form()->rows()[0].container->findChild<QLabel*>()->text(), QString("no test handler"));
}

void TestPluginSettingsForm::action_failure_is_contained() {
  auto p = load(PLUGIN_SOURCE, R"({"fields": [{"type": "button", "label": "Go", "action": "explode"},
                                              {"type": "text", "key": "after"}]})");
  Panel panel = render(p);
  test::find_button(panel.form()->rows()[0].container, "Go")->click();
  QVERIFY(logs->contains("settings action 'explode' failed"));
  panel.in_row<QLineEdit>(1)->setText("still works");
  QCOMPARE(_sl_get("plugin_demo_after"), Json("still works"));
}

void TestPluginSettingsForm::links_open_only_web_addresses_data() {
  QTest::addColumn<QString>("url");
  QTest::addColumn<bool>("opened");
  QTest::newRow("https") << "https://example.invalid/x" << true;
  QTest::newRow("http capitals") << "HTTP://example.invalid" << true;
  QTest::newRow("default #") << "" << false;
  QTest::newRow("file") << "file:///etc/passwd" << false;
  QTest::newRow("javascript") << "javascript:alert(1)" << false;
  QTest::newRow("program") << "/usr/bin/xterm" << false;
}

void TestPluginSettingsForm::links_open_only_web_addresses() {
  QFETCH(QString, url);
  QFETCH(bool, opened);
  const QString field = url.isEmpty() ? QStringLiteral(R"({"type": "link", "label": "Docs"})")
                                      : QStringLiteral(R"({"type": "link", "label": "Docs", "url": "%1"})").arg(url);
  auto p = load(PLUGIN_SOURCE, QStringLiteral(R"({"fields": [%1]})").arg(field));
  Panel panel = render(p);
  QStringList seen;
  panel.form()->set_open_url([&](const QString& u) { seen << u; });
  auto* link = panel.in_row<QLabel>(0);
  QVERIFY(link->text().contains(">Docs<"));
  emit link->linkActivated(url.isEmpty() ? QStringLiteral("#") : url);
  QCOMPARE(seen, opened ? QStringList{url} : QStringList{});
}

// A plugin's labels on its check boxes, its options and its buttons are its own words of any
// length: the form keeps to the width it is given, each long label ends in "…" with the whole
// label as its tooltip, and a short one shows whole with no tooltip.
void TestPluginSettingsForm::long_labels_never_widen_the_form() {
  const QString long_label = QStringLiteral(
      "Show a notification on the desktop whenever a followed podcast publishes a new episode & its notes");
  const QString schema = QStringLiteral(R"({"fields": [
    {"type": "bool", "key": "notify", "label": "%1"},
    {"type": "bool", "key": "short", "label": "Rock & roll"},
    {"type": "multiselect", "key": "days", "label": "Days",
     "options": [{"value": "a", "label": "%1"}, {"value": "b", "label": "Sun"}]},
    {"type": "button", "key": "go", "label": "%1", "action": "go"},
    {"type": "test", "key": "try", "label": "%1", "action": "try"},
    {"type": "heading", "label": "%1"}, {"type": "label", "label": "%1"}, {"type": "note", "text": "%1"},
    {"type": "link", "label": "%1", "url": "https://example.com/guide"}]})")
                             .arg(long_label);
  auto p = load(PLUGIN_SOURCE, schema);
  Panel panel = render(p, false);
  QVERIFY(panel.rendered);
  const int width = 420;
  QVERIFY2(panel.host->minimumSizeHint().width() <= width,
           qPrintable(QStringLiteral("the form asks for %1 px").arg(panel.host->minimumSizeHint().width())));
  panel.host->resize(width, 900);
  panel.host->show();
  QVERIFY(QTest::qWaitForWindowExposed(panel.host.get()));
  QCoreApplication::sendPostedEvents();

  struct Shown {
    QString text, tip;
    int right;
  };
  QList<Shown> shown;
  for (QAbstractButton* b : panel.host->findChildren<QAbstractButton*>()) {
    if (b->isHidden()) continue;
    shown << Shown{b->text(), b->toolTip(), b->mapTo(panel.host.get(), QPoint(b->width(), 0)).x()};
  }
  int long_ones = 0;
  for (const Shown& s : shown) {
    QVERIFY2(s.right <= width, qPrintable(QStringLiteral("\"%1\" ends at %2 px").arg(s.text).arg(s.right)));
    if (s.tip == long_label) {
      ++long_ones;
      QVERIFY2(s.text.endsWith(QChar(0x2026)), qPrintable(s.text));
      // The part shown is the label's start, its "&" still a plain one.
      QString plain = s.text;
      plain.chop(1);
      QVERIFY2(long_label.startsWith(plain.replace(QStringLiteral("&&"), QStringLiteral("&"))), qPrintable(s.text));
    }
  }
  QCOMPARE(long_ones, 4);  // the check box, the option, the button and the test's button
  // Headings, labels, notes and links wrap their lines within the form.
  for (QLabel* l : panel.host->findChildren<QLabel*>()) {
    if (l->isHidden() || !l->text().contains(QStringLiteral("followed podcast"))) continue;
    const int right = l->mapTo(panel.host.get(), QPoint(l->width(), 0)).x();
    QVERIFY2(right <= width, qPrintable(QStringLiteral("\"%1\" ends at %2 px").arg(l->text()).arg(right)));
    QVERIFY2(l->wordWrap(), qPrintable(l->text()));
  }
  const auto whole = std::find_if(shown.begin(), shown.end(), [](const Shown& s) { return s.text == "Rock && roll"; });
  QVERIFY2(whole != shown.end(), "the short label is not shown whole with its \"&\" as written");
  QVERIFY(whole->tip.isEmpty());
}

// A plugin's words in the colours its schema names (a section, notes of each style, a link, a
// field's message) read at 4.5:1 on the form's grounds in both themes: the fixed hues are made
// for the dark theme and fall to 2-3:1 on the light one's greys.
void TestPluginSettingsForm::coloured_words_read_in_both_themes_data() {
  QTest::addColumn<QString>("theme");
  QTest::newRow("dark") << "dark";
  QTest::newRow("light") << "light";
}

void TestPluginSettingsForm::coloured_words_read_in_both_themes() {
  QFETCH(QString, theme);
  apply_theme(theme);
  const std::shared_ptr<void> back(nullptr, [](void*) { apply_theme(QStringLiteral("dark")); });
  auto p = load(PLUGIN_SOURCE, R"({"fields": [
    {"type": "section", "label": "Connection"},
    {"type": "note", "style": "info", "text": "An info note."},
    {"type": "note", "style": "tip", "text": "A tip note."},
    {"type": "note", "style": "warning", "text": "A warning note."},
    {"type": "note", "style": "danger", "text": "A danger note."},
    {"type": "text", "key": "host", "label": "Host", "required": true},
    {"type": "link", "label": "Open the guide", "url": "https://example.org/guide"}
  ]})");
  QWidget frame;
  auto* lay = new QVBoxLayout(&frame);
  QVERIFY(_render_plugin_settings(_settings_form_plugin(p), lay, *settings));
  frame.resize(460, 600);
  frame.show();
  _SchemaForm* form = _schema_form_of(lay);
  QVERIFY(form);
  for (const _SchemaForm::Row& row : form->rows())
    if (row.key == "host") row.container->findChild<QLineEdit*>()->setText("");  // shows its message
  QCoreApplication::sendPostedEvents();
  const QRegularExpression ink(QStringLiteral("(?<![-\\w])color:\\s*(#[0-9a-fA-F]{6})"));
  QStringList seen;
  for (QLabel* l : frame.findChildren<QLabel*>()) {
    if (!l->isVisibleTo(&frame) || l->text().isEmpty()) continue;
    // Rich text carries its colour in the text (a link), plain text in its style sheet.
    const QRegularExpressionMatch m = ink.match(l->textFormat() == Qt::RichText ? l->text() : l->styleSheet());
    if (!m.hasMatch()) continue;
    const QColor c(m.captured(1));
    for (const QString& ground : {CARD2, BG})
      QVERIFY2(_contrast_ratio(c, QColor(ground)) >= 4.5,
               qPrintable(QStringLiteral("\"%1\" in %2 reads %3:1 on %4")
                              .arg(l->text(), c.name())
                              .arg(_contrast_ratio(c, QColor(ground)), 0, 'f', 2)
                              .arg(ground)));
    seen << l->text();
  }
  // Each kind was read: the section, the four notes, the link and the field's message.
  QVERIFY2(seen.size() >= 7, qPrintable(seen.join(" | ")));
}

void TestPluginSettingsForm::screenshots_data() {
  QTest::addColumn<QString>("theme");
  QTest::newRow("dark") << "dark";
  QTest::newRow("light") << "light";
}

void TestPluginSettingsForm::screenshots() {
  QFETCH(QString, theme);
  apply_theme(theme);
  auto p = load(PLUGIN_SOURCE, EVERY_KIND);
  _sl_set_many({{"plugin_demo_host", "printer.lan"}, {"plugin_demo_advanced", "1"},
                {"plugin_demo_days", "[\"mon\", \"wed\"]"}, {"plugin_demo_accent", "#ff4d14"},
                {"plugin_demo_hk", "ctrl+shift+f5"}, {"plugin_demo_tags", "[\"desk\", \"studio\"]"},
                {"plugin_demo_cert", "/home/me/printer.pem"}});
  // Held as the settings page holds a plugin's form: a scroll area gives the frame its height for
  // the width and scrolls. A window that tall would be cut to the screen's height, its rows
  // squeezed; the picture is of the whole frame, scrolled out of view or not.
  QScrollArea view;
  view.setFrameShape(QFrame::NoFrame);
  view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view.setWidgetResizable(true);
  auto* frame = new QWidget;
  frame->setObjectName("shotFrame");
  frame->setStyleSheet(QStringLiteral("#shotFrame { background: %1; }").arg(BG));
  auto* outer = new QVBoxLayout(frame);
  outer->setContentsMargins(20, 20, 20, 20);
  auto* body = new QWidget;
  body->setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QVBoxLayout(body);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(12);
  outer->addWidget(body);
  QVERIFY(_render_plugin_settings(_settings_form_plugin(p), lay, *settings));
  view.setWidget(frame);
  view.resize(460, 600);
  view.show();
  _SchemaForm* form = _schema_form_of(lay);
  form->rows()[2].container->findChild<QLineEdit*>()->setText("");  // shows its message
  test::find_button(form->rows()[21].container, "Test connection")->click();
  // Shown, and laid out again for the message and the test's answer (nothing here animates).
  QVERIFY(ostrel::test::window_exposed(&view));
  QCoreApplication::sendPostedEvents();
  QCOMPARE(frame->width(), 460);
  // The picture shows what a user sees: no row squeezed below what it needs at its width.
  for (const _SchemaForm::Row& row : form->rows()) {
    QWidget* c = row.container;
    if (!c || c->isHidden()) continue;
    const int need = c->hasHeightForWidth() ? c->heightForWidth(c->width()) : c->minimumSizeHint().height();
    QVERIFY2(c->height() >= need,
             qPrintable(QStringLiteral("row %1 is %2 px high, needs %3").arg(row.key).arg(c->height()).arg(need)));
  }
  const QImage img = frame->grab().toImage();
  const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots"));
  QDir().mkpath(dir);
  QVERIFY(img.save(QDir(dir).filePath(QStringLiteral("plugin_settings_form_%1.png").arg(theme))));
  apply_theme(QStringLiteral("dark"));
}

OSTREL_QTEST_MAIN(TestPluginSettingsForm)
