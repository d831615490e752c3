// The shortcut recorder and the inline colour picker.
#include "support/test_env.h"
#include "ui/inline_color_picker.h"
#include "ui/key_recorder_button.h"
#include "ui/palette.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using namespace ostrel;

// Drives the shortcut recorder and the inline colour picker with synthetic mouse and key events,
// then checks their text, style sheets, state and signals. The recorder cases that need focus
// build a shown Host window, start recording with a left click, and end it with a key press or by
// moving focus away. The picker cases work on its swatches and hex field directly, separating
// changes made by the user from those made by the program. Each case builds its own widgets, so
// none depends on another having run.
class TestKeyRecorderAndPicker : public QObject {
  Q_OBJECT

  struct Host {
    QWidget w;
    // The layout hands both children to w as their parent, so they are destroyed with the Host and
    // must not be deleted separately.
    KeyRecorderButton* rec;
    // Gives focus somewhere to go when a case takes it away from the recorder.
    QLineEdit* other;
    Host() {
      auto* lay = new QVBoxLayout(&w);
      rec = new KeyRecorderButton;
      other = new QLineEdit;
      lay->addWidget(rec);
      lay->addWidget(other);
      w.show();
      QVERIFY(ostrel::test::window_exposed(&w));
      w.activateWindow();
    }
  };

 private slots:
  void starts_idle() {
    KeyRecorderButton b;
    QCOMPARE(b.text(), QStringLiteral("Click to record..."));
    QCOMPARE(b.height(), 42);
    QVERIFY(!b.is_recording());
    // Keys are kept as lower-case names. The label capitalises the first letter of each and joins
    // them with " + ", so "pageup" shows as "Pageup", and an empty list brings back the prompt.
    b.set_keys({QStringLiteral("ctrl"), QStringLiteral("shift"), QStringLiteral("s")});
    QCOMPARE(b.text(), QStringLiteral("Ctrl + Shift + S"));
    b.set_keys({QStringLiteral("pageup")});
    QCOMPARE(b.text(), QStringLiteral("Pageup"));
    b.set_keys({});
    QCOMPARE(b.text(), QStringLiteral("Click to record..."));
  }

  void records_modifiers_in_fixed_order_then_the_key() {
    struct Row {
      int key;
      Qt::KeyboardModifiers mods;
      QStringList expect;
      QString shown;
    };
    // Modifiers come out as ctrl, shift, alt, win, whatever was combined: Meta with Alt gives alt,
    // win. The keypad flag adds nothing. A key without a recordable name, such as F13, still ends
    // the recording but leaves only its modifiers; Caps Lock alone therefore reports an empty
    // list. Qt delivers Shift+Tab as Backtab, which is recorded as tab.
    const QList<Row> rows = {
        {Qt::Key_S, Qt::ControlModifier, {"ctrl", "s"}, "Ctrl + S"},
        {Qt::Key_Delete, Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier,
         {"ctrl", "shift", "alt", "delete"}, "Ctrl + Shift + Alt + Delete"},
        {Qt::Key_F5, Qt::NoModifier, {"f5"}, "F5"},
        {Qt::Key_A, Qt::MetaModifier | Qt::AltModifier, {"alt", "win", "a"}, "Alt + Win + A"},
        {Qt::Key_Enter, Qt::KeypadModifier, {"enter"}, "Enter"},
        {Qt::Key_7, Qt::KeypadModifier, {"7"}, "7"},
        {Qt::Key_PageDown, Qt::NoModifier, {"pagedown"}, "Pagedown"},
        {Qt::Key_Print, Qt::NoModifier, {"printscreen"}, "Printscreen"},
        {Qt::Key_QuoteLeft, Qt::NoModifier, {"`"}, "`"},
        {Qt::Key_Plus, Qt::ShiftModifier, {"shift", "+"}, "Shift + +"},
        {Qt::Key_Exclam, Qt::ShiftModifier, {"shift"}, "Shift"},
        {Qt::Key_F13, Qt::ShiftModifier, {"shift"}, "Shift"},
        {Qt::Key_CapsLock, Qt::NoModifier, {}, "Click to record..."},
        {Qt::Key_Backtab, Qt::ShiftModifier, {"shift", "tab"}, "Shift + Tab"},
        {Qt::Key_Tab, Qt::NoModifier, {"tab"}, "Tab"},
    };
    Host h;
    // One spy serves all rows; takeFirst below empties it, so a count of 1 holds for each row.
    QSignalSpy spy(h.rec, &KeyRecorderButton::keyRecorded);
    for (const Row& r : rows) {
      QTest::mouseClick(h.rec, Qt::LeftButton);
      QVERIFY(h.rec->is_recording());
      QCOMPARE(h.rec->text(), QStringLiteral("Press keys..."));
      QVERIFY(h.rec->styleSheet().contains(DANGER_FILL));  // white reads 5.1:1 there, 3.4:1 on the red
      QTest::keyPress(h.rec, Qt::Key(r.key), r.mods);
      QVERIFY(!h.rec->is_recording());
      QCOMPARE(spy.count(), 1);
      QCOMPARE(spy.takeFirst().at(0).toStringList(), r.expect);
      QCOMPARE(h.rec->keys(), r.expect);
      QCOMPARE(h.rec->text(), r.shown);
      QVERIFY(!h.rec->styleSheet().contains(QStringLiteral("#ff453a")));
    }
  }

  void bare_modifiers_keep_recording() {
    Host h;
    QSignalSpy spy(h.rec, &KeyRecorderButton::keyRecorded);
    QTest::mouseClick(h.rec, Qt::LeftButton);
    // Pressing or releasing a modifier alone must not finish the recording, or a combination could
    // never be completed.
    QTest::keyPress(h.rec, Qt::Key_Shift, Qt::ShiftModifier);
    QTest::keyRelease(h.rec, Qt::Key_Shift, Qt::NoModifier);
    QTest::keyPress(h.rec, Qt::Key_Control, Qt::ControlModifier);
    QVERIFY(h.rec->is_recording());
    QCOMPARE(spy.count(), 0);
    QTest::keyPress(h.rec, Qt::Key_K, Qt::ControlModifier);
    QCOMPARE(spy.count(), 1);
  }

  void clicks_never_emit_clicked_and_other_buttons_do_nothing() {
    Host h;
    QSignalSpy clicked(h.rec, &QPushButton::clicked);
    QTest::mouseClick(h.rec, Qt::RightButton);
    QVERIFY(!h.rec->is_recording());
    QTest::mouseClick(h.rec, Qt::LeftButton);
    QVERIFY(h.rec->is_recording());
    QCOMPARE(clicked.count(), 0);
  }

  void losing_focus_cancels_without_a_signal() {
    Host h;
    h.rec->set_keys({QStringLiteral("ctrl"), QStringLiteral("c")});
    QSignalSpy spy(h.rec, &KeyRecorderButton::keyRecorded);
    QTest::mouseClick(h.rec, Qt::LeftButton);
    QVERIFY(h.rec->is_recording());
    h.other->setFocus(Qt::OtherFocusReason);
    // Polled, since the focus change may need the event loop to take effect.
    QTRY_VERIFY(!h.rec->is_recording());
    QCOMPARE(spy.count(), 0);
    // The label goes back to the prompt, not to the Ctrl + C set before.
    QCOMPARE(h.rec->text(), QStringLiteral("Click to record..."));
    // A grab left behind would keep sending keystrokes to the recorder instead of the focused
    // field.
    QVERIFY(QWidget::keyboardGrabber() == nullptr);
  }

  void picker_marks_the_current_swatch_without_emitting() {
    _InlineColorPicker p;
    QCOMPARE(p._swatches.size(), 14);
    QCOMPARE(_InlineColorPicker::PALETTE.first(), QStringLiteral("#FF4D14"));
    QCOMPARE(_InlineColorPicker::PALETTE.last(), QStringLiteral("#FFFFFF"));
    QCOMPARE(p._hex->placeholderText(), QStringLiteral("#RRGGBB"));
    QSignalSpy spy(&p, &_InlineColorPicker::colorChanged);
    // Lower case on purpose: the swatch is matched regardless of case, while the field keeps the
    // spelling it was given.
    p.set_color(QStringLiteral("#ff4d14"));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(p._hex->text(), QStringLiteral("#ff4d14"));
    QVERIFY(p._swatches[0]->styleSheet().contains(QStringLiteral("border: 2px solid #ffffff")));
    QVERIFY(p._swatches[1]->styleSheet().contains(QStringLiteral("1px solid rgba(255,255,255,0.18)")));
  }

  void picker_emits_on_user_edits_only() {
    _InlineColorPicker p;
    p.show();
    QSignalSpy spy(&p, &_InlineColorPicker::colorChanged);
    QTest::mouseClick(p._swatches[6], Qt::LeftButton);
    // Exactly one signal, although the click also rewrites the hex field.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.takeFirst().at(0).toString(), QStringLiteral("#0A84FF"));
    QCOMPARE(p._hex->text(), QStringLiteral("#0A84FF"));
    QVERIFY(p._swatches[6]->styleSheet().contains(QStringLiteral("2px solid #ffffff")));

    p._hex->clear();
    QTest::keyClicks(p._hex, QStringLiteral("#12"));
    // "#1" and "#12" are not colours: nothing emitted.
    QCOMPARE(spy.count(), 0);
    p._hex->clear();
    QTest::keyClicks(p._hex, QStringLiteral("  #AABBCC "));
    // Typing goes key by key, and shorter forms such as #AAB are already valid colours, so several
    // signals may arrive. Only the last is pinned, with the surrounding spaces trimmed.
    QVERIFY(spy.count() >= 1);
    QCOMPARE(spy.last().at(0).toString(), QStringLiteral("#AABBCC"));
    QCOMPARE(p.color(), QStringLiteral("#AABBCC"));
    spy.clear();
    p._hex->setText(QStringLiteral("#00ff00"));  // set by the program: no signal
    QCOMPARE(spy.count(), 0);
    p._hex->clear();
    // Colour names are accepted too and are emitted as typed, not turned into hex.
    QTest::keyClicks(p._hex, QStringLiteral("red"));
    QCOMPARE(spy.last().at(0).toString(), QStringLiteral("red"));
  }
};

OSTREL_QTEST_MAIN(TestKeyRecorderAndPicker)
#include "test_key_recorder_and_picker.moc"
