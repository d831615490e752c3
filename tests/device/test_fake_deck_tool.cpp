// The ostrel-fake-deck development tool: a reader connects to the terminal it prints, the
// lines typed into it reach the reader, and what the reader writes is printed.
#include "device/cdc_reader.h"
#include "reader_recorder.h"
#include "support/test_env.h"

#include <QProcess>
#include <QtTest>

using namespace ostrel;
using ostrel::test::wait_until;

// Runs the built tool as a child process and talks to it from both ends: typed lines go in through
// the process's standard input, while a CDCReader opens the terminal path taken from the tool's
// output. ReaderRecorder logs what the reader reports, and the test polls that log and the output
// until the expected text appears.
class TestFakeDeckTool : public QObject {
  Q_OBJECT

 private slots:
  void drives_a_reader() {
    const QString tool = test::build_dir() + "/tools/fake-deck/ostrel-fake-deck";
    QVERIFY2(QFile::exists(tool), qPrintable(tool));
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(tool, {"--type", "R5K", "--version", "9.9.9"});
    QVERIFY(p.waitForStarted(5000));
    QString out;
    QVERIFY(wait_until([&] {
      out += QString::fromLocal8Bit(p.readAll());
      // Output arrives in pieces, so it is accumulated and a line break is awaited before the path
      // is cut out.
      return out.contains("fake Ostrel Deck on ") && out.contains('\n');
    }, 5000));
    const QString path = out.section("fake Ostrel Deck on ", 1).section('\n', 0, 0).trimmed();
    CDCReader reader(path);
    test::ReaderRecorder rec(reader);
    reader.start();
    QVERIFY(wait_until([&] { return rec.has("device_type_rx(R5K)"); }, 5000));
    p.write("SLIDER,1,50\nVER,9.9.9\n");
    // Slider numbers are one-based on the wire and zero-based in the reader's report: 1 becomes 0.
    QVERIFY(wait_until([&] { return rec.has("slider_changed(0,50)") && rec.has("firmware_ver_rx(9.9.9)"); }, 5000));
    reader.write_command("HELLO\n");
    QVERIFY(wait_until([&] {
      out += QString::fromLocal8Bit(p.readAll());
      return out.contains("<- HELLO");
    }, 5000));
    // The reader is stopped before the tool quits, while its terminal still exists.
    reader.requestInterruption();
    reader.wait(ostrel::test::deadline_ms(3000));
    p.write("!quit\n");
    if (!p.waitForFinished(ostrel::test::deadline_ms(5000))) p.kill();
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
  }
};

OSTREL_QTEST_CORE_MAIN(TestFakeDeckTool)
#include "test_fake_deck_tool.moc"
