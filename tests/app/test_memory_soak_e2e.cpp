// The program's window (as start-up assembles it) on the fake deck, its pages, detail pages,
// editors and dialogs opened and closed a hundred times: after the first round neither the
// number of widgets nor the resident memory grows (the kept settings view and editors are
// made once, everything else goes when it closes).
#include "app/app_peers.h"
#include "app/main_window.h"
#include "core/paths.h"
#include "mixer/mixer_page.h"
#include "support/fake_deck.h"
#include "support/test_env.h"
#include "support/window_rounds.h"
#include "ui/fa_icon.h"
#include "window_on_deck.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

class TestMemorySoakE2E : public QObject {
  Q_OBJECT

  FakeDeck _deck;
  std::unique_ptr<QSettings> _settings;
  std::unique_ptr<MainWindow> _w;
  AppPeers* _peers = nullptr;

  MixerPage* page() const { return _peers->page(); }
  bool round() { return open_and_close_every_panel(page()); }

 private slots:
  void initTestCase() {
    QVERIFY(_deck.start());
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    _load_icon_fonts();
    _settings = window_settings_for_port(_deck.path());
    // Nothing leaves the machine: no catalog, no maker service.
    _settings->setValue(QStringLiteral("maker_base_url"), QStringLiteral("http://127.0.0.1:9"));
    qputenv("OSTREL_PLUGIN_CATALOG", "");
    qputenv("OSTREL_PLUGIN_CATALOG_FALLBACK", "");
    _w = show_window_on_port(_settings.get(), _deck.path(), &_peers);
    QVERIFY(QTest::qWaitForWindowExposed(_w.get()));
    QVERIFY(wait_until([&] { return _deck.count(QStringLiteral("READY")) > 0; }, 15000));
  }

  void cleanupTestCase() {
    _w.reset();
    _settings.reset();
  }

  void a_hundred_rounds_hold_no_more_than_the_first() {
    FastAnimations fast;
    // Two rounds first: the first makes what is kept (settings view, editors, caches).
    QVERIFY(round());
    QVERIFY(round());
    const int widgets = QApplication::allWidgets().size();
    const double first = resident_mb();
    QElapsedTimer took;
    took.start();
    for (int i = 2; i < 100; ++i) QVERIFY2(round(), qPrintable(QString::number(i)));
    const int widgets_after = QApplication::allWidgets().size();
    const double last = resident_mb();
    qInfo("widgets %d -> %d; resident %.1f MB -> %.1f MB (%+.1f MB) over 98 rounds in %lld ms", widgets, widgets_after,
          first, last, last - first, took.elapsed());
    QCOMPARE(widgets_after, widgets);
    QVERIFY2(last - first < 8.0, qPrintable(QString::number(last - first)));
  }
};

OSTREL_QTEST_MAIN(TestMemorySoakE2E)
#include "test_memory_soak_e2e.moc"
