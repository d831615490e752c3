// The playlist order dialog against the loopback Spotify Web API: loading, pins, the eye,
// search, reorder, save and reset as the user meets them, what the deck's next carousel
// makes of a save, and screenshots of the dialog in both themes.
#include "browser_rig.h"

#include "core/off_gui.h"
#include "feeds/playlist_order_dialog.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "ui/theme.h"

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace ostrel;
using test::browse::playlists_json;
using BrowseRig = test::browse::Rig;
using D = _PlaylistRowDelegate;

namespace {

QStringList names(const _ReorderList* list) {
  QStringList out;
  for (int i = 0; i < list->count(); ++i) out << list->item(i)->data(D::NAME).toString();
  return out;
}

void click_in(_ReorderList* list, int row, QRect (*area)(const QRect&)) {
  const QRect r = list->visualItemRect(list->item(row));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, area(r).center());
}

bool wait_loaded(PlaylistOrderDialog& d) {
  return test::wait_until([&] { return d.loaded(); }, 8000);
}

}  // namespace

class TestPlaylistOrderDialog : public QObject {
  Q_OBJECT
 private slots:
  void cleanup() { _stop_off_gui_work(); }

  void arrange_save_and_the_next_carousel() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(5, rig.img_base));
    QVERIFY(rig.open());
    PlaylistOrderDialog d(rig.settings.get());
    d.show();
    QVERIFY(wait_loaded(d));
    QCOMPARE(names(d._list), QStringList({"List 0", "List 1", "List 2", "List 3", "List 4"}));
    QCOMPARE(d._status->text(), QString("5 playlists"));
    // Covers arrive from the service.
    QVERIFY(test::wait_until([&] { return !d._list->item(4)->data(D::PIX).value<QPixmap>().isNull(); }, 8000));
    QCOMPARE(d._list->item(0)->data(D::PIX).value<QPixmap>().size(), QSize(92, 92));

    // Pin the third row: it goes to the top.
    click_in(d._list, 2, &D::pinRect);
    QCOMPARE(names(d._list), QStringList({"List 2", "List 0", "List 1", "List 3", "List 4"}));
    click_in(d._list, 4, &D::pinRect);
    click_in(d._list, 4, &D::pinRect);
    QCOMPARE(names(d._list), QStringList({"List 3", "List 4", "List 2", "List 0", "List 1"}));
    // Unpinning the top of three pinned rows places it right below the two still pinned.
    click_in(d._list, 0, &D::pinRect);
    QCOMPARE(names(d._list), QStringList({"List 4", "List 2", "List 3", "List 0", "List 1"}));
    QCOMPARE(d._status->text(), QString("5 playlists  ·  2 pinned"));
    // The eye hides a row (kept in the list, dimmed).
    click_in(d._list, 3, &D::eyeRect);
    QVERIFY(d._list->item(3)->data(D::HIDDEN).toBool());
    QCOMPARE(d._status->text(), QString("5 playlists  ·  2 pinned  ·  1 hidden"));
    QCOMPARE(D::sub_line("Owner 0", 10, true), QString("Owner 0  ·  10 songs   ·   Hidden"));
    QCOMPARE(D::sub_line("", 0, true), QString("Hidden"));
    QCOMPARE(D::sub_line("", 7, false), QString("7 songs"));
    // A drag moves a row between others.
    QVERIFY(d._list->model()->moveRow(QModelIndex(), 4, QModelIndex(), 2));
    QCOMPARE(names(d._list), QStringList({"List 4", "List 2", "List 1", "List 3", "List 0"}));

    // Search shows matching rows only (name or owner, any case); Save still stores all.
    d._search->setText("  OWNER 1 ");
    int shown = 0;
    for (int i = 0; i < d._list->count(); ++i) shown += d._list->item(i)->isHidden() ? 0 : 1;
    QCOMPARE(shown, 1);
    QVERIFY(!d._list->item(2)->isHidden());
    d._search->clear();

    for (const char* theme : {"dark", "light"}) {
      apply_theme(theme);
      PlaylistOrderDialog look(rig.settings.get());
      look.show();
      QVERIFY(wait_loaded(look));
      QVERIFY(test::wait_until([&] { return !look._list->item(4)->data(D::PIX).value<QPixmap>().isNull(); }, 8000));
      click_in(look._list, 1, &D::pinRect);
      click_in(look._list, 3, &D::eyeRect);
      look._list->setCurrentRow(2);
      QCoreApplication::sendPostedEvents();  // the list's relayout after the clicks, then the picture
      const QString dir = QDir(test::build_dir()).filePath("screenshots");
      QDir().mkpath(dir);
      QVERIFY(look.grab().save(QDir(dir).filePath(QStringLiteral("playlist_order_%1.png").arg(theme))));
      look.reject();
    }
    apply_theme("dark");

    test::find_button(&d, "  Save Order")->click();
    QCOMPARE(d.result(), int(QDialog::Accepted));
    QCOMPARE(_carousel_pinned_get(*rig.settings), QStringList({"spotify:playlist:pl4", "spotify:playlist:pl2"}));
    QCOMPARE(_carousel_order_get(*rig.settings),
             QStringList({"spotify:playlist:pl1", "spotify:playlist:pl3", "spotify:playlist:pl0"}));
    QCOMPARE(_carousel_hidden_get(*rig.settings), QStringList({"spotify:playlist:pl0"}));

    // The deck's next carousel follows it.
    rig.send("SPOT_BROWSE,CAROUSEL");
    QVERIFY(rig.wait_line("SPOTPINS=2", 10000));
    QVERIFY(rig.lines().filter(QRegularExpression(
                "^SPOTCAROUSEL=4\\|List 4\\|Owner 4\\|spotify:playlist:pl4\\|List 2\\|Owner 2\\|spotify:playlist:pl2\\|"
                "List 1\\|Owner 1\\|spotify:playlist:pl1\\|List 3\\|Owner 3\\|spotify:playlist:pl3$")).size() == 1);
  }

  // A load that failed says so with the reason; one that found nothing says that. Neither can
  // wipe the stored arrangement.
  void no_save_without_a_load() {
    struct Case {
      int status;
      std::string body;
      QString text;
    };
    const QList<Case> cases = {
        {500, "{}", "Could not load playlists: HTTP 500"},
        {404, R"({"error": {"status": 404}})", "Could not load playlists: HTTP 404"},
        {200, "not json at all", "Could not load playlists: unreadable answer from Spotify"},
        {200, R"({"items": []})", "No playlists found on your Spotify account."},
    };
    for (const Case& c : cases) {
      BrowseRig rig;
      rig.fake.json("GET /v1/me/playlists", c.status, c.body);
      QVERIFY(rig.open());
      _carousel_pinned_set(*rig.settings, {"spotify:playlist:keep"});
      PlaylistOrderDialog d(rig.settings.get());
      d.show();
      QVERIFY2(test::wait_until([&] { return d._status->text() == c.text; }, 8000), qPrintable(d._status->text()));
      QVERIFY(!d._save_btn->isEnabled());
      d._on_save();
      QCOMPARE(_carousel_pinned_get(*rig.settings), QStringList({"spotify:playlist:keep"}));
      if (c.status == 500) {
        // How the failure reads, in both themes.
        const QString dir = QDir(test::build_dir()).filePath("screenshots");
        QDir().mkpath(dir);
        for (const char* theme : {"light", "dark"}) {
          apply_theme(theme);
          PlaylistOrderDialog look(rig.settings.get());
          look.show();
          QVERIFY(test::wait_until([&] { return look._status->text() == c.text; }, 8000));
          QCoreApplication::sendPostedEvents();  // the relayout the new status asked for
          QVERIFY(look.grab().save(QDir(dir).filePath(QStringLiteral("playlist_order_failed_%1.png").arg(theme))));
        }
      }
    }

    BrowseRig unlinked(false);
    PlaylistOrderDialog u(unlinked.settings.get());
    QVERIFY(test::wait_until(
        [&] { return u._status->text() == QString("Connect Spotify in Settings to edit the order."); }, 5000));
    QVERIFY(!u._save_btn->isEnabled());
  }

  // A Spotify that accepts and never answers: the window keeps answering while the dialog
  // loads, closing it returns at once, and quit does not sit out the request.
  void closing_while_spotify_hangs() {
    test::SilentListener silent;
    BrowseRig rig;
    QVERIFY(rig.open());
    SpotifyClient::_set_endpoints_for_tests(silent.base() + "/v1", silent.base() + "/api/token");
    test::GuiStallProbe probe;
    probe.start();
    auto d = std::make_unique<PlaylistOrderDialog>(rig.settings.get());
    d->show();
    QVERIFY(test::wait_until([&] { return !silent.requests().isEmpty(); }, 5000));
    QCOMPARE(d->_status->text(), QString("Loading playlists…"));
    // The window turns a hundred times (half a second of its probe's ticks) while it loads.
    QVERIFY(test::wait_until([&] { return probe.ticks() >= 100; }, 10000));
    // Closing and quit each take a moment; the request allows 8 s.
    QElapsedTimer t;
    t.start();
    d->reject();
    d.reset();
    QVERIFY2(t.elapsed() < test::deadline_below_ms(1000, 8000), qPrintable(QString::number(t.elapsed())));
    const int turns = probe.ticks() + 20;
    QVERIFY(test::wait_until([&] { return probe.ticks() >= turns; }, 10000));
    probe.stop();
    QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
    t.restart();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < test::deadline_below_ms(1500, 8000), qPrintable(QString::number(t.elapsed())));
  }

  // Covers from a server that never answers: the dialog lists the playlists, and closing it
  // hands the cover worker over instead of waiting for its download.
  void closing_while_covers_hang() {
    test::SilentListener silent;
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(3, silent.base()));
    QVERIFY(rig.open());
    auto d = std::make_unique<PlaylistOrderDialog>(rig.settings.get());
    d->show();
    QVERIFY(wait_loaded(*d));
    QVERIFY(test::wait_until([&] { return !silent.requests().isEmpty(); }, 5000));
    QElapsedTimer t;
    t.start();
    d->reject();
    d.reset();
    // Closing and quit each take a moment; a cover's download allows 5 s.
    QVERIFY2(t.elapsed() < test::deadline_below_ms(1000, 5000), qPrintable(QString::number(t.elapsed())));
    t.restart();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < test::deadline_below_ms(1500, 5000), qPrintable(QString::number(t.elapsed())));
    QCOMPARE(_off_gui_handed_off(), 0);
    QCOMPARE(silent.requests().size(), 1);  // the next cover was never asked for
  }

  // Pins and hidden marks of playlists the dialog did not load (beyond the first 50) stay.
  void save_keeps_what_was_not_loaded() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(1, rig.img_base));
    QVERIFY(rig.open());
    _carousel_pinned_set(*rig.settings, {"spotify:playlist:far", "spotify:playlist:pl0"});
    _carousel_hidden_set(*rig.settings, {"spotify:playlist:gone"});
    PlaylistOrderDialog d(rig.settings.get());
    QVERIFY(wait_loaded(d));
    QCOMPARE(d._status->text(), QString("1 playlist  ·  1 pinned"));
    d._on_save();
    QCOMPARE(_carousel_pinned_get(*rig.settings), QStringList({"spotify:playlist:pl0", "spotify:playlist:far"}));
    QCOMPARE(_carousel_hidden_get(*rig.settings), QStringList({"spotify:playlist:gone"}));
  }

  // More pinned (or hidden) playlists than are read back: nothing is saved, and the dialog
  // says how many to unpin; the lists stay as they were.
  void save_refuses_more_pins_than_are_kept() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(1, rig.img_base));
    QVERIFY(rig.open());
    QStringList far;
    for (int i = 0; i < kCarouselMaxUris; ++i) far << QStringLiteral("spotify:playlist:far%1").arg(i);
    _carousel_pinned_set(*rig.settings, far);
    PlaylistOrderDialog d(rig.settings.get());
    QVERIFY(wait_loaded(d));
    click_in(d._list, 0, &D::pinRect);
    QVERIFY(d._list->item(0)->data(D::PINNED).toBool());
    d._on_save();
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QCOMPARE(d._status->text(), QStringLiteral("Not saved: at most 1,000 playlists can be pinned. Unpin or show 1 first."));
    QCOMPARE(_carousel_pinned_get(*rig.settings), far);
  }

  void reset_then_cancel_stays_reset() {
    BrowseRig rig;
    rig.fake.json("GET /v1/me/playlists", 200, playlists_json(3, rig.img_base));
    QVERIFY(rig.open());
    _carousel_pinned_set(*rig.settings, {"spotify:playlist:pl2"});
    _carousel_hidden_set(*rig.settings, {"spotify:playlist:pl0"});
    PlaylistOrderDialog d(rig.settings.get());
    QVERIFY(wait_loaded(d));
    QCOMPARE(names(d._list).first(), QString("List 2"));
    CarouselState::covers_or_new()->put(0, QByteArray(12800, 'x'));
    test::find_button(&d, "  Reset")->click();
    QVERIFY(wait_loaded(d));
    QCOMPARE(names(d._list), QStringList({"List 0", "List 1", "List 2"}));
    QCOMPARE(CarouselState::covers()->size(), 0);
    test::find_button(&d, "Cancel")->click();
    QCOMPARE(d.result(), int(QDialog::Rejected));
    QCOMPARE(_carousel_pinned_get(*rig.settings), QStringList());
    QCOMPARE(_carousel_hidden_get(*rig.settings), QStringList());
    QCOMPARE(rig.settings->value(kCarouselOrderKey).toString(), QString("[]"));
  }
};

OSTREL_QTEST_MAIN(TestPlaylistOrderDialog)
#include "test_playlist_order_dialog.moc"
