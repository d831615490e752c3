// The widget kit's behaviours: switches, the call-to-action button, the footer row, the
// icon button, the spinner, the dropdown and the staggered entrance.
#include "core/contained_application.h"
#include "support/test_env.h"
#include "support/watched_pipe.h"
#include "ui/animated_combo_box.h"
#include "ui/elided_button.h"
#include "ui/elided_label.h"
#include "ui/fa_icon.h"
#include "ui/icon_hover_button.h"
#include "ui/pill_button.h"
#include "ui/primary_btn.h"
#include "ui/shortcut_marks.h"
#include "ui/spinner_widget.h"
#include "ui/style_builders.h"
#include "ui/theme.h"
#include "ui/toggle_switch.h"
#include "ui/widget_helpers.h"

#include <QAbstractItemView>
#include <QHBoxLayout>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOptionComboBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolTip>
#include <QtTest>


using namespace ostrel;
using ostrel::test::wait_until;

namespace {
QList<QWidget*> row_widgets(QHBoxLayout* row) {
  QList<QWidget*> out;
  for (int i = 0; i < row->count(); ++i)
    if (QWidget* w = row->itemAt(i)->widget()) out << w;
  return out;
}

QImage render(QWidget* w) {
  QImage img(w->size(), QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  w->render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
  return img;
}

void send_hover(QWidget* w, bool enter) {
  QEvent e(enter ? QEvent::Enter : QEvent::Leave);
  QApplication::sendEvent(w, &e);
}
}  // namespace

class TestWidgetKit : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { apply_theme(QStringLiteral("dark")); }

  void toggle_switch_emits_only_on_change() {
    ToggleSwitch t(false);
    QSignalSpy spy(&t, &ToggleSwitch::toggled);
    t.setChecked(false);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(t.offset(), ToggleSwitch::_LEFT_X);
    t.setChecked(true);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    t.setChecked(true);
    QCOMPARE(spy.count(), 1);
    // Any press flips and emits the new state.
    QTest::mousePress(&t, Qt::RightButton);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toBool(), false);
    QVERIFY(!t.isChecked());
    // The knob glides to its end within the 180 ms animation.
    QTest::mousePress(&t, Qt::LeftButton);
    QVERIFY(wait_until([&] { return t.offset() == ToggleSwitch::_RIGHT_X; }, 2000));
    QCOMPARE(ToggleSwitch(true).offset(), ToggleSwitch::_RIGHT_X);
  }

  void toggle_switch_paints_on_colour_and_theme_track() {
    ToggleSwitch on(true, nullptr, QStringLiteral("#00ff00"), QStringLiteral("#0000ff"));
    on.resize(51, 31);
    const QImage img = render(&on);
    QCOMPARE(img.pixelColor(8, 15), QColor(0, 255, 0));    // track, left of the knob
    QCOMPARE(img.pixelColor(35, 15), QColor(0, 0, 255));   // knob colour when on
    ToggleSwitch off(false);
    apply_theme(QStringLiteral("light"));
    const QImage light = render(&off);
    QCOMPARE(light.pixelColor(40, 15), QColor(QStringLiteral("#e5e5ea")));  // CARD2 read at paint time
    QCOMPARE(light.pixelColor(15, 15), QColor(255, 255, 255));              // white knob
  }

  void dimmed_primary_btn_clicks_disabled_one_does_not() {
    PrimaryBtn dimmed(QStringLiteral("Go"));
    PrimaryBtn disabled(QStringLiteral("Go"));
    PrimaryBtn normal(QStringLiteral("Go"));
    for (PrimaryBtn* b : {&dimmed, &disabled, &normal}) b->resize(120, 50);
    dimmed.setDimmed(true);
    disabled.setEnabled(false);
    QSignalSpy dim_spy(&dimmed, &QPushButton::clicked);
    QSignalSpy dis_spy(&disabled, &QPushButton::clicked);
    QTest::mouseClick(&dimmed, Qt::LeftButton);
    QTest::mouseClick(&disabled, Qt::LeftButton);
    QCOMPARE(dim_spy.count(), 1);
    QCOMPARE(dis_spy.count(), 0);
    // Both look the same: the colour at 30 %.
    QCOMPARE(render(&dimmed), render(&disabled));
    QCOMPARE(dimmed._fill_color().alpha(), qRound(0.3 * 255));
    QVERIFY(render(&normal) != render(&dimmed));
    QCOMPARE(normal._fill_color(), QColor(ACCENT));
    send_hover(&normal, true);
    QCOMPARE(normal._fill_color(), QColor(ACCENT_HOVER));
    normal.setDown(true);
    QCOMPARE(normal._fill_color(), QColor(ACCENT_PRESSED));
    QCOMPARE(normal.height(), 50);
    QVERIFY(!normal.autoDefault());
  }

  void save_cancel_row_layout_and_wiring() {
    int saved = 0, cancelled = 0, forgot = 0;
    auto save = [&] { ++saved; };
    auto cancel = [&] { ++cancelled; };
    auto forget = [&] { ++forgot; };
    {
      QWidget host;
      auto* row = _make_save_cancel_row(save, cancel, true);  // no forget slot: no Forget
      host.setLayout(row);
      const auto ws = row_widgets(row);
      QCOMPARE(ws.size(), 2);
      QCOMPARE(qobject_cast<QPushButton*>(ws[0])->text(), QStringLiteral("Cancel"));
      auto* s = qobject_cast<PrimaryBtn*>(ws[1]);
      QVERIFY(s);
      QCOMPARE(s->text(), QStringLiteral("Save"));
      QCOMPARE(s->minimumWidth(), 90);
      QCOMPARE(s->maximumHeight(), 40);
      QTest::mouseClick(s, Qt::LeftButton);
      QTest::mouseClick(ws[0], Qt::LeftButton);
    }
    {
      QWidget host;
      auto* row = _make_save_cancel_row(save, cancel, true, forget, 120);
      host.setLayout(row);
      const auto ws = row_widgets(row);
      QCOMPARE(ws.size(), 3);
      auto* f = qobject_cast<QPushButton*>(ws[1]);
      QCOMPARE(f->text(), QStringLiteral("Forget"));
      QCOMPARE(f->size(), QSize(90, 40));
      QVERIFY(!f->icon().isNull());
      QCOMPARE(ws[2]->minimumWidth(), 120);
      QTest::mouseClick(f, Qt::LeftButton);
    }
    {
      QWidget host;
      auto* row = _make_save_cancel_row(save, cancel, false, forget);
      host.setLayout(row);
      QCOMPARE(row_widgets(row).size(), 2);
    }
    QCOMPARE(saved, 1);
    QCOMPARE(cancelled, 1);
    QCOMPARE(forgot, 1);
  }

  void icon_hover_button_brightens_under_the_mouse() {
    IconHoverButton b(QStringLiteral("fa5s.cog"), 40);
    QCOMPARE(b.size(), QSize(40, 40));
    QCOMPARE(b.iconSize(), QSize(24, 24));
    // Compared by picture: the button makes its own icon of the font icon's pictures.
    auto picture = [](const QIcon& icon, QIcon::Mode mode = QIcon::Normal) {
      return icon.pixmap(QSize(24, 24), mode).toImage().convertToFormat(QImage::Format_ARGB32);
    };
    const QImage idle = picture(b.icon());
    QCOMPARE(idle, picture(_fa(QStringLiteral("fa5s.cog"), GRAY)));
    send_hover(&b, true);
    QCOMPARE(picture(b.icon()), picture(_fa(QStringLiteral("fa5s.cog"), WHITE)));
    // Disabled, it keeps the idle colour chosen to read on its ground: the style's greying sank it.
    QCOMPARE(picture(b.icon(), QIcon::Disabled), idle);
    send_hover(&b, false);
    QCOMPARE(picture(b.icon()), idle);
    QCOMPARE(picture(b.icon(), QIcon::Disabled), idle);
    IconHoverButton odd(QStringLiteral("fa5s.times"), 25, nullptr, 0.5);
    QCOMPARE(odd.iconSize(), QSize(12, 12));  // rounded down
  }

  void spinner_turns_clockwise_and_keeps_its_arc_when_stopped() {
    SpinnerWidget s;
    QCOMPARE(s.size(), QSize(44, 44));
    QCOMPARE(s.angle(), 0);
    s.start();
    QVERIFY(s.isVisible());
    QVERIFY(wait_until([&] { return s.angle() != 0; }, 2000));
    // Counter-clockwise angles shrink: the first tick lands on 352.
    QCOMPARE(s.angle() % 8, 0);
    QVERIFY(s.angle() > 180);
    s.stop();
    const int at = s.angle();
    QTest::qWait(60);
    QCOMPARE(s.angle(), at);
    QVERIFY(s.isVisible());
    const QImage img = render(&s);
    int painted = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) painted += qAlpha(img.pixel(x, y)) > 0;
    QVERIFY(painted > 50);
  }

  void combo_chevron_follows_the_popup() {
    QWidget host;
    auto* combo = new AnimatedComboBox(&host);
    combo->addItem(QStringLiteral("One"), 1);
    combo->addItem(QStringLiteral("Two"), 2);
    combo->resize(200, 40);
    host.resize(240, 80);
    host.show();
    QVERIFY(ostrel::test::window_exposed(&host));
    QCOMPARE(combo->cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(combo->styleSheet(), _EDITOR_COMBO_STYLE());
    const QImage closed = render(combo);
    combo->showPopup();
    QVERIFY(combo->_is_open());
    QWidget* container = combo->view()->window();
    QVERIFY(wait_until([&] { return container->windowOpacity() == 1.0; }, 2000));
    const QImage open = render(combo);
    // The chevron turns accent while open.
    const int cx = combo->rect().right() - 15, cy = combo->rect().center().y();
    bool accent_seen = false;
    for (int dy = -3; dy <= 3; ++dy)
      for (int dx = -5; dx <= 5; ++dx) {
        const QColor c = open.pixelColor(cx + dx, cy + dy);
        if (c.red() > 200 && c.green() < 140 && c.blue() < 90) accent_seen = true;
      }
    QVERIFY(accent_seen);
    QVERIFY(closed != open);
    combo->hidePopup();
    QVERIFY(!combo->_is_open());
    QCOMPARE(combo->findData(2), 1);
  }

  // A drop-down narrower than its chosen name draws it shortened with "…" and gives it whole
  // as the tooltip, ahead of any tooltip its owner set; the tooltip follows the name, the width
  // and the font, and goes back to the owner's alone once the name fits.
  void combo_shortens_its_choice_with_the_whole_name_as_tooltip() {
    struct DrawnTexts : QProxyStyle {
      mutable QStringList texts;
      void drawItemText(QPainter* p, const QRect& r, int flags, const QPalette& pal, bool enabled, const QString& text,
                        QPalette::ColorRole role) const override {
        texts << text;
        QProxyStyle::drawItemText(p, r, flags, pal, enabled, text, role);
      }
    };
    const QString name = QStringLiteral("Philips Hue Living Room Ceiling Lamp");
    QWidget host;
    host.resize(700, 80);
    auto* combo = new AnimatedComboBox(&host);
    auto* drawn = new DrawnTexts;
    drawn->setParent(combo);
    combo->setStyle(drawn);
    combo->addItem(name);
    combo->addItem(QStringLiteral("Desk"));
    combo->resize(130, 40);
    host.show();
    QVERIFY(ostrel::test::window_exposed(&host));
    auto shown = [&] {
      drawn->texts.clear();
      render(combo);
      return drawn->texts.isEmpty() ? QString() : drawn->texts.last();
    };
    QVERIFY2(shown().endsWith(QChar(0x2026)), qPrintable(shown()));
    QVERIFY(name.startsWith(shown().chopped(1)));
    QCOMPARE(combo->toolTip(), name);

    combo->resize(600, 40);
    QCOMPARE(shown(), name);
    QCOMPARE(combo->toolTip(), QString());

    // The owner's own tooltip stays, under the whole name while that is shortened.
    combo->setToolTip(QStringLiteral("The lamp this tile turns on"));
    combo->resize(130, 40);
    QCOMPARE(combo->toolTip(), name + QStringLiteral("\nThe lamp this tile turns on"));
    combo->setCurrentIndex(1);
    QCOMPARE(shown(), QStringLiteral("Desk"));
    QCOMPARE(combo->toolTip(), QStringLiteral("The lamp this tile turns on"));
    combo->setToolTip(QString());

    // The chosen entry renamed in place, then a larger font from a style sheet, each shortens it
    // again.
    combo->setItemText(1, name);
    QCOMPARE(combo->toolTip(), name);
    combo->setItemText(1, QStringLiteral("Desk"));
    QCOMPARE(combo->toolTip(), QString());
    combo->setItemText(1, QStringLiteral("Desk lamp left"));
    // Just wide enough for the name: the field's margins (padding, the chevron) and 4 px spare.
    QStyleOptionComboBox opt;
    opt.initFrom(combo);
    const int margins =
        combo->width() - combo->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo).width();
    combo->resize(combo->fontMetrics().horizontalAdvance(combo->currentText()) + margins + 4, 40);
    QCOMPARE(shown(), QStringLiteral("Desk lamp left"));
    QCOMPARE(combo->toolTip(), QString());
    combo->setStyleSheet(_brand_combo_qss() + QStringLiteral("QComboBox { font-size: 28px; }"));
    QVERIFY2(shown().endsWith(QChar(0x2026)), qPrintable(shown()));
    QCOMPARE(combo->toolTip(), QStringLiteral("Desk lamp left"));
  }

  // A button that shows a name: in a row narrower than the name it ends in "…" with the whole
  // name (and the owner's own words under it) as its tooltip, never widening the row and never
  // narrower than a few letters; an "&" in the name is shown, not read as a shortcut marker.
  void elided_button_shortens_a_name_and_keeps_it_whole_under_the_pointer() {
    const QString name = QStringLiteral("Lights & Lamps of the Living Room Ceiling and Reading Corner");
    QWidget host;
    auto* row = new QHBoxLayout(&host);
    auto* b = new ElidedButton(QString(), &host);
    b->setStyleSheet(QStringLiteral("QPushButton { padding: 0 8px; }"));
    b->set_full_text(name, QStringLiteral("light.living_room"));
    auto* beside = new QPushButton(QStringLiteral("Clear"), &host);
    row->addWidget(b, 1);
    row->addWidget(beside);
    host.resize(220, 40);
    host.show();
    QVERIFY(ostrel::test::window_exposed(&host));
    QVERIFY(test::wait_until([&] { return b->text().endsWith(QChar(0x2026)); }, 3000));
    QVERIFY(host.rect().contains(beside->geometry()));  // the name never pushes its neighbour out
    const QString shown = b->text().chopped(1);
    QVERIFY2(QString(name).replace(QLatin1Char('&'), QStringLiteral("&&")).startsWith(shown), qPrintable(shown));
    QVERIFY(b->text().contains(QStringLiteral("&&")));
    QCOMPARE(b->toolTip(), name + QStringLiteral("\nlight.living_room"));
    QCOMPARE(b->full_text(), name);
    // Its hints follow the whole name, not the text shown: a row with room gives it all.
    QVERIFY(b->sizeHint().width() > b->fontMetrics().horizontalAdvance(name));
    QVERIFY(b->minimumSizeHint().width() < b->sizeHint().width() / 3);
    host.resize(b->sizeHint().width() + beside->sizeHint().width() + 40, 40);
    QVERIFY(test::wait_until([&] { return b->text() == QString(name).replace(QLatin1Char('&'), QStringLiteral("&&")); }, 3000));
    QCOMPARE(b->toolTip(), QStringLiteral("light.living_room"));
    // Even at its narrowest a few letters say what it names.
    host.resize(10, 40);
    QVERIFY(test::wait_until([&] { return b->width() == b->minimumSizeHint().width(); }, 3000));
    QVERIFY2(b->text().startsWith(QStringLiteral("Light")), qPrintable(b->text()));
    // A short name, shown whole, carries the owner's words alone.
    b->set_full_text(QStringLiteral("Desk"));
    QCOMPARE(b->text(), QStringLiteral("Desk"));
    QCOMPARE(b->toolTip(), QString());
  }

  // Outside words go into widgets that read "&" as a shortcut marker doubled, so they show as
  // written.
  void ampersands_from_outside_show_as_written() {
    QCOMPARE(_literal_ampersands(QStringLiteral("Media & Entertainment")), QStringLiteral("Media && Entertainment"));
    QCOMPARE(_literal_ampersands(QStringLiteral("R&&B")), QStringLiteral("R&&&&B"));
    QCOMPARE(_literal_ampersands(QStringLiteral("&Save")), QStringLiteral("&&Save"));
    QCOMPARE(_literal_ampersands(QStringLiteral("Plain")), QStringLiteral("Plain"));
  }

  void float_in_staggers_and_skips_hidden_and_empty() {
    QWidget host;
    host.resize(300, 300);
    auto* a = new QWidget(&host);
    auto* b = new QWidget(&host);
    auto* hidden = new QWidget(&host);
    a->setGeometry(10, 10, 20, 20);
    b->setGeometry(10, 100, 20, 20);
    hidden->setGeometry(10, 200, 20, 20);
    host.show();
    hidden->hide();
    QList<QPoint> a_path, b_path;
    _float_in_widgets({a, nullptr, b, hidden}, 300, 200, 12);
    // a starts at once; b waits 2 x 200 ms (the empty entry keeps its place).
    QVERIFY(wait_until([&] { return a->pos() != QPoint(10, 10); }, 1000));
    QCOMPARE(b->pos(), QPoint(10, 100));
    QVERIFY(wait_until([&] { return b->pos() != QPoint(10, 100); }, 2000));
    QVERIFY(wait_until([&] { return a->pos() == QPoint(10, 10) && b->pos() == QPoint(10, 100); }, 2000));
    QVERIFY(a->findChild<QObject*>(QStringLiteral("_intro_anims")));
    QCOMPARE(hidden->pos(), QPoint(10, 200));
    // A widget destroyed before its turn is skipped quietly.
    auto* gone = new QWidget(&host);
    gone->show();
    _float_in_widgets({nullptr, gone}, 300, 50, 12);
    delete gone;
    QTest::qWait(120);
  }

  void pill_button_looks_the_same_in_both_themes() {
    _PillButton dark_pill(QStringLiteral("Get started"));
    apply_theme(QStringLiteral("light"));
    _PillButton light_pill(QStringLiteral("Get started"));
    QCOMPARE(dark_pill.styleSheet(), light_pill.styleSheet());
    QCOMPARE(dark_pill.height(), 48);
    QVERIFY(dark_pill.styleSheet().contains(QStringLiteral("#111111")));
  }


  // A tool tip that reads as markup naming a picture (a catalog entry's name, cut short in a
  // tile and given whole in its tip; a plain label's tip) is shown as the text it is: the
  // picture (a pipe here, which would hold the window's thread until someone writes) is never
  // opened, nor decoded there.
  void a_tool_tip_in_markup_opens_nothing_it_names() {
    _show_outside_words_as_plain_text(qApp);
    test::WatchedPipe pipe(QStringLiteral("ostrel-tip"));
    QVERIFY(pipe.made());
    const QString outside = "<img src=\"" + pipe.path() + "\"> A plugin with a long name that a tile cuts short";
    QWidget host;
    auto* plain = new QLabel("Tip", &host);
    plain->setToolTip(outside);
    auto* name = new ElidedLabel(QString(), &host);
    name->setFixedWidth(60);
    name->set_full_text(outside);
    host.show();
    QStringList shown;
    for (QLabel* l : {plain, static_cast<QLabel*>(name)}) {
      QVERIFY(!l->toolTip().isEmpty());
      QHelpEvent ask(QEvent::ToolTip, QPoint(2, 2), l->mapToGlobal(QPoint(2, 2)));
      QApplication::sendEvent(l, &ask);
      shown << QToolTip::text();
      QToolTip::hideText();
    }
    QVERIFY2(!pipe.finish(), "the picture a tool tip named was opened");
    for (const QString& t : shown) QVERIFY2(t.contains("&lt;img"), qPrintable(t));
  }
};

OSTREL_QTEST_MAIN(TestWidgetKit)
#include "test_widget_kit.moc"
