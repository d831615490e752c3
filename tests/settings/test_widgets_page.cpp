// The Widgets page: what a first start shows, what each control stores, which feed restarts
// follow and when (the debounces), the demo and progress-bar lines, the smart-home slots
// against a loopback Home Assistant, the picture upload to the fake deck, the plugin rail
// entries with real plugin modules, and screenshots of every category in both themes.
#include "ui/elided_label.h"
#include "../device/reader_fixture.h"
#include "../device_icons/modal_driver.h"
#include "../integrations/homeassistant/fake_home_assistant.h"
#include "core/file_config.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/plugin_registry.h"
#include "core/secrets.h"
#include "fake_settings_host.h"
#include "integrations/homeassistant/home_assistant_client.h"
#include "plugins/plugin_loader.h"
#include "plugins/plugin_settings_form.h"
#include "plugins/python_runtime.h"
#include "settings/settings_dialog.h"
#include "settings/widgets_page.h"
#include "support/animation_states.h"
#include "support/gui_stall_probe.h"
#include "support/local_favicons.h"
#include "support/log_capture.h"
#include "support/memory_credential_store.h"
#include "support/silent_listener.h"
#include "support/slow_file.h"
#include "support/file_dialog_answerer.h"
#include "support/test_env.h"
#include "support/timers_due.h"
#include "support/text_fit.h"
#include "ui/s5_toggle.h"
#include "ui/theme.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>
#include <thread>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// What the page asked of the feeds, and what the deck shows meanwhile.
struct FeedRecorder {
  QString widget;
  QString screen;
  std::shared_ptr<CDCReader> reader;
  QStringList calls;
  bool throw_on_now_playing = false;

  WidgetFeedHooks hooks() {
    WidgetFeedHooks h;
    h.active_widget = [this] { return widget; };
    h.active_screen = [this] { return screen; };
    h.reader = [this] { return reader; };
    h.send_clock_time = [this] { calls << QStringLiteral("clock"); };
    h.restart_widget_feed = [this](const QString& w) { calls << QStringLiteral("restart:") + w; };
    h.restart_now_playing = [this] {
      if (throw_on_now_playing) throw std::runtime_error("no player");
      calls << QStringLiteral("now_playing");
    };
    return h;
  }
};

template <class T>
T* child_of(QWidget* root, const QString& name) {
  return root->findChild<T*>(name);
}

QLineEdit* combo_edit(QWidget* root, const char* name) { return child_of<QComboBox>(root, QLatin1String(name))->lineEdit(); }

QString write_png(const QString& file, int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(QColor(40, 120, 200));
  const QString path = QDir(CONFIG_ROOT()).filePath(file);
  img.save(path, "PNG");
  return path;
}

QString write_bytes_file(const QString& file, const QByteArray& data) {
  const QString path = QDir(CONFIG_ROOT()).filePath(file);
  QFile f(path);
  f.open(QIODevice::WriteOnly);
  f.write(data);
  return path;
}

QByteArray read_all(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void pick_file(ModalDriver& d, const QString& path) {
  d.expect(QStringLiteral("QFileDialog"), [path](QWidget* w) {
    test::choose_in_file_dialog(static_cast<QFileDialog*>(w), path);
  });
}

// Answers the name prompt with `name` (or cancels with a null text), recording what it
// offered first.
void answer_name(ModalDriver& d, const QString& name, QStringList* offered = nullptr) {
  d.expect(QStringLiteral("QInputDialog"), [name, offered](QWidget* w) {
    auto* in = static_cast<QInputDialog*>(w);
    if (offered) *offered << in->textValue();
    if (name.isNull()) {
      in->reject();
      return;
    }
    in->setTextValue(name);
    in->accept();
  });
}

const char* kStates =
    "[{\"entity_id\":\"light.kitchen\",\"state\":\"on\",\"attributes\":{\"friendly_name\":\"Kitchen Light\"}},"
    "{\"entity_id\":\"sensor.outside\",\"state\":\"4\",\"attributes\":{\"friendly_name\":\"Outside\"}},"
    "{\"entity_id\":\"switch.desk_fan\",\"state\":\"off\",\"attributes\":{}},"
    "{\"entity_id\":\"scene.movie_night\",\"state\":\"scening\",\"attributes\":{\"friendly_name\":\"Movie Night\"}},"
    "{\"entity_id\":\"input_boolean.guest_mode\",\"state\":\"off\",\"attributes\":{\"friendly_name\":\"Guest Mode\"}},"
    "{\"entity_id\":\"climate.hall\",\"state\":\"heat\",\"attributes\":{\"friendly_name\":\"Hall Thermostat\"}},"
    "{\"entity_id\":\"cover.garage\",\"state\":\"closed\",\"attributes\":{\"friendly_name\":\"Garage Door\"}},"
    "{\"entity_id\":\"\",\"state\":\"x\"},"
    "{\"entity_id\":\"fan.bedroom\",\"state\":\"on\",\"attributes\":{\"friendly_name\":\"Bedroom Fan\"}}]";

const char* kWidgetPlugin =
    "class Zeta(OstrelPlugin):\n"
    "    plugin_id = \"zeta\"\n"
    "    plugin_name = \"Zeta Board\"\n"
    "    plugin_icon = \"fa5s.bolt\"\n"
    "    widget_id = \"zeta_board\"\n";
const char* kSecondWidgetPlugin =
    "class Alpha(OstrelPlugin):\n"
    "    plugin_id = \"alpha\"\n"
    "    plugin_name = \"alpha Meter\"\n"
    "    widget_id = \"alpha_meter\"\n";
const char* kNoSettingsPlugin =
    "class Bare(OstrelPlugin):\n"
    "    plugin_id = \"bare\"\n"
    "    plugin_name = \"Bare Widget\"\n"
    "    widget_id = \"bare\"\n";
const char* kNoWidgetPlugin =
    "class Tool(OstrelPlugin):\n"
    "    plugin_id = \"tool\"\n"
    "    plugin_name = \"Tool\"\n";
const char* kBrokenPanelPlugin =
    "class Broken(OstrelPlugin):\n"
    "    plugin_id = \"broken\"\n"
    "    plugin_name = \"Broken Panel\"\n"
    "    widget_id = \"broken\"\n"
    "    def build_settings_ui(self, layout, settings):\n"
    "        raise RuntimeError(\"panel broke\")\n";
const char* kSchema =
    "{\"fields\": [{\"type\": \"section\", \"label\": \"Board\"},"
    "{\"type\": \"text\", \"key\": \"city\", \"label\": \"City\", \"placeholder\": \"Oslo\"},"
    "{\"type\": \"bool\", \"key\": \"compact\", \"label\": \"Compact layout\", \"default\": true}]}";

}  // namespace

class TestWidgetsPage : public QObject {
  Q_OBJECT

  std::shared_ptr<MemoryCredentialStore> _store;
  std::unique_ptr<QSettings> _s;
  FakeSettingsHost _host;
  FeedRecorder _feeds;
  std::unique_ptr<SettingsDialog> _view;
  QPointer<QWidget> _root;
  WidgetsPage* _page = nullptr;
  int _pkg = 0;

  void build() {
    _root.clear();
    _view = std::make_unique<SettingsDialog>(_s.get(), &_host);
    _page = new WidgetsPage(*_view, _feeds.hooks());
    _root = _page->_build_widgets();
    _root->resize(900, 600);
  }
  void show_category(int idx) {
    _page->rail()->button(idx)->click();
    QCOMPARE(_page->stack()->currentIndex(), idx);
  }
  QWidget* r() const { return _root.data(); }
  // The upload flow: the picked picture is read beside the window, so the flow goes on from the
  // event loop once it has been; this waits until its last window was answered and has closed.
  void stream_new_image(ModalDriver& d) {
    _page->_stream_new_widget_image();
    QVERIFY(wait_until([&] { return d.done() && !QApplication::activeModalWidget(); }, 30000));
  }

  PythonPluginPtr load_plugin(const char* source, const char* schema) {
    const QString dir = QDir(CONFIG_ROOT()).filePath(QStringLiteral("pkg%1").arg(++_pkg));
    QDir().mkpath(dir);
    write_bytes_file(QStringLiteral("pkg%1/main.py").arg(_pkg), QByteArray(source));
    if (schema) write_bytes_file(QStringLiteral("pkg%1/settings.schema.json").arg(_pkg), QByteArray(schema));
    auto plugins = _load_plugin_module(dir + QStringLiteral("/main.py"), *_s);
    if (plugins.empty()) return nullptr;
    PluginRegistry::instance().register_plugin(plugins.front());
    return plugins.front();
  }

 private slots:
  void initTestCase() {
    keep_favicons_local();
    _store = std::make_shared<MemoryCredentialStore>();
    set_credential_store(_store);
  }
  void cleanupTestCase() {
    _root.clear();
    _view.reset();
    PluginRegistry::instance()._clear_for_tests();
    py::shutdown();
    set_credential_store(nullptr);
  }
  void init() {
    _reset_stores_for_tests();
    _s = std::make_unique<QSettings>(QDir(CONFIG_ROOT()).filePath(QStringLiteral("widgets.ini")), QSettings::IniFormat);
    _s->clear();
    _feeds = FeedRecorder();
    _host.device.written.clear();
    _reset_ha_client();
    _del_secret(QStringLiteral("widget_stocks_api_key"));
    _del_secret(QStringLiteral("ha_token"));
  }
  void cleanup() {
    delete _root.data();
    _view.reset();
  }

  // --- Defaults and stored values ------------------------------------------------------------

  void first_start_shows_every_default_and_stores_nothing() {
    build();
    const auto& cats = _widget_categories();
    QCOMPARE(int(cats.size()), WidgetsPage::kPluginBase);
    QCOMPARE(_page->stack()->count(), WidgetsPage::kPluginBase);
    QCOMPARE(_page->rail()->button(7)->text(), QStringLiteral("  Spotify"));
    QVERIFY(_page->rail()->button(0)->isChecked());
    QVERIFY(!child_of<S5Toggle>(r(), "widClock24h")->isChecked());
    QVERIFY(child_of<S5Toggle>(r(), "widClockDate")->isChecked());
    QVERIFY(!child_of<S5Toggle>(r(), "widWeatherEnabled")->isChecked());
    QCOMPARE(child_of<QComboBox>(r(), "widWeatherProvider")->currentIndex(), 0);
    QCOMPARE(child_of<QComboBox>(r(), "widWeatherLocation")->currentText(), QStringLiteral("Auto-detect"));
    QVERIFY(!child_of<S5Toggle>(r(), "widWeatherCelsius")->isChecked());
    QVERIFY(!child_of<S5Toggle>(r(), "widStocksEnabled")->isChecked());
    QCOMPARE(child_of<QComboBox>(r(), "widStocksProvider")->currentData().toString(), QStringLiteral("yahoo"));
    QVERIFY(child_of<QLineEdit>(r(), "widStocksKey")->parentWidget()->isHidden());
    QCOMPARE(child_of<QLineEdit>(r(), "widStocksKey")->placeholderText(), QStringLiteral("Free key at finnhub.io"));
    for (const char* f : {"widStocksMain", "widStocksSub1", "widStocksSub2"}) QVERIFY(child_of<QLineEdit>(r(), f)->text().isEmpty());
    QCOMPARE(child_of<QLineEdit>(r(), "widScreenshotDir")->text(), SCREENSHOTS_DIR());
    QCOMPARE(child_of<QComboBox>(r(), "widSpotifySource")->currentData().toString(), QStringLiteral("spotify"));
    QVERIFY(child_of<S5Toggle>(r(), "widSpotifyBar")->isChecked());
    const auto slots_ = r()->findChildren<QPushButton*>(QStringLiteral("haSlotEntity"));
    QCOMPARE(slots_.size(), kSmartHomeSlots);
    for (QPushButton* b : slots_) QCOMPARE(b->text(), QStringLiteral("Select entity..."));
    for (QComboBox* g : r()->findChildren<QComboBox*>(QStringLiteral("haSlotGlyph"))) QCOMPARE(g->currentText(), QStringLiteral("Auto"));
    QVERIFY(_s->allKeys().isEmpty());
    QVERIFY(_host.device.written.isEmpty());
    QVERIFY(_feeds.calls.isEmpty());
  }

  void stored_values_come_back_and_odd_ones_fall_back() {
    _s->setValue("widget_weather_provider", 1);
    _s->setValue("widget_weather_location", "Oslo");
    _s->setValue("widget_stocks_provider", "finnhub");
    _s->setValue("widget_stocks_main", "AAPL");
    _s->setValue("widget_music_source", "smtc");
    _s->setValue("widget_spotify_bar", "false");
    _s->setValue("widget_screenshot_dir", "/tmp/shots");
    _s->setValue("widget_ha_icon_2", "F");
    _s->setValue("widget_ha_icon_3", "Q");  // not in the table
    _set_secret(QStringLiteral("widget_stocks_api_key"), QStringLiteral("sk_live_abcd9876"));
    build();
    QCOMPARE(child_of<QComboBox>(r(), "widWeatherProvider")->currentIndex(), 1);
    QCOMPARE(child_of<QComboBox>(r(), "widWeatherLocation")->currentText(), QStringLiteral("Oslo"));
    QVERIFY(!child_of<QLineEdit>(r(), "widStocksKey")->parentWidget()->isHidden());
    // The key never comes back into the field: only its last four characters, masked.
    QVERIFY(child_of<QLineEdit>(r(), "widStocksKey")->text().isEmpty());
    QCOMPARE(child_of<QLineEdit>(r(), "widStocksKey")->placeholderText(), QString(12, QChar(0x2022)) + "9876");
    QCOMPARE(child_of<QLineEdit>(r(), "widStocksMain")->text(), QStringLiteral("AAPL"));
    QCOMPARE(child_of<QComboBox>(r(), "widSpotifySource")->currentData().toString(), QStringLiteral("smtc"));
    QVERIFY(!child_of<S5Toggle>(r(), "widSpotifyBar")->isChecked());
    QCOMPARE(child_of<QLineEdit>(r(), "widScreenshotDir")->text(), QStringLiteral("/tmp/shots"));
    const auto glyphs = r()->findChildren<QComboBox*>(QStringLiteral("haSlotGlyph"));
    QCOMPARE(glyphs[2]->currentText(), QStringLiteral("Fan"));
    QCOMPARE(glyphs[3]->currentText(), QStringLiteral("Auto"));

    _s->setValue("widget_weather_provider", "north");
    _s->setValue("widget_stocks_provider", "bloomberg");
    cleanup();
    build();
    QCOMPARE(child_of<QComboBox>(r(), "widWeatherProvider")->currentIndex(), 0);
    QCOMPARE(child_of<QComboBox>(r(), "widStocksProvider")->currentData().toString(), QStringLiteral("yahoo"));
  }

  // Each switch stores its key; the weather ones restart that feed only while it shows, the
  // clock ones ask for the clock line (which the clock feed writes only while it shows).
  void switches_store_their_keys_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QStringList>("calls");
    QTest::newRow("24h") << "widClock24h" << "widget_clock_24h" << "TIME" << QStringList{"clock"};
    QTest::newRow("date") << "widClockDate" << "widget_clock_date" << "WEATHER" << QStringList{"clock"};
    QTest::newRow("weather on") << "widWeatherEnabled" << "widget_weather_enabled" << "WEATHER" << QStringList{};
    QTest::newRow("celsius shown") << "widWeatherCelsius" << "widget_weather_celsius" << "WEATHER"
                                   << QStringList{"restart:WEATHER"};
    QTest::newRow("celsius hidden") << "widWeatherCelsius" << "widget_weather_celsius" << "STOCKS" << QStringList{};
    QTest::newRow("stocks on") << "widStocksEnabled" << "widget_stocks_enabled" << "STOCKS" << QStringList{};
  }
  void switches_store_their_keys() {
    QFETCH(QString, name);
    QFETCH(QString, key);
    QFETCH(QString, shown);
    QFETCH(QStringList, calls);
    _feeds.widget = shown;
    build();
    auto* sw = child_of<S5Toggle>(r(), name);
    const bool was = sw->isChecked();
    sw->setChecked(!was);
    QCOMPARE(_s->value(key).toString(), was ? QStringLiteral("false") : QStringLiteral("true"));
    QCOMPARE(_feeds.calls, calls);
    if (name.startsWith(QLatin1String("widClock"))) {
      // Both clock switches are stored together.
      QVERIFY(_s->contains("widget_clock_24h"));
      QVERIFY(_s->contains("widget_clock_date"));
    }
    QVERIFY(_host.device.written.isEmpty());
  }

  // The page is built once and kept: shown again, it shows what was stored since (by another
  // part of the program or a second view), and the Smart Home page lists the server that was
  // set up meanwhile. A showing stores nothing and restarts no feed.
  void a_page_shown_again_shows_what_is_stored_now() {
    build();
    r()->show();
    QVERIFY(!child_of<S5Toggle>(r(), "widClock24h")->isChecked());
    show_category(1);
    QVERIFY(!child_of<S5Toggle>(r(), "widWeatherCelsius")->isChecked());
    show_category(5);
    QVERIFY(timers_due_after({500}));  // the page's own load after its build, of nothing set up
    QVERIFY(_page->_wid_ha_all_entities.empty());
    r()->hide();

    _s->setValue("widget_clock_24h", "true");
    _s->setValue("widget_weather_celsius", "true");
    _s->setValue("widget_stocks_enabled", "true");
    FakeHomeAssistant ha("secret-token");
    ha.set_states(kStates);
    _s->setValue("ha_url", ha.url());
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("secret-token"));
    const QStringList keys = _s->allKeys();
    r()->show();
    QVERIFY(wait_until([&] { return !_page->_wid_ha_all_entities.empty(); }, 5000));
    show_category(0);
    QVERIFY(child_of<S5Toggle>(r(), "widClock24h")->isChecked());
    show_category(1);
    QVERIFY(child_of<S5Toggle>(r(), "widWeatherCelsius")->isChecked());
    show_category(2);
    QVERIFY(child_of<S5Toggle>(r(), "widStocksEnabled")->isChecked());
    QCOMPARE(_s->allKeys(), keys);
    QVERIFY(_feeds.calls.isEmpty());
    QVERIFY(_host.device.written.isEmpty());
  }

  // --- Debounces -------------------------------------------------------------------------------

  void weather_location_restarts_one_second_after_the_last_keystroke() {
    _feeds.widget = QStringLiteral("WEATHER");
    build();
    QTimer* t = _page->weather_timer();
    QLineEdit* edit = combo_edit(r(), "widWeatherLocation");
    edit->selectAll();
    QElapsedTimer clock;
    clock.start();
    for (const char* typed : {"B", "e", "r"}) {
      QTest::keyClicks(edit, QLatin1String(typed));
      QVERIFY(t->isActive());
      QCOMPARE(t->interval(), 1000);
      QVERIFY(t->remainingTime() > 900);  // restarted by this keystroke
      QVERIFY(_feeds.calls.isEmpty());
    }
    QCOMPARE(_s->value("widget_weather_location").toString(), QStringLiteral("Ber"));
    QSignalSpy fired(t, &QTimer::timeout);
    QVERIFY(fired.wait(ostrel::test::deadline_ms(3000)));
    QVERIFY(clock.elapsed() >= 950);  // a coarse timer may run out up to 5 % early
    QCOMPARE(_feeds.calls, QStringList{"restart:WEATHER"});

    // Typed text is stored exactly, blanks and all; an empty location is stored empty.
    edit->clear();
    QCOMPARE(_s->value("widget_weather_location").toString(), QString());
    QTest::keyClicks(edit, QStringLiteral(" Bergen "));
    QCOMPARE(_s->value("widget_weather_location").toString(), QStringLiteral(" Bergen "));

    // Another widget shown: the timer runs out without a restart.
    _feeds.widget = QStringLiteral("TIME");
    _feeds.calls.clear();
    QVERIFY(fired.wait(ostrel::test::deadline_ms(3000)));
    QVERIFY(_feeds.calls.isEmpty());

    // The provider restarts at once (and is stored as a number).
    _feeds.widget = QStringLiteral("WEATHER");
    child_of<QComboBox>(r(), "widWeatherProvider")->setCurrentIndex(1);
    QCOMPARE(_s->value("widget_weather_provider").toInt(), 1);
    QCOMPARE(_feeds.calls, QStringList{"restart:WEATHER"});
  }

  void stocks_wait_300_ms_after_a_provider_and_1500_after_an_edit() {
    _feeds.widget = QStringLiteral("STOCKS");
    build();
    QTimer* t = _page->stocks_debounce();
    QSignalSpy fired(t, &QTimer::timeout);
    auto* provider = child_of<QComboBox>(r(), "widStocksProvider");
    QLineEdit* key = child_of<QLineEdit>(r(), "widStocksKey");

    provider->setCurrentIndex(provider->findData("finnhub"));
    QCOMPARE(_s->value("widget_stocks_provider").toString(), QStringLiteral("finnhub"));
    QVERIFY(!key->parentWidget()->isHidden());
    QCOMPARE(t->interval(), 300);
    QVERIFY(_feeds.calls.isEmpty());
    QVERIFY(fired.wait(ostrel::test::deadline_ms(2000)));
    QCOMPARE(_feeds.calls, QStringList{"restart:STOCKS"});
    _feeds.calls.clear();

    QTest::keyClicks(key, QStringLiteral(" ab12cd "));
    QCOMPARE(_get_secret(QStringLiteral("widget_stocks_api_key")), QStringLiteral("ab12cd"));
    QVERIFY(!_s->allKeys().join(',').contains(QLatin1String("api_key")));
    QCOMPARE(t->interval(), 1500);
    auto* main = child_of<QLineEdit>(r(), "widStocksMain");
    QTest::keyClicks(main, QStringLiteral("aapl "));
    QCOMPARE(_s->value("widget_stocks_main").toString(), QStringLiteral("AAPL "));
    QCOMPARE(main->text(), QStringLiteral("aapl "));  // the field keeps what was typed
    QVERIFY(t->remainingTime() > 1400);
    QVERIFY(_feeds.calls.isEmpty());
    QVERIFY(fired.wait(ostrel::test::deadline_ms(3000)));
    QCOMPARE(_feeds.calls, QStringList{"restart:STOCKS"});

    // Emptying the field stores an empty key (no key); Yahoo hides the row again.
    key->selectAll();
    QTest::keyClick(key, Qt::Key_Backspace);
    QCOMPARE(_get_secret(QStringLiteral("widget_stocks_api_key")), QString());
    provider->setCurrentIndex(provider->findData("yahoo"));
    QVERIFY(key->parentWidget()->isHidden());

    _feeds.widget = QStringLiteral("TIME");
    _feeds.calls.clear();
    QTest::keyClicks(child_of<QLineEdit>(r(), "widStocksSub1"), QStringLiteral("tsla"));
    QVERIFY(fired.wait(ostrel::test::deadline_ms(3000)));
    QVERIFY(_feeds.calls.isEmpty());
    QCOMPARE(_s->value("widget_stocks_sub1").toString(), QStringLiteral("TSLA"));
  }

  // A key the credential store refuses is not lost silently: the page says so under the field
  // until a later edit is stored.
  void a_refused_stocks_key_is_told() {
    _s->setValue("widget_stocks_provider", "finnhub");
    build();
    _root->show();
    show_category(2);
    QLineEdit* key = child_of<QLineEdit>(r(), "widStocksKey");
    auto* error = child_of<QLabel>(r(), "widStocksKeyError");
    QVERIFY(!error->isVisible());
    _store->refused_keys = {QStringLiteral("widget_stocks_api_key")};
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not store credential 'widget_stocks_api_key'"));
    QTest::keyClicks(key, QStringLiteral("k"));
    QVERIFY(error->isVisible());
    QCOMPARE(error->text(), QStringLiteral("Could not save the key: the keyring answered: store refused the entry."));
    _store->refused_keys.clear();
    QTest::keyClicks(key, QStringLiteral("2"));
    QVERIFY(!error->isVisible());
    QCOMPARE(_get_secret(QStringLiteral("widget_stocks_api_key")), QStringLiteral("k2"));
  }

  // --- OBS, printer, Spotify -------------------------------------------------------------------

  void demo_buttons_write_exactly_their_lines() {
    build();
    const QList<QPair<QString, QString>> expected = {
        {"LIVE STREAM", "MULTIOBSDATA=1|0|Main Scene|01:23:45|6000|60|0|"},
        {"RECORDING", "MULTIOBSDATA=0|1|Game Capture|00:15:30|0|60|0|256 MB"},
        {"LIVE + REC", "MULTIOBSDATA=1|1|Webcam|02:10:00|4500|30|12|1.50 GB"},
        {"IDLE", "MULTIOBSDATA=0|0|||0|0|0|"},
        {"PRINTING", "MULTIPRINTERDATA=benchy.gcode|67|printing|205|210|60|60|done@3:45 PM|0:45:12|42|180"},
        {"PAUSED", "MULTIPRINTERDATA=case_v2.gcode|34|paused|190|200|55|60|done@5:15 PM|1:30:00|87|250"},
        {"COMPLETE", "MULTIPRINTERDATA=holder.gcode|100|complete|25|0|25|0|elapsed@2:15:30|0|180|180"},
        {"IDLE", "MULTIPRINTERDATA=|0|idle|0|0|0|0|||0|0"},
    };
    QList<QPushButton*> buttons = _page->stack()->widget(4)->findChildren<QPushButton*>(QStringLiteral("widDemo"));
    buttons += _page->stack()->widget(6)->findChildren<QPushButton*>(QStringLiteral("widDemo"));
    QCOMPARE(buttons.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
      QCOMPARE(buttons[i]->text(), expected[i].first);
      buttons[i]->click();
      QCOMPARE(_host.device.written.last(), expected[i].second + "\n");
    }
    QCOMPARE(_host.device.written.size(), expected.size());
    QCOMPARE(buttons[3]->toolTip(), QStringLiteral("Simulates OBS idle (not streaming or recording)"));
  }

  // On a page too narrow for a row of demo buttons they take fewer columns: every button
  // whole inside the page; with room enough the first row is one row again.
  void demo_buttons_flow_into_the_page_width() {
    build();
    show_category(4);
    r()->show();
    QVERIFY(ostrel::test::window_exposed(r()));
    QWidget* obs = _page->stack()->widget(4);
    const QList<QPushButton*> buttons = obs->findChildren<QPushButton*>(QStringLiteral("widDemo"));
    QCOMPARE(buttons.size(), 4);
    const auto in_one_row = [&] {
      return buttons[0]->y() == buttons[1]->y() && buttons[1]->y() == buttons[2]->y() && buttons[3]->y() > buttons[0]->y();
    };
    const auto all_inside = [&] {
      auto* area = qobject_cast<QScrollArea*>(obs);
      QWidget* port = area ? area->viewport() : obs;
      for (QPushButton* b : buttons) {
        const QRect at(b->mapTo(port, QPoint(0, 0)), b->size());
        if (at.left() < 0 || at.right() >= port->width()) return false;
        if (b->width() < b->sizeHint().width()) return false;
      }
      for (int i = 0; i < buttons.size(); ++i) {
        for (int j = i + 1; j < buttons.size(); ++j) {
          if (buttons[i]->geometry().intersects(buttons[j]->geometry())) return false;
        }
      }
      return true;
    };
    for (const int width : {560, 480}) {
      r()->resize(width, 600);
      QTRY_VERIFY2(all_inside(), qPrintable(QString::number(width)));
      QVERIFY(!in_one_row());
    }
    r()->resize(900, 600);
    QTRY_VERIFY(in_one_row());
    QVERIFY(all_inside());
    r()->hide();
  }

  void music_source_restarts_now_playing_only_while_it_shows() {
    build();
    auto* source = child_of<QComboBox>(r(), "widSpotifySource");
    source->setCurrentIndex(1);
    QCOMPARE(_s->value("widget_music_source").toString(), QStringLiteral("smtc"));
    QVERIFY(_feeds.calls.isEmpty());
    _feeds.screen = QStringLiteral("SPOTIFY");
    source->setCurrentIndex(0);
    QCOMPARE(_feeds.calls, QStringList{"now_playing"});
    _feeds.screen.clear();
    _feeds.widget = QStringLiteral("SPOTIFY");
    _feeds.throw_on_now_playing = true;
    LogCapture logs;
    source->setCurrentIndex(1);
    QCOMPARE(_s->value("widget_music_source").toString(), QStringLiteral("smtc"));
    QVERIFY(logs.starts_with(QStringLiteral("[SMTC] worker restart failed:")));
    QVERIFY(logs.contains(QStringLiteral("no player")));

    // The deck switched the source itself: the choice follows, nothing is stored or restarted.
    _feeds.throw_on_now_playing = false;
    _feeds.calls.clear();
    _s->setValue("widget_music_source", "spotify");
    _page->_on_device_music_source(QStringLiteral("spotify"));
    QCOMPARE(source->currentData().toString(), QStringLiteral("spotify"));
    _s->setValue("widget_music_source", "marker");
    _page->_on_device_music_source(QStringLiteral("smtc"));
    QCOMPARE(source->currentIndex(), 1);
    QCOMPARE(_s->value("widget_music_source").toString(), QStringLiteral("marker"));
    QVERIFY(_feeds.calls.isEmpty());
  }

  // The other-players source promises only what is read on each system: no binding reads the
  // Windows media sessions (nor anything on macOS), so their hints say nothing plays there.
  void media_source_hint_says_what_each_system_reads_data() {
    QTest::addColumn<int>("system");
    QTest::addColumn<bool>("read");
    QTest::newRow("windows") << int(MediaSessionSystem::Windows) << false;
    QTest::newRow("macos") << int(MediaSessionSystem::MacOS) << false;
    QTest::newRow("linux") << int(MediaSessionSystem::Linux) << true;
  }

  void media_source_hint_says_what_each_system_reads() {
    QFETCH(int, system);
    QFETCH(bool, read);
    const MediaSessionSourceText text = _media_session_source(static_cast<MediaSessionSystem>(system));
    QVERIFY(!text.label.isEmpty());
    QCOMPARE(text.hint.contains(QLatin1String("all work")), read);
    QCOMPARE(text.hint.contains(QLatin1String("not read")), !read);
    QCOMPARE(text.hint.contains(QLatin1String("shows nothing playing")), !read);
  }

  void progress_bar_switch_writes_its_line_only_when_changed() {
    build();
    QVERIFY(_host.device.written.isEmpty());  // the stored value is not sent at build
    auto* bar = child_of<S5Toggle>(r(), "widSpotifyBar");
    bar->setChecked(false);
    QCOMPARE(_s->value("widget_spotify_bar").toString(), QStringLiteral("false"));
    bar->setChecked(true);
    QCOMPARE(_host.device.written, (QStringList{"MULTISPOTBAR=0\n", "MULTISPOTBAR=1\n"}));
    // Without a device the line is dropped by the sender; the value is stored all the same.
    _host.device.write_ok = false;
    bar->setChecked(false);
    QCOMPARE(_s->value("widget_spotify_bar").toString(), QStringLiteral("false"));
    _host.device.write_ok = true;
  }

  void playlist_order_entry_opens_its_dialog_and_browse_stores_the_folder() {
    build();
    ModalDriver d;
    bool opened = false;
    d.expect(QStringLiteral("ostrel::PlaylistOrderDialog"), [&opened](QWidget* w) {
      opened = true;
      static_cast<QDialog*>(w)->reject();
    });
    child_of<QPushButton>(r(), "widPlaylistOrder")->click();
    QVERIFY(opened);

    const QString folder = QDir(CONFIG_ROOT()).filePath(QStringLiteral("shots"));
    QDir().mkpath(folder);
    d.expect(QStringLiteral("QFileDialog"), [folder](QWidget* w) {
      auto* fd = static_cast<QFileDialog*>(w);
      QCOMPARE(fd->windowTitle(), QStringLiteral("Screenshot Save Folder"));
      fd->setDirectory(folder);
      test::choose_in_file_dialog(fd, folder);
    });
    child_of<QPushButton>(r(), "widScreenshotBrowse")->click();
    QVERIFY(d.done());
    QCOMPARE(QDir(_s->value("widget_screenshot_dir").toString()), QDir(folder));
    QCOMPARE(QDir(child_of<QLineEdit>(r(), "widScreenshotDir")->text()), QDir(folder));
    d.expect(QStringLiteral("QFileDialog"), [](QWidget* w) { static_cast<QDialog*>(w)->reject(); });
    child_of<QPushButton>(r(), "widScreenshotBrowse")->click();
    QCOMPARE(QDir(_s->value("widget_screenshot_dir").toString()), QDir(folder));
  }

  // --- Smart home ------------------------------------------------------------------------------

  void fallback_names_follow_the_title_rule_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::newRow("plain") << "light.living_room" << "Living Room";
    QTest::newRow("digits break words") << "switch.desk_2nd_fan" << "Desk 2Nd Fan";
    QTest::newRow("mixed case") << "fan.BEDROOM_fan" << "Bedroom Fan";
    QTest::newRow("second dot kept") << "light.a.b" << "A.B";
  }
  void fallback_names_follow_the_title_rule() {
    QFETCH(QString, id);
    QFETCH(QString, name);
    QCOMPARE(_ha_fallback_name(id), name);
  }

  // A long entity name ends in an ellipsis inside its card as soon as the page is laid out:
  // the slot's row does not stay wider than its card, the clear button out of sight, while
  // the name shortens by a letter at each layout pass (for a second and more on a busy
  // machine).
  void a_long_entity_name_fits_its_card_at_once() {
    _s->setValue("widget_ha_entity_0", "light.living_room_ceiling_light_over_the_dining_table");
    build();
    QWidget frame;
    auto* lay = new QVBoxLayout(&frame);
    lay->addWidget(r());
    frame.resize(620, 600);
    frame.show();
    QVERIFY(ostrel::test::window_exposed(&frame));
    show_category(5);
    QCoreApplication::processEvents();  // the turn that paints the switch
    QWidget* shown = _page->stack()->currentWidget();
    QVERIFY2(cut_texts(shown).isEmpty(), qPrintable(cut_texts(shown).join("; ")));
    auto* entity = shown->findChildren<QPushButton*>(QStringLiteral("haSlotEntity"))[0];
    QVERIFY2(entity->text().startsWith(QStringLiteral("Living Room")) && entity->text().endsWith(QChar(0x2026)),
             qPrintable(entity->text()));
    // Shortened, its whole name is under the pointer, above the entity's id.
    QCOMPARE(entity->toolTip(), QStringLiteral("Living Room Ceiling Light Over The Dining Table\n"
                                               "light.living_room_ceiling_light_over_the_dining_table"));
    // The glyph drop-downs show their longest choice ("Thermometer") whole.
    for (QComboBox* g : shown->findChildren<QComboBox*>(QStringLiteral("haSlotGlyph")))
      QVERIFY2(g->width() >= g->sizeHint().width(),
               qPrintable(QStringLiteral("%1 px wide, %2 px needed").arg(g->width()).arg(g->sizeHint().width())));
  }

  void slots_load_entities_and_pick_them_from_home_assistant() {
    FakeHomeAssistant ha("secret-token");
    ha.set_states(kStates);
    _s->setValue("ha_url", ha.url());
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("secret-token"));
    _s->setValue("widget_ha_entity_0", "switch.desk_fan");
    _s->setValue("widget_ha_entity_1", "weird");
    _s->setValue("widget_ha_entity_2", "light.kitchen");
    _s->setValue("widget_ha_name_2", "Cook");
    _s->setValue("widget_ha_icon_2", "L");
    _s->setValue("widget_ha_color_2", "FF9500");
    _feeds.widget = QStringLiteral("SMARTHOME");
    build();
    auto entity = [&](int i) { return r()->findChildren<QPushButton*>(QStringLiteral("haSlotEntity"))[i]; };
    // Before the list loads: fallback names, an id without "." as it is.
    QCOMPARE(entity(0)->text(), QStringLiteral("Desk Fan"));
    QCOMPARE(entity(1)->text(), QStringLiteral("weird"));
    QCOMPARE(entity(2)->text(), QStringLiteral("Kitchen"));
    QCOMPARE(entity(2)->toolTip(), QStringLiteral("light.kitchen"));
    QVERIFY(entity(3)->toolTip().isEmpty());
    QVERIFY(wait_until([&] { return !_page->_wid_ha_all_entities.empty(); }, 5000));  // 500 ms after the build
    QCOMPARE(entity(2)->text(), QStringLiteral("Kitchen Light"));
    QCOMPARE(entity(0)->text(), QStringLiteral("Desk Fan"));  // listed without a friendly name
    QStringList ids;
    for (const auto& e : _page->_wid_ha_all_entities) ids << e.entity_id;
    QCOMPARE(ids, (QStringList{"climate.hall", "cover.garage", "fan.bedroom", "input_boolean.guest_mode", "light.kitchen",
                               "scene.movie_night", "switch.desk_fan"}));
    QVERIFY(ha.requests().back().authorization == "Bearer secret-token");

    // The picker: chips and search narrow the list; scenes only under "All".
    struct Seen {
      QStringList all, switches, climate_hall, search_fan, media;
    } seen;
    ModalDriver d;
    d.expect(QStringLiteral("QDialog"), [&seen](QWidget* w) {
      QCOMPARE(w->windowTitle(), QStringLiteral("Select Entity for Slot 3"));
      auto* list = w->findChild<QListWidget*>(QStringLiteral("haPickerList"));
      auto texts = [list] {
        QStringList out;
        // Entities only: a row that says why the list is empty carries none.
        for (int i = 0; i < list->count(); ++i)
          if (const QString id = list->item(i)->data(Qt::UserRole).toString(); !id.isEmpty()) out << id;
        return out;
      };
      auto chip = [w](const QString& label) {
        for (auto* b : w->findChildren<QPushButton*>(QStringLiteral("haChip")))
          if (b->text() == label) return b;
        return static_cast<QPushButton*>(nullptr);
      };
      seen.all = texts();
      QCOMPARE(list->item(0)->text(), QStringLiteral("Hall Thermostat  (heat)"));
      chip("Switches")->click();
      seen.switches = texts();
      auto* search = w->findChild<QLineEdit*>(QStringLiteral("haPickerSearch"));
      chip("Climate")->click();
      search->setText(QStringLiteral("  HALL "));
      seen.climate_hall = texts();
      chip("All")->click();
      search->setText(QStringLiteral("fan"));
      seen.search_fan = texts();
      chip("Media")->click();
      seen.media = texts();
      QCOMPARE(list->count(), 1);
      QCOMPARE(list->item(0)->text(), QStringLiteral("No entity matches."));
      QVERIFY(chip("Scenes") == nullptr);
      // "Select" with nothing current rests (saying why) and closes nothing; a choice stores the
      // id and closes.
      QVERIFY(!w->findChild<QPushButton*>(QStringLiteral("haPickerSelect"))->isEnabled());
      w->findChild<QPushButton*>(QStringLiteral("haPickerSelect"))->click();
      QVERIFY(w->isVisible());
      chip("All")->click();
      list->setCurrentRow(list->count() - 1);
      w->findChild<QPushButton*>(QStringLiteral("haPickerSelect"))->click();
    });
    entity(2)->click();
    QVERIFY(d.done());
    QCOMPARE(seen.all.size(), 7);
    QVERIFY(seen.all.contains("scene.movie_night"));
    QVERIFY(!seen.all.contains("sensor.outside"));
    QCOMPARE(seen.switches, (QStringList{"input_boolean.guest_mode", "switch.desk_fan"}));
    QCOMPARE(seen.climate_hall, QStringList{"climate.hall"});
    QCOMPARE(seen.search_fan, (QStringList{"fan.bedroom", "switch.desk_fan"}));  // id or friendly name
    QVERIFY(seen.media.isEmpty());
    // The new entity keeps the slot's own name, glyph and colour.
    QCOMPARE(_s->value("widget_ha_entity_2").toString(), QStringLiteral("switch.desk_fan"));
    QCOMPARE(entity(2)->text(), QStringLiteral("Desk Fan"));
    QCOMPARE(_s->value("widget_ha_name_2").toString(), QStringLiteral("Cook"));
    QCOMPARE(_s->value("widget_ha_icon_2").toString(), QStringLiteral("L"));
    QCOMPARE(_s->value("widget_ha_color_2").toString(), QStringLiteral("FF9500"));
    QVERIFY(_page->smarthome_debounce()->isActive());

    // Home Assistant forgotten: the list empties, the slots keep their ids with fallback names.
    _s->remove("ha_url");
    child_of<QPushButton>(r(), "haRefresh")->click();
    QVERIFY(_page->_wid_ha_all_entities.empty());
    QCOMPARE(entity(0)->text(), QStringLiteral("Desk Fan"));
  }

  // Home Assistant takes the connection and never answers, and the smart-home feed sits in its
  // own request with the client's lock held: the page keeps answering through the list load
  // 500 ms after it opens and through a Refresh, a page closed while they wait goes at once,
  // and quit ends what is still out.
  void entity_list_never_holds_the_window_while_home_assistant_hangs() {
    SilentListener ha;
    _s->setValue("ha_url", ha.base());
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
    _s->setValue("widget_ha_entity_0", "light.kitchen");
    std::shared_ptr<HomeAssistantClient> client = _get_ha_client(_s.get());
    QVERIFY(client);
    std::thread feed([client] { client->get_states(true); });
    QTRY_COMPARE(ha.accepted(), 1);

    build();  // building the page's nine categories is the page's own cost, not measured here
    GuiStallProbe probe;
    probe.start();
    // The list load (half a second after the page opens) has begun, and waits for the lock.
    const int loads = _page->_ha_entities_request.current();
    QVERIFY(wait_until([&] { return _page->_ha_entities_request.current() > loads; }, 10000));
    child_of<QPushButton>(r(), "haRefresh")->click();
    // The feed's request times out; the page's own then goes out and hangs in its turn.
    QVERIFY(wait_until([&] { return ha.accepted() >= 2; }, 9000));
    QTest::qWait(1500);
    // The window answered all along, however little of the machine it was given.
    QVERIFY(wait_until([&] { return probe.ticks() > 200; }, 30000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    QCOMPARE(r()->findChildren<QPushButton*>(QStringLiteral("haSlotEntity"))[0]->text(), QStringLiteral("Kitchen"));

    QElapsedTimer t;
    t.start();
    delete _root.data();
    _view.reset();
    // Closing and quit each take a moment; Home Assistant's request allows 5 s.
    QVERIFY2(t.elapsed() < deadline_below_ms(1000, 5000), qPrintable(QString::number(t.elapsed())));
    t.restart();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < deadline_below_ms(3000, 5000), qPrintable(QString::number(t.elapsed())));
    feed.join();
  }

  void slot_edits_restart_the_feed_once_after_the_last_change() {
    _feeds.widget = QStringLiteral("SMARTHOME");
    _s->setValue("widget_ha_entity_1", "light.porch");
    build();
    QTimer* t = _page->smarthome_debounce();
    QSignalSpy fired(t, &QTimer::timeout);
    auto* name = r()->findChildren<QLineEdit*>(QStringLiteral("haSlotName"))[1];
    QTest::keyClicks(name, QStringLiteral("  Porch "));
    QCOMPARE(_s->value("widget_ha_name_1").toString(), QStringLiteral("Porch"));
    auto* glyph = r()->findChildren<QComboBox*>(QStringLiteral("haSlotGlyph"))[1];
    const int fan = glyph->findText(QStringLiteral("Circle"));
    glyph->setCurrentIndex(fan);
    emit glyph->activated(fan);
    QCOMPARE(_s->value("widget_ha_icon_1").toString(), QStringLiteral("?"));
    QCOMPARE(t->interval(), 1500);
    QVERIFY(t->remainingTime() > 1400);
    QVERIFY(_feeds.calls.isEmpty());

    // The colour picker: a preset, then five typed characters stored as they are.
    auto* swatch = r()->findChildren<QPushButton*>(QStringLiteral("haSlotSwatch"))[1];
    QCOMPARE(swatch->toolTip(), QStringLiteral("Custom color"));
    ModalDriver d;
    d.expect(QStringLiteral("QDialog"), [](QWidget* w) {
      QCOMPARE(w->windowTitle(), QStringLiteral("Tile Color — Slot 2"));
      for (auto* b : w->findChildren<QPushButton*>(QStringLiteral("haColorPreset")))
        if (b->toolTip() == QLatin1String("Teal")) b->click();
    });
    swatch->click();
    QCOMPARE(_s->value("widget_ha_color_1").toString(), QStringLiteral("64D2FF"));
    QCOMPARE(swatch->toolTip(), QStringLiteral("#64D2FF"));
    d.expect(QStringLiteral("QDialog"), [](QWidget* w) {
      auto* hex = w->findChild<QLineEdit*>(QStringLiteral("haColorHex"));
      QCOMPARE(hex->text(), QStringLiteral("64D2FF"));  // pre-filled with the stored colour
      hex->setText(QStringLiteral(" ff950"));
      w->findChild<QPushButton*>(QStringLiteral("haColorApply"))->click();
    });
    swatch->click();
    QVERIFY(d.done());
    QCOMPARE(_s->value("widget_ha_color_1").toString(), QStringLiteral("FF950"));
    QVERIFY(fired.wait(ostrel::test::deadline_ms(3000)));
    QCOMPARE(_feeds.calls, QStringList{"restart:SMARTHOME"});

    // "✕" empties all four keys and the controls; another widget shown: no restart.
    _feeds.widget = QStringLiteral("TIME");
    _feeds.calls.clear();
    r()->findChildren<QPushButton*>(QStringLiteral("haSlotClear"))[1]->click();
    for (const char* k : {"entity", "name", "icon", "color"})
      QCOMPARE(_s->value(QStringLiteral("widget_ha_%1_1").arg(QLatin1String(k))).toString(), QString());
    QCOMPARE(name->text(), QString());
    QCOMPARE(glyph->currentText(), QStringLiteral("Auto"));
    QCOMPARE(swatch->toolTip(), QStringLiteral("Custom color"));
    QCOMPARE(r()->findChildren<QPushButton*>(QStringLiteral("haSlotEntity"))[1]->text(), QStringLiteral("Select entity..."));
    QVERIFY(fired.wait(ostrel::test::deadline_ms(3000)));
    QVERIFY(_feeds.calls.isEmpty());
  }

  // --- Picture upload ----------------------------------------------------------------------------

  void suggested_names_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    QTest::newRow("blanks and brackets") << "/x/My Photo (1).PNG" << "my_photo_1.png";
    QTest::newRow("nothing left") << "/x/((( ))).png" << "image.png";
    QTest::newRow("long stem cut") << "/x/" + QString(40, 'a') + ".png" << QString(28, 'a') + ".png";
  }
  void suggested_names() {
    QFETCH(QString, file);
    QFETCH(QString, name);
    QCOMPARE(_suggest_widget_image_name(file), name);
  }

  void reasons_read_in_words() {
    QCOMPARE(_widget_upload_reason_text("WIDGET_UPLOAD_ERR,EXISTS"),
             QStringLiteral("An image with that name already exists on the device."));
    QCOMPARE(_widget_upload_reason_text("WIDGET_UPLOAD_ERR,BUSY,try later"),
             QStringLiteral("The device is busy with another transfer."));
    QCOMPARE(_widget_upload_reason_text("WIDGET_UPLOAD_ERR,FULL"), QStringLiteral("WIDGET_UPLOAD_ERR,FULL"));
    QCOMPARE(_widget_upload_reason_text("Device did not respond"), QStringLiteral("Device did not respond"));
  }

  // Every refusal before the transfer ends the flow with its message and sends nothing.
  void refusals_before_the_transfer_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("bytes");  // -1: a 100 x 50 PNG
    QTest::addColumn<bool>("reader");
    QTest::addColumn<QString>("box");
    QTest::newRow("no device") << "a.png" << 10 << false << "Stream New Image: Device is not connected via USB.";
    QTest::newRow("empty") << "empty.png" << 0 << true << "Stream New Image: File is empty.";
    QTest::newRow("one byte too many") << "big.png" << int(WidgetsPage::kMaxImageBytes) + 1 << true
                                       << "Stream New Image: Image is too large (512 KB).\nMaximum is 512 KB.";
    QTest::newRow("other size declined") << "small.png" << -1 << true
                                         << "Image size: This image is 100×50.\nThe widget panel is 240×140 — anything "
                                            "else will be scaled / cropped on-device and may look off.\n\nUpload anyway?";
  }
  void refusals_before_the_transfer() {
    QFETCH(QString, file);
    QFETCH(int, bytes);
    QFETCH(bool, reader);
    QFETCH(QString, box);
    ConnectedReader link;
    if (reader) {
      QVERIFY(link.open());
      _feeds.reader = link.reader;
    }
    const QString path = bytes < 0 ? write_png(file, 100, 50) : write_bytes_file(file, QByteArray(bytes, 'x'));
    build();
    ModalDriver d;
    if (reader) pick_file(d, path);
    d.expect_box(bytes < 0 ? QMessageBox::No : QMessageBox::Ok);
    stream_new_image(d);
    QVERIFY(d.done());
    QCOMPARE(d.boxes, QStringList{box});
    QVERIFY(d.unexpected.isEmpty());
    if (reader) {
      QVERIFY(link.deck.payloads().isEmpty());
      QVERIFY(!link.deck.line_texts().join('\n').contains(QLatin1String("WIDGET_UPLOAD")));
    }
  }

  void a_full_size_file_and_a_non_png_pass_without_the_size_question() {
    ConnectedReader link;
    QVERIFY(link.open());
    _feeds.reader = link.reader;
    build();
    // Exactly 512 KB passes the size check: the name prompt comes next (cancelled here).
    // Data that is not a PNG despite its name is never asked about.
    const QString path =
        write_bytes_file(QStringLiteral("Full Size.png"), QByteArray(int(WidgetsPage::kMaxImageBytes), 'x'));
    ModalDriver d;
    QStringList offered;
    pick_file(d, path);
    answer_name(d, QString(), &offered);
    stream_new_image(d);
    QVERIFY(d.done());
    QVERIFY(d.unexpected.isEmpty());
    QCOMPARE(offered, QStringList{"full_size.png"});
    QVERIFY(link.deck.payloads().isEmpty());
  }

  void a_panel_sized_png_reaches_the_deck_after_the_name_rule() {
    ConnectedReader link;
    QVERIFY(link.open());
    _feeds.reader = link.reader;
    build();
    const QString path = write_png(QStringLiteral("Sunset Panel.png"), 240, 140);
    ModalDriver d;
    QStringList offered;
    pick_file(d, path);
    answer_name(d, QStringLiteral("sunset.json"), &offered);  // the deck's rule allows it; a picture may not
    d.expect_box(QMessageBox::Ok);
    answer_name(d, QStringLiteral("-sunset.png"), &offered);
    d.expect_box(QMessageBox::Ok);
    answer_name(d, QStringLiteral("  sunset.png "), &offered);
    QString final_status, final_detail;
    d.expect(QStringLiteral("ostrel::WidgetUploadDialog"), [&](QWidget* w) {
      auto* dlg = static_cast<WidgetUploadDialog*>(w);
      QVERIFY(wait_until([dlg] { return !dlg->running(); }, 15000));
      final_status = dlg->status_label->text();
      final_detail = dlg->detail_label->text();
      QCOMPARE(dlg->bar->value(), dlg->bar->maximum());
    });
    QElapsedTimer clock;
    clock.start();
    stream_new_image(d);  // until the dialog closed by itself
    QVERIFY(d.done());
    QVERIFY(d.unexpected.isEmpty());
    QCOMPARE(offered, (QStringList{"sunset_panel.png", "sunset.json", "-sunset.png"}));
    QCOMPARE(d.boxes.size(), 2);
    QVERIFY(d.boxes[0].startsWith(QStringLiteral("Invalid name: Filename must be 5–32 characters")));
    QCOMPARE(final_status, QStringLiteral("Image uploaded"));
    QCOMPARE(final_detail, QStringLiteral("sunset.png saved to /widgets/"));
    QVERIFY(clock.elapsed() >= 1140);  // the dialog's 1.2 s, less the 5 % a coarse timer may run early
    QCOMPARE(link.deck.widget_files().value(QStringLiteral("sunset.png")), read_all(path));
    QVERIFY(link.deck.line_texts().contains(QStringLiteral("WIDGET_UPLOAD,sunset.png,%1").arg(read_all(path).size())));
  }

  // While the transfer runs, Escape, the close event and reject leave the dialog open; a
  // refusal shows its reason and waits for "Close".
  void the_progress_dialog_cannot_be_closed_while_it_runs() {
    ConnectedReader link;
    QVERIFY(link.open());
    FakeDeck::Script slow;
    slow.answer = FakeDeck::Answer::ErrAfterPayload;
    slow.reason = QStringLiteral("BUSY,another transfer");
    slow.ok_delay_ms = 1200;
    link.deck.set_transfer_script(QStringLiteral("WIDGET_UPLOAD"), slow);
    _feeds.reader = link.reader;
    build();
    const QString path = write_png(QStringLiteral("clock.png"), 240, 140);
    ModalDriver d;
    pick_file(d, path);
    answer_name(d, QStringLiteral("clock_face.png"));
    bool stayed = false, closes_after = false;
    QString detail;
    d.expect(QStringLiteral("ostrel::WidgetUploadDialog"), [&](QWidget* w) {
      auto* dlg = static_cast<WidgetUploadDialog*>(w);
      QVERIFY(ostrel::test::window_exposed(dlg));
      QVERIFY(dlg->running());
      QVERIFY(!dlg->close_button->isEnabled());
      QTest::keyClick(dlg, Qt::Key_Escape);
      dlg->close();
      dlg->reject();
      stayed = dlg->isVisible();
      QVERIFY(wait_until([dlg] { return !dlg->running(); }, 15000));
      QCOMPARE(dlg->status_label->text(), QStringLiteral("Upload failed"));
      detail = dlg->detail_label->text();
      QTest::qWait(1400);  // a failure does not close by itself
      closes_after = dlg->isVisible() && dlg->close_button->isEnabled();
      dlg->close_button->click();
    });
    stream_new_image(d);
    QVERIFY(d.done());
    QVERIFY(stayed);
    QVERIFY(closes_after);
    QCOMPARE(detail, QStringLiteral("The device is busy with another transfer."));
    QVERIFY(!link.deck.widget_files().contains(QStringLiteral("clock_face.png")));
  }

  // A picture on a disk that keeps its reader waiting (2.5 s here): the window goes on while it
  // is read, and the flow then goes on with it (the name prompt, cancelled here).
  void a_slow_file_is_read_beside_the_window() {
    ConnectedReader link;
    QVERIFY(link.open());
    _feeds.reader = link.reader;
    build();
    const QString path = QDir(CONFIG_ROOT()).filePath(QStringLiteral("Slow Share.png"));
    SlowFile file(path, QByteArray(64, 'x'), 2500);
    QVERIFY(file.made);
    ModalDriver d;
    QStringList offered;
    pick_file(d, path);
    answer_name(d, QString(), &offered);
    GuiStallProbe probe;
    probe.start();
    _page->_stream_new_widget_image();
    const bool prompted_before_read = offered.size() == 1;
    QVERIFY(wait_until([&] { return d.done() && !QApplication::activeModalWidget(); }, 15000));
    QVERIFY(!prompted_before_read);
    QVERIFY(file.written);
    QCOMPARE(offered, QStringList{"slow_share.png"});
    QVERIFY(d.unexpected.isEmpty());
    QVERIFY2(probe.longest_ms() < kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
  }

  // A picture that does not end (a device, a pipe another program keeps writing; here 8 s
  // before its end): refused as too large once one byte past the limit has come, without
  // waiting for the rest.
  void a_picture_that_does_not_end_is_refused_past_its_limit() {
    ConnectedReader link;
    QVERIFY(link.open());
    _feeds.reader = link.reader;
    build();
    const QString path = QDir(CONFIG_ROOT()).filePath(QStringLiteral("endless.png"));
    SlowFile file(path, QByteArray(WidgetsPage::kMaxImageBytes + 1, 'x'), 0, 8000);
    QVERIFY(file.made);
    ModalDriver d;
    pick_file(d, path);
    d.expect_box(QMessageBox::Ok);
    QElapsedTimer clock;
    clock.start();
    stream_new_image(d);
    // The file ends only after 8 s: a read that waited for its end takes as long.
    QVERIFY2(clock.elapsed() < deadline_below_ms(4000, 8000), qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(d.boxes, QStringList{"Stream New Image: Image is too large (512 KB).\nMaximum is 512 KB."});
    QVERIFY(d.unexpected.isEmpty());
    QVERIFY(link.deck.payloads().isEmpty());
  }

  // --- Plugin entries ------------------------------------------------------------------------------

  void plugin_widgets_with_settings_join_the_rail_sorted_by_name() {
    QVERIFY(py::ensure_started());
    QVERIFY(load_plugin(kWidgetPlugin, kSchema));
    QVERIFY(load_plugin(kSecondWidgetPlugin, kSchema));
    QVERIFY(load_plugin(kNoSettingsPlugin, nullptr));
    QVERIFY(load_plugin(kNoWidgetPlugin, kSchema));
    QVERIFY(load_plugin(kBrokenPanelPlugin, nullptr));
    LogCapture logs;
    build();
    QCOMPARE(_page->stack()->count(), WidgetsPage::kPluginBase + 3);
    QStringList labels;
    for (int i = WidgetsPage::kPluginBase; i < _page->stack()->count(); ++i) labels << _page->rail()->button(i)->text();
    QCOMPARE(labels, (QStringList{"  alpha Meter", "  Broken Panel", "  Zeta Board"}));
    QVERIFY(r()->findChild<QFrame*>(QStringLiteral("widRailSep")));

    // The generated form writes through the plugin at once.
    show_category(WidgetsPage::kPluginBase + 2);
    QWidget* zeta = _page->stack()->currentWidget();
    auto* city = zeta->findChild<QLineEdit*>();
    QVERIFY(city);
    QTest::keyClicks(city, QStringLiteral("Oslo"));
    QCOMPARE(json_to_qstring(_sl_get("plugin_zeta_city", Json())), QStringLiteral("Oslo"));
    bool titled = false;
    for (auto* l : zeta->findChildren<QLabel*>()) titled |= l->text() == QLatin1String("ZETA BOARD");
    QVERIFY(titled);

    // A panel that fails gets the hint page, and the failure is logged with the plugin's id.
    QWidget* broken = _page->stack()->widget(WidgetsPage::kPluginBase + 1);
    bool hinted = false;
    for (auto* l : broken->findChildren<QLabel*>()) hinted |= l->text() == QLatin1String("This plugin has no configurable settings.");
    QVERIFY(hinted);
    PluginRegistry::instance()._clear_for_tests();
  }

  // A plugin's page is built with the Widgets page and kept: the same plugin's form on the
  // Plugins page may change its values meanwhile, and the page shows them when it is shown
  // again, in the fields it has.
  void a_plugin_page_shown_again_shows_what_its_plugin_stored_since() {
    QVERIFY(py::ensure_started());
    PluginRegistry::instance()._clear_for_tests();
    const PythonPluginPtr zeta = load_plugin(kWidgetPlugin, kSchema);
    QVERIFY(zeta);
    build();
    r()->show();
    QVERIFY(window_exposed(r()));
    show_category(WidgetsPage::kPluginBase);
    QWidget* page = _page->stack()->currentWidget();
    auto* city = page->findChild<QLineEdit*>();
    auto* compact = page->findChild<QCheckBox*>();
    QVERIFY(city && compact);
    QCOMPARE(city->text(), QString());
    QVERIFY(compact->isChecked());
    show_category(0);

    // The Plugins page's form of the same plugin.
    QWidget elsewhere;
    auto* lay = new QVBoxLayout(&elsewhere);
    QVERIFY(_render_plugin_settings(_settings_form_plugin(zeta), lay, *_s));
    elsewhere.show();
    QTest::keyClicks(elsewhere.findChild<QLineEdit*>(), QStringLiteral("Bergen"));
    elsewhere.findChild<QCheckBox*>()->setChecked(false);
    QCOMPARE(json_to_qstring(_sl_get("plugin_zeta_city", Json())), QStringLiteral("Bergen"));

    show_category(WidgetsPage::kPluginBase);
    QCOMPARE(page->findChild<QLineEdit*>(), city);
    QCOMPARE(city->text(), QStringLiteral("Bergen"));
    QVERIFY(!compact->isChecked());
    // And the same when the whole page comes back (another settings page was shown meanwhile).
    r()->hide();
    _sl_set("plugin_zeta_city", "Tromso");
    r()->show();
    QCOMPARE(city->text(), QStringLiteral("Tromso"));
    PluginRegistry::instance()._clear_for_tests();
  }

  // --- Screenshots -----------------------------------------------------------------------------------

  void screenshots_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void screenshots() {
    QFETCH(QString, theme);
    QVERIFY(py::ensure_started());
    PluginRegistry::instance()._clear_for_tests();
    QVERIFY(load_plugin(kWidgetPlugin, kSchema));
    FakeHomeAssistant ha("tok");
    ha.set_states(kStates);
    _s->setValue("ha_url", ha.url());
    _set_secret(QStringLiteral("ha_token"), QStringLiteral("tok"));
    _s->setValue("widget_ha_entity_0", "light.kitchen");
    _s->setValue("widget_ha_color_0", "FFCC00");
    _s->setValue("widget_ha_icon_0", "L");
    _s->setValue("widget_ha_entity_1", "switch.desk_fan");
    _s->setValue("widget_ha_name_1", "Fan");
    _s->setValue("widget_ha_entity_3", "climate.hall");
    _s->setValue("widget_ha_color_3", "007AFF");
    _s->setValue("widget_stocks_provider", "finnhub");
    _s->setValue("widget_stocks_main", "AAPL");
    apply_theme(theme);
    build();
    QWidget frame;
    frame.setObjectName(QStringLiteral("shotFrame"));
    frame.setStyleSheet(QStringLiteral("#shotFrame { background: %1; }").arg(BG));
    frame.resize(900, 600);
    auto* lay = new QVBoxLayout(&frame);
    lay->setContentsMargins(12, 12, 12, 12);
    lay->addWidget(r());
    frame.show();
    QVERIFY(ostrel::test::window_exposed(&frame));
    QVERIFY(wait_until([&] { return !_page->_wid_ha_all_entities.empty(); }, 5000));
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/widgets"));
    QDir().mkpath(dir);
    for (int i = 0; i < _page->stack()->count(); ++i) {
      show_category(i);
      QVERIFY(at_rest({&frame, _view.get(), _page}));
      const QString label = _page->rail()->button(i)->text().trimmed().toLower().replace(' ', '_');
      QVERIFY(frame.grab().toImage().save(QDir(dir).filePath(QStringLiteral("widgets_%1_%2_%3.png").arg(i).arg(label, theme))));
    }
    // The Stocks page telling a key the credential store refused.
    show_category(2);
    _store->refused_keys = {QStringLiteral("widget_stocks_api_key")};
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Could not store credential 'widget_stocks_api_key'"));
    QTest::keyClicks(child_of<QLineEdit>(r(), "widStocksKey"), QStringLiteral("k"));
    QVERIFY(at_rest({&frame, _view.get(), _page}));
    QVERIFY(frame.grab().toImage().save(QDir(dir).filePath(QStringLiteral("widgets_2_stocks_refused_%1.png").arg(theme))));
    _store->refused_keys.clear();
    lay->removeWidget(r());
    r()->setParent(nullptr);
    apply_theme(QStringLiteral("dark"));
    PluginRegistry::instance()._clear_for_tests();
  }
};

OSTREL_QTEST_MAIN(TestWidgetsPage)
#include "test_widgets_page.moc"
