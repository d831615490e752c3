// The Response page with its own reader on the fake deck: it asks for the curve, shows the
// deck's answer without echoing it, sends the user's choice, and lets go of a reader that
// does not stop in time without deleting it under its running thread.
#include "device/cdc_reader.h"
#include "support/fake_deck.h"
#include "support/test_env.h"
#include "ui/primary_btn.h"
#include "wizard/hardware_test_page.h"

#include <QPointer>
#include <QSemaphore>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

using namespace ostrel;
using test::wait_until;

namespace {

QPoint row_centre(const _ModeCards* cards, int row) {
  return QPoint(cards->width() / 2, _ModeCards::_PAD + row * _ModeCards::_ROW_H + _ModeCards::_ROW_H / 2);
}

struct Rig {
  test::FakeDeck deck;
  QString port;
  QList<int> continued;
  int backs = 0;
  std::unique_ptr<HardwareTestPage> page;

  HardwareTestPage* make() {
    page = std::make_unique<HardwareTestPage>([this](int m) { continued << m; }, [this] { ++backs; },
                                              [this] { return port; });
    page->resize(464, 700);
    page->show();
    return page.get();
  }
  int set_curves() const {
    int n = 0;
    for (const QString& l : deck.line_texts())
      if (l.startsWith("SET_CURVE")) ++n;
    return n;
  }
};

// Fills the pseudo-terminal's queue towards the deck, which has stopped reading: the next
// write of a reader on this port waits (up to its write time-out). The queue lives only while
// someone holds the port open, so the filler keeps its end open until it goes.
struct PortStall {
  int fd = -1;
  explicit PortStall(const QString& path) {
    fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return;
    // The terminal layer moves bytes on in the background, so a first "full" is not final:
    // write until several rounds in a row take nothing.
    const QByteArray chunk(4096, 'x');
    for (int idle = 0; idle < 5;) {
      qint64 taken = 0;
      for (;;) {
        const ssize_t n = ::write(fd, chunk.constData(), chunk.size());
        if (n <= 0) break;
        taken += n;
      }
      idle = taken > 0 ? 0 : idle + 1;
      QThread::msleep(20);
    }
  }
  ~PortStall() {
    if (fd >= 0) ::close(fd);
  }
};

// A reader whose port opens only once the test lets it: the page meets one still opening when
// the deck's port takes a moment (setup run again from the settings, a slow hub).
class HeldReader : public CDCReader {
 public:
  using CDCReader::CDCReader;
  QSemaphore gate;

 protected:
  void run() override {
    gate.acquire();
    CDCReader::run();
  }
};

}  // namespace

class TestHwtestPage : public QObject {
  Q_OBJECT

 private slots:
  void reads_the_curve_and_sends_the_user_s_choice() {
    Rig r;
    QVERIFY(r.deck.start());
    r.deck.set_curve(1);
    r.port = r.deck.path();
    HardwareTestPage* p = r.make();
    const double started = test::FakeDeck::now();
    p->start_test();
    QVERIFY(wait_until([&] { return r.deck.count("GET_CURVE") > 0; }, 5000));
    // Asked half a second after the reader started, after its "DEV_TYPE" (a loaded machine may
    // take most of that half second to open the port, so the gap between the two is not fixed).
    const auto lines = r.deck.lines();
    QCOMPARE(lines.first().text, QString("DEV_TYPE"));
    double t_get = 0;
    for (const auto& l : lines)
      if (l.text == "GET_CURVE") t_get = l.t;
    QVERIFY2(t_get - started >= 0.45, qPrintable(QString::number(t_get - started)));
    QVERIFY(wait_until([&] { return p->_mode == 1; }, 3000));
    QCOMPARE(p->_cards->currentIndex(), 1);
    QCOMPARE(r.set_curves(), 0);

    // The deck's own value is not sent back: the page's lines reach the deck in order, and the
    // first SET_CURVE it sees is the user's choice.
    QTest::mouseClick(p->_cards, Qt::LeftButton, {}, row_centre(p->_cards, 0));
    QVERIFY(wait_until([&] { return r.deck.count("SET_CURVE,0") > 0; }, 3000));
    QCOMPARE(r.set_curves(), 1);
    QVERIFY(wait_until([&] { return r.deck.curve() == 0; }, 3000));
    QTest::mouseClick(p->_cards, Qt::LeftButton, {}, row_centre(p->_cards, 0));  // already current
    QTest::mouseClick(p->_cards, Qt::LeftButton, {}, QPoint(10, 2));              // above the rows
    QTest::qWait(200);
    QCOMPARE(r.set_curves(), 1);

    // Values outside 0-1 from the deck are clamped, and never echoed.
    struct Case {
      const char* line;
      int mode;
    } cases[] = {{"CURVE,2", 1}, {"CURVE,-1", 0}, {"CURVE,1", 1}};
    for (const Case& c : cases) {
      r.deck.send_line(c.line);
      QVERIFY2(wait_until([&] { return p->_mode == c.mode && p->_cards->currentIndex() == c.mode; }, 3000), c.line);
    }
    QTest::qWait(200);
    QCOMPARE(r.set_curves(), 1);

    QTest::mouseClick(p->_continue_btn, Qt::LeftButton);
    QCOMPARE(r.continued, QList<int>{1});
    QVERIFY(!p->_reader);
  }

  // The user picks a curve while the page's reader is still opening the port: the choice goes
  // out as soon as the port is open, the deck takes it, the page still shows it, and Continue
  // hands it on.
  void a_choice_made_while_the_port_opens_reaches_the_deck() {
    Rig r;
    QVERIFY(r.deck.start());
    r.deck.set_curve(0);
    r.port = r.deck.path();
    HardwareTestPage* p = r.make();
    HeldReader* held = nullptr;
    p->_new_reader = [&held](const QString& port) { return held = new HeldReader(port); };
    p->start_test();
    struct LetGo {  // a check that fails before the port opens still lets the reader end
      QPointer<HeldReader> r;
      ~LetGo() {
        if (r) r->gate.release();
      }
    } let_go{held};
    QVERIFY(held && p->_reader == held);
    QVERIFY(wait_until([&] { return held->isRunning(); }, 5000));
    QVERIFY(!held->_ser());  // the port is not open yet
    QTest::mouseClick(p->_cards, Qt::LeftButton, {}, row_centre(p->_cards, 1));
    QCOMPARE(p->_mode, 1);
    held->gate.release();
    QVERIFY2(wait_until([&] { return r.deck.count("SET_CURVE,1") > 0 && r.deck.curve() == 1; }, 5000),
             qPrintable(r.deck.line_texts().join(" | ")));
    QCOMPARE(p->_mode, 1);
    QCOMPARE(p->_cards->currentIndex(), 1);
    QTest::mouseClick(p->_continue_btn, Qt::LeftButton);
    QCOMPARE(r.continued, QList<int>{1});
  }

  void every_entry_opens_a_new_reader() {
    Rig r;
    QVERIFY(r.deck.start());
    r.port = r.deck.path();
    HardwareTestPage* p = r.make();
    p->start_test();
    QVERIFY(wait_until([&] { return r.deck.count("GET_CURVE") > 0; }, 5000));
    p->stop_test();
    QVERIFY(!p->_reader);
    p->_mode = 1;
    p->start_test();
    QVERIFY(wait_until([&] { return r.deck.count("GET_CURVE") == 2; }, 5000));
    QCOMPARE(r.deck.count("DEV_TYPE"), 2);
    QVERIFY(wait_until([&] { return p->_mode == 0; }, 3000));  // the deck's answer wins
  }

  // The window's reader holds the port (the deck takes one reader at a time): the page talks
  // through it, its choice reaches the deck, and leaving the page leaves that reader running.
  void talks_through_the_window_s_reader_that_holds_the_port() {
    Rig r;
    QVERIFY(r.deck.start());
    r.port = r.deck.path();
    std::shared_ptr<CDCReader> window(new CDCReader(r.port));
    window->start();
    QVERIFY(wait_until([&] { return window->_ser() != nullptr; }, 5000));
    QVERIFY(r.deck.wait_for_line("DEV_TYPE", 5000));
    HardwareTestPage* p = r.make();
    p->_window_link = [&] { return window; };
    p->_get_curve_ms = 50;
    p->start_test();
    QVERIFY(wait_until([&] { return r.deck.count("GET_CURVE") > 0; }, 5000));
    r.deck.send_line("CURVE,1");
    QVERIFY(wait_until([&] { return p->_mode == 1; }, 3000));
    QTest::mouseClick(p->_cards, Qt::LeftButton, {}, row_centre(p->_cards, 0));
    QVERIFY(wait_until([&] { return r.deck.count("SET_CURVE,0") > 0 && r.deck.curve() == 0; }, 5000));
    QCOMPARE(r.deck.count("DEV_TYPE"), 1);
    QVERIFY(!p->_reader);  // no reader of its own, which the held port would refuse

    QTest::mouseClick(p->_continue_btn, Qt::LeftButton);
    QCOMPARE(r.continued, QList<int>{0});
    QVERIFY(window->isRunning());
    QVERIFY(window->write_command("PING\n"));
    QVERIFY(r.deck.wait_for_line("PING", 5000));
    window->requestInterruption();
    window->quit();
    QVERIFY(window->wait(5000));
  }

  // A window reader on another port is not the deck's link: the page opens its own.
  void a_window_reader_elsewhere_is_not_used() {
    Rig r;
    QVERIFY(r.deck.start());
    test::FakeDeck other;
    QVERIFY(other.start());
    r.port = r.deck.path();
    std::shared_ptr<CDCReader> window(new CDCReader(other.path()));
    window->start();
    QVERIFY(other.wait_for_line("DEV_TYPE", 5000));
    HardwareTestPage* p = r.make();
    p->_window_link = [&] { return window; };
    p->start_test();
    QVERIFY(p->_reader);
    QVERIFY(wait_until([&] { return r.deck.count("GET_CURVE") > 0; }, 5000));
    QTest::mouseClick(p->_cards, Qt::LeftButton, {}, row_centre(p->_cards, 1));
    QVERIFY(wait_until([&] { return r.deck.curve() == 1; }, 5000));
    QCOMPARE(other.count("SET_CURVE,1"), 0);
    p->stop_test();
    window->requestInterruption();
    window->quit();
    QVERIFY(window->wait(5000));
  }

  void without_a_port_the_cards_still_choose() {
    Rig r;
    HardwareTestPage* p = r.make();
    p->start_test();
    QVERIFY(!p->_reader);
    QTest::mouseClick(p->_cards, Qt::LeftButton, {}, row_centre(p->_cards, 1));
    QCOMPARE(p->_mode, 1);
    QTest::mouseClick(p->_continue_btn, Qt::LeftButton);
    QCOMPARE(r.continued, QList<int>{1});
  }

  void a_port_that_does_not_open_gets_no_request() {
    Rig r;
    r.port = QDir::home().filePath("ttyACM-gone");
    HardwareTestPage* p = r.make();
    p->_get_curve_ms = 300;
    p->start_test();
    QVERIFY(p->_reader);
    QVERIFY(wait_until([&] { return p->_reader->isFinished(); }, 3000));
    QTest::qWait(400);  // the request's moment passes without a running reader
    QTest::mouseClick(p->_cards, Qt::LeftButton, {}, row_centre(p->_cards, 1));  // dropped quietly
    QCOMPARE(p->_mode, 1);
    p->stop_test();
  }

  // A deck that stopped reading holds up only the link's writer, never the reader's stop:
  // stop_test ends the reader within its wait (closing the port lets the stalled write go),
  // and nothing is left behind.
  void a_deck_that_stopped_reading_does_not_hold_the_stop() {
    Rig r;
    QVERIFY(r.deck.start());
    r.deck.set_reading(false);
    PortStall stall(r.deck.path());
    QVERIFY(stall.fd >= 0);
    r.port = r.deck.path();
    HardwareTestPage* p = r.make();
    p->_get_curve_ms = 60000;
    p->start_test();
    QPointer<CDCReader> reader(p->_reader);
    QVERIFY(wait_until([&] { return reader->_ser() != nullptr; }, 3000));
    QTest::qWait(100);  // its first line is caught in the write
    QElapsedTimer t;
    t.start();
    p->stop_test();
    // Within the stop's own wait, stretched on a loaded machine; the stalled write would hold it 20 s.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(2000, 20000), qPrintable(QString::number(t.elapsed())));
    QVERIFY(!p->_reader);
    QVERIFY(wait_until([&] { return reader.isNull(); }, 3000));
    QVERIFY(p->_orphans.isEmpty() || p->_orphans.value(0).isNull());
  }

  // Quit does not wait out a stalled write: the port is closed under the reader.
  void shutdown_joins_a_stalled_reader() {
    Rig r;
    QVERIFY(r.deck.start());
    r.deck.set_reading(false);
    PortStall stall(r.deck.path());
    QVERIFY(stall.fd >= 0);
    r.port = r.deck.path();
    HardwareTestPage* p = r.make();
    p->_get_curve_ms = 60000;
    p->_stop_wait_ms = 200;
    p->start_test();
    QPointer<CDCReader> first(p->_reader);
    QVERIFY(wait_until([&] { return first->_ser() != nullptr; }, 3000));
    QTest::qWait(100);
    p->stop_test();
    p->start_test();
    QPointer<CDCReader> second(p->_reader);
    QVERIFY(second);
    QElapsedTimer t;
    t.start();
    p->shutdown();
    QVERIFY2(t.elapsed() < test::deadline_below_ms(15000, 20000), qPrintable(QString::number(t.elapsed())));  // not the 20 s write time-out
    QVERIFY(first.isNull());
    QVERIFY(second.isNull());
    QVERIFY(!p->_reader);
  }

  void cards_glide_and_draw() {
    _ModeCards cards({{"A", {"a"}, "linear"}, {"B", {"b"}, "log"}});
    cards.resize(400, cards.height());
    QCOMPARE(cards.height(), 2 * 78 + 12);
    struct Case {
      double dial;
      int active;
    } cases[] = {{0.0, 0}, {0.49, 0}, {0.5, 0}, {0.51, 1}, {1.0, 1}};
    for (const Case& c : cases) {
      cards.setDialPos(c.dial);
      QCOMPARE(cards._active_row(), c.active);
    }
    cards.setCurrentIndex(0, false);
    QCOMPARE(cards._row_at(QPoint(5, 6)), 0);
    QCOMPARE(cards._row_at(QPoint(5, 84)), 1);
    QCOMPARE(cards._row_at(QPoint(5, 5)), -1);
    QCOMPARE(cards._row_at(QPoint(5, 162)), -1);

    // The intro starts the highlight on the last row and keeps its slower glide afterwards.
    QCOMPARE(cards._dial_duration(), 520);
    cards.play_intro();
    QCOMPARE(cards.dialPos(), 1.0);
    QCOMPARE(cards.curveProgress(), 0.0);
    QCOMPARE(cards._dial_duration(), 760);
    QVERIFY(wait_until([&] { return cards.dialPos() == 0.0; }, 3000));
    QVERIFY(wait_until([&] { return cards.curveProgress() == 1.0; }, 3000));

    // Clamped; a change replays the glyph; emitted only when asked.
    QSignalSpy changed(&cards, &_ModeCards::changed);
    cards.setCurrentIndex(5, false, false);
    QCOMPARE(cards.currentIndex(), 1);
    QCOMPARE(cards.curveProgress(), 0.0);
    QCOMPARE(changed.count(), 0);
    cards.setCurrentIndex(0, false, true);
    QCOMPARE(changed.count(), 1);
    cards.setCurrentIndex(0, false, true);
    QCOMPARE(changed.count(), 1);
  }
};

OSTREL_QTEST_MAIN(TestHwtestPage)
#include "test_hwtest_page.moc"
