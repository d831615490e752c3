// The custom-widget bridge against the fake deck with a real reader and real Python plugins:
// the paced line queue (600 lines at once: the oldest give way, the rest arrive 35 ms
// apart), the WIMG picture transfer, the shared clock keys, visibility as the deck loads
// widgets and enters or leaves the custom page, element events and named macros.
#include <Python.h>

#include "core/paths.h"
#include "core/plugin_registry.h"
#include "device/reader_fixture.h"
#include "feeds/feed_dispatcher.h"
#include "macros/macro_config_manager.h"
#include "macros/macro_executor.h"
#include "plugins/plugin_loader.h"
#include "plugins/python_runtime.h"
#include "plugins/widget_bridge.h"
#include "plugins/widget_push.h"
#include "support/log_capture.h"
#include "support/plugin_package_kit.h"
#include "support/test_env.h"

#include <QSettings>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace ostrel;
using test::write_bytes;

namespace {

const char* kRecorder = R"PY(
class W(OstrelPlugin):
    plugin_id = "%1"
    widget_id = "%2"
    def on_load(self, settings):
        self.seen = []
    def on_widget_event(self, wid, eid, action):
        if self.plugin_id == "afail":
            raise RuntimeError("event hook broke")
        self.seen.append(["event", wid, eid, action])
    def on_widget_shown(self, wid):
        self.seen.append(["shown", wid])
    def on_widget_hidden(self, wid):
        self.seen.append(["hidden", wid])
    def execute_macro_step(self, step):
        self.seen.append(["step", step.get("n")])
)PY";

}  // namespace

class TestWidgetBridge : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() {
    settings = std::make_unique<QSettings>(QDir::homePath() + "/bridge.ini", QSettings::IniFormat);
    const QString root = PLUGINS_DIR();
    // "afail" registers first and fails its event hook; "clockp" owns wclock by its class
    // attribute, "multi" owns wother through its manifest.
    test::write_package(root + "/afail", "afail", QString::fromLatin1(kRecorder).arg("afail", ""));
    test::write_package(root + "/clockp", "clockp", QString::fromLatin1(kRecorder).arg("clockp", "wclock"));
    test::write_package(root + "/multi", "multi", QString::fromLatin1(kRecorder).arg("multi", ""),
                        R"({"widgets": [{"id": "wother"}]})");
    write_bytes(root + "/multi/widgets/wother/widget.json", "{}");
    load_plugins(*settings, {});
    QCOMPARE(int(PluginRegistry::instance().plugins().size()), 3);

    QVERIFY(link.open());
    macros = std::make_unique<MacroConfigManager>(CONFIG_DIR() + "/macros");
    MacroRecord macro = {{"id", "m1"},
                         {"name", "Deck Macro"},
                         {"steps", Json::array({{{"type", "plugin:clockp"}, {"n", 7}}})}};
    macros->save_macro(macro);
    executor = std::make_unique<MacroExecutor>(nullptr, settings.get(), macros.get());
    bridge = std::make_unique<WidgetBridge>([this] { return connected ? link.reader : nullptr; },
                                            [this] { return executor.get(); });
    bridge->reader_started(link.reader);
    view = std::make_unique<FeedDispatcher>([this] { return link.reader; });
    view->add_widget_feed(FeedDispatcher::kCustom, bridge.get());
    view->reader_started(link.reader);
    logs = std::make_unique<test::LogCapture>();
  }

  void cleanupTestCase() {
    executor->shutdown();
    bridge->quitting();
    bridge.reset();
    PluginRegistry::instance()._clear_for_tests();
    py::shutdown();
  }

  void init() {
    link.deck.clear_records();
    logs->clear();
    for (const char* id : {"afail", "clockp", "multi"}) run(id, "self.seen.clear()");
  }

  void without_a_device_nothing_is_queued() {
    connected = false;
    QCOMPARE(run("clockp", "self.push_widget_data('t', 'x')"), QString("False"));
    QCOMPARE(run("clockp", "self._red(4, 4)"), QString("False"));
    QCOMPARE(link.deck.payloads().size(), 0);
    QCOMPARE(int(bridge->pacer()->waiting()), 0);
    connected = true;
  }

  void six_hundred_lines_arrive_paced_with_the_oldest_dropped() {
    QCOMPARE(run("clockp", "all(self.push_widget_data('n', i) for i in range(600))"), QString("True"));
    QVERIFY(int(bridge->pacer()->waiting()) <= 512);
    QVERIFY(link.deck.wait_for_line("WDATA,wclock.n,599", 40000));
    QList<test::FakeDeck::Line> got;
    for (const auto& l : link.deck.lines())
      if (l.text.startsWith("WDATA,wclock.n,")) got << l;
    // At most 512 waited: all but the few the pacer had taken before the pushes ended gave way.
    QVERIFY2(got.size() <= 515, qPrintable(QString::number(got.size())));
    QCOMPARE(int(bridge->pacer()->dropped()), 600 - got.size());
    // The newest 512 all came, in order.
    for (int i = 0; i < 512; ++i)
      QCOMPARE(got[got.size() - 512 + i].text, QStringLiteral("WDATA,wclock.n,%1").arg(88 + i));
    // The deck's read times carry its own scheduling jitter; their mean cannot hide a pacer
    // that writes faster than one line per 35 ms.
    const double mean = (got.back().t - got.front().t) / (got.size() - 1);
    QVERIFY2(mean >= 0.035, qPrintable(QString::number(mean)));
  }

  // The pacer's own guarantee, seen at its writer: no two writes closer than the gap, on the
  // monotonic clock, and a stop ends a wait at once.
  void the_pacer_never_writes_closer_than_its_gap() {
    std::mutex m;
    std::vector<std::chrono::steady_clock::time_point> at;
    WDataPacer pacer([&](const QString&) {
      std::lock_guard<std::mutex> l(m);
      at.push_back(std::chrono::steady_clock::now());
    });
    pacer.start();
    for (int i = 0; i < 40; ++i) QVERIFY(pacer.put(QString::number(i)));
    QVERIFY(test::wait_until([&] {
      std::lock_guard<std::mutex> l(m);
      return at.size() == 40;
    }, 10000));
    for (size_t i = 1; i < at.size(); ++i)
      QVERIFY(std::chrono::duration<double>(at[i] - at[i - 1]).count() >= 0.035);
    for (int i = 0; i < 5; ++i) pacer.put("late");
    const auto t0 = std::chrono::steady_clock::now();
    pacer.stop();
    QVERIFY(std::chrono::steady_clock::now() - t0 < std::chrono::seconds(1));
    QVERIFY(!pacer.put("after stop"));
  }

  void a_picture_goes_as_rgb565_in_one_transfer() {
    QString r;
    std::thread t([&] {
      r = run("clockp", "self._red(5, 3)");
    });
    t.join();
    QCOMPARE(r, QString("True"));
    const auto payloads = link.deck.payloads();
    QCOMPARE(payloads.size(), 1);
    QCOMPARE(payloads[0].header, QString("WIMG,wclock.pic,5,3,30"));
    QCOMPARE(payloads[0].data.size(), 5 * 3 * 2);
    // Pure red is 0xF800, written low byte first.
    for (int i = 0; i < payloads[0].data.size(); i += 2) {
      QCOMPARE(quint8(payloads[0].data[i]), quint8(0x00));
      QCOMPARE(quint8(payloads[0].data[i + 1]), quint8(0xF8));
    }
  }

  // A hook that pushes a picture on the window's thread: the window goes on at once while the
  // picture waits for the link elsewhere, and it still arrives; without a device the answer
  // is false at once, as it is off the window's thread.
  void a_picture_pushed_on_the_window_thread_never_holds_it_data() {
    QTest::addColumn<bool>("device");
    QTest::addColumn<bool>("link_held");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("arrived");
    QTest::newRow("another transfer holds the link") << true << true << "True" << 1;
    QTest::newRow("the link is free") << true << false << "True" << 1;
    QTest::newRow("no device") << false << false << "False" << 0;
  }
  void a_picture_pushed_on_the_window_thread_never_holds_it() {
    QFETCH(bool, device);
    QFETCH(bool, link_held);
    QFETCH(QString, answer);
    QFETCH(int, arrived);
    connected = device;
    if (link_held) QVERIFY(link.reader->_transfer_lock.acquire(1.0));
    const QString r = run("clockp", "self._red(4, 2)");
    const bool still_held = link.reader->_transfer_lock.locked();
    const int on_their_way = _widget_pictures_handed_off();
    if (link_held) link.reader->_transfer_lock.release();
    connected = true;
    QCOMPARE(r, answer);
    if (link_held) {
      QVERIFY(still_held);
      QCOMPARE(on_their_way, 1);
    }
    QVERIFY(test::wait_until([] { return _widget_pictures_handed_off() == 0; }, 15000));
    const auto payloads = link.deck.payloads();
    QCOMPARE(int(payloads.size()), arrived);
    if (arrived) QCOMPARE(payloads[0].header, QString("WIMG,wclock.pic,4,2,16"));
  }

  void clock_keys_data() {
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<QStringList>("lines");
    QTest::newRow("half past midnight")
        << QDateTime(QDate(2026, 1, 5), QTime(0, 30))
        << QStringList{"WDATA,_time,12:30\n", "WDATA,_time24,00:30\n", "WDATA,_ampm,AM\n", "WDATA,_date,Mon Jan 05\n"};
    QTest::newRow("morning") << QDateTime(QDate(2026, 3, 14), QTime(9, 5))
                             << QStringList{"WDATA,_time,9:05\n", "WDATA,_time24,09:05\n", "WDATA,_ampm,AM\n",
                                            "WDATA,_date,Sat Mar 14\n"};
    QTest::newRow("afternoon") << QDateTime(QDate(2026, 12, 25), QTime(13, 7))
                               << QStringList{"WDATA,_time,1:07\n", "WDATA,_time24,13:07\n", "WDATA,_ampm,PM\n",
                                              "WDATA,_date,Fri Dec 25\n"};
  }
  void clock_keys() {
    QFETCH(QDateTime, now);
    QFETCH(QStringList, lines);
    QCOMPARE(_custom_widget_clock_lines(now), lines);
  }

  // Entering the custom page before any widget was loaded starts the clock but shows
  // nothing; loading widgets dispatches hidden and shown to their owners; leaving dispatches
  // hidden; the same widget loaded twice is shown twice.
  void visibility_follows_the_deck() {
    link.deck.send_line("STATE,WIDGET,CUSTOM");
    QVERIFY(test::wait_until([&] { return !link.deck.line_texts().filter(QRegularExpression("^WDATA,_date,")).isEmpty(); },
                             3000));
    const QStringList clock = link.deck.line_texts().filter(QRegularExpression("^WDATA,_"));
    QCOMPARE(clock.size(), 4);
    QVERIFY(clock[0].startsWith("WDATA,_time,") && clock[1].startsWith("WDATA,_time24,") &&
            clock[2].startsWith("WDATA,_ampm,"));
    QVERIFY(bridge->clock_running());
    QCOMPARE(seen("clockp") + seen("multi"), QString("[][]"));

    link.deck.send_line("CUSTOMWIDGET_OK,wclock");
    QVERIFY(test::wait_until([&] { return seen("clockp") != "[]"; }, 3000));
    link.deck.send_line("CUSTOMWIDGET_OK,wother,extra");
    QVERIFY(test::wait_until([&] { return seen("multi") != "[]"; }, 3000));
    link.deck.send_line("CUSTOMWIDGET_OK,wother");
    QVERIFY(test::wait_until([&] { return seen("multi").count("shown") == 2; }, 3000));
    QCOMPARE(seen("clockp"), QString("[['shown', 'wclock'], ['hidden', 'wclock']]"));
    QCOMPARE(seen("multi"), QString("[['shown', 'wother'], ['shown', 'wother']]"));

    link.deck.send_line("STATE,WIDGET,TIME");
    QVERIFY(test::wait_until([&] { return seen("multi").count("hidden") == 1; }, 3000));
    QVERIFY(!bridge->clock_running());
    link.deck.send_line("STATE,WIDGET,CUSTOM");
    QVERIFY(test::wait_until([&] { return seen("multi").count("shown") == 3; }, 3000));
    QCOMPARE(bridge->_active_custom_id(), QString("wother"));
  }

  void element_events_reach_every_plugin() {
    link.deck.send_line("WEVENT,wclock,btn1,a,b");
    link.deck.send_line("WEVENT,wclock,short");  // too few fields: ignored by the reader
    QVERIFY(test::wait_until([&] { return seen("multi") != "[]" && seen("clockp") != "[]"; }, 3000));
    QCOMPARE(seen("clockp"), QString("[['event', 'wclock', 'btn1', 'a,b']]"));
    QCOMPARE(seen("multi"), QString("[['event', 'wclock', 'btn1', 'a,b']]"));
    QVERIFY(logs->contains("Plugin 'afail' on_widget_event failed"));
  }

  void a_widget_button_runs_the_named_macro() {
    link.deck.send_line("WMACRO,  deck macro ");
    QVERIFY(test::wait_until([&] { return seen("clockp") == "[['step', 7]]"; }, 5000));
    link.deck.send_line("WMACRO,nothing here");
    QVERIFY(test::wait_until([&] { return logs->contains("[WMACRO] no macro named 'nothing here'"); }, 3000));
  }

 private:
  QString seen(const char* id) { return run(id, "self.seen"); }

  // str() of an expression with self bound to the plugin (any thread).
  QString run(const char* id, const QString& expr) {
    auto plugin = std::dynamic_pointer_cast<PythonPlugin>(PluginRegistry::instance().get_macro_plugin(
        QStringLiteral("plugin:") + id));
    if (!plugin) return "no plugin";
    py::Gil gil;
    PyObject* g = PyModule_GetDict(py::host_module());
    PyRun_String(
        "def _red_image(self, w, h):\n"
        "    from PyQt5.QtGui import QImage, QColor\n"
        "    img = QImage(w, h, QImage.Format_RGB32)\n"
        "    img.fill(QColor(255, 0, 0))\n"
        "    return self.push_widget_image('pic', img, w, h)\n"
        "OstrelPlugin._red = _red_image\n",
        Py_file_input, g, g);
    PyErr_Clear();
    py::Ref fn = py::Ref::steal(PyRun_String(("lambda self: str(" + expr + ")").toUtf8().constData(), Py_eval_input, g, g));
    if (!fn) return "error: " + py::take_error_text();
    py::Ref r = py::Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), plugin->object(), nullptr));
    if (!r) return "error: " + py::take_error_text();
    return py::to_qstring(r.get());
  }

  test::ConnectedReader link;
  std::atomic<bool> connected{true};
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<MacroConfigManager> macros;
  std::unique_ptr<MacroExecutor> executor;
  std::unique_ptr<WidgetBridge> bridge;
  std::unique_ptr<FeedDispatcher> view;
  std::unique_ptr<test::LogCapture> logs;
};

OSTREL_QTEST_MAIN(TestWidgetBridge)
#include "test_widget_bridge.moc"
