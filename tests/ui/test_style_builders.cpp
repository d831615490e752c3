// Style builders and factories: values read at call time, 5A builders theme-proof.
#include "support/test_env.h"
#include "ui/style_builders.h"
#include "ui/theme.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QAbstractItemView>
#include <QtTest>

using namespace ostrel;

// Calls the widget and style sheet builders and checks the text, sizes and click wiring they give,
// mostly by looking for a fragment of a sheet so that unrelated rules can change freely. The
// active theme is global state shared by the slots: some switch to light, and cleanup puts dark
// back, so a later slot can start from dark.
class TestStyleBuilders : public QObject {
  Q_OBJECT
 private slots:
  // QtTest runs this after each test function, even one that a failed check left early, so a light
  // theme does not leak into the next.
  void cleanup() { apply_theme(QStringLiteral("dark")); }

  void card_frame_border_only_when_a_colour_is_given() {
    QVERIFY(_card_frame_style().contains(QStringLiteral("border: none;")));
    // A null string counts as no colour, the same as leaving the argument out.
    QVERIFY(_card_frame_style(QString()).contains(QStringLiteral("border: none;")));
    const QString red = _card_frame_style(QStringLiteral("#ff453a"));
    QVERIFY(red.contains(QStringLiteral("border: 1px solid #ff453a;")));
    // A QLabel is itself a QFrame, so a border rule written for frames would also outline the
    // labels inside the card; this rule cancels it for them.
    QVERIFY(red.contains(QStringLiteral("QLabel { border: none; background: transparent; }")));
  }

  void builders_read_the_palette_when_called() {
    // Relies on dark being active on entry. The same builder is called on both sides of the
    // switch, so a sheet cached at the first call would still hold #2c2c2e and fail.
    const QString dark_popup = _popup_style();
    QVERIFY(dark_popup.contains(QStringLiteral("QDialog { background: #2c2c2e;")));
    apply_theme(QStringLiteral("light"));
    const QString popup = _popup_style();
    QVERIFY(popup.contains(QStringLiteral("QDialog { background: #ffffff;")));
    QVERIFY(popup.contains(QStringLiteral("QComboBox { background: #e5e5ea;")));
    QVERIFY(popup.contains(QStringLiteral("selection-background-color: #ff4d14")));
    QVERIFY(_EDITOR_TEXT_STYLE().contains(QStringLiteral("background: #e5e5ea; color: #000000;")));
    QVERIFY(_brand_combo_qss().contains(QStringLiteral("QComboBox { background: #ffffff; color: #000000;")));
    QCOMPARE(_EDITOR_COMBO_STYLE(), _brand_combo_qss());
    QVERIFY(_caret_header_ss().contains(QStringLiteral("text-align: left")));
  }

  void ghost_button_default_colour_is_fixed_grey() {
    apply_theme(QStringLiteral("light"));
    // The button comes without a parent, so the test owns it. Light is set first to tell fixed
    // from themed colours: the hover colour turns black with the palette while the resting grey
    // stays.
    std::unique_ptr<QPushButton> b(_ghost_btn(QStringLiteral("Cancel")));
    QVERIFY(b->styleSheet().contains(QStringLiteral("color: #b1b1b7;")));
    QVERIFY(b->styleSheet().contains(QStringLiteral(":hover { color: #000000; }")));
    QCOMPARE(b->height(), 38);
    // An auto-default button in a dialog can be pressed by Enter, so both flags must be off.
    QVERIFY(!b->autoDefault());
    QVERIFY(!b->isDefault());
    std::unique_ptr<QPushButton> c(_ghost_btn(QStringLiteral("Back"), QStringLiteral("#ff453a")));
    QVERIFY(c->styleSheet().contains(QStringLiteral("color: #ff453a;")));
  }

  void s5_buttons_upper_case_and_kinds() {
    struct Row {
      const char* kind;
      const char* bg;
      const char* fg;
    };
    // An unknown kind takes the ghost colours. The empty text colour for danger makes the fragment
    // end after "color: ", so that row accepts any red and checks the background alone.
    const Row rows[] = {
        {"pri", "#f2f2f3", "#0b0b0d"},
        {"accent", "#FF4D14", "#190a04"},  // the accent's dark ink: white reads 3:1 there
        {"danger", "transparent", ""},  // the red moved to read on its hover tint over the glass
        {"ghost", "#202024", "#f2f2f3"},
        {"whatever", "#202024", "#f2f2f3"},
    };
    int clicks = 0;
    for (const Row& r : rows) {
      std::unique_ptr<QPushButton> b(_s5p_btn(QStringLiteral("Cancel"), QString::fromLatin1(r.kind), [&] { ++clicks; }));
      QCOMPARE(b->text(), QStringLiteral("CANCEL"));
      QVERIFY2(b->styleSheet().contains(QStringLiteral("background: %1; color: %2").arg(r.bg, r.fg)), r.kind);
      QVERIFY(b->styleSheet().contains(QStringLiteral("border: none;")));
      QCOMPARE(b->height(), 34);
      QVERIFY(!b->autoDefault());
      QTest::mouseClick(b.get(), Qt::LeftButton);
    }
    // One click for each of the five rows, so the callback is connected for the unknown kind too.
    QCOMPARE(clicks, 5);
    // An empty callback is accepted, and the last argument replaces the default height of 34.
    std::unique_ptr<QPushButton> tall(_s5p_btn(QStringLiteral("x"), QStringLiteral("pri"), {}, 40));
    QCOMPARE(tall->height(), 40);
    std::unique_ptr<QLabel> l(_s5p_label(QStringLiteral("Device name")));
    QCOMPARE(l->text(), QStringLiteral("DEVICE NAME"));
    QCOMPARE(l->font().pointSize(), 8);
  }

  // The flat look's fills are the same in both themes; its captions sit on the theme's glass
  // and take the grey that reads there (checked by the text walk).
  void s5_builders_are_the_same_in_both_themes() {
    // Each call builds a new button under the theme active at that moment and keeps only the
    // strings.
    auto snapshot = [] {
      std::unique_ptr<QPushButton> b(_s5p_btn(QStringLiteral("Save"), QStringLiteral("pri")));
      return QStringList{b->styleSheet(), _s5p_input_ss()};
    };
    const QStringList dark = snapshot();
    apply_theme(QStringLiteral("light"));
    QCOMPARE(snapshot(), dark);
  }

  void s5_save_cancel_row() {
    int saved = 0, cancelled = 0;
    QWidget host;
    QHBoxLayout* row = _make_s5_save_cancel_row([&] { ++saved; }, [&] { ++cancelled; });
    // The host takes over the layout and its buttons and deletes them, so the plain pointers below
    // stay valid until the end of the slot.
    host.setLayout(row);
    QCOMPARE(row->spacing(), 8);
    auto* cancel = qobject_cast<QPushButton*>(row->itemAt(0)->widget());
    auto* save = qobject_cast<QPushButton*>(row->itemAt(2)->widget());
    // The stretch sits between the buttons, which is why Save is item 2 and not item 1.
    QVERIFY(row->itemAt(1)->spacerItem());
    QCOMPARE(cancel->text(), QStringLiteral("CANCEL"));
    QCOMPARE(save->text(), QStringLiteral("SAVE"));
    QCOMPARE(save->maximumWidth(), 110);
    QTest::mouseClick(save, Qt::LeftButton);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QCOMPARE(saved, 1);
    QCOMPARE(cancelled, 1);
  }

  void scroll_area_flag_changes_nothing() {
    std::unique_ptr<QScrollArea> a(_make_scroll_area(true));
    std::unique_ptr<QScrollArea> b(_make_scroll_area(false));
    QCOMPARE(a->styleSheet(), b->styleSheet());
    QCOMPARE(a->widgetResizable(), true);
    QCOMPARE(a->frameShape(), QFrame::NoFrame);
    QVERIFY(a->styleSheet().contains(QStringLiteral("width: 6px")));
  }

  void section_label_and_combo_view() {
    std::unique_ptr<QLabel> l(_section_label(QStringLiteral("SLIDERS")));
    QCOMPARE(l->font().pointSize(), 10);
    QVERIFY(l->font().bold());
    QCOMPARE(l->font().letterSpacing(), 1.5);
    QVERIFY(l->styleSheet().contains(GRAY));
    QComboBox combo;
    combo.addItem(QStringLiteral("a"));
    _style_combo_view(&combo);
    QVERIFY(combo.view()->styleSheet().contains(QStringLiteral("selection-background-color: #ff4d14")));
    // Null must be accepted; the call only has to return.
    _style_combo_view(nullptr);
  }
};

OSTREL_QTEST_MAIN(TestStyleBuilders)
#include "test_style_builders.moc"
