// The Port page's firmware probe against the fake deck: the version lines it accepts, every
// reason it reports (the permission case with a real EACCES), and the tips of each reason.
#include "support/fake_deck.h"
#include "support/test_env.h"
#include "wizard/fw_probe.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <optional>

#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

using namespace ostrel;

namespace {

// The probe's body on the calling thread (its file-system identity is what the test sets).
class InlineProbe : public _FwProbe {
 public:
  using _FwProbe::_FwProbe;
  using _FwProbe::run;
};

struct Outcome {
  bool ok = false;
  QString text;
};

// As the Port page hears it: queued to this thread. The probe may report before this thread
// starts to wait (a port that does not open reports at once), so the wait is for the outcome
// having arrived, not for a signal still to come. The window for the fake deck's answer is a
// deadline like any other: the deck is a thread of this busy machine.
Outcome probe(const QString& port, double reply_s = 2.5) {
  _FwProbe p(port);
  p._reply_s = ostrel::test::deadline_ms(static_cast<int>(reply_s * 1000)) / 1000.0;
  QObject here;
  std::optional<Outcome> heard;
  QObject::connect(&p, &_FwProbe::done, &here, [&](bool ok, const QString& text) { heard = Outcome{ok, text}; },
                   Qt::QueuedConnection);
  p.start();
  if (!ostrel::test::wait_until([&] { return heard.has_value(); }, 10000)) return {false, QStringLiteral("(no outcome)")};
  return *heard;
}

}  // namespace

class TestFwProbe : public QObject {
  Q_OBJECT

 private slots:
  void version_lines() {
    struct Case {
      const char* line;
      bool matched;
      const char* version;
    } cases[] = {
        {"VER,1.2.3", true, "1.2.3"},
        {"VER, 2.0.1 ", true, "2.0.1"},
        {"VER,", true, ""},
        {"VER,1,2", true, "1,2"},
        {"Software Version: 0.9.1", true, "0.9.1"},
        {"Software Version v0.9", true, "Software Version v0.9"},  // no colon: the whole line
        {"Build 3 Software Version: a:b", true, "b"},
        {"ver,1.0", false, ""},
        {"DEV_TYPE,R5K", false, ""},
    };
    for (const Case& c : cases) {
      const std::optional<QString> v = _fw_version_from_line(QString::fromLatin1(c.line));
      QVERIFY2(v.has_value() == c.matched, c.line);
      if (c.matched) QCOMPARE(*v, QString::fromLatin1(c.version));
    }
  }

  void answers_of_the_deck() {
    struct Case {
      const char* what;
      QStringList reply;  // empty: the deck's own "VER,1.4.0"
      bool silent;
      bool ok;
      QString text;  // "%1" is the port
    } cases[] = {
        {"current firmware", {}, false, true, "1.4.0"},
        {"noise before the version", {"PONG", "\xff\xfeVER,2.0.1 "}, false, true, "2.0.1"},
        {"older firmware", {"Ostrel R5K", "Software Version: 0.9.1"}, false, true, "0.9.1"},
        {"empty version", {"VER,"}, false, false, "No response from %1 (device not answering)"},
        {"silent deck", {}, true, false, "No response from %1 (device not answering)"},
    };
    for (const Case& c : cases) {
      test::FakeDeck deck;
      QVERIFY(deck.start());
      if (!c.reply.isEmpty()) deck.set_reply(QStringLiteral("VER"), c.reply);
      deck.set_silent(c.silent);
      const Outcome o = probe(deck.path(), 0.8);
      QVERIFY2(o.ok == c.ok, c.what);
      QCOMPARE(o.text, c.text.contains("%1") ? c.text.arg(deck.path()) : c.text);
      QCOMPARE(deck.count(QStringLiteral("VER")), 1);
    }
  }

  void ports_that_do_not_open() {
    QCOMPARE(probe(QString()).text, QStringLiteral("Serial support unavailable on this PC"));
    const QString gone = QDir::home().filePath(QStringLiteral("no-such-port"));
    QCOMPARE(probe(gone).text, QStringLiteral("%1 not found — check the cable").arg(gone));
    // A deck that was unplugged after the scan: its pseudo-terminal is gone.
    test::FakeDeck deck;
    QVERIFY(deck.start());
    const QString path = deck.path();
    deck.stop();
    QCOMPARE(probe(path).text, QStringLiteral("%1 not found — check the cable").arg(path));
  }

  // As root every file opens; with the file-system identity of an ordinary user (this thread
  // only), the deck's port refuses as it does for a user outside the port's group.
  void permission_denied_has_its_own_reason() {
    test::FakeDeck deck;
    QVERIFY(deck.start());
    QFile::setPermissions(deck.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    InlineProbe p(deck.path());
    QSignalSpy spy(&p, &_FwProbe::done);
    const int before = setfsuid(65534);
    p.run();
    setfsuid(before);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), false);
    const QString reason = spy.at(0).at(1).toString();
    QCOMPARE(reason, QStringLiteral("No permission to open %1").arg(deck.path()));
    const QStringList tips = _fw_tips(reason, deck.path());
    QCOMPARE(tips.first(), QStringLiteral("Your user may not open serial ports."));
    QVERIFY(!tips.join(' ').contains("2nd Ostrel Control window"));
    QCOMPARE(deck.count(QStringLiteral("VER")), 0);
  }

  void permission_tips_name_the_port_s_group() {
    const group* dialout = getgrnam("dialout");
    if (!dialout) QSKIP("no dialout group on this system");
    const QString port = QDir::home().filePath(QStringLiteral("ttyACM9"));
    QFile f(port);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    QCOMPARE(::chown(QFile::encodeName(port).constData(), static_cast<uid_t>(-1), dialout->gr_gid), 0);
    QCOMPARE(_fw_port_group(port), QStringLiteral("dialout"));
    QCOMPARE(_fw_tips(QStringLiteral("No permission to open x"), port).at(2),
             QStringLiteral("sudo usermod -aG dialout $USER"));
    // Owned by root's group, or gone: the usual group is named.
    QCOMPARE(::chown(QFile::encodeName(port).constData(), static_cast<uid_t>(-1), 0), 0);
    QCOMPARE(_fw_port_group(port), QStringLiteral("dialout"));
    QCOMPARE(_fw_port_group(QStringLiteral("/nonexistent/tty")), QStringLiteral("dialout"));
  }

  void reasons_of_open_failures() {
    const QString p = QStringLiteral("COM4");
    QCOMPARE(_fw_open_reason(SerialOpenFailure::InUse, p), QStringLiteral("COM4 is busy — close other apps using it"));
    QCOMPARE(_fw_open_reason(SerialOpenFailure::NotFound, p), QStringLiteral("COM4 not found — check the cable"));
    QCOMPARE(_fw_open_reason(SerialOpenFailure::PermissionDenied, p), QStringLiteral("No permission to open COM4"));
    QCOMPARE(_fw_open_reason(SerialOpenFailure::Other, p), QStringLiteral("Could not open COM4"));
  }

  void tips_by_reason() {
    const QString busy = QStringLiteral("Another app is using this port.");
    const QString silent = QStringLiteral("No device is answering here.");
    const QString general = QStringLiteral("Reconnect the device and Retry.");
    struct Case {
      const char* reason;
      QString first_tip;
    } cases[] = {
        {"COM4 is busy — close other apps using it", busy},
        {"Access is denied.", busy},
        {"port IN USE", busy},
        {"/dev/ttyACM0 not found — check the cable", silent},
        {"No response from COM4 (device not answering)", silent},
        {"Could not open COM4", general},
        {"Serial error: SerialError", general},
        {"Serial error: SerialTimeoutError", general},
    };
    for (const Case& c : cases) QCOMPARE(_fw_tips(QString::fromUtf8(c.reason), QString()).first(), c.first_tip);
    QCOMPARE(_fw_tips(QStringLiteral("x"), QString()).size(), 2);
    QCOMPARE(_fw_tips(QStringLiteral("busy"), QString()).size(), 3);
  }
};

OSTREL_QTEST_MAIN(TestFwProbe)
#include "test_fw_probe.moc"
