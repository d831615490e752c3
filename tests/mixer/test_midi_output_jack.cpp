// The MIDI output against a real JACK server (dummy driver): a message sent right after a
// port opens arrives, and a port closed while its process cycle runs closes cleanly. Both
// went wrong now and then on a busy machine with RtMidi's own JACK output.
#include "mixer/midi_output.h"
#include "mixer_fixture.h"
#include "support/jack_server.h"
#include "support/test_env.h"

#include <QtTest>

#include <vector>

using namespace ostrel;
using namespace ostrel::test;

class TestMidiOutputJack : public QObject {
  Q_OBJECT

 private slots:
  void opened_closed_and_sent_at_once_many_times() {
    JackServer jack;
    OSTREL_START_JACK_FOR_MIDI(jack);

    JackMidiIn in("ostrel-test-in", "cc_in");
    const QString port = wait_for_midi_port(QStringLiteral("cc_in"));
    QVERIFY(!port.isEmpty());

    // Each round opens the port and sends at once, the way a slider's first move does; the
    // port then closes while a burst may still be queued.
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
      std::unique_ptr<MidiOutput> out;
      try {
        out = _open_midi_output(port);
      } catch (const std::exception& e) {
        QFAIL(qPrintable(QStringLiteral("round %1: the port did not open (%2); the server is %3; its log:\n%4")
                             .arg(round)
                             .arg(QString::fromUtf8(e.what()), jack.running() ? "up" : "gone", jack.log_tail())));
      }
      QVERIFY(out);
      out->send({0xB0, 7, static_cast<unsigned char>(round)});
      const size_t want = static_cast<size_t>(round) + 1;
      QVERIFY2(wait_until([&] { return in.count() >= want; }, 5000),
               qPrintable(QStringLiteral("round %1: the first message after opening never arrived").arg(round)));
      for (int v = 0; v < 20; ++v) out->send({0xB1, 8, static_cast<unsigned char>(v)});
      out.reset();
      // The burst went out before the port closed: every one of its messages arrives.
      QVERIFY(wait_until([&] { return in.count() >= want + 20; }, 5000));
      in.keep_first(want);
    }
    const auto got = in.messages();
    QCOMPARE(got.size(), size_t(kRounds));
    for (int round = 0; round < kRounds; ++round)
      QCOMPARE(got[round], (std::vector<unsigned char>{0xB0, 7, static_cast<unsigned char>(round)}));
    QVERIFY(!jack.lsp().contains(QLatin1String("Ostrel Control")));
  }

  void a_server_that_goes_fails_the_next_send() {
    auto jack = std::make_unique<JackServer>();
    OSTREL_START_JACK_FOR_MIDI(*jack);
    auto in = std::make_unique<JackMidiIn>("ostrel-test-in", "cc_in");
    const QString port = wait_for_midi_port(QStringLiteral("cc_in"));
    QVERIFY(!port.isEmpty());
    auto out = _open_midi_output(port);
    out->send({0xB0, 1, 2});
    QVERIFY(wait_until([&] { return in->count() == 1; }, 5000));
    jack->stop();
    bool failed = false;
    QVERIFY(wait_until([&] {
      try {
        out->send({0xB0, 1, 3});
      } catch (const std::exception&) {
        failed = true;
      }
      return failed;
    }, 5000));
    out.reset();  // closing after the server went neither hangs nor crashes
    in.reset();
  }
};

OSTREL_QTEST_CORE_MAIN(TestMidiOutputJack)
#include "test_midi_output_jack.moc"
