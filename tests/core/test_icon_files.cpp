// Icon files: device sizing, the storage-mode safe name, lookup in the two icon folders, the
// device's stream file-name rule and the merged listing.
#include "core/icon_files.h"
#include "core/paths.h"
#include "support/test_env.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QtTest>

using namespace ostrel;

namespace {

// QImage::save does not make folders, so the parent is created first. The default red is fully
// opaque, which the alpha checks of the resize test depend on. A failed QVERIFY returns from this
// helper only; the calling test goes on.
void write_png(const QString& path, int w, int h, QColor colour = Qt::red) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QImage img(w, h, QImage::Format_ARGB32);
  img.fill(colour);
  QVERIFY(img.save(path, "PNG"));
}

// One byte is enough because the lookup and listing tests go by file name; these files are not
// decodable pictures.
void touch(const QString& path) {
  QDir().mkpath(QFileInfo(path).absolutePath());
  QFile f(path);
  QVERIFY(f.open(QIODevice::WriteOnly));
  f.write("x");
}

}  // namespace

// Qt Test calls init() and cleanup() around every test function and again around each row of a
// _data slot, so files made for one row are not carried into the next through the fixture.
class TestIconFiles : public QObject {
  Q_OBJECT
 private slots:
  // The order counts: home() needs the new environment, and the paths are pointed at res before a
  // test asks for USER_ICONS_DIR() or resolves a name.
  void init() {
    env = std::make_unique<test::TestEnv>();
    res = env->home() + "/res";
    QDir().mkpath(res + "/icons");
    _reset_paths_for_tests(res);
  }
  // Runs after a failed check too, since QVERIFY and QCOMPARE only return from the test function.
  // The environment is therefore gone before init() makes the next one.
  void cleanup() { env.reset(); }

  // Where the scaled picture lands on the transparent canvas.
  void resize_keeps_aspect_and_centres() {
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(QRect, painted);
    const QString src = env->home() + "/src.png", dst = env->home() + "/out/dst.png";
    write_png(src, w, h);
    QDir().mkpath(env->home() + "/out");
    QVERIFY(_resize_icon_for_device(src, dst));
    const QImage out(dst);
    QCOMPARE(out.size(), QSize(32, 32));
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 32; ++x) {
        // The rectangle counts whole pixels: QRect(0, 8, 32, 16) holds rows 8 to 23, leaving rows
        // 0 to 7 and 24 to 31 transparent.
        const bool inside = painted.contains(x, y);
        // Only 0 and 255 pass, so an edge blended with the canvas by smooth scaling would fail
        // here.
        const int alpha = qAlpha(out.pixel(x, y));
        if (inside) QVERIFY2(alpha == 255, qPrintable(QString("opaque expected at %1,%2").arg(x).arg(y)));
        else QVERIFY2(alpha == 0, qPrintable(QString("transparent expected at %1,%2").arg(x).arg(y)));
      }
    }
  }
  void resize_keeps_aspect_and_centres_data() {
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<QRect>("painted");
    QTest::newRow("64x64 down") << 64 << 64 << QRect(0, 0, 32, 32);
    QTest::newRow("16x16 up") << 16 << 16 << QRect(0, 0, 32, 32);
    // The longer side decides the scale: 32/100 makes 100x50 into 32x16, and (32 - 16) / 2 = 8
    // rows stay free above and below.
    QTest::newRow("100x50 wide") << 100 << 50 << QRect(0, 8, 32, 16);
    QTest::newRow("50x100 tall") << 50 << 100 << QRect(8, 0, 16, 32);
  }

  void resize_refuses_what_is_no_image() {
    const QString src = env->home() + "/fake.png", dst = env->home() + "/dst.png";
    QFile f(src);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("this is text, not a picture");
    // Closing writes out the buffered text; otherwise the resize could find an empty file instead
    // of one with the wrong content.
    f.close();
    QVERIFY(!_resize_icon_for_device(src, dst));
    QVERIFY(!QFile::exists(dst));
    QVERIFY(!_resize_icon_for_device(env->home() + "/missing.png", dst));
    // No folder is created for the caller.
    write_png(src, 8, 8);
    // The source is a valid picture this time, so the missing target folder is the one reason left
    // to refuse.
    QVERIFY(!_resize_icon_for_device(src, env->home() + "/nowhere/dst.png"));
  }

  void safe_icon_filename() {
    QFETCH(QString, name);
    QFETCH(QStringList, taken);
    QFETCH(QString, expected);
    const QSet<QString> existing(taken.begin(), taken.end());
    QCOMPARE(_safe_icon_filename(name, existing), expected);
    QCOMPARE(existing.size(), taken.size());  // untouched
  }
  void safe_icon_filename_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("taken");
    QTest::addColumn<QString>("expected");
    const QString forty(40, QChar('a'));
    // Capitals are lowered, the blank becomes an underscore, the "!" leaves no trailing
    // underscore, and the ending is written as lower-case .png.
    QTest::newRow("plain") << "My Icon!.PNG" << QStringList{} << "my_icon.png";
    QTest::newRow("taken once") << "My Icon!.PNG" << QStringList{"my_icon.png"} << "my_icon_1.png";
    QTest::newRow("taken twice") << "My Icon!.PNG" << QStringList{"my_icon.png", "my_icon_1.png"} << "my_icon_2.png";
    QTest::newRow("nothing left") << "---.png" << QStringList{} << "icon.png";
    QTest::newRow("leading dot is a stem") << ".png" << QStringList{} << "png.png";
    // The last ending goes first, leaving "a -- b.c"; the run " -- " then becomes one underscore
    // and the inner dot another.
    QTest::newRow("runs collapse") << "a -- b.c.jpg" << QStringList{} << "a_b_c.png";
    QTest::newRow("cut to 30") << forty + ".png" << QStringList{} << QString(30, 'a') + ".png";
    // The 30-character limit is on the stem with its number: 28 letters plus "_1" make 30, so the
    // stem is cut again to make room.
    QTest::newRow("suffix keeps 28") << forty + ".png" << QStringList{QString(30, 'a') + ".png"}
                                     << QString(28, 'a') + "_1.png";
    QTest::newRow("case-sensitive set") << "vol.png" << QStringList{"VOL.png"} << "vol.png";
  }

  // The bundled file is looked up alone first to show the fallback; adding the user's file of the
  // same name then changes the answer for the same call.
  void resolve_prefers_the_user_folder() {
    touch(res + "/icons/vol.png");
    QCOMPARE(_resolve_icon_path("vol"), res + "/icons/vol.png");
    touch(USER_ICONS_DIR() + "/vol.png");
    QCOMPARE(_resolve_icon_path("vol"), USER_ICONS_DIR() + "/vol.png");
    QCOMPARE(_resolve_icon_path("vol.png"), USER_ICONS_DIR() + "/vol.png");
    QCOMPARE(_resolve_icon_path("pack/vol"), USER_ICONS_DIR() + "/vol.png");
    QCOMPARE(_resolve_icon_path("nothing"), QString());
    QCOMPARE(_resolve_icon_path(""), QString());
  }

  void resolve_keeps_a_png_ending_in_any_case() {
    // Adding ".png" without regard to case would look for vol.PNG.png and find nothing.
    touch(res + "/icons/vol.PNG");
    QCOMPARE(_resolve_icon_path("vol.PNG"), res + "/icons/vol.PNG");
  }

  // After the first "/" is dropped, what is left must still be one name in the folders.
  void resolve_never_leaves_the_icon_folders() {
    // These files lie where the parent rows would lead: from res/icons, "../secret" reaches
    // res/secret.png and "../../secret.png" reaches the one in home. An empty result there means
    // the name was refused, not that no file was found.
    touch(env->home() + "/secret.png");
    touch(res + "/secret.png");
    touch(res + "/icons/ok.png");
    QFETCH(QString, name);
    QCOMPARE(_resolve_icon_path(name), QString());
  }
  void resolve_never_leaves_the_icon_folders_data() {
    QTest::addColumn<QString>("name");
    QTest::newRow("parent after strip") << "x/../secret";
    QTest::newRow("two levels") << "a/../../secret.png";
    QTest::newRow("backslash") << "x/..\\secret";
    QTest::newRow("absolute after strip") << "x//tmp/secret";
    QTest::newRow("dotdot alone") << "..";
  }

  void stream_filename_rule() {
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(_is_valid_stream_filename(name), valid);
  }
  void stream_filename_rule_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("5 chars") << "a.png" << true;
    QTest::newRow("4 chars") << ".png" << false;
    QTest::newRow("capital ending") << "abc.PNG" << false;
    // The length includes the ending: 28 + 4 = 32 is the longest accepted, and "a.png" with 5 the
    // shortest.
    QTest::newRow("32 chars") << QString(28, 'a') + ".png" << true;
    QTest::newRow("33 chars") << QString(29, 'a') + ".png" << false;
    QTest::newRow("leading dash") << "-icon.png" << false;
    QTest::newRow("leading dot") << ".icon.png" << false;
    QTest::newRow("leading underscore") << "_icon.png" << true;
    QTest::newRow("blank") << "my icon.png" << false;
    QTest::newRow("slash") << "dir/icon.png" << false;
    QTest::newRow("json") << "data.json" << true;
    QTest::newRow("txt") << "notes.txt" << true;
    QTest::newRow("jpg") << "icon.jpg" << false;
    QTest::newRow("comma") << "a,b.png" << false;
  }

  // The deck's drive (FAT) keeps an icon's own name, blanks, capitals, commas and accents
  // included; only a name it cannot hold (or one whose ";" would end a macro row's icon field)
  // is changed, the same way every time, and two changed names never meet.
  void drive_names() {
    QFETCH(QString, name);
    QFETCH(QString, kept_as);
    const QString got = _drive_icon_filename(name);
    // An empty kept_as marks a row whose name must change; the exact mark is not fixed here, only
    // its form and that it repeats.
    if (!kept_as.isEmpty()) {
      QCOMPARE(got, kept_as);
    } else {
      QVERIFY2(got != name, qPrintable(got));
      QVERIFY2(_drive_can_hold_filename(got) && !got.contains(';'), qPrintable(got));
      QVERIFY2(got.endsWith(".png") && got.contains(QRegularExpression("~[0-9a-f]{4}\\.png$")), qPrintable(got));
      QCOMPARE(_drive_icon_filename(name), got);  // the same every time
    }
  }
  void drive_names_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kept_as");  // "" when it must change
    QTest::newRow("blank") << "My Icon.png" << "My Icon.png";
    QTest::newRow("capitals") << "UPPER.png" << "UPPER.png";
    QTest::newRow("comma and brackets") << "a, b (c) [d].png" << "a, b (c) [d].png";
    QTest::newRow("accents") << "Café Señal.png" << "Café Señal.png";
    QTest::newRow("stream-rule name") << "spotify-logo.png" << "spotify-logo.png";
    // 251 + 4 = 255 characters is the longest name kept; the row with 252 letters is one over.
    QTest::newRow("255 characters") << QString(251, 'a') + ".png" << QString(251, 'a') + ".png";
    QTest::newRow("colon") << "Scene: Live.png" << "";
    QTest::newRow("question mark") << "What?.png" << "";
    QTest::newRow("quotes, star, angles, bar") << "\"a*<b>|c\".png" << "";
    QTest::newRow("backslash") << "a\\b.png" << "";
    QTest::newRow("line break") << "a\nb.png" << "";
    QTest::newRow("semicolon") << "a;b.png" << "";
    QTest::newRow("reserved device name") << "con.png" << "";
    // The part before the first dot is what counts as the device name, so further dots do not make
    // it acceptable.
    QTest::newRow("reserved, any case, more dots") << "Lpt1.big.png" << "";
    QTest::newRow("256 characters") << QString(252, 'a') + ".png" << "";
    QTest::newRow("trailing dot") << "odd.png." << "";
  }
  void drive_names_never_meet() {
    // Both names clean up to the same "a_b", so only the mark after "~" can keep them apart.
    const QString a = _drive_icon_filename("a:b.png"), b = _drive_icon_filename("a?b.png");
    QVERIFY(a != b);
    QVERIFY(a.startsWith("a_b~") && b.startsWith("a_b~"));
    // The mark has to fit within the 255 characters too, so an overlong stem is shortened before
    // it is added.
    QVERIFY(_drive_icon_filename(QString(300, 'x') + ":.png").size() <= 255);
    // The drive cannot tell the cases apart: neither can the mark.
    QCOMPARE(_drive_icon_filename("A:B.png").toLower(), a.toLower());
    // A reserved name gets an underscore right after its device part, so that part is no longer
    // the bare "con"; its letters keep their case, as Lpt1 shows.
    QCOMPARE(_drive_icon_filename("con.png").left(5), QString("con_~"));
    QCOMPARE(_drive_icon_filename("Lpt1.big.png").left(5), QString("Lpt1_"));
  }

  void collect_merges_and_sorts_without_case() {
    touch(res + "/icons/Vol.png");
    touch(res + "/icons/B.png");
    touch(res + "/icons/notes.txt");
    // A folder with an icon's name must not be listed, so the ending alone does not decide.
    QDir().mkpath(res + "/icons/folder.png");
    touch(USER_ICONS_DIR() + "/vol.png");
    touch(USER_ICONS_DIR() + "/a.png");
    touch(USER_ICONS_DIR() + "/c.PNG");
    const auto all = _collect_all_icons();
    QStringList names, paths;
    for (const auto& [path, name] : all) {
      names << name;
      paths << path;
    }
    // Vol.png and vol.png count as one icon, listed under the user's spelling. Plain character
    // order would put "B.png" before "a.png".
    QCOMPARE(names, QStringList({"a.png", "B.png", "c.PNG", "vol.png"}));
    QCOMPARE(paths.last(), USER_ICONS_DIR() + "/vol.png");
  }

  void collect_with_missing_folders_is_empty() {
    // init() made this folder, so it has to be removed again; a missing folder gives no icons
    // rather than an error.
    QDir(res + "/icons").removeRecursively();
    QVERIFY(_collect_all_icons().empty());
  }

 private:
  // Null between tests; home() may be asked for only from init() until cleanup().
  std::unique_ptr<test::TestEnv> env;
  // Stands for the program's resource folder and lies under env->home(), so each init() sets it
  // anew.
  QString res;
};

OSTREL_QTEST_MAIN(TestIconFiles)
#include "test_icon_files.moc"
