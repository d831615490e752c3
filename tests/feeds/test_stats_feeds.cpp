// The statistics feeds: the rules that turn readings into the deck's lines (tables), and the
// STATS widget and Stats page end to end on the fake deck, sampling this machine's real
// counters. NVIDIA's tool and ping are scripts on PATH, so nothing leaves the machine; a
// CPU-burning child with a long name shows up in the process list.
#include "core/settings.h"
#include "device/reader_fixture.h"
#include "feeds/device_feeds.h"
#include "feeds/stats_feed.h"
#include "feeds/stats_sample.h"
#include "support/child_process.h"
#include "support/test_env.h"

#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace ostrel;

Q_DECLARE_METATYPE(std::vector<ostrel::NetInterfaceCounters>)

namespace {

bool write_script(const QString& path, const QByteArray& body) {
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write("#!/bin/sh\n" + body);
  f.close();
  return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

struct StatsRig {
  test::TestEnv env;
  test::ConnectedReader c;
  std::unique_ptr<QSettings> settings = open_settings();
  std::shared_ptr<CDCReader> reader;
  std::unique_ptr<DeviceFeeds> feeds;
  QString bin;

  bool open() {
    // Fake tools first on PATH; the ping log shows where a ping would have gone.
    bin = env.home() + "/bin";
    if (!QDir().mkpath(bin)) return false;
    if (!write_script(bin + "/nvidia-smi",
                      "case \"$*\" in\n"
                      "  *name,utilization.gpu,temperature.gpu*) echo 'NVIDIA GeForce RTX 4070 Ti, 37, 61' ;;\n"
                      "  *) exit 6 ;;\nesac\n") ||
        !write_script(bin + "/ping", "echo \"$@\" >> \"" + (bin + "/ping.log").toUtf8() +
                                         "\"\necho '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms'\n"))
      return false;
    qputenv("PATH", (bin + ":").toUtf8() + qgetenv("PATH"));
    settings->setValue(STATS_PING_HOST_KEY, "127.0.0.1");
    if (!c.open()) return false;
    reader = c.reader;
    FeedTimings t;
    t.stats_widget_s = 0.2;
    t.stats_page_s = 0.3;
    t.stats_first_wait_s = 0.05;
    t.stats_gpu_every_s = 0.2;
    t.stats_sweep_every_s = 0.6;
    feeds = std::make_unique<DeviceFeeds>(settings.get(), [this] { return reader; }, t);
    feeds->dispatcher()->reader_started(reader);
    return true;
  }
  QStringList sent(const QString& prefix) { return c.deck.line_texts().filter(QRegularExpression("^" + prefix)); }
  bool wait_sent(const QString& prefix, int n, int ms = 8000) {
    return test::wait_until([&] { return sent(prefix).size() >= n; }, ms);
  }
  QString ping_log() {
    QFile f(bin + "/ping.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
  }
  ~StatsRig() {
    if (feeds) feeds->dispatcher()->quitting();
    feeds.reset();
  }
};

}  // namespace

class TestStatsFeeds : public QObject {
  Q_OBJECT
 private slots:
  void cpu_and_gpu_names_data() {
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("cpu");
    QTest::addColumn<QString>("gpu");
    QTest::newRow("intel") << "Intel(R) Core(TM) i7-9700K CPU @ 3.60GHz" << "Intel i7-9700K" << "Intel(R) Core(TM) i7";
    QTest::newRow("intel without model") << "Genuine Intel CPU" << "Intel CPU" << "Genuine Intel CPU";
    QTest::newRow("ryzen") << "AMD Ryzen 7 5800X 8-Core Processor" << "Ryzen 7 5800X" << "AMD Ryzen 7 5800X 8-";
    QTest::newRow("ryzen lower case") << "amd ryzen threadripper" << "AMD Ryzen" << "amd ryzen threadripp";
    QTest::newRow("other at sign") << "  ARM Cortex-A72 Processor Of Some Length @ 1.5GHz" << "ARM Cortex-A72 Proce"
                                   << "ARM Cortex-A72 Proce";
    QTest::newRow("empty") << "" << "CPU" << "GPU";
    QTest::newRow("geforce") << "NVIDIA GeForce RTX 4070 Ti" << "NVIDIA GeForce RTX 4" << "RTX 4070";
    QTest::newRow("gtx no blank") << "GeForce gtx1080ti" << "GeForce gtx1080ti" << "GTX1080TI";
    QTest::newRow("radeon") << "AMD Radeon RX 6800 XT" << "AMD Radeon RX 6800 X" << "RX 6800";
    const QString note = QString::fromUtf8("\xf0\x9f\x8e\xb5");  // cut by characters, never half of it
    QTest::newRow("emoji at the cut") << "Some Vendor Chip 12" + note + "tail" << "Some Vendor Chip 12" + note
                                      << "Some Vendor Chip 12" + note;
  }
  void cpu_and_gpu_names() {
    QFETCH(QString, raw);
    QFETCH(QString, cpu);
    QFETCH(QString, gpu);
    QCOMPARE(_short_cpu_name(raw), cpu);
    QCOMPARE(_short_gpu_name(raw, true), gpu);
  }

  // A reply always reads as at least 1 ms (0 means "no reply"), and fractions round.
  void ping_round_trip_data() {
    QTest::addColumn<QString>("output");
    QTest::addColumn<int>("ms");
    QTest::newRow("loopback fraction") << "64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.045 ms" << 1;
    QTest::newRow("rounded up") << "time=12.6 ms" << 13;
    QTest::newRow("rounded down") << "time=12.4 ms" << 12;
    QTest::newRow("windows under 1 ms") << "Reply from 1.1.1.1: bytes=32 time<1ms TTL=57" << 1;
    QTest::newRow("windows whole") << "Reply from 1.1.1.1: bytes=32 time=14ms TTL=57" << 14;
    QTest::newRow("no reply") << "1 packets transmitted, 0 received" << 0;
  }
  void ping_round_trip() {
    QFETCH(QString, output);
    QFETCH(int, ms);
    QCOMPARE(_parse_ping_ms(output), ms);
  }

  void nvidia_figures() {
    GpuFigures f;
    QVERIFY(_parse_nvidia_figures("42, 67, 1905, 187.45\n", &f));
    QCOMPARE(f.usage, 42);
    QCOMPARE(f.temp, 67);
    QCOMPARE(f.clock, 1905);
    QCOMPARE(f.power, 187);
    QVERIFY(!_parse_nvidia_figures("42, 67, 1905, 187.45\n40, 60, 1800, 100.0\n", &f));  // two GPUs
    QVERIFY(!_parse_nvidia_figures("42, 67, [N/A], 187.45", &f));
  }

  void lines() {
    StatsSample s;
    s.cpu = 12;
    s.gpu = 3;
    s.ram = 47;
    s.disk = 81;
    s.cpu_speed = "3.6";
    QCOMPARE(_multi_stats_line(s), QString("MULTISTATS=12,3,47,81,3.6"));
    QCOMPARE(_multi_proc_line({{"Code.EXE", 12.0}, {"a|b", 3.4}, {"twentycharactername1", 0.5}}),
             QString("MULTIPROC=Code|12.0|a b|3.4|twentycharacte|0.5"));
    const QString note = QString::fromUtf8("\xf0\x9f\x8e\xb5");
    QCOMPARE(_multi_proc_line({{"abcdefghijklm" + note + "z.exe", 1.0}}), "MULTIPROC=abcdefghijklm" + note + "|1.0");
    s.net_download = 12.0;
    s.net_latency = 1;
    const QStringList page = _stats_page_lines(s);
    QCOMPARE(page.size(), 13);
    QCOMPARE(page.first(), QString("CPUname=CPU"));
    QCOMPARE(page.at(10), QString("NETWORKdownspeed=12.0"));
    QCOMPARE(page.last(), QString("NETWORKlatency=1"));
  }

  // The Windows sweep's arithmetic: 100 ns units over elapsed seconds and logical CPUs.
  void snapshot_deltas() {
    const std::vector<ProcTimeRecord> before = {{0, "Idle", 0},          {4, "System", 0},     {100, "game.exe", 0},
                                                {200, "chrome.exe", 0},  {201, "chrome.exe", 0}, {300, "old.exe", 0},
                                                {400, "Registry", 0},    {500, "tie1.exe", 0},   {501, "tie2.exe", 0},
                                                {600, "hog.exe", 0}};
    const std::vector<ProcTimeRecord> now = {
        {0, "Idle", 90000000},     {4, "System", 5000000},      {100, "game.exe", 10000000},
        {200, "chrome.exe", 3000000}, {201, "chrome.exe", 4000000}, {300, "new.exe", 9000000},  // id reused
        {400, "Registry", 8000000},  {500, "tie1.exe", 1000000},   {501, "tie2.exe", 1000000},
        {600, "hog.exe", 99000000},  {700, "fresh.exe", 50000000}};
    // 1 s on 1 CPU: 10,000,000 units are 100 %.
    const auto top = _top_procs_from_snapshots(before, now, 1.0, 1);
    QCOMPARE(top.size(), 4);
    QCOMPARE(top[0], (ProcShare{"hog.exe", 100.0}));  // 990 % capped
    QCOMPARE(top[1], (ProcShare{"game.exe", 100.0}));
    QCOMPARE(top[2], (ProcShare{"chrome.exe", 70.0}));  // two processes summed
    QCOMPARE(top[3], (ProcShare{"tie1.exe", 10.0}));    // ties keep the snapshot's order
    // 2 s on 8 CPUs.
    const auto wide = _top_procs_from_snapshots(before, now, 2.0, 8, 2);
    QCOMPARE(wide.size(), 2);
    QCOMPARE(wide[0], (ProcShare{"hog.exe", 61.9}));
    QCOMPARE(wide[1], (ProcShare{"game.exe", 6.2}));  // 6.25: halves to even
  }

  // Network throughput between two readings of the interfaces' counters, in Mbit/s.
  void net_throughput_data() {
    using Ifs = std::vector<NetInterfaceCounters>;
    QTest::addColumn<Ifs>("before");
    QTest::addColumn<Ifs>("now");
    QTest::addColumn<double>("seconds");
    QTest::addColumn<double>("down");
    QTest::addColumn<double>("up");
    const Ifs eth = {{"eth0", 1000, 2000}};
    QTest::newRow("one interface, 1 s") << eth << Ifs{{"eth0", 1251000, 127000}} << 1.0 << 10.0 << 1.0;
    QTest::newRow("100 Mbit/s over 10 s") << eth << Ifs{{"eth0", 125001000, 2000}} << 10.0 << 100.0 << 0.0;
    QTest::newRow("interfaces add up, in any order")
        << Ifs{{"eth0", 0, 0}, {"wlan0", 0, 0}} << Ifs{{"wlan0", 250000, 0}, {"eth0", 1000000, 125000}} << 1.0 << 10.0
        << 1.0;
    QTest::newRow("an interface that came up adds nothing yet")
        << eth << Ifs{{"eth0", 1251000, 2000}, {"tun0", 9000000000, 9000000000}} << 1.0 << 10.0 << 0.0;
    QTest::newRow("an interface that went away leaves the others counted")
        << Ifs{{"eth0", 1000, 2000}, {"usb0", 9000000000, 9000000000}} << Ifs{{"eth0", 1251000, 2000}} << 1.0 << 10.0
        << 0.0;
    QTest::newRow("a reset counter counts from zero")
        << Ifs{{"eth0", 5000000000, 5000000000}, {"lo", 0, 0}} << Ifs{{"eth0", 250000, 0}, {"lo", 0, 0}} << 1.0
        << 2.0 << 0.0;
    QTest::newRow("a wrapped 32-bit counter counts what it shows now")
        << Ifs{{"eth0", 4294967000, 0}} << Ifs{{"eth0", 1250000, 0}} << 1.0 << 10.0 << 0.0;
    QTest::newRow("an id listed twice counts once") << eth << Ifs{{"eth0", 126000, 2000}, {"eth0", 126000, 2000}}
                                                    << 1.0 << 1.0 << 0.0;
    QTest::newRow("no time between the readings") << eth << Ifs{{"eth0", 1251000, 127000}} << 0.01 << 0.0 << 0.0;
    QTest::newRow("the clock went back") << eth << Ifs{{"eth0", 1251000, 127000}} << -5.0 << 0.0 << 0.0;
    QTest::newRow("nothing listed before") << Ifs{} << Ifs{{"eth0", 1251000, 127000}} << 1.0 << 0.0 << 0.0;
    QTest::newRow("one decimal") << eth << Ifs{{"eth0", 1000 + 123456, 2000 + 6}} << 1.0 << 1.0 << 0.0;
  }
  void net_throughput() {
    QFETCH(std::vector<NetInterfaceCounters>, before);
    QFETCH(std::vector<NetInterfaceCounters>, now);
    QFETCH(double, seconds);
    QFETCH(double, down);
    QFETCH(double, up);
    const NetThroughput t = _net_throughput(before, now, seconds);
    QCOMPARE(t.download, down);
    QCOMPARE(t.upload, up);
  }

  void smoothing() {
    std::map<QString, double> memory;
    auto first = _smooth_procs({{"a", 50.0}, {"b", 10.0}}, &memory);
    QCOMPARE(first, (QVector<ProcShare>{{"a", 50.0}, {"b", 10.0}}));  // new names take their raw value
    auto second = _smooth_procs({{"c", 30.0}, {"a", 20.0}, {"b", 40.0}}, &memory);
    // a: 50 + 0.4 * (20 - 50) = 38; b: 10 + 0.4 * 30 = 22; c new: 30; sorted by value.
    QCOMPARE(second, (QVector<ProcShare>{{"a", 38.0}, {"c", 30.0}, {"b", 22.0}}));
    auto third = _smooth_procs({{"a", 38.0}}, &memory);
    QCOMPARE(memory.size(), size_t(1));  // b and c forgotten
    QCOMPARE(third, (QVector<ProcShare>{{"a", 38.0}}));
  }

  // The widget: gauges at once, the process sub-view brings a list in which a busy child
  // with a long name shows, cut to 14 characters, after two sweeps; leaving the sub-view
  // stops the lists.
  void the_stats_widget() {
    StatsRig r;
    QVERIFY(r.open());
    r.c.deck.send_line("STATE,PAGE,MULTI");
    r.c.deck.send_line("STATE,WIDGET,STATS");
    QVERIFY(r.wait_sent("MULTISTATS=", 1));
    const QStringList f = r.sent("MULTISTATS=").first().mid(11).split(',');
    QCOMPARE(f.size(), 5);
    QCOMPARE(f[1], QString("37"));  // from the NVIDIA tool on PATH
    for (int i : {0, 2, 3}) QVERIFY(f[i].toInt() >= 0 && f[i].toInt() <= 100);
    QVERIFY(f[3].toInt() > 0);  // the test machine's disk is not empty
    QVERIFY(r.sent("MULTIPROC=").isEmpty());

    const QString script = r.env.home() + "/ostrelburnerproc_long";
    QVERIFY(write_script(script, "while :; do :; done\n"));
    test::ChildProcess burn1, burn2;
    QVERIFY(burn1.start(script, {}));
    QVERIFY(burn2.start(script, {}));
    r.c.deck.send_line("STATS_SUB,1");
    // The burners lead the list on an idle machine and trail busier processes on a loaded one.
    const QRegularExpression burner(QStringLiteral("[=|]ostrelburnerpr\\|"));
    QVERIFY2(test::wait_until([&] { return r.sent("MULTIPROC=").filter(burner).size() > 0; }, 15000),
             qPrintable(r.sent("MULTIPROC=").join('\n')));
    const QString line = r.sent("MULTIPROC=").filter(burner).first();
    QVERIFY2(line.startsWith("MULTIPROC=") && line.split('|').size() % 2 == 0, qPrintable(line));

    r.c.deck.send_line("STATS_SUB,0");
    QVERIFY(test::wait_until([&] { return !r.feeds->stats()->worker()->collect_procs(); }, 3000));
    // A sample under way may still carry a list: count from two samples later, once the
    // window's thread has handled them (the feed's own handler runs first, connected first)
    // and their lines are out. Then five more samples, each a chance for a list.
    int handled = 0;
    QObject on_window;
    connect(r.feeds->stats()->worker(), &StatsWorker::stats_updated, &on_window, [&] { ++handled; },
            Qt::QueuedConnection);
    QVERIFY(test::wait_until([&] { return handled >= 2; }, 5000));
    QVERIFY(r.c.flushed());
    const int lists = r.sent("MULTIPROC=").size();
    QVERIFY(test::wait_until([&] { return handled >= 7; }, 10000));
    QVERIFY(r.c.flushed());
    QCOMPARE(r.sent("MULTIPROC=").size(), lists);
    QVERIFY(!r.feeds->stats()->_stats_proc_view);
    burn1.stop();
    burn2.stop();

    // Equal samples: one line. An empty list writes nothing.
    r.feeds->stats()->_stop_stats_worker();
    StatsSample same;
    same.cpu = 99;
    r.feeds->stats()->_on_stats_tick(same);
    r.feeds->stats()->_on_stats_tick(same);
    QVERIFY(r.c.flushed());
    QCOMPARE(r.c.deck.line_texts().count("MULTISTATS=99,0,0,0,0"), 1);

    // Another widget: no more gauges.
    r.c.deck.send_line("STATE,WIDGET,TIME");
    QVERIFY(test::wait_until([&] { return r.feeds->stats()->worker() == nullptr; }, 3000));
  }

  // The page: thirteen lines every sample, changed or not; the ping went to the configured
  // target and a loopback reply of 0.045 ms reads as 1 ms. Entering the page from the STATS
  // widget swaps the samplers.
  void the_stats_page() {
    StatsRig r;
    QVERIFY(r.open());
    r.c.deck.send_line("STATE,PAGE,MULTI");
    r.c.deck.send_line("STATE,WIDGET,STATS");
    QVERIFY(r.wait_sent("MULTISTATS=", 1));
    r.c.deck.send_line("STATE,PAGE,STATS");
    QVERIFY(r.wait_sent("NETWORKlatency=", 2));
    QVERIFY(r.feeds->stats()->worker() == nullptr);
    QVERIFY(r.feeds->stats_page()->worker() != nullptr);

    const QStringList all = r.c.deck.line_texts();
    const int first = all.indexOf(QRegularExpression("CPUname=.*"));
    QVERIFY(first >= 0);
    const QStringList keys = {"CPUname",   "CPUspeed",      "CPUusage",    "GPUname", "GPUspeed",
                              "GPUusage",  "GPUTEMPdegree", "GPUTEMPwats", "RAMsize", "RAMusage",
                              "NETWORKdownspeed", "NETWORKupspeed", "NETWORKlatency"};
    for (int i = 0; i < keys.size(); ++i) QVERIFY2(all.at(first + i).startsWith(keys[i] + "="), qPrintable(all.at(first + i)));
    QCOMPARE(all.at(first + 3), QString("GPUname=RTX 4070"));
    QCOMPARE(all.at(first + 5), QString("GPUusage=37"));
    QCOMPARE(all.at(first + 6), QString("GPUTEMPdegree=61"));
    QCOMPARE(all.at(first + 7), QString("GPUTEMPwats=0"));
    QCOMPARE(all.at(first + 12), QString("NETWORKlatency=1"));
    QVERIFY(all.at(first + 8).mid(8).toInt() >= 1);  // RAMsize in GiB
    QVERIFY(r.ping_log().contains("-c 1 -W 1 127.0.0.1"));
    QVERIFY(!r.ping_log().contains("1.1.1.1"));

    r.c.deck.send_line("STATE,QA,1");
    QVERIFY(test::wait_until([&] { return r.feeds->stats_page()->worker() == nullptr; }, 3000));
  }

  // A ping target that would pass for an option is not run.
  void ping_target_is_never_an_option() {
    StatsRig r;
    QVERIFY(r.open());
    QCOMPARE(_ping_ms("127.0.0.1"), 1);
    QCOMPARE(_ping_ms("-f 127.0.0.1"), 0);
    QCOMPARE(r.ping_log().count('\n'), 1);
  }
};

OSTREL_QTEST_MAIN(TestStatsFeeds)
#include "test_stats_feeds.moc"
