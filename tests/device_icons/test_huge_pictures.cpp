// Every way a picture from outside reaches the screen or the deck, fed a small PNG that
// declares a canvas above the pixel limit (6000 x 6000 grey: a few kilobytes that decode to
// 36 MB, and to 144 MB once scaled): each path shows or writes nothing for it, counts the
// refusal, and costs no memory of the canvas, while the same path still works for an ordinary
// icon.
#include "core/icon_files.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_manager_dialog.h"
#include "device_icons/icon_thumbs.h"
#include "device_icons/icons8_search.h"
#include "mixer/macro_button.h"
#include "support/huge_picture.h"
#include "support/http_fake_server.h"
#include "support/local_favicons.h"
#include "support/test_env.h"
#include "ui/fa_icon.h"
#include "ui/favicon_cache.h"
#include "ui/s5_service_card.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <map>

using namespace ostrel;
using namespace ostrel::test;

namespace {

QByteArray huge_pictures_small_icon() {
  QImage img(48, 48, QImage::Format_ARGB32);
  img.fill(QColor(10, 132, 255));
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

bool label_has_picture(QLabel* l) { return l && !l->pixmap(Qt::ReturnByValue).isNull(); }

}  // namespace

class TestHugePictures : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnv> _env;
  std::unique_ptr<QTemporaryDir> _base;
  std::unique_ptr<QSettings> _settings;
  std::unique_ptr<HttpFakeServer> _server;
  QByteArray _huge, _small;

  // A path under test: given a picture's file name (in the icons folder, on the deck's drive
  // folder and on the loopback server alike), whether a picture came out of it.
  using Path = std::function<bool(const QString& name)>;
  std::map<QString, Path> _paths;

  QString put(const QString& dir, const QString& name, const QByteArray& bytes) {
    QDir().mkpath(dir);
    const QString path = QDir(dir).filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes);
    return path;
  }
  QString drive() const { return QDir(_base->path()).filePath("drive"); }

 private slots:
  void initTestCase() {
    _load_icon_fonts();
    _huge = png_declaring(6000, 6000);
    _small = huge_pictures_small_icon();
    QVERIFY(_huge.size() < 256 * 1024);

    _paths["device icon (icon sync, storage import, plugin icons, Icons8)"] = [this](const QString& name) {
      const QString out = QDir(_base->path()).filePath("out.png");
      QFile::remove(out);
      return _resize_icon_for_device(QDir(ICONS_DIR()).filePath(name), out) && QFile::exists(out);
    };
    _paths["macro button icon"] = [](const QString& name) {
      MacroButton tile("Tile", QString(), name);
      if (!wait_until([&] { return !tile.icon_pending(); }, 10000)) return true;
      return tile.has_icon_image();
    };
    _paths["icon library card"] = [this](const QString& name) {
      IconBrowserDialog lib(_settings.get(), {}, {});
      if (!wait_until([&] { return !lib._pending && lib._thumbs->idle(); }, 10000)) return true;
      QFrame* card = lib._my_cards.value(name);
      return card && label_has_picture(card->findChild<QLabel*>("iconPicture"));
    };
    _paths["deck drive card (storage mode)"] = [this](const QString& name) {
      QFile::copy(QDir(ICONS_DIR()).filePath(name), QDir(drive()).filePath("icons/" + name));
      IconManagerDialog dlg(nullptr, {});
      dlg._drive = drive();
      dlg._refresh_grid();
      if (!wait_until([&] { return dlg._icon_cards.contains(name) && dlg._thumbs->idle(); }, 10000)) return true;
      return label_has_picture(dlg._icon_cards.value(name)->picture);
    };
    _paths["deck drive import (storage mode)"] = [this](const QString& name) {
      IconManagerDialog dlg(nullptr, {});
      dlg._drive = drive();
      dlg._free_space = [](const QString&) { return qint64(-1); };
      dlg._import_files({QDir(ICONS_DIR()).filePath(name)});
      if (!wait_until([&] { return !dlg._drive_busy; }, 10000)) return true;
      return dlg._drop_zone->text() == "Added 1 icon";
    };
    _paths["favicon fetched from the service"] = [this](const QString& name) {
      keep_favicons_local(_server->base() + "/" + name);
      const QString domain = QStringLiteral("example.org");
      QFile::remove(_favicon_path(domain));
      return !_fetch_favicon(domain).isEmpty() && QFile::exists(_favicon_path(domain));
    };
    _paths["favicon from the cache on a label"] = [this](const QString& name) {
      const QString domain = QStringLiteral("cached.example");
      QDir().mkpath(ICON_CACHE_DIR());
      QFile::remove(_favicon_path(domain));
      QFile::copy(QDir(ICONS_DIR()).filePath(name), _favicon_path(domain));
      QLabel label;
      const int refused = _pictures_refused();
      _apply_favicons_async({{&label, domain}}, 22);
      // The batch has nothing to fetch; its answer comes with its 200 ms check, then the
      // picture is decoded off the window's thread.
      wait_until([&] { return label_has_picture(&label) || _pictures_refused() > refused; }, 10000);
      return label_has_picture(&label);
    };
    _paths["service card icon"] = [](const QString& name) {
      _S5ServiceCard card(QDir(ICONS_DIR()).filePath(name), "Service", "A service");
      if (!wait_until([&] { return !card.icon_pending(); }, 10000)) return true;
      return label_has_picture(card._icon);
    };
    _paths["Icons8 thumbnail"] = [this](const QString& name) {
      _Icons8Popup pop(_settings.get());
      const int refused = _pictures_refused();
      QWidget* card = pop._make_card(_server->url("/" + name), "slug", "ios");
      QLabel* img = card->findChild<QLabel*>("i8Image");
      // A refused picture still ends its work, whose answer the card then gets: only after that
      // can it tell that no picture came.
      wait_until([&] { return label_has_picture(img) || (_pictures_refused() > refused && _off_gui_running() == 0); },
                 10000);
      QCoreApplication::sendPostedEvents();
      return label_has_picture(img);
    };
    _paths["Icons8 download"] = [this](const QString& name) {
      _Icons8Popup pop(_settings.get());
      pop._download(_server->url("/" + name), "got");
      wait_until([&] { return !pop._status->text().startsWith("Downloading"); }, 20000);
      return pop._status->text() == "Saved: got.png";
    };
  }

  void init() {
    _base = std::make_unique<QTemporaryDir>();
    _reset_paths_for_tests(_base->path());
    _settings = std::make_unique<QSettings>(QDir(_base->path()).filePath("s.ini"), QSettings::IniFormat);
    put(ICONS_DIR(), "huge.png", _huge);
    put(ICONS_DIR(), "small.png", _small);
    QDir().mkpath(QDir(drive()).filePath("icons"));
    const QByteArray huge = _huge, small = _small;
    _server = std::make_unique<HttpFakeServer>([huge, small](httplib::Server& s) {
      s.Get(R"(/(huge|small)\.png(/.*)?)", [huge, small](const httplib::Request& req, httplib::Response& res) {
        const QByteArray& body = req.matches[1].str() == "huge" ? huge : small;
        res.set_content(body.toStdString(), "image/png");
      });
    });
  }
  void cleanup() {
    _stop_off_gui_work();
    _server.reset();
    _settings.reset();
    _reset_paths_for_tests();
    _base.reset();
  }

  void every_path_refuses_the_declared_canvas_data() {
    QTest::addColumn<QString>("path");
    for (const auto& [name, fn] : _paths) QTest::newRow(qPrintable(name)) << name;
  }
  void every_path_refuses_the_declared_canvas() {
    QFETCH(QString, path);
    const Path& through = _paths.at(path);
    QVERIFY2(through("small.png"), "an ordinary icon must come through");
    const int refused = _pictures_refused();
    const bool measured = reset_peak_resident();
    const qint64 before = peak_resident_kib();
    QVERIFY2(!through("huge.png"), "the huge picture came through");
    QVERIFY(_pictures_refused() > refused);
    // Qt's own first use of a path costs some; the canvas would cost 36 MB and more.
    if (measured) {
      const qint64 grown = peak_resident_kib() - before;
      QVERIFY2(grown < 24 * 1024, qPrintable(QStringLiteral("peak grew by %1 KiB").arg(grown)));
    }
  }
};

OSTREL_QTEST_MAIN(TestHugePictures)
#include "test_huge_pictures.moc"
