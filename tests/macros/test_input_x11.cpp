// Input injection on a private X server: key combinations, typed text (non-ASCII included),
// mouse presses and a replayed timeline reach a real window.
#include "core/json.h"
#include "macros/input_simulation.h"
#include "support/test_env.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <QtTest>

#include <functional>
#include <thread>

using namespace ostrel;

namespace {

struct KeyRecord {
  bool press;
  int key;
  ulong time;  // X server time, ms
};

class Recorder : public QObject {
 public:
  QList<KeyRecord> keys;
  QList<QPair<Qt::MouseButton, bool>> buttons;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
      auto* k = static_cast<QKeyEvent*>(e);
      if (!k->isAutoRepeat()) keys.append({e->type() == QEvent::KeyPress, k->key(), k->timestamp()});
    } else if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonRelease) {
      auto* m = static_cast<QMouseEvent*>(e);
      buttons.append({m->button(), e->type() == QEvent::MouseButtonPress});
    }
    return false;
  }
};

// Runs `body` on a worker thread (as a macro runner would) while this thread handles events.
bool inject(const std::function<void()>& body, int timeout_ms = 10000) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    body();
    done = true;
  });
  const bool ok = test::wait_until([&] { return done.load(); }, timeout_ms, 2);
  t.join();
  return ok;
}

}  // namespace

class TestInputX11 : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase() {
    OSTREL_REQUIRE_TOOL("xvfb-run");
    window.resize(400, 200);
    auto* layout = new QVBoxLayout(&window);
    edit = new QLineEdit(&window);
    button = new QPushButton(QStringLiteral("Press"), &window);
    button->setMinimumHeight(60);
    layout->addWidget(edit);
    layout->addWidget(button);
    edit->installEventFilter(&rec);
    button->installEventFilter(&rec);
    window.show();
    window.activateWindow();
    QVERIFY(ostrel::test::window_active(&window, 5000));
  }

  // Every press a test made has its release delivered before the next test starts counting:
  // a release on its way must not land in the next one's record.
  void cleanup() {
    QVERIFY(test::wait_until(
        [&] {
          int keys = 0, buttons = 0;
          for (const auto& k : rec.keys) keys += k.press ? 1 : -1;
          for (const auto& b : rec.buttons) buttons += b.second ? 1 : -1;
          return keys == 0 && buttons == 0;
        },
        3000));
  }

  void init() {
    edit->clear();
    edit->setFocus();
    QVERIFY(test::wait_until([&] { return edit->hasFocus(); }, 3000));
    rec.keys.clear();
    rec.buttons.clear();
  }

  void typing_any_character() {
    const QString text = QStringLiteral("Hello, wörld! é Ω ✓ 42");
    QVERIFY(inject([&] { _type_text_chars(text, 5); }));
    QVERIFY(test::wait_until([&] { return edit->text() == text; }, 3000));
    QCOMPARE(edit->text(), text);
  }

  void combination_order_and_hold() {
    QVERIFY(inject([] { _simulate_key_combo({"ctrl", "shift", "t"}, 300); }));
    QVERIFY(test::wait_until([&] { return rec.keys.size() >= 6; }, 3000));
    QList<QPair<bool, int>> seq;
    for (const auto& k : rec.keys) seq.append({k.press, k.key});
    const QList<QPair<bool, int>> expected{{true, Qt::Key_Control}, {true, Qt::Key_Shift}, {true, Qt::Key_T},
                                           {false, Qt::Key_T},      {false, Qt::Key_Shift}, {false, Qt::Key_Control}};
    QCOMPARE(seq, expected);
    const long held = long(rec.keys[3].time) - long(rec.keys[2].time);
    QVERIFY2(held >= 250, qPrintable(QString::number(held)));

    // A hold below 20 ms still holds the keys 20 ms.
    rec.keys.clear();
    QVERIFY(inject([] { _simulate_key_combo({"q"}, 5); }));
    QVERIFY(test::wait_until([&] { return rec.keys.size() >= 2; }, 3000));
    QVERIFY(long(rec.keys[1].time) - long(rec.keys[0].time) >= 12);
  }

  void combination_edits_text_and_unknown_names_are_skipped() {
    QVERIFY(inject([] { _type_text_chars("abc", 0); }));
    QVERIFY(test::wait_until([&] { return edit->text() == "abc"; }, 3000));
    QVERIFY(inject([] {
      _simulate_key_combo({"ctrl", "a"});
      _simulate_key_combo({"banana", "f99"});  // nothing resolves: nothing is sent
      _key_down({"shift", "z"});
      _key_up({"shift", "z"});
    }));
    QVERIFY(test::wait_until([&] { return edit->text() == "Z"; }, 3000));
  }

  void media_keys_reach_the_session() {
    QVERIFY(inject([] {
      _simulate_media_key("play_pause");
      _simulate_media_key("no_such_action");
    }));
    QVERIFY(test::wait_until([&] { return rec.keys.size() >= 2; }, 3000));
    QCOMPARE(rec.keys.size(), 2);
    QCOMPARE(rec.keys[0].key, int(Qt::Key_MediaPlay));
  }

  void mouse_press_release_and_click() {
    int clicks = 0;
    auto conn = connect(button, &QPushButton::clicked, this, [&] { ++clicks; });
    const QPoint c = button->mapToGlobal(button->rect().center());
    QVERIFY(inject([&] {
      _mouse_down(c.x(), c.y(), "left");
      _mouse_up(c.x(), c.y(), "left");
    }));
    QVERIFY(test::wait_until([&] { return clicks == 1; }, 3000));
    QVERIFY(inject([&] { _simulate_mouse_click(c.x(), c.y() + 1, "left", 30); }));
    QVERIFY(test::wait_until([&] { return clicks == 2; }, 3000));
    rec.buttons.clear();
    QVERIFY(inject([&] {
      _mouse_down(c.x(), c.y(), "Button.right");
      _mouse_up(c.x(), c.y(), "Button.right");
    }));
    QVERIFY(test::wait_until([&] { return rec.buttons.size() == 2; }, 3000));
    QCOMPARE(rec.buttons[0], qMakePair(Qt::RightButton, true));
    QCOMPARE(clicks, 2);
    disconnect(conn);
  }

  void timeline_keeps_its_timing() {
    int clicks = 0;
    auto conn = connect(button, &QPushButton::clicked, this, [&] { ++clicks; });
    const QPoint c = button->mapToGlobal(button->rect().center());
    // The pointer reaches the button by a relative motion; the recorded point of the press
    // (0, 0) is not used.
    QCursor::setPos(c - QPoint(30, 10));
    QVERIFY(test::wait_until([&] { return QCursor::pos() == c - QPoint(30, 10); }, 3000));
    // Eight taps 50 ms apart, recorded from a minute on, then the pointer moves and clicks. The
    // replay starts at once: one that kept the minute before the first tap is not done by the
    // deadline below, however loaded the machine.
    constexpr int from = 60000;
    Json timeline = Json::array();
    const QString letters = QStringLiteral("abcdefgh");
    for (int i = 0; i < 8; ++i) {
      const std::string k(1, char(letters.at(i).unicode()));
      timeline.push_back(Json::array({from + 50 * i, "kd", k}));
      timeline.push_back(Json::array({from + 5 + 50 * i, "ku", k}));
    }
    timeline.push_back(Json::array({from + 400, "mm", 30, 10}));
    timeline.push_back(Json::array({from + 410, "md", 0, 0, "left"}));
    timeline.push_back(Json::array({from + 420, "mu", 0, 0, "left"}));
    QVERIFY(inject([&] { _replay_raw_timeline(timeline); }));
    QVERIFY2(test::wait_until([&] { return edit->text() == letters && clicks == 1; }, 3000),
             "a timeline recorded from a minute on must start at once");
    QList<long> presses;
    for (const auto& k : rec.keys) if (k.press) presses.append(long(k.time));
    QCOMPARE(presses.size(), 8);
    // Judged by the X server's own time stamps; the median spacing is robust against one event
    // delayed by a busy machine. A loaded machine wakes the replay late more often, so the
    // bounds stretch with the load, but never as far as a replay that drops the spacing (every
    // tap at once) or doubles it (50 ms off each, 350 ms off the whole).
    QList<long> errors;
    for (int i = 1; i < presses.size(); ++i) errors.append(qAbs(presses[i] - presses[i - 1] - 50));
    std::sort(errors.begin(), errors.end());
    QVERIFY2(errors[errors.size() / 2] <= test::deadline_below_ms(10, 30), qPrintable(QString::number(errors[errors.size() / 2])));
    const long span = presses.last() - presses.first();
    QVERIFY2(qAbs(span - 350) <= test::deadline_below_ms(60, 190), qPrintable(QString::number(span)));
    disconnect(conn);
  }

 private:
  QWidget window;
  QLineEdit* edit = nullptr;
  QPushButton* button = nullptr;
  Recorder rec;
};

OSTREL_QTEST_MAIN(TestInputX11)
#include "test_input_x11.moc"
