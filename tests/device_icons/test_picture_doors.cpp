// Pictures from outside in the forms that hide a huge decode, endless work or name another
// file, each through each door a picture comes in by: a macro button's icon, the icon library,
// an icon pack shown in the icon picker, a plugin catalog picture, a media session's cover, a
// plugin's widget picture, an icon made for the deck (its drive, the library's sync, an Icons8
// download, a plugin's icons), a downloaded cover and a favicon. Every one is judged by what it
// is, not by its name (all are called *.png): none reaches the screen or the deck, none costs
// more than 100 MB above where the process stood, none works past its deadline (a GIF whose
// codes stand for a billion pixels, a JPEG that codes one band 20,000 times, a PNG whose rows
// inflate on to 900 MB), none is read on the window's thread, none opens the pipe a drawing
// names, and each is named in the log. An ordinary icon still comes through every door, and
// so do the pictures within the limits that carry text beside their pixels, are large enough
// that a copy of them on the way costs more than they do, or that the reader could only
// scale by holding them whole twice (interlaced), all within the same 100 MB. And 24 button
// icons of one large picture, decoded side by side, stay within the decode budget together.
#include "core/decode_budget.h"
#include "core/icon_files.h"
#include "core/off_gui.h"
#include "core/paths.h"
#include "core/picture_decoder.h"
#include "device_icons/icon_browser_dialog.h"
#include "device_icons/icon_packs.h"
#include "device_icons/icon_thumbs.h"
#include "feeds/cover_cache.h"
#include "feeds/now_playing_rig.h"
#include "feeds/rgb565_image.h"
#include "mixer/icon_picker.h"
#include "mixer/macro_button.h"
#include "plugins/discover_hero.h"
#include "support/http_fake_server.h"
#include "support/huge_picture.h"
#include "support/local_favicons.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/watched_pipe.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QLabel>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtEndian>
#include <QtTest>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <zip.h>

using namespace ostrel;
using namespace ostrel::test;

namespace picture_doors {

constexpr int kDoorDeadlineMs = 30000;
constexpr qint64 kGrowthLimitKib = 100 * 1024;

QByteArray le16(int v) {
  QByteArray b(2, '\0');
  qToLittleEndian<quint16>(static_cast<quint16>(v), reinterpret_cast<uchar*>(b.data()));
  return b;
}
QByteArray le32(quint32 v) {
  QByteArray b(4, '\0');
  qToLittleEndian<quint32>(v, reinterpret_cast<uchar*>(b.data()));
  return b;
}
QByteArray be32(quint32 v) {
  QByteArray b(4, '\0');
  qToBigEndian<quint32>(v, reinterpret_cast<uchar*>(b.data()));
  return b;
}


// An icon container whose one entry claims 256 x 256 and holds `inner`.
QByteArray ico_over(const QByteArray& inner) {
  QByteArray out("\x00\x00\x01\x00\x01\x00", 6);
  out += QByteArray("\x00\x00\x00\x00", 4) + le16(1) + le16(32) + le32(static_cast<quint32>(inner.size())) + le32(22);
  return out + inner;
}

// An Apple icon container with one 1024 x 1024 entry holding `inner`.
QByteArray icns_over(const QByteArray& inner) {
  const QByteArray entry = QByteArray("ic10") + be32(static_cast<quint32>(inner.size() + 8)) + inner;
  return QByteArray("icns") + be32(static_cast<quint32>(entry.size() + 8)) + entry;
}

QByteArray svg_with_image(const QByteArray& href) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"32\" "
         "height=\"32\"><image x=\"0\" y=\"0\" width=\"32\" height=\"32\" xlink:href=\"" +
         href + "\"/></svg>";
}

// A run-length TGA of w x h 32-bit pixels (no magic of its own: readers guess it).
QByteArray tga_rle(int w, int h) {
  QByteArray out(18, '\0');
  out[2] = 10;
  out.replace(12, 2, le16(w));
  out.replace(14, 2, le16(h));
  out[16] = 32;
  out[17] = 0x28;
  const QByteArray packet("\xff\x20\x40\x60\xff", 5);  // 128 pixels of one colour
  const qint64 packets = (qint64(w) * h + 127) / 128;
  out.reserve(static_cast<int>(out.size() + packets * 5));
  for (qint64 i = 0; i < packets; ++i) out += packet;
  return out;
}

QByteArray progressive_jpeg(int w, int h) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(QColor(40, 90, 160));
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  QImageWriter writer(&buf, "jpeg");
  writer.setProgressiveScanWrite(true);
  writer.write(img);
  return out;
}

QByteArray ordinary_icon() {
  QImage img(48, 48, QImage::Format_ARGB32);
  img.fill(QColor(10, 132, 255));
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return out;
}

QByteArray zip_of(const QString& name, const QByteArray& data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  zip_file_add(z, name.toUtf8().constData(), zip_source_buffer(z, data.constData(), static_cast<zip_uint64_t>(data.size()), 0),
               ZIP_FL_OVERWRITE);
  zip_source_keep(src);
  zip_close(z);
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(src);
  zip_source_seek(src, 0, SEEK_SET);
  QByteArray out(static_cast<int>(size), Qt::Uninitialized);
  zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

bool label_has_picture(QLabel* l) { return l && !l->pixmap(Qt::ReturnByValue).isNull(); }

QByteArray read_file(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Runs `work` on a thread of its own, as a worker would; whether it ended before the deadline
// (a thread that did not is left to end on its own) and what it said.
bool on_a_worker(const std::function<bool()>& work, bool* rested) {
  auto said = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::thread t([work, said, finished] {
    *said = work();
    *finished = true;
  });
  *rested = wait_until([&] { return finished->load(); }, kDoorDeadlineMs);
  if (*rested)
    t.join();
  else
    t.detach();
  return *rested && said->load();
}

}  // namespace picture_doors

using namespace picture_doors;

class TestPictureDoors : public QObject {
  Q_OBJECT
  std::unique_ptr<QTemporaryDir> _base;
  std::unique_ptr<QSettings> _settings;
  // The picture a drawing names: a pipe, at the same path in every case.
  std::unique_ptr<test::WatchedPipe> _pipe;

  // The forms, made once (small on disk; the pipe the drawing names is made per case).
  std::map<QString, std::function<QByteArray()>> _forms;
  std::map<QString, QByteArray> _made;
  QSet<QString> _shown;  // the forms that are pictures to show; every other is refused

  // A door: given the file of a picture (its name ends in .png) and a short title for it,
  // shows it the way the program does and says whether a picture came out; `rested` tells
  // whether the door came to rest before its deadline.
  using Door = std::function<bool(const QString& path, const QString& title, bool* rested)>;
  std::map<QString, Door> _doors;
  // What the case under way logged: a door that hands its picture on to be judged later comes to
  // rest once the picture is shown or named as refused.
  LogCapture* _log = nullptr;
  bool refused(const QString& name) const {
    if (!_log) return false;
    for (const QString& m : _log->messages())
      if (m.startsWith("[Picture] ") && m.contains(name) && m.contains("not shown")) return true;
    return false;
  }

  QByteArray form(const QString& name) {
    auto it = _made.find(name);
    if (it == _made.end()) it = _made.emplace(name, _forms.at(name)()).first;
    return it->second;
  }

 private slots:
  void initTestCase() {
    _forms["ordinary icon"] = [] { return picture_doors::ordinary_icon(); };
    _forms["SVGZ inflating to 300 MB"] = [] {
      return test::gzip_bomb("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\"><!--", 300, "--></svg>");
    };
    _forms["ICO of 256 x 256 over an 8000 x 8000 PNG"] = [] { return picture_doors::ico_over(png_declaring(8000, 8000)); };
    _forms["ICNS over an 8000 x 8000 PNG"] = [] { return picture_doors::icns_over(png_declaring(8000, 8000)); };
    _forms["SVG with an 8000 x 8000 data: PNG"] = [] {
      return picture_doors::svg_with_image("data:image/png;base64," + png_declaring(8000, 8000).toBase64());
    };
    _forms["SVG naming a pipe"] = [this] { return picture_doors::svg_with_image(QFile::encodeName(_pipe->path())); };
    _forms["16-bit PNG of 5000 x 5000"] = [] { return png_declaring(5000, 5000, 16, 6); };
    _forms["progressive JPEG of 5000 x 5000"] = [] { return picture_doors::progressive_jpeg(5000, 5000); };
    _forms["run-length TGA of 5000 x 5000"] = [] { return picture_doors::tga_rle(5000, 5000); };
    // Pictures the program shows: within the limits, but what is read beside them or what is
    // made of them on the way to the screen or the deck could cost far more than they do.
    _forms["icon carrying 126 MB of compressed text"] = [] {
      const QByteArray inflating = qCompress(QByteArray(7'900'000, 'T'), 9).mid(4);
      QByteArray text;
      for (int i = 0; i < 16; ++i) text += png_chunk("zTXt", "Comment" + QByteArray::number(i) + QByteArray(2, '\0') + inflating);
      const QByteArray icon = picture_doors::ordinary_icon();
      return icon.left(8 + 25) + text + icon.mid(8 + 25);
    };
    _forms["grey PNG of 5000 x 5000"] = [] { return png_declaring(5000, 5000); };
    _forms["RGBA PNG of 4096 x 4096"] = [] { return png_declaring(4096, 4096, 8, 6); };
    // Small files whose decode works without end: the work is held to what the pixels need.
    _forms["GIF of 16 x 16 whose codes stand for a billion pixels"] = [] { return gif_of_long_codes(16, 16, 1'000'000'000); };
    _forms["progressive JPEG of 4720 x 4720 coding one band 20,000 times"] = [] { return jpeg_scanning_again(4720, 4720, 20000); };
    _forms["PNG of 1 x 1 inflating to 900 MB of zeros after its row"] = [] { return png_of_zeros(1, 1, 8, 6, false, 900ll << 20); };
    _forms["interlaced RGBA PNG of 4096 x 4096"] = [] { return png_of_zeros(4096, 4096, 8, 6, true); };
    _forms["GIF of 2896 x 2896 in 6 KB"] = [] { return gif_of_long_codes(2896, 2896, 2896ll * 2896); };
    _shown = {"ordinary icon", "icon carrying 126 MB of compressed text", "grey PNG of 5000 x 5000", "RGBA PNG of 4096 x 4096",
              "interlaced RGBA PNG of 4096 x 4096", "GIF of 2896 x 2896 in 6 KB"};

    _doors["macro button icon"] = [](const QString& path, const QString&, bool* rested) {
      MacroButton tile("Tile", QString(), QFileInfo(path).completeBaseName());
      *rested = wait_until([&] { return !tile.icon_pending(); }, picture_doors::kDoorDeadlineMs);
      return tile.has_icon_image();
    };
    _doors["icon library"] = [this](const QString& path, const QString&, bool* rested) {
      IconBrowserDialog lib(_settings.get(), {}, {});
      *rested = wait_until([&] { return !lib._pending && lib._thumbs->idle(); }, picture_doors::kDoorDeadlineMs);
      QFrame* card = lib._my_cards.value(QFileInfo(path).fileName());
      return card && picture_doors::label_has_picture(card->findChild<QLabel*>("iconPicture"));
    };
    _doors["icon pack, then the icon picker"] = [](const QString& path, const QString&, bool* rested) {
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      const QByteArray zip = picture_doors::zip_of(QFileInfo(path).fileName(), f.readAll());
      QFile::remove(path);  // the pack brings it
      HttpsFakeServer server([zip](httplib::Server& s) {
        s.Get("/pack.zip", [zip](const httplib::Request&, httplib::Response& res) {
          res.set_content(zip.toStdString(), "application/zip");
        });
      });
      qputenv("SSL_CERT_FILE", server.ca_cert().toUtf8());
      _IconPackDownloadWorker worker(server.url("/pack.zip"), ICONS_DIR());
      QSignalSpy done(&worker, qOverload<int, const QStringList&>(&_IconPackDownloadWorker::finished));
      QSignalSpy failed(&worker, &_IconPackDownloadWorker::error);
      worker.start();
      if (!wait_until([&] { return done.size() + failed.size() > 0; }, picture_doors::kDoorDeadlineMs) || done.size() != 1) {
        qWarning() << "the pack was not installed:" << failed;
        *rested = false;
        return false;
      }
      _InlineIconPicker picker;
      *rested = wait_until([&] { return !picker.loading(); }, picture_doors::kDoorDeadlineMs);
      for (const auto& cell : picker.cells())
        if (cell.value == QFileInfo(path).completeBaseName()) return !cell.button->icon().isNull();
      return false;
    };
    _doors["plugin catalog picture"] = [](const QString& path, const QString&, bool* rested) {
      const QString cached = QDir(PLUGIN_CACHE_DIR()).filePath(QFileInfo(path).fileName());
      QDir().mkpath(PLUGIN_CACHE_DIR());
      QFile::rename(path, cached);
      // Its picture is read once it is on screen.
      _DiscoverHero hero(12, cached, true, false);
      hero.resize(240, 180);
      hero.show();
      *rested = wait_until([&] { return hero.picture_settled(); }, picture_doors::kDoorDeadlineMs);
      QCoreApplication::processEvents();  // the answer of the work just ended
      return hero.has_picture();
    };
    _doors["media session cover"] = [this](const QString& path, const QString& title, bool* rested) {
      np::Rig r;
      if (!r.open("smtc")) {
        *rested = false;
        return false;
      }
      QFile f(path);
      f.open(QIODevice::ReadOnly);
      NowPlayingRecord rec = np::track("1");
      rec.title = title;
      rec.art_bytes = f.readAll();
      r.feed->_on_spotify_data(make_now_playing(rec));
      // The title goes to the deck with the cover, or on its own once the cover is refused or
      // has kept it waiting as long as the deck's text may wait; the cover follows when it comes.
      // At rest when the title is there and the cover either reached the deck or was refused.
      *rested = wait_until(
          [&] {
            return r.lines().contains("SPOTIFYTITLE=" + title) && (!r.art().isEmpty() || refused(title));
          },
          picture_doors::kDoorDeadlineMs);
      return !r.art().isEmpty();
    };
    _doors["plugin widget picture"] = [](const QString& path, const QString&, bool* rested) {
      // A plugin hands it over on its own thread.
      auto result = std::make_shared<std::optional<QByteArray>>();
      auto finished = std::make_shared<std::atomic<bool>>(false);
      std::thread t([path, result, finished] {
        *result = _wimg_source_to_rgb565(ImageSource(path), 240, 140);
        *finished = true;
      });
      *rested = wait_until([&] { return finished->load(); }, picture_doors::kDoorDeadlineMs);
      if (*rested)
        t.join();
      else
        t.detach();
      return *rested && result->has_value();
    };
    _doors["icon made for the deck"] = [](const QString& path, const QString&, bool* rested) {
      const QString made = path + ".deck.png";
      return picture_doors::on_a_worker([path, made] { return _resize_icon_for_device(path, made); }, rested);
    };
    _doors["cover download"] = [](const QString& path, const QString& title, bool* rested) {
      const std::string body = picture_doors::read_file(path).toStdString();
      HttpFakeServer server([body](httplib::Server& s) {
        s.Get(R"(/covers/.*)", [body](const httplib::Request&, httplib::Response& res) {
          res.set_header("Connection", "close");  // the pooled session would keep it, and the server's end wait for it
          res.set_content(body, "image/png");
        });
      });
      const QString url = server.url("/covers/" + title + ".png");
      return picture_doors::on_a_worker([url] { return _spot_fetch_cover_rgb565(url, 80).has_value(); }, rested);
    };
    _doors["favicon"] = [](const QString& path, const QString& title, bool* rested) {
      const std::string body = picture_doors::read_file(path).toStdString();
      HttpFakeServer server([body](httplib::Server& s) {
        s.Get("/s2/favicons", [body](const httplib::Request&, httplib::Response& res) {
          res.set_header("Connection", "close");
          res.set_content(body, "image/png");
        });
      });
      keep_favicons_local(server.url(""));
      const QString domain = title + ".example";
      auto found = std::make_shared<std::optional<bool>>();
      _fetch_favicons_async({domain}, nullptr, [found, domain](const QHash<QString, QString>& r) { *found = r.contains(domain); });
      *rested = wait_until([&] { return found->has_value(); }, picture_doors::kDoorDeadlineMs);
      return *rested && **found;
    };
  }

  void init() {
    _base = std::make_unique<QTemporaryDir>();
    _reset_paths_for_tests(_base->path());
    _settings = std::make_unique<QSettings>(QDir(_base->path()).filePath("s.ini"), QSettings::IniFormat);
    QDir().mkpath(ICONS_DIR());
    _pipe = std::make_unique<test::WatchedPipe>(QStringLiteral("ostrel-picture-doors"));
    QVERIFY(_pipe->made());
  }
  void cleanup() {
    _stop_off_gui_work();
    _settings.reset();
    _reset_paths_for_tests();
    _base.reset();
    _pipe.reset();
  }

  void every_form_through_every_door_data() {
    QTest::addColumn<QString>("form");
    QTest::addColumn<QString>("door");
    for (const auto& [form, make] : _forms)
      for (const auto& [door, run] : _doors)
        QTest::newRow(qPrintable(form + " / " + door)) << form << door;
  }
  void every_form_through_every_door() {
    QFETCH(QString, form);
    QFETCH(QString, door);
    const bool ordinary = _shown.contains(form);
    const QByteArray bytes = this->form(form);
    QVERIFY(bytes.size() < 4 * 1024 * 1024);
    // Its own name in every case: the log names each picture once.
    static int serial = 0;
    const QString name = QStringLiteral("pic%1").arg(++serial);
    const QString path = QDir(ICONS_DIR()).filePath(name + ".png");
    {
      QFile f(path);
      QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    }

    LogCapture log;
    _log = &log;
    struct Forget {
      LogCapture*& log;
      ~Forget() { log = nullptr; }
    } forget{_log};
    const int on_window_thread = _pictures_decoded_on_window_thread();
    const bool measured = reset_peak_resident();
    const qint64 before = peak_resident_kib();
    bool rested = false;
    const bool shown = _doors.at(door)(path, name, &rested);
    const qint64 grown = peak_resident_kib() - before;

    if (measured) qInfo("peak grew by %lld KiB", grown);
    QVERIFY2(rested, "the door did not come to rest");
    QVERIFY2(!_pipe->finish(), "the pipe the drawing names was opened");
    QVERIFY2(_pictures_decoded_on_window_thread() == on_window_thread, "read on the window's thread");
    if (measured) QVERIFY2(grown < picture_doors::kGrowthLimitKib, qPrintable(QStringLiteral("peak grew by %1 MB").arg(grown / 1024)));
    QCOMPARE(shown, ordinary);
    if (!ordinary) QVERIFY2(refused(name), qPrintable(log.messages().join("\n")));
  }

  // 24 button icons of one large picture, decoded side by side off the window's thread: each
  // waits its turn, every one is shown, and together they take no more than the budget.
  void button_icons_side_by_side_stay_within_the_budget_data() {
    QTest::addColumn<QString>("form");
    QTest::newRow("interlaced RGBA PNG of 4096 x 4096") << "interlaced RGBA PNG of 4096 x 4096";
    QTest::newRow("GIF of 2896 x 2896 in 6 KB") << "GIF of 2896 x 2896 in 6 KB";
  }
  void button_icons_side_by_side_stay_within_the_budget() {
    QFETCH(QString, form);
    const QByteArray bytes = this->form(form);
    {
      QFile f(QDir(ICONS_DIR()).filePath("large.png"));
      QVERIFY(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size());
    }
    const int on_window_thread = _pictures_decoded_on_window_thread();
    const bool measured = reset_peak_resident();
    const qint64 before = peak_resident_kib();
    std::vector<std::unique_ptr<MacroButton>> tiles;
    for (int i = 0; i < 24; ++i) tiles.push_back(std::make_unique<MacroButton>(QStringLiteral("Tile %1").arg(i), QString(), "large"));
    QVERIFY(wait_until([&] { return std::none_of(tiles.begin(), tiles.end(), [](const auto& t) { return t->icon_pending(); }); },
                       4 * picture_doors::kDoorDeadlineMs));
    const qint64 grown = (peak_resident_kib() - before) * 1024;
    if (measured) qInfo("24 icons: peak grew by %lld MB", grown >> 20);
    for (const auto& t : tiles) QVERIFY(t->has_icon_image());
    QCOMPARE(_pictures_decoded_on_window_thread(), on_window_thread);
    if (measured)
      QVERIFY2(grown < kDecodeBudgetBytes + 32 * 1024 * 1024, qPrintable(QStringLiteral("peak grew by %1 MB").arg(grown >> 20)));
  }
};

OSTREL_QTEST_MAIN(TestPictureDoors)
#include "test_picture_doors.moc"
