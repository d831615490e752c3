// The macOS backend's rules with its command runner and application listing injected: the
// AppleScript lines, answer parsing, the companion tool's build and calls, and the hint.
#include "audio/mac_audio.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QtTest>

using namespace ostrel;

namespace {

// A Qt message handler is a plain function pointer and can carry no state of its own, so the
// captured text has to live in a global.
QStringList g_messages;
void capture(QtMsgType, const QMessageLogContext&, const QString& msg) { g_messages << msg; }

// Records the messages logged while it lives.
struct MessageCapture {
  // The handler that was in place before; the destructor puts it back, so captures must end in the
  // reverse order they began.
  QtMessageHandler prev;
  MessageCapture() : prev(qInstallMessageHandler(capture)) { g_messages.clear(); }
  ~MessageCapture() { qInstallMessageHandler(prev); }
  // Counts messages, not occurrences: a message holding the text twice adds one.
  int count(const QString& needle) const {
    int n = 0;
    for (const QString& m : g_messages) n += m.contains(needle) ? 1 : 0;
    return n;
  }
};

struct Call {
  QString program;
  QStringList args;
  int timeout;
};

}  // namespace

class TestMacAudio : public QObject {
  Q_OBJECT

  std::unique_ptr<QTemporaryDir> _dir;
  // Every run any backend of the current test asked for, in order, including those whose program
  // could not start.
  QList<Call> _calls;
  QString _osa_answer;
  bool _swiftc_present = true;
  int _swiftc_exit = 0;

  // The driver path is either the folder init() creates or one nobody creates, so the flag decides
  // whether the backend finds a driver.
  MacAudioOptions options(bool with_driver) {
    MacAudioOptions o;
    o.is_macos = true;
    o.driver_path = _dir->path() + (with_driver ? QStringLiteral("/driver") : QStringLiteral("/no-driver"));
    o.helper_source = _dir->path() + QStringLiteral("/mac_helpers/bgm_appvol.swift");
    o.helper_tool = _dir->path() + QStringLiteral("/root/bin/bgm_appvol");
    // The runner reads the test's members at each call, so an answer changed after the backend was
    // built counts from the next call on.
    o.run = [this](const QString& program, const QStringList& args, int timeout) {
      _calls.append({program, args, timeout});
      ToolResult r;
      if (program == QLatin1String("osascript")) {
        r.started = true;
        r.exit_code = 1;  // the answer counts whatever the exit status
        r.out = _osa_answer;
      } else if (program == QLatin1String("swiftc")) {
        if (!_swiftc_present) return r;
        r.started = true;
        r.exit_code = _swiftc_exit;
        if (_swiftc_exit == 0) {
          // The third argument is the path after "-o". QFile creates no parent folders and nothing
          // in this test makes root/bin, so the tool appears only if the backend made that folder
          // first.
          QFile f(args.value(2));
          f.open(QIODevice::WriteOnly);
        } else {
          // The leading spaces, the line end and the length are there to be trimmed and cut by the
          // backend's log line.
          r.err = QStringLiteral("  error: ") + QString(300, QLatin1Char('x')) + QStringLiteral("\n");
        }
      } else {
        r.started = true;
        r.exit_code = 0;
      }
      return r;
    };
    // The order matters: set calls are expected in this order, not in that of the keywords.
    o.running_apps = [] {
      return std::vector<MacRunningApp>{{"Spotify", "com.spotify.client", 101},
                                        {"Google Chrome", "com.google.Chrome", 202},
                                        {"Finder", "", 303},
                                        {"Firefox", "org.mozilla.firefox", 404}};
    };
    return o;
  }
  void write_source() {
    QDir().mkpath(_dir->path() + QStringLiteral("/mac_helpers"));
    QFile f(_dir->path() + QStringLiteral("/mac_helpers/bgm_appvol.swift"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("// companion tool\n");
  }
  // Matches the end of the program path, since the tool is run by its full path. Arguments are not
  // searched, so the compiler's run on bgm_appvol.swift does not count as a tool run.
  QList<Call> calls_of(const QString& program) const {
    QList<Call> out;
    for (const Call& c : _calls) {
      if (c.program.endsWith(program)) out << c;
    }
    return out;
  }

 private slots:
  // QtTest runs this before each test on the same object. The new folder also keeps a tool built
  // by one test from being found by the next.
  void init() {
    _dir = std::make_unique<QTemporaryDir>();
    QDir().mkpath(_dir->path() + QStringLiteral("/driver"));
    _calls.clear();
    _osa_answer.clear();
    _swiftc_present = true;
    _swiftc_exit = 0;
  }

  void applescript_lines_and_answers() {
    MacAudio a(options(false));
    a.set_master(0.57);
    a.set_master(1.7);
    a.mute_master(true);
    a.set_mic(0.125);
    QStringList scripts;
    for (const Call& c : _calls) {
      QCOMPARE(c.program, QStringLiteral("osascript"));
      QCOMPARE(c.args.value(0), QStringLiteral("-e"));
      QCOMPARE(c.timeout, 2000);
      scripts << c.args.value(1);
    }
    // 0.57 * 100 falls just under 57 in floating point, so cutting off the fraction would give 56;
    // 1.7 is held to 100; 12.5 goes to the even 12.
    QCOMPARE(scripts, (QStringList{"set volume output volume 57", "set volume output volume 100",
                                   "set volume output muted true", "set volume input volume 12"}));
    _osa_answer = QStringLiteral(" 42\n");
    QCOMPARE(a.get_master(), 0.42);
    _osa_answer = QStringLiteral("missing value");
    QCOMPARE(a.get_master(), -1.0);
    // Mute: the last state read stands in for an unreadable answer.
    QCOMPARE(a.get_master_mute(), false);
    // A readable answer replaces the remembered state, so the garbage after it still reads as
    // muted, while get_master_mute_state() reports -1 for it.
    _osa_answer = QStringLiteral("true");
    QCOMPARE(a.get_master_mute(), true);
    _osa_answer = QStringLiteral("garbage");
    QCOMPARE(a.get_master_mute(), true);
    QCOMPARE(a.get_master_mute_state(), -1);
    _osa_answer = QStringLiteral("false");
    QCOMPARE(a.get_master_mute(), false);
    // Offered by no macOS path.
    QCOMPARE(a.get_master_peak(), -1.0);
    QCOMPARE(a.get_app_peak_keywords({"x"}), -1.0);
  }

  void without_the_driver_only_the_hint() {
    MacAudio a(options(false));
    QVERIFY(!a.driver_installed());
    MessageCapture log;
    a.set_app({QStringLiteral("spotify")}, 0.5);
    a.set_app_by_name(QStringLiteral("chrome"), 0.5);
    QVERIFY(_calls.isEmpty());
    QCOMPARE(log.count("BackgroundMusic driver"), 1);  // once per backend
  }

  void companion_tool_is_built_once_and_called_per_application() {
    write_source();
    MacAudio a(options(true));
    QVERIFY(a.driver_installed());
    // Keywords match whatever their case and with an .EXE ending, and "Chrome" finds "Google
    // Chrome". 0.305 is 30.5 percent, expected as 30.
    a.set_app({QStringLiteral("Chrome.EXE"), QStringLiteral("SPOTIFY")}, 0.305);
    a.set_app_by_name(QStringLiteral("firefox"), 1.0);
    a.set_app({QStringLiteral("finder")}, 0.5);  // no bundle identifier: never set
    const auto builds = calls_of(QStringLiteral("swiftc"));
    QCOMPARE(builds.size(), 1);
    QCOMPARE(builds[0].args, (QStringList{_dir->path() + "/mac_helpers/bgm_appvol.swift", "-o",
                                          _dir->path() + "/root/bin/bgm_appvol"}));
    QCOMPARE(builds[0].timeout, 180000);
    QStringList sets;
    for (const Call& c : calls_of(QStringLiteral("bgm_appvol"))) {
      QCOMPARE(c.timeout, 3000);
      sets << c.args.join(' ');
    }
    QCOMPARE(sets, (QStringList{"set com.spotify.client 30 101", "set com.google.Chrome 30 202",
                                "set org.mozilla.firefox 100 404"}));
    // A second backend finds the tool newer than its source and does not rebuild it.
    _calls.clear();
    MacAudio b(options(true));
    b.set_app({QStringLiteral("spotify")}, 0.2);
    QCOMPARE(calls_of(QStringLiteral("swiftc")).size(), 0);
    QCOMPARE(calls_of(QStringLiteral("bgm_appvol")).size(), 1);
  }

  void failed_build_logged_once_with_the_hint() {
    write_source();
    _swiftc_exit = 1;
    MacAudio a(options(true));
    MessageCapture log;
    a.set_app({QStringLiteral("spotify")}, 0.5);
    a.set_app({QStringLiteral("spotify")}, 0.5);  // not retried, not logged again
    QCOMPARE(log.count("BackgroundMusic driver"), 1);
    // The logged error is cut to 200 characters: "error: " takes 7, leaving 193 of the 300 x's.
    QCOMPARE(log.count("[MacAudio] bgm_appvol build failed: error: " + QString(193, 'x')), 1);
    QCOMPARE(calls_of(QStringLiteral("swiftc")).size(), 1);
    QCOMPARE(calls_of(QStringLiteral("bgm_appvol")).size(), 0);
  }

  void no_compiler_logs_only_the_hint() {
    write_source();
    // The source is present, so the missing compiler alone stops the build.
    _swiftc_present = false;
    MacAudio a(options(true));
    MessageCapture log;
    a.set_app({QStringLiteral("spotify")}, 0.5);
    QCOMPARE(calls_of(QStringLiteral("bgm_appvol")).size(), 0);
    QCOMPARE(log.count("BackgroundMusic driver"), 1);
    QCOMPARE(log.count("build failed"), 0);
  }

  void not_on_macos_does_nothing() {
    // The driver folder exists here, so the platform flag alone has to hold back every call.
    MacAudioOptions o = options(true);
    o.is_macos = false;
    MacAudio a(o);
    a.set_master(0.5);
    a.set_app({QStringLiteral("spotify")}, 0.5);
    QCOMPARE(a.get_master(), -1.0);
    QVERIFY(_calls.isEmpty());
  }
};

OSTREL_QTEST_CORE_MAIN(TestMacAudio)
#include "test_mac_audio.moc"
