// The program's forms that grow while shown, on a real X11 screen of 1280x720 with a window
// manager, over a frameless window as the program's own: Save Profile once its note says why
// it did not save, and the Discord form once its authorization has answered. Each opens over
// its window and stays there as it grows, within the screen's free area, where it opened
// across: never at the screen's corner, where the window manager may report a window while it
// wraps it.
#include "core/credential_store.h"
#include "core/paths.h"
#include "integrations/discord/discord_login_dialog.h"
#include "mixer/save_profile_dialog.h"
#include "support/memory_credential_store.h"
#include "support/screen_area.h"
#include "support/test_env.h"
#include "support/wm_state.h"
#include "ui/screen_fit.h"
#include "ui/standard_dialogs.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QtTest>

using namespace ostrel;
using namespace ostrel::test;

class TestGrowingFormsX11 : public QObject {
  Q_OBJECT

  QWidget* _main = nullptr;

  // `form` shown over the window, then grown by `grow` (which returns once it has asked for
  // more room, if it `grows`): where it settles is within the screen, over the window, where it
  // was across.
  void stays_where_it_opened(QWidget* form, const std::function<void()>& grow, const QString& what, bool grows = true) {
    form->show();
    QVERIFY(window_exposed(form));
    // As the X server shows them, whatever the toolkit believes.
    const WmState wm;
    const QRect opened = settled_rect([&] { return wm.frame_of(form->winId()); });
    const QRect over = settled_rect([&] { return wm.frame_of(_main->winId()); });
    QVERIFY2(over.contains(opened.center()), qPrintable(what + QStringLiteral(" opened at ") + rect_text(opened)));
    const int before = form->height();
    grow();
    if (grows)
      QVERIFY2(wait_until([&] { return form->height() > before; }, 5000), qPrintable(what + QStringLiteral(" never grew")));
    const QRect now = settled_rect([&] { return wm.frame_of(form->winId()); });
    const QString where = QStringLiteral("%1 at %2 after growing, %3 before, window at %4")
                              .arg(what, rect_text(now), rect_text(opened), rect_text(over));
    QVERIFY2(QGuiApplication::primaryScreen()->availableGeometry().contains(now), qPrintable(where));
    QVERIFY2(over.contains(now.center()), qPrintable(where));
    QVERIFY2(std::abs(now.center().x() - opened.center().x()) <= 2, qPrintable(where));
  }

 private slots:
  void initTestCase() {
    QCOMPARE(QGuiApplication::primaryScreen()->geometry().size(), QSize(1280, 720));
    _reset_paths_for_tests(source_dir() + QStringLiteral("/resources"));
    set_credential_store(std::make_shared<MemoryCredentialStore>());
    _keep_windows_on_screen();
    _theme_standard_dialogs();
    // As the program's window: frameless, drawn by itself.
    _main = new QWidget(nullptr, Qt::FramelessWindowHint);
    _main->setWindowTitle(QStringLiteral("Ostrel Control"));
    _main->setGeometry(110, 10, 1060, 700);
    _main->show();
    QVERIFY(window_exposed(_main));
    settled_rect([this] { return WmState().frame_of(_main->winId()); });
  }
  void cleanupTestCase() {
    delete _main;
    set_credential_store(nullptr);
  }

  void save_profile_once_its_note_shows() {
    auto* form = new SaveProfileDialog(QStringLiteral("Evening"), QVariant(QStringList()), _main);
    form->set_commit([](const QString&, const QStringList&) {
      return QStringLiteral("profiles.json could not be written: the folder that holds it is read-only, so the "
                            "profile was not saved. Choose Save again once the folder can be written to.");
    });
    QPointer<SaveProfileDialog> held(form);
    stays_where_it_opened(form, [form] { form->_on_save(); }, QStringLiteral("Save Profile"));
    if (held) form->close();
  }

  void discord_form_once_its_authorization_answers() {
    QSettings settings(QDir(CONFIG_ROOT()).filePath(QStringLiteral("growing.ini")), QSettings::IniFormat);
    auto* form = new DiscordLoginDialog(&settings, _main);
    QPointer<DiscordLoginDialog> held(form);
    stays_where_it_opened(
        form,
        [form] {
          QTest::keyClicks(form->_id_edit, QStringLiteral("123456789012345678"));
          if (form->_secret_edit) QTest::keyClicks(form->_secret_edit, QStringLiteral("walk-secret"));
          QTest::mouseClick(form->_auth_btn, Qt::LeftButton);
          QVERIFY(wait_until([form] { return form->_auth_btn->isEnabled() && !form->_status_lbl->text().isEmpty() &&
                                             !form->_status_lbl->text().startsWith(QLatin1String("Starting")); },
                             15000));
        },
        QStringLiteral("Discord"), false);
    if (held) form->close();
  }
};

OSTREL_QTEST_MAIN(TestGrowingFormsX11)
#include "test_growing_forms_x11.moc"
