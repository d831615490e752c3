// Theme tables, apply_theme switching and the global style sheet, and the icon factory.
#include "core/capabilities.h"
#include "core/settings.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"
#include "ui/style_builders.h"
#include "ui/legible.h"
#include "ui/theme.h"
#include "ui/painted_surfaces.h"

#include <QApplication>
#include <QFile>
#include <QSpinBox>
#include <QStyleOptionSpinBox>
#include <QVBoxLayout>
#include <QImage>
#include <QPainter>
#include <QtTest>
#include <stdexcept>

using namespace ostrel;

namespace {
// Share of pixels whose alpha is above 0 and roughly of colour c.
double coverage(const QImage& img, QColor c) {
  // total counts every pixel, the transparent ones too, so the share is of the whole picture and
  // not of the glyph's own area.
  int hit = 0, total = 0;
  for (int y = 0; y < img.height(); ++y) {
    for (int x = 0; x < img.width(); ++x) {
      const QColor p = img.pixelColor(x, y);
      ++total;
      // Alpha must exceed 200 and each channel must be less than 8 away, which leaves out faint
      // antialiased edges. For white, a channel of 248 passes and 247 does not.
      if (p.alpha() > 200 && qAbs(p.red() - c.red()) < 8 && qAbs(p.green() - c.green()) < 8 &&
          qAbs(p.blue() - c.blue()) < 8)
        ++hit;
    }
  }
  // An image without pixels gives 0 instead of a division by zero.
  return total ? double(hit) / total : 0;
}
}  // namespace

// The slots share global state: the colour values, STYLE, the stored theme mode, the icon cache
// and HAS_ICON_FONT. Only the theme is put back between them, so a slot that changes anything else
// must restore it itself or, like the cache test, start by clearing it.
class TestTheme : public QObject {
  Q_OBJECT
 private slots:
  // Since apply_theme also stores the mode, this resets the saved setting along with the colours.
  void cleanup() { apply_theme(QStringLiteral("dark")); }

  void palette_picks_dark_only_for_exact_dark() {
    QCOMPARE(ThemeManager::palette(QStringLiteral("dark")), ThemeManager::DARK);
    // The match is exact: another case, a null string and an unknown name all fall to light.
    for (const QString& m : {QStringLiteral("light"), QStringLiteral("Dark"), QString(), QStringLiteral("blue")}) {
      QCOMPARE(ThemeManager::palette(m), ThemeManager::LIGHT);
    }
    QCOMPARE(ThemeManager::DARK.value("GRAY"), QStringLiteral("#98989e"));
    QCOMPARE(ThemeManager::LIGHT.value("SEP"), QStringLiteral("#d1d1d6"));
    // Both tables hold the same number of entries, so a colour added to one theme alone fails
    // here.
    QCOMPARE(ThemeManager::DARK.size(), 6);
    QCOMPARE(ThemeManager::LIGHT.size(), 6);
  }

  void apply_theme_rebinds_only_the_switched_values() {
    // The strings are copied before the switch, so the later comparison is by value. Both lists
    // must name the values in the same order.
    const QStringList s5_before = {S5_BG, S5_CARD, S5_CARD2, S5_SEP, S5_ORANGE, S5_WHITE, S5_GREY,
                                   S5_DIM, S5_WIRE, S5_RED, S5_GREEN, S5_KNOB, S5_TABTXT};
    apply_theme(QStringLiteral("light"));
    QVERIFY(_is_light_mode());
    QCOMPARE(BG, QStringLiteral("#f2f2f7"));
    QCOMPARE(CARD, QStringLiteral("#ffffff"));
    QCOMPARE(CARD2, QStringLiteral("#e5e5ea"));
    QCOMPARE(WHITE, QStringLiteral("#000000"));
    // WHITE and GRAY both hold black in the light theme, so neither name can be taken for the
    // actual colour.
    QCOMPARE(GRAY, QStringLiteral("#000000"));
    QCOMPARE(SEP, QStringLiteral("#d1d1d6"));
    QCOMPARE(ACCENT, QStringLiteral("#ff4d14"));
    const QStringList s5_after = {S5_BG, S5_CARD, S5_CARD2, S5_SEP, S5_ORANGE, S5_WHITE, S5_GREY,
                                  S5_DIM, S5_WIRE, S5_RED, S5_GREEN, S5_KNOB, S5_TABTXT};
    QCOMPARE(s5_after, s5_before);
    QCOMPARE(open_settings()->value("theme_mode").toString(), QStringLiteral("light"));

    apply_theme(QStringLiteral("dark"));
    QVERIFY(!_is_light_mode());
    QCOMPARE(BG, QStringLiteral("#151517"));
    // The dark grey, moved just far enough to read on the card grey and on the panels' glass
    // at its lightest (#98989e read 3.96:1 on the card grey): still a grey, lighter.
    const QColor grey(GRAY);
    QVERIFY2(_contrast_ratio(grey, QColor(CARD2)) >= 4.5 && _contrast_ratio(grey, _dark_glass_ceiling()) >= 4.5,
             qPrintable(GRAY));
    // Keeps the adjusted colour a grey within bounds: almost no saturation, and a lightness above
    // that of #98989e (about 0.61) but below 0.8, so it cannot drift to white just to gain
    // contrast.
    QVERIFY(grey.hslSaturationF() < 0.1 && grey.lightnessF() > QColor(QStringLiteral("#98989e")).lightnessF() &&
            grey.lightnessF() < 0.8);
    QCOMPARE(open_settings()->value("theme_mode").toString(), QStringLiteral("dark"));
  }

  // The panel kit's text colours read at 4.5:1 on each ground its panels put behind text.
  void panel_texts_read_on_every_panel_ground() {
    // Four inks on three grounds make twelve pairs; the message names the failing pair and its
    // ratio.
    for (const QString& ink : {S5_WHITE, S5_GREY, S5_DIM, S5_RED})
      for (const QString& ground : {S5_BG, S5_CARD, S5_CARD2})
        QVERIFY2(_contrast_ratio(QColor(ink), QColor(ground)) >= 4.5,
                 qPrintable(QStringLiteral("%1 on %2: %3:1").arg(ink, ground).arg(_contrast_ratio(QColor(ink), QColor(ground)), 0, 'f', 2)));
  }

  void unknown_mode_gives_light_and_is_stored_unchanged() {
    apply_theme(QStringLiteral("Sepia"));
    QVERIFY(_is_light_mode());
    // The mode is stored as it was given, not as the "light" it resolves to.
    QCOMPARE(open_settings()->value("theme_mode").toString(), QStringLiteral("Sepia"));
  }

  void style_sheet_is_built_from_the_current_values_and_applied() {
    apply_theme(QStringLiteral("light"));
    // STYLE is the text that was built and qApp holds the one in force; their equality shows that
    // the switch also applied it.
    QCOMPARE(qApp->styleSheet(), STYLE);
    QVERIFY(STYLE.contains(QStringLiteral("QMainWindow, QDialog { background: #f2f2f7; }")));
    QVERIFY(STYLE.contains(QStringLiteral("font-family: \"%1\"").arg(FONT())));
    QVERIFY(STYLE.contains(QStringLiteral("selection-background-color: #ff4d14")));
    QVERIFY(STYLE.contains(QStringLiteral("rgba(255,255,255,0.50)")));
    // The dark background must be gone, which shows that the sheet is built anew and not appended
    // to.
    QVERIFY(!STYLE.contains(QStringLiteral("#151517")));
    apply_theme(QStringLiteral("dark"));
    QVERIFY(STYLE.contains(QStringLiteral("QMainWindow, QDialog { background: #151517; }")));
    QVERIFY(STYLE.contains(QStringLiteral("image: url(:/ostrel/ui/spin_up_98989e.svg)")));
  }

  // The spin boxes' arrows are drawn as small triangles (narrow at the tip, wide at the base)
  // in both themes, in the fields of the whole program: a bordered zero-size box, which the
  // sheet used before, draws a flat bar once another sheet applies to the field too.
  void spin_box_arrows_are_triangles_data() {
    // QtTest runs the slot of the same name once for each row added here, with cleanup after each
    // run; the column name must match the one in QFETCH.
    QTest::addColumn<QString>("theme");
    QTest::newRow("dark") << "dark";
    QTest::newRow("light") << "light";
  }
  void spin_box_arrows_are_triangles() {
    QFETCH(QString, theme);
    apply_theme(theme);
    for (const QString& c : {GRAY, WHITE}) {
      // Checks the picture files first, so a missing one is reported by its colour and not later
      // as a misshapen arrow.
      for (bool up : {true, false}) QVERIFY2(QFile::exists(_spin_arrow_image(up, c)), qPrintable(c));
    }
    QWidget frame;
    frame.setObjectName(QStringLiteral("arrowFrame"));
    // A sheet of its own on the field's container, as the editors have (the builder sizes its
    // fields): the arrows come from the application's sheet all the same.
    frame.setStyleSheet(QStringLiteral("#arrowFrame { background: %1; } QSpinBox { min-height: 24px; }").arg(BG));
    // The layout gives the spin box to the frame, which deletes both when it leaves scope.
    auto* lay = new QVBoxLayout(&frame);
    auto* spin = new QSpinBox;
    spin->setRange(0, 100);
    lay->addWidget(spin);
    frame.resize(220, 60);
    frame.show();
    // Showing the frame settles layout and style, on which both the picture and the button
    // rectangles depend.
    QVERIFY(ostrel::test::window_exposed(&frame));
    const QImage img = frame.grab().toImage().convertToFormat(QImage::Format_RGB32);
    // QSpinBox keeps its own option filler protected, so the fields that the rectangle query needs
    // are set by hand.
    QStyleOptionSpinBox opt;
    opt.initFrom(spin);
    opt.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown;
    opt.buttonSymbols = spin->buttonSymbols();
    for (const auto sc : {QStyle::SC_SpinBoxUp, QStyle::SC_SpinBoxDown}) {
      // The style answers in the spin box's coordinates while the picture is of the frame, hence
      // the shift.
      const QRect button = spin->style()->subControlRect(QStyle::CC_SpinBox, &opt, sc, spin)
                               .translated(spin->mapTo(&frame, QPoint(0, 0)));
      // Each row's count of arrow pixels: those nearer the arrow's colour than the field's.
      const QColor fill(CARD2), ink(GRAY);
      // Sum of the channel differences, which sorts blended edge pixels to the nearer colour. In
      // light, #404040 is 192 from the black ink and 500 from the #e5e5ea field, so it counts as
      // arrow; a tie counts as field.
      auto dist = [](const QColor& a, const QColor& b) {
        return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
      };
      // Holds the widths from top to bottom, leaving out rows without arrow pixels, so the first
      // and last entries are the arrow's own ends and not the button's margins.
      QList<int> widths;
      for (int y = button.top(); y <= button.bottom(); ++y) {
        int n = 0;
        for (int x = button.left(); x <= button.right(); ++x) {
          const QColor p = img.pixelColor(x, y);
          if (dist(p, ink) < dist(p, fill)) ++n;
        }
        if (n > 0) widths << n;
      }
      const QString where = QStringLiteral("%1 %2 arrow: rows %3").arg(theme, sc == QStyle::SC_SpinBoxUp ? "up" : "down")
                                .arg([&] { QStringList l; for (int w : widths) l << QString::number(w); return l.join(','); }());
      QVERIFY2(widths.size() >= 3, qPrintable(where));
      // The up arrow has its tip in the first row, the down arrow in the last.
      const int tip = sc == QStyle::SC_SpinBoxUp ? widths.first() : widths.last();
      const int base = sc == QStyle::SC_SpinBoxUp ? widths.last() : widths.first();
      // Rows of 2, 4, 6 pass, as 6 is at least 2 + 3; a flat bar of 6, 6, 6 fails. The limit of 12
      // below rejects a button area filled with the arrow's colour.
      QVERIFY2(base >= tip + 3, qPrintable(where));
      QVERIFY2(base <= 12, qPrintable(where));
    }
  }

  void fa_is_cached_by_name_and_colour() {
    QVERIFY(HAS_ICON_FONT || _load_icon_fonts());
    const QIcon a = _fa(QStringLiteral("fa5s.cog"));
    const QIcon b = _fa(QStringLiteral("fa5s.cog"));
    QVERIFY(!a.isNull());
    // Copies of one QIcon share a cache key while a newly built icon gets its own, so equal keys
    // prove a cache hit and not merely an equal drawing.
    QCOMPARE(a.cacheKey(), b.cacheKey());
    // No colour and the empty colour are both white, and the same cached icon.
    QCOMPARE(_fa(QStringLiteral("fa5s.cog"), QString()).cacheKey(), a.cacheKey());
    const QIcon red = _fa(QStringLiteral("fa5s.cog"), QStringLiteral("#ff0000"));
    QVERIFY(red.cacheKey() != a.cacheKey());
    // At 64 by 64 the glyph must cover more than 614 of the 4096 pixels, so a blank or nearly
    // blank picture fails.
    QVERIFY(coverage(a.pixmap(64, 64).toImage(), Qt::white) > 0.15);
    QVERIFY(coverage(red.pixmap(64, 64).toImage(), Qt::red) > 0.15);
    QCOMPARE(coverage(red.pixmap(64, 64).toImage(), Qt::white), 0.0);
  }

  void fa_scales_to_any_size() {
    const QIcon i = _fa(QStringLiteral("fa5s.play"), QStringLiteral("#00ff00"));
    for (int side : {12, 48, 200}) {
      const QImage img = i.pixmap(side, side).toImage();
      // An icon made from fixed pixmaps is not scaled up beyond them, so a width of 200 shows that
      // the glyph is drawn for the size asked.
      QCOMPARE(img.width(), side);
      QVERIFY(coverage(img, Qt::green) > 0.1);
    }
  }

  void fa_unknown_names_and_wrong_style_are_empty() {
    // A missing glyph, a glyph asked for in the wrong style and a name without a style prefix all
    // give a null icon, which callers can test for.
    QVERIFY(_fa(QStringLiteral("fa5s.no-such-glyph")).isNull());
    QVERIFY(_fa(QStringLiteral("fa5b.play")).isNull());     // play is solid only
    QVERIFY(_fa(QStringLiteral("fa5s.spotify")).isNull());  // spotify is brands only
    QVERIFY(_fa(QStringLiteral("play")).isNull());
    QVERIFY(!_fa(QStringLiteral("fa5b.spotify"), QStringLiteral("#1db954")).isNull());
    QVERIFY(!_fa(QStringLiteral("fa5b.bluetooth")).isNull());
    QCOMPARE(_fa_codepoint(QStringLiteral("fa5s.times")), 0xf00du);
    QCOMPARE(_fa_codepoint(QStringLiteral("fa5b.spotify")), 0xf1bcu);
    // Brand and solid glyphs come from different fonts and must not look alike.
    const QImage brand = _fa(QStringLiteral("fa5b.bluetooth")).pixmap(48, 48).toImage();
    const QImage solid = _fa(QStringLiteral("fa5s.bluetooth")).pixmap(48, 48).toImage();
    QVERIFY(coverage(brand, Qt::white) > 0.05);
    QVERIFY(brand != solid);
  }

  void fa_cache_keeps_the_512_most_recent() {
    // Starts from an empty cache, so that the order of use below is fully known.
    _fa_clear_cache();
    const QIcon first = _fa(QStringLiteral("fa5s.cog"), QStringLiteral("#000001"));
    for (int i = 2; i <= 600; ++i) {
      // The counter becomes a six-digit hex colour, 2 giving #000002 and 600 giving #000258, so
      // each pass adds a new key.
      _fa(QStringLiteral("fa5s.cog"), QStringLiteral("#%1").arg(i, 6, 16, QLatin1Char('0')));
      // At 300 nothing has been dropped yet. Without this use, #000001 would be the oldest entry
      // and the first to go when the 513th colour arrives.
      if (i == 300) _fa(QStringLiteral("fa5s.cog"), QStringLiteral("#000001"));  // touch: stays recent
    }
    // Of 600 colours 512 remain, so 88 were dropped: #000002 to #000059, the least recently used.
    QCOMPARE(_fa_cache_size(), FA_CACHE_SIZE);
    QCOMPARE(_fa(QStringLiteral("fa5s.cog"), QStringLiteral("#000001")).cacheKey(), first.cacheKey());
    // This colour was dropped, so it has to be drawn again and must still come out as a usable
    // icon.
    const QIcon evicted = _fa(QStringLiteral("fa5s.cog"), QStringLiteral("#000002"));
    QVERIFY(!evicted.isNull());
  }

  void without_icon_font_every_icon_is_empty() {
    _fa(QStringLiteral("fa5s.cog"));
    // The white cog has just been cached, so an empty result also shows that the flag is honoured
    // ahead of the cache. The outcome is kept in a variable because a failing QVERIFY returns at
    // once and would leave the flag false for the later slots.
    HAS_ICON_FONT = false;
    const bool empty = _fa(QStringLiteral("fa5s.cog")).isNull() && _fa(QStringLiteral("fa5s.play"), "#123456").isNull();
    HAS_ICON_FONT = true;
    QVERIFY(empty);
  }

  void icon_font_probe_sees_the_embedded_font() {
    QVERIFY(_icon_font_resources_present());
  }

  void dark_titlebar_tries_20_then_19_and_swallows_errors() {
    QList<unsigned> calls;
    // The returned list holds the attributes tried, the failed ones included. A result of 0 ends
    // the attempts after 20; the negative result further down moves on to 19.
    QCOMPARE(_dark_titlebar_attempts([&](unsigned a) { calls << a; return 0L; }), (QList<unsigned>{20u}));
    QCOMPARE(calls, (QList<unsigned>{20u}));
    calls.clear();
    QCOMPARE(_dark_titlebar_attempts([&](unsigned a) { calls << a; return -2147024809L; }),
             (QList<unsigned>{20u, 19u}));
    QCOMPARE(calls, (QList<unsigned>{20u, 19u}));
    // An exception ends the attempts altogether: 20 is listed as tried and 19 is not reached.
    QCOMPARE(_dark_titlebar_attempts([](unsigned) -> long { throw std::runtime_error("no dwm"); }),
             (QList<unsigned>{20u}));
    // An empty function is not called, so nothing is listed.
    QVERIFY(_dark_titlebar_attempts({}).isEmpty());
  }

  void dark_titlebar_is_a_no_op_here() {
    // A widget that was never shown has no native window yet, and asking for its handle with
    // winId() would create one and set the attribute checked below.
    QWidget w;
    _enable_dark_titlebar(&w);
    _enable_dark_titlebar(nullptr);
    QVERIFY(!w.testAttribute(Qt::WA_WState_Created));  // asked for no native window
  }
};

OSTREL_QTEST_MAIN(TestTheme)
#include "test_theme.moc"
