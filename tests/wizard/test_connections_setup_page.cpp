// The Connections page: tiles from the stores, the real connection dialogs run modally (the
// page refreshes however they end), Skip or Continue, and the tile's own look and motion.
#include "core/credential_store.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/secrets.h"
#include "integrations/discord/discord_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "support/gui_stall_probe.h"
#include "support/hanging_services.h"
#include "support/memory_credential_store.h"
#include "support/test_env.h"
#include "support/modal_dialogs.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/theme.h"
#include "wizard/connections_setup_page.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

using namespace ostrel;
using test::wait_until;
using test::when_dialog_opens;

namespace {

QPushButton* button(QWidget* root, const char* object_name) {
  return root->findChild<QPushButton*>(QString::fromLatin1(object_name));
}

// The page reads the stores off the window's thread: waits until that reading has landed.
void settle() {
  QVERIFY(wait_until([] { return _off_gui_running() == 0; }, 5000));
  QCoreApplication::processEvents();
}

}  // namespace

class TestConnectionsSetupPage : public QObject {
  Q_OBJECT
  std::unique_ptr<QSettings> _s;

 private slots:
  void initTestCase() {
    _reset_paths_for_tests(test::source_dir() + QStringLiteral("/resources"));
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
    _s = std::make_unique<QSettings>(QDir::home().filePath("settings.ini"), QSettings::IniFormat);
  }
  void init() {
    _s->clear();
    for (const char* k : {"ha_token", "discord_access_token", "spotify_access_token", "obs_password"}) _del_secret(k);
  }

  void tiles_follow_the_stores() {
    int done = 0, skipped = 0;
    ConnectionsSetupPage page(_s.get(), [&] { ++done; }, [&] { ++skipped; });
    page.resize(464, 716);
    page.show();
    settle();
    for (_ServiceCard* c : page._cards) {
      QVERIFY(!c->is_connected());
      QVERIFY(c->_badge->isHidden());
      QCOMPARE(c->_action->text(), QString("Connect"));
    }
    QVERIFY(!page._skip_btn->isHidden());
    QVERIFY(page._continue_btn->isHidden());
    QTest::mouseClick(page._skip_btn, Qt::LeftButton);
    QCOMPARE(skipped, 1);

    // Half a Home Assistant set-up is not a connection; a token stored elsewhere shows on the
    // next show of the page.
    _s->setValue("ha_url", "http://ha.local:8123");
    page.hide();
    page.show();
    settle();
    QVERIFY(!page._cards["ha"]->is_connected());
    _set_secret("ha_token", "t0k3n");
    page.hide();
    page.show();
    settle();
    QVERIFY(page._cards["ha"]->is_connected());
    QVERIFY(page._skip_btn->isHidden());
    QVERIFY(!page._continue_btn->isHidden());
    QTest::mouseClick(page._continue_btn, Qt::LeftButton);
    QCOMPARE(done, 1);
  }

  // The page relies only on what a dialog leaves in the stores, whatever its result.
  void every_way_a_dialog_ends_refreshes_the_tiles() {
    ConnectionsSetupPage page(_s.get(), [] {}, [] {});
    page.resize(464, 716);
    page.show();
    settle();

    // Cancelled, after an authorisation in the dialog stored Discord's token.
    when_dialog_opens<DiscordLoginDialog>([](DiscordLoginDialog* d) {
      _set_secret("discord_access_token", "granted");
      d->reject();
    });
    page._open("discord");
    settle();
    _ServiceCard* discord = page._cards["discord"];
    QVERIFY(discord->is_connected());
    QVERIFY(!discord->_badge->isHidden());
    QCOMPARE(discord->_action->text(), QString("Edit"));
    QVERIFY(!page._continue_btn->isHidden());
    QVERIFY(page._skip_btn->isHidden());

    // Saving OBS with the host left empty stores "localhost": connected.
    when_dialog_opens<OBSLoginDialog>([](OBSLoginDialog* d) {
      d->_host_edit->clear();
      QTest::mouseClick(button(d, "save_btn"), Qt::LeftButton);
    });
    page._open("obs");
    settle();
    QCOMPARE(_s->value("obs_host").toString(), QString("localhost"));
    QVERIFY(page._cards["obs"]->is_connected());

    // Forgetting it makes the tile plain again.
    when_dialog_opens<OBSLoginDialog>([](OBSLoginDialog* d) { QTest::mouseClick(button(d, "forget_btn"), Qt::LeftButton); });
    page._open("obs");
    settle();
    QVERIFY(!page._cards["obs"]->is_connected());
    QVERIFY(page._cards["obs"]->_badge->isHidden());

    // The dialogs belong to the window, not to the tile.
    when_dialog_opens<OBSLoginDialog>([&](OBSLoginDialog* d) {
      QCOMPARE(d->parentWidget(), page.window());
      d->reject();
    });
    page._open("obs");
    settle();
  }

  // A Secret Service that never answers: building the page (start-up builds it also when
  // setup is long complete) reads nothing, showing it leaves the window answering while the
  // reads wait, and quit does not wait for them.
  void a_silent_keyring_never_holds_the_window() {
    OSTREL_REQUIRE_TOOL("dbus-daemon");
    test::SilentSecretService silent;
    QVERIFY2(silent.start(), qPrintable(silent.error()));
    set_credential_store(nullptr);  // the system's store: the silent one on the private bus
    test::GuiStallProbe probe;
    probe.start();
    QElapsedTimer t;
    t.start();
    {
      ConnectionsSetupPage page(_s.get(), [] {}, [] {});
      // Built at once, reading nothing yet: a read would hold it for the keyring's 25 s.
      QVERIFY2(t.elapsed() < test::deadline_below_ms(1000, 25000), qPrintable(QString::number(t.elapsed())));
      QCOMPARE(_off_gui_running(), 0);
      page.resize(464, 716);
      page.show();
      QVERIFY(wait_until([&] { return _off_gui_running() == 1; }, 5000));  // the reading waits on the keyring
      // The window answered all along, however little of the machine it was given.
      QVERIFY(wait_until([&] { return probe.ticks() > 50; }, 30000));
      QCOMPARE(_off_gui_running(), 1);
      probe.stop();
      QVERIFY2(probe.longest_ms() < test::kStallBoundMs, qPrintable(QString::number(probe.longest_ms())));
      for (_ServiceCard* c : page._cards) QVERIFY(!c->is_connected());
      QVERIFY(!page._skip_btn->isHidden());
    }
    t.restart();
    _stop_off_gui_work();
    QVERIFY2(t.elapsed() < test::deadline_below_ms(2000, 25000), qPrintable(QString::number(t.elapsed())));
    silent.stop();
    set_credential_store(std::make_shared<test::MemoryCredentialStore>());
  }

  // Opened from the tiles, each dialog shows every field at its full height and every
  // wrapped line whole (the Discord redirect line and the OBS fields were squashed into the
  // dialog's fixed height), and never comes out smaller than it was drawn.
  void dialogs_lay_out_at_their_size_hint() {
    apply_theme(QStringLiteral("dark"));
    ConnectionsSetupPage page(_s.get(), [] {}, [] {});
    page.resize(464, 716);
    page.show();
    const QList<QPair<QString, QSize>> dialogs = {{"spotify", {440, 420}}, {"ha", {440, 340}},
                                                 {"discord", {440, 380}}, {"obs", {440, 360}}};
    for (const auto& [key, drawn] : dialogs) {
      QStringList faults;
      int fields = 0;
      when_dialog_opens<FramelessDialog>([&, key = key, drawn = drawn](FramelessDialog* d) {
        if (d->width() != drawn.width() || d->height() < drawn.height()) {
          faults << QStringLiteral("%1: %2x%3").arg(key).arg(d->width()).arg(d->height());
        }
        for (QLineEdit* e : d->findChildren<QLineEdit*>()) {
          if (!e->isVisible()) continue;
          ++fields;
          if (e->height() < e->sizeHint().height()) {
            faults << QStringLiteral("%1: field %2 px of %3").arg(key).arg(e->height()).arg(e->sizeHint().height());
          }
        }
        for (QLabel* l : d->findChildren<QLabel*>()) {
          if (!l->isVisible() || !l->wordWrap() || l->text().isEmpty()) continue;
          if (l->height() < l->heightForWidth(l->width())) faults << QStringLiteral("%1: \"%2\" cut").arg(key, l->text());
        }
        d->reject();  // the page goes on only once the dialog is gone
      });
      page._open(key);
      QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
      QVERIFY2(fields >= 2, qPrintable(key));
    }
  }

  void the_tile_s_look() {
    _ServiceCard card("spotify.png", "Spotify", "Control playback, volume, and playlists.", "#1DB954", [] {});
    card.show();
    QCOMPARE(card.size(), QSize(160, 188));
    // The header: the picture with rounded top corners; the grey block when it is missing.
    const QImage header = _ServiceCard::_header_pixmap(_BASE_DIR() + "/assets/services/spotify.png").toImage();
    QCOMPARE(header.size(), QSize(160, 84));
    QCOMPARE(qAlpha(header.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(header.pixel(80, 42)), 255);
    QCOMPARE(qAlpha(header.pixel(0, 83)), 255);  // square bottom corners
    const QImage grey = _ServiceCard::_header_pixmap("/nonexistent.png").toImage();
    QCOMPARE(grey.size(), QSize(160, 84));
    QCOMPARE(QColor(grey.pixel(0, 0)), QColor("#d8d8d8"));

    // The badge stays in the top-right corner however wide its text is.
    card.set_connected(true);
    QCOMPARE(card._badge->geometry().right() + 1, 160 - 12);
    QCOMPARE(card._badge->y(), 12);
    card._badge->setText("CONNECTED AND MORE");
    card.set_connected(true);
    QCOMPARE(card._badge->geometry().right() + 1, 160 - 12);
    card.set_connected(false);
    QVERIFY(card._badge->isHidden());

    // The body has room for two lines of description: a longer one ends in an ellipsis
    // instead of being cut through a line; a short one stays as it is.
    const QFont df(FONT(), 9);
    const QString two = _ServiceCard::_two_lines(QString("word ").repeated(40).trimmed(), df, 130);
    QCOMPARE(two.count('\n'), 1);
    QVERIFY(two.endsWith(QChar(0x2026)));
    for (const QString& line : two.split('\n')) QVERIFY(QFontMetrics(df).horizontalAdvance(line) <= 130);
    QCOMPARE(_ServiceCard::_two_lines("Short.", df, 130), QString("Short."));
  }

  // Each tile says its whole sentence, on two lines at most, whatever the width of the
  // system's font: no ellipsis, no line below the body.
  void tiles_show_their_whole_description() {
    ConnectionsSetupPage page(_s.get(), [] {}, [] {});
    page.resize(464, 716);
    page.show();
    QVERIFY(ostrel::test::window_exposed(&page));
    for (_ServiceCard* c : page._cards) {
      const QString text = c->_desc->text();
      QVERIFY2(!text.contains(QChar(0x2026)), qPrintable(text));
      QVERIFY2(text.count('\n') <= 1, qPrintable(text));
      QVERIFY(c->_desc->font().pointSizeF() >= 7.0);
      const QRect need = c->_desc->fontMetrics().boundingRect(QRect(0, 0, c->_desc->width(), 1000), 0, text);
      QVERIFY2(need.width() <= c->_desc->width() && need.height() <= c->_desc->height(),
               qPrintable(QStringLiteral("%1: needs %2x%3, has %4x%5")
                              .arg(text)
                              .arg(need.width())
                              .arg(need.height())
                              .arg(c->_desc->width())
                              .arg(c->_desc->height())));
      QVERIFY(c->_desc->geometry().bottom() < c->_body->height());
    }
    // A sentence the 9-point font holds on two lines keeps that size.
    QCOMPARE(_ServiceCard::_description_font(QStringLiteral("Short."), 130).pointSizeF(), 9.0);
  }

  void the_panel_slides_with_the_pointer() {
    _ServiceCard card("obs.png", "OBS Studio", "Switch scenes, record, mute your mic.", "#7c7ae8", [] {});
    card.show();
    QVERIFY(card._overlay->isHidden());
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(&card, &enter);
    QVERIFY(card._backdrop_made);
    QCOMPARE(card._overlay->backdrop().size(), QSize(160, 104));
    QVERIFY(!card._overlay->isHidden());
    QVERIFY(wait_until([&] { return card._overlay->y() == 84; }, 2000));

    // Out and in again quickly: each slide starts where the panel is.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&card, &leave);
    QVERIFY(wait_until([&] { return card._overlay->y() > 100; }, 2000));
    const int mid = card._overlay->y();
    QCoreApplication::sendEvent(&card, &enter);
    QVERIFY(card._overlay->y() <= mid + 20 && card._overlay->y() >= mid - 20);
    QVERIFY(wait_until([&] { return card._overlay->y() == 84; }, 2000));
    QVERIFY(!card._overlay->isHidden());  // the first slide's hiding was dropped
    QCoreApplication::sendEvent(&card, &leave);
    QVERIFY(wait_until([&] { return card._overlay->isHidden(); }, 2000));
    QCOMPARE(card._overlay->y(), 188);
  }
};

OSTREL_QTEST_MAIN(TestConnectionsSetupPage)
#include "test_connections_setup_page.moc"
