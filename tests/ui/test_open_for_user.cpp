// Opening a folder or a web address for the user: the opener starts detached (the window never
// waits for it), and when nothing on the computer opens it (no opener installed, or the opener
// finds no program) the user is told in a message with the folder or address, readable in both
// themes. The messages are written to <build>/screenshots/open_for_user/ to be looked at.
#include "support/contrast_kit.h"
#include "support/message_box_answerer.h"
#include "support/text_fit.h"
#include "support/test_env.h"
#include "ui/open_for_user.h"
#include "ui/theme.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <csignal>
#include <sys/types.h>

using namespace ostrel;

namespace {

// Answers every message box that opens, after taking its picture.
struct BoxWatch : QObject {
  struct Seen {
    QString title, text;
    QImage shot;
    double text_contrast = 0;
    QStringList cut;  // texts the box shows cut
  };
  QList<Seen> seen;
  QTimer timer;
  QPointer<QMessageBox> last;
  BoxWatch() {
    timer.setInterval(20);
    connect(&timer, &QTimer::timeout, this, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box == last) return;
      last = box;
      QApplication::processEvents();
      const QImage img = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
      auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
      seen.append({box->windowTitle(), test::message_text(box), img,
                   label ? test::ink_contrast(img, test::rect_in(box, label)) : 0.0, test::text_faults(box)});
      box->button(QMessageBox::Ok)->click();
    });
    timer.start();
  }
};

// A folder on PATH holding only the given fake opener (or none).
struct Openers {
  QTemporaryDir bin;
  QByteArray old_path = qgetenv("PATH");
  QString args_file() const { return bin.filePath(QStringLiteral("args.txt")); }
  // `body` runs after the opener wrote its arguments.
  void install(const QString& body) {
    QFile script(bin.filePath(QStringLiteral("xdg-open")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '%1'\n%2\n").arg(args_file(), body).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  // Only this folder: no xdg-open anywhere on PATH, unless installed here.
  void alone() { qputenv("PATH", bin.path().toUtf8()); }
  ~Openers() { qputenv("PATH", old_path); }
};

QString open_shot_dir() {
  const QString dir = QDir(test::build_dir()).filePath(QStringLiteral("screenshots/open_for_user"));
  QDir().mkpath(dir);
  return dir;
}

}  // namespace

class TestOpenForUser : public QObject {
  Q_OBJECT

 private slots:
  void cleanupTestCase() { apply_theme(QStringLiteral("dark")); }

  // A file manager or browser that the opener runs in the foreground until the user closes it
  // never holds the window, and nothing is said: it opened.
  void the_opener_is_never_waited_for() {
    Openers o;
    o.install(QStringLiteral("echo $$ > '%1'\nexec /bin/sleep 120").arg(o.bin.filePath(QStringLiteral("pid"))));
    o.alone();
    BoxWatch boxes;
    QWidget page;
    page.show();
    const QString folder = QDir::homePath() + QStringLiteral("/a folder; $(echo x)");
    QDir().mkpath(folder);
    _open_folder_for_user(folder, &page);
    // The opener has written its arguments once it has written its pid, the line after.
    QFile pid(o.bin.filePath(QStringLiteral("pid")));
    QVERIFY(test::wait_until(
        [&] {
          QFile f(pid.fileName());
          return f.open(QIODevice::ReadOnly) && f.readAll().endsWith('\n');
        },
        5000));
    // The call came back while the opener still runs: one that waited for it would find it gone.
    QVERIFY(pid.open(QIODevice::ReadOnly));
    const auto opener = static_cast<pid_t>(pid.readAll().trimmed().toLongLong());
    pid.close();
    QVERIFY(opener > 0);
    QCOMPARE(::kill(opener, 0), 0);
    QFile args(o.args_file());
    QVERIFY(args.open(QIODevice::ReadOnly));
    // One argument, the folder as it is: no shell between.
    QCOMPARE(QString::fromUtf8(args.readAll()), QStringLiteral("1\n") + folder + QStringLiteral("\n"));
    QTest::qWait(500);
    QVERIFY(boxes.seen.isEmpty());
    ::kill(opener, SIGTERM);
  }

  void nothing_opens_it_and_the_user_is_told_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<bool>("folder");
    QTest::addColumn<QString>("opener");  // empty: none installed
    QTest::addColumn<QString>("what");     // empty: a folder or address of a usual length
    // Longer than any line, with nowhere to break between words: shown whole all the same.
    const QString long_address = QStringLiteral(
        "https://accounts.spotify.com/authorize?client_id=0123456789abcdef0123456789abcdef&response_type=code"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8888%2Fcallback&code_challenge_method=S256"
        "&code_challenge=Zk9Qx3b2sYtq8wLr0mVn5cJh7dEg1uIoPaKsTf4HjXw");
    const QString long_folder = QDir::homePath() + QStringLiteral(
        "/.config/Ostrel/config/plugins/now_playing_pro_with_lyrics_and_album_art_for_the_deck_screen_version_two");
    for (const char* theme : {"dark", "light"}) {
      QTest::addRow("%s, folder, no opener installed", theme) << theme << true << QString() << QString();
      QTest::addRow("%s, folder, the opener finds no program", theme) << theme << true << QStringLiteral("exit 3")
                                                                       << QString();
      QTest::addRow("%s, address, no opener installed", theme) << theme << false << QString() << QString();
      QTest::addRow("%s, address, the opener finds no program", theme) << theme << false << QStringLiteral("exit 4")
                                                                        << QString();
      QTest::addRow("%s, long address", theme) << theme << false << QString() << long_address;
      QTest::addRow("%s, long folder", theme) << theme << true << QString() << long_folder;
    }
  }
  void nothing_opens_it_and_the_user_is_told() {
    QFETCH(QString, theme);
    QFETCH(bool, folder);
    QFETCH(QString, opener);
    QFETCH(QString, what);
    apply_theme(theme);
    Openers o;
    if (!opener.isEmpty()) o.install(opener);
    o.alone();
    BoxWatch boxes;
    QWidget page;
    page.resize(500, 400);
    page.show();
    if (what.isEmpty())
      what = folder ? QDir::homePath() + QStringLiteral("/.config/Ostrel/config/plugins")
                    : QStringLiteral("https://example.invalid/developer#waitlist");
    if (folder) QDir().mkpath(what);
    if (folder) _open_folder_for_user(what, &page);
    else _open_address_for_user(what, &page);
    // Told later, from the event loop: a call that ran the opener to its end and told the user
    // itself would have shown the box by now.
    QVERIFY(boxes.seen.isEmpty());
    QVERIFY(test::wait_until([&] { return !boxes.seen.isEmpty(); }, 5000));
    QTest::qWait(200);
    QCOMPARE(boxes.seen.size(), 1);
    QCOMPARE(boxes.seen[0].title, _not_opened_title(folder));
    QCOMPARE(boxes.seen[0].text, _not_opened_text(folder, what));
    QVERIFY(boxes.seen[0].text.contains(what));
    QVERIFY2(boxes.seen[0].text_contrast >= 4.5, qPrintable(QString::number(boxes.seen[0].text_contrast)));
    QVERIFY2(boxes.seen[0].cut.isEmpty(), qPrintable(boxes.seen[0].cut.join(QLatin1Char('\n'))));
    QString name = QString::fromLatin1(QTest::currentDataTag());
    name.replace(QLatin1String(", "), QLatin1String("_")).replace(QLatin1Char(' '), QLatin1Char('_'));
    boxes.seen[0].shot.save(QDir(open_shot_dir()).filePath(name + QStringLiteral(".png")));
  }
};

OSTREL_QTEST_MAIN(TestOpenForUser)
#include "test_open_for_user.moc"
