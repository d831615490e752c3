// The shortcut recorder with real X11 key events (xdotool on a private X server): the
// modifier state and key codes the toolkit reports for real keystrokes, and the keyboard
// grab that keeps keys coming while recording.
#include "support/test_env.h"
#include "ui/key_recorder_button.h"

#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;

namespace {
bool xdotool(const QStringList& args) {
  return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}
}  // namespace

class TestKeyRecorderX11 : public QObject {
  Q_OBJECT
 private slots:
  void real_keystrokes_are_recorded() {
    OSTREL_REQUIRE_TOOL("xdotool");
    QWidget w;
    auto* lay = new QVBoxLayout(&w);
    auto* rec = new KeyRecorderButton;
    auto* other = new QLineEdit;
    lay->addWidget(other);
    lay->addWidget(rec);
    w.resize(300, 120);
    w.show();
    QVERIFY(ostrel::test::window_active(&w, 5000));

    struct Row {
      const char* keys;
      QStringList expect;
    } rows[] = {
        {"ctrl+s", {"ctrl", "s"}},
        {"ctrl+shift+alt+Delete", {"ctrl", "shift", "alt", "delete"}},
        {"F5", {"f5"}},
        {"shift+equal", {"shift", "+"}},
        {"shift+Tab", {"shift", "tab"}},
        {"Page_Up", {"pageup"}},
    };
    QSignalSpy spy(rec, &KeyRecorderButton::keyRecorded);
    for (const Row& r : rows) {
      spy.clear();
      QTest::mouseClick(rec, Qt::LeftButton);
      QVERIFY(rec->is_recording());
      QCOMPARE(QWidget::keyboardGrabber(), rec);
      QVERIFY(xdotool({QStringLiteral("key"), QString::fromLatin1(r.keys)}));
      QTRY_COMPARE_WITH_TIMEOUT(spy.count(), 1, 5000);
      QCOMPARE(spy.at(0).at(0).toStringList(), r.expect);
      QVERIFY(!rec->is_recording());
      QVERIFY(QWidget::keyboardGrabber() == nullptr);
    }
    // Keys typed after recording reach the focused field again.
    other->setFocus();
    QVERIFY(xdotool({QStringLiteral("type"), QStringLiteral("ok")}));
    QTRY_COMPARE_WITH_TIMEOUT(other->text(), QStringLiteral("ok"), 5000);
    QCOMPARE(spy.count(), 1);
  }
};

OSTREL_QTEST_MAIN(TestKeyRecorderX11)
#include "test_key_recorder_x11.moc"
