// Every text of the mixer page, the slot editor and the plugin marketplace whole and apart,
// in the real window on the fake deck, at the window's smallest size, at a middling one and at
// its default size, in both themes: no text cut short without "…" and its whole form in a
// tooltip, no text painted over another. Screens go to build/screenshots/whole_texts/.
#include "app/page_flow.h"
#include "core/json.h"
#include "core/settings.h"
#include "mixer/macro_button.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/vertical_slider.h"
#include "plugins/marketplace_browser.h"
#include "plugins/marketplace_catalog.h"
#include "support/animation_states.h"
#include "support/fake_maker_service.h"
#include "support/local_favicons.h"
#include "support/text_fit.h"
#include "support/window_rounds.h"
#include "ui/theme.h"
#include "window_on_deck.h"

#include <QAbstractAnimation>
#include <QDir>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

namespace {

// Names of the kind the maker's catalog carries, the longest first.
const char* const kCatalogNames[] = {"OBS Scene Deck Switcher", "System Stats Monitor", "Now Playing Pro",
                                     "Stream Countdown Timer", "Weather"};

}  // namespace

class TestWholeTextsE2E : public QObject {
  Q_OBJECT

  std::unique_ptr<FakeMakerService> _maker;
  WindowOnDeck _on;

  MixerPage* page() const { return _on.page(); }
  bool settled() const { return panels_settled(page(), 5000); }

  void shoot(const QString& name) {
    const QString dir = QDir(build_dir()).filePath(QStringLiteral("screenshots/whole_texts"));
    QDir().mkpath(dir);
    _on.w->grab().save(QDir(dir).filePath(name + QStringLiteral(".png")));
  }

  // The window at `size`, its layout settled: a resize lays out in the next turns, and the
  // macro grid then eases to its new width and fades its caption in.
  bool at_size(const QSize& size) {
    _on.w->resize(size);
    if (!wait_until([&] { return _on.w->size() == size; }, 3000)) return false;
    // At rest counts the layouts still asked for: the new width reaches the grid and the
    // status line over as many passes as they are deep, and a busy machine's turn runs few.
    return settled() && at_rest({_on.w.get()});
  }

 private slots:
  void initTestCase() {
    keep_favicons_local();
    _maker = std::make_unique<FakeMakerService>(QDir::tempPath() + QStringLiteral("/whole_texts_maker"));
    QVERIFY2(_maker->ok(), qPrintable(_maker->error()));
    _maker->trust_in_process();
    Json catalog = Json::array();
    int n = 0;
    for (const char* name : kCatalogNames) {
      catalog.push_back(Json{{"id", "p" + std::to_string(n++)},
                             {"name", name},
                             {"author", "Ostrel"},
                             {"version", "1.0.0"},
                             {"description", std::string(name) + " on a key of the deck, with its own settings page."}});
    }
    _maker->set_reply("/api/plugins/catalog", catalog.dump());
    qunsetenv("OSTREL_PLUGIN_CATALOG");
    qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");
    _reset_catalog_locations_for_tests();
    const QString base = _maker->base();
    QString why;
    QVERIFY2(_on.start(
                 [base](QSettings& s) {
                   s.setValue(QStringLiteral("maker_base_url"), base);
                   std::unique_ptr<QSettings> own = open_settings();
                   own->setValue(QStringLiteral("maker_base_url"), base);
                   own->setValue(QStringLiteral("favicon_service_base"), QStringLiteral("http://127.0.0.1:9"));
                   own->sync();
                 },
                 &why),
             qPrintable(why));
  }

  void cleanupTestCase() {
    _on.stop();
    _maker.reset();
    apply_theme(QStringLiteral("dark"));
  }

  void whole_and_apart_data() {
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("theme");
    for (const QString& theme : {QStringLiteral("dark"), QStringLiteral("light")}) {
      const QByteArray t = theme.toUtf8();
      QTest::newRow(("smallest " + t).constData()) << PageFlow::MIXER_MIN_SIZE << theme;
      QTest::newRow(("900x620 " + t).constData()) << QSize(900, 620) << theme;
      QTest::newRow(("default " + t).constData()) << QSize(1060, 700) << theme;
    }
  }
  void whole_and_apart() {
    QFETCH(QSize, size);
    QFETCH(QString, theme);
    apply_theme(theme);
    QVERIFY(settled());
    QVERIFY(at_size(size));
    // The window's own minimum is the smallest a user can make it.
    QVERIFY2(_on.w->minimumSize().width() <= size.width() && _on.w->minimumSize().height() <= size.height(),
             qPrintable(QStringLiteral("minimum %1x%2").arg(_on.w->minimumWidth()).arg(_on.w->minimumHeight())));
    const QString tag = QStringLiteral("%1x%2-%3").arg(size.width()).arg(size.height()).arg(theme);
    QStringList faults;
    auto walk = [&](const QString& screen, const QWidget* root) {
      // Its entrance over (a page floats its cards in as it shows) and laid out.
      if (!at_rest({root}) || !wait_until([root] { return detail::laid_out(root); }, 5000))
        faults << screen + QStringLiteral(": never laid out");
      shoot(screen + QLatin1Char('-') + tag);
      for (const QString& f : text_faults(root)) faults << screen + QStringLiteral(": ") + f;
    };

    // The mixer page at rest, its deck connected.
    QVERIFY(wait_until([&] { return _on.w->session()->device_connected(); }, 10000));
    QVERIFY(at_rest({_on.w.get()}) && wait_until([&] { return detail::laid_out(_on.w.get()); }, 5000));
    shoot(QStringLiteral("mixer-") + tag);
    // The tiles and the channel sliders paint their own texts: each of them whole, not cut by
    // the card that holds it and not under another text. (A tile of the next page may peek in
    // at the edge of the grid, a sliver too narrow for its text.)
    QList<const QWidget*> painted;
    for (const VerticalSlider* slider : _on.w->findChildren<VerticalSlider*>()) {
      const QRect shown = detail::shown_part(slider, slider->rect());
      if (!slider->isVisible()) continue;
      painted << slider;
      if (shown.size() != slider->size())
        faults << QStringLiteral("mixer: slider \"%1\" cut to %2x%3").arg(slider->label()).arg(shown.width()).arg(shown.height());
    }
    for (const MacroButton* tile : _on.w->findChildren<MacroButton*>()) {
      const QRect shown = detail::shown_part(tile, tile->rect());
      if (shown.isEmpty() || shown.width() * 2 < tile->width()) continue;
      painted << tile;
      if (shown.size() != tile->size())
        faults << QStringLiteral("mixer: tile \"%1\" cut to %2x%3").arg(tile->label()).arg(shown.width()).arg(shown.height());
    }
    for (const QString& f : text_faults(_on.w.get(), painted)) faults << QStringLiteral("mixer: ") + f;

    // The slot editor of the first button.
    page()->_edit_macro(0);
    QVERIFY(settled());
    auto* editor = qobject_cast<MacroEditPanel*>(page()->macro_editor_panel());
    QVERIFY(editor && editor->isVisible());
    walk(QStringLiteral("slot-editor"), _on.w.get());
    page()->_close_detail();
    QVERIFY(settled());

    // The marketplace with the catalog's tiles.
    page()->_open_plugin_discover();
    QVERIFY(settled());
    MarketplaceBrowser* market = nullptr;
    QVERIFY(wait_until(
        [&] {
          for (MarketplaceBrowser* m : _on.w->findChildren<MarketplaceBrowser*>())
            if (m->isVisible()) market = m;
          return market && !market->fetch_worker() && market->intro_settled() &&
                 market->findChildren<QFrame*>(QStringLiteral("mbTile")).size() >= int(std::size(kCatalogNames));
        },
        20000));
    QVERIFY(settled());
    walk(QStringLiteral("marketplace"), _on.w.get());
    page()->_close_detail();
    QVERIFY(settled());

    QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
  }
};

OSTREL_QTEST_MAIN(TestWholeTextsE2E)
#include "test_whole_texts_e2e.moc"
