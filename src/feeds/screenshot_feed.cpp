/*
 * Turns a deck's capture request into a desktop image and hands it to the clipboard, the deck and
 * a toast. _on_screenshot_request grabs the picture through capture, crops it if asked, and stores
 * it in _last_shot together with its time and reader; the larger view and save_last_shot work from
 * that stored state later. Conversion to RGB565 and the preview sends run on threads held by
 * _transfers, which get their own image handle and a weak reader. The destructor and quitting
 * close the toast and join those threads.
 */
#include "feeds/screenshot_feed.h"

#include "core/log.h"
#include "core/paths.h"
#include "device/cdc_reader.h"
#include "device/screen_capture.h"
#include "feeds/deck_time.h"
#include "feeds/rgb565_image.h"
#include "feeds/screenshot_widgets.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

namespace ostrel {

namespace {

QString size_text(const QImage& img) { return QStringLiteral("%1x%2").arg(img.width()).arg(img.height()); }

}  // namespace

QString _screenshot_save_dir(QSettings& settings) {
  const QString dir = settings.value(QStringLiteral("widget_screenshot_dir"), QString()).toString();
  // A setting made only of blanks counts as unset, but any other value is returned untrimmed.
  return dir.trimmed().isEmpty() ? SCREENSHOTS_DIR() : dir;
}

QString _shot_meta_line(const QDateTime& when, const QSize& size, const QString& state) {
  return QStringLiteral("SHOTMETA=") + _clock_24_seconds(when.time()) + QLatin1Char('|') +
         QStringLiteral("%1x%2").arg(size.width()).arg(size.height()) + QLatin1Char('|') + state + QLatin1Char('\n');
}

QRect _clamp_shot_selection(const QRect& sel, int W, int H) {
  // The corner is pinned inside the image first, so the far edge can be forced at least one past
  // it. With W = 100, x = 120 and width 30 give left 99 and right max(100, min(150, 100)) = 100,
  // one column; x = -10 and width 30 give 0 to 20.
  const int left = std::clamp(sel.x(), 0, std::max(0, W - 1));
  const int top = std::clamp(sel.y(), 0, std::max(0, H - 1));
  const int right = std::max(left + 1, std::min(sel.x() + sel.width(), W));
  const int bottom = std::max(top + 1, std::min(sel.y() + sel.height(), H));
  return QRect(left, top, right - left, bottom - top);
}

ScreenshotFeed::ScreenshotFeed(ReaderFn get_reader, QSettings* settings, ScreenshotOptions options, QObject* parent)
    : QObject(parent), _get_reader(std::move(get_reader)), _settings(settings), _options(std::move(options)) {
  // A caller may pass options with an empty clock, and the request handler calls now without
  // checking it.
  if (!_options.now) _options.now = &QDateTime::currentDateTime;
}

ScreenshotFeed::~ScreenshotFeed() {
  // The toast's save callback holds a plain pointer to this feed, so the toast must not outlive
  // it, even when quitting was not called.
  if (_shot_toast) _shot_toast->close();
  _transfers.join_all();
}

void ScreenshotFeed::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Queued delivery runs the slot from this object's event loop, whichever thread emits the
  // signal.
  connect(reader.get(), &CDCReader::screenshot_request, this, &ScreenshotFeed::_on_screenshot_request,
          Qt::QueuedConnection);
}

void ScreenshotFeed::quitting() {
  if (_shot_toast) _shot_toast->close();
  _transfers.join_all();
}

void ScreenshotFeed::status(const QString& text) const {
  if (_options.show_status) _options.show_status(text, 4000);
}

std::optional<QImage> ScreenshotFeed::capture(bool all_screens, QString* error) const {
  const QList<QScreen*> screens = QGuiApplication::screens();
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary || screens.isEmpty()) {
    *error = QStringLiteral("no screen");
    return std::nullopt;
  }
  QImage img;
  if (!all_screens || screens.size() == 1) {
    img = (all_screens ? screens.first() : primary)->grabWindow(0).toImage();
  } else {
    QRect virt;
    // Screens left of or above the primary one have negative coordinates, hence the shift by
    // virt.topLeft() below. With screens at x = -1920 and x = 0, the parts land at 0 and 1920.
    for (QScreen* s : screens) virt = virt.united(s->geometry());
    img = QImage(virt.size(), QImage::Format_RGB32);
    // Gaps between screens of unequal size, and screens whose grab came back null, stay black
    // instead of holding uninitialised pixels.
    img.fill(Qt::black);
    QPainter p(&img);
    for (QScreen* s : screens) {
      const QPixmap part = s->grabWindow(0);
      // Drawing into the screen's geometry size scales a high-density grab down, so the composed
      // image uses desktop coordinates.
      if (!part.isNull()) p.drawPixmap(QRect(s->geometry().topLeft() - virt.topLeft(), s->geometry().size()), part);
    }
  }
  if (img.isNull()) {
    *error = QStringLiteral("the screen could not be read");
    return std::nullopt;
  }
  return img.convertToFormat(QImage::Format_RGB32);
}

void ScreenshotFeed::_on_screenshot_request(const QString& spec) {
  run_contained([&] {
    const std::shared_ptr<CDCReader> reader = _get_reader ? _get_reader() : nullptr;
    if (!reader) return;
    // Only the part before the first comma selects the mode; text other than BIG or CROP means a
    // capture of the primary screen.
    const QString mode = spec.section(QLatin1Char(','), 0, 0);

    if (mode == QLatin1String("BIG")) {
      if (_last_shot.isNull()) return;
      // QImage shares its pixels until one side changes, so the thread keeps this picture even if
      // a newer capture replaces _last_shot.
      const QImage shot = _last_shot;
      const std::weak_ptr<CDCReader> weak = reader;
      _transfers.start([shot, weak] {
        run_contained([&] {
          const auto px = _shot_to_rgb565(shot, 400, 250, false);
          auto r = weak.lock();
          if (px && r) r->send_screenshot_preview(px->bytes, px->width, px->height, QStringLiteral("SHOTBIG"));
        }, QStringLiteral("screenshot big view"));
      });
      return;
    }

    if (!QGuiApplication::primaryScreen()) {
      // Outcomes without a picture put their text in the first field, where _shot_meta_line puts
      // the time, and leave the other two empty.
      reader->write_command(QStringLiteral("SHOTMETA=") + kNoCapture + QStringLiteral("||\n"));
      return;
    }
    const bool crop = mode == QLatin1String("CROP");
    QString error;
    std::optional<QImage> img = capture(crop, &error);
    if (!img) {
      reader->write_command(QStringLiteral("SHOTMETA=Capture failed||\n"));
      status(QStringLiteral("Screenshot failed: ") + error);
      return;
    }
    if (crop) {
      QRect virt;
      // capture returns only pixels, so the desktop rectangle is worked out again to position the
      // overlay over the same area.
      for (QScreen* s : QGuiApplication::screens()) virt = virt.united(s->geometry());
      std::optional<QRect> sel;
      run_contained([&] {
        ScreenshotRegionOverlay overlay(QPixmap::fromImage(*img), virt);
        const int rc = _options.run_overlay ? _options.run_overlay(overlay) : overlay.exec();
        if (rc == QDialog::Accepted) sel = overlay.selected_rect;
      }, QStringLiteral("screenshot region"));
      // Cancelling returns before _last_shot is assigned, so the larger view and saving still
      // refer to the previous capture.
      if (!sel) {
        // The reader may have gone while the overlay was up.
        if (auto r = _get_reader ? _get_reader() : nullptr) r->write_command(QStringLiteral("SHOTMETA=Ready||\n"));
        return;
      }
      *img = img->copy(_clamp_shot_selection(*sel, img->width(), img->height()));
    }

    // Picture, time and reader are replaced together, because save_last_shot reports all three as
    // one capture.
    _last_shot = *img;
    _shot_time = _options.now();
    _shot_reader = reader;
    run_contained([&] { QGuiApplication::clipboard()->setImage(_last_shot); }, QStringLiteral("clipboard"));

    // The text is built here and copied into the thread, so a later capture cannot change the time
    // or size it reports.
    const QString meta = _shot_meta_line(_shot_time, _last_shot.size(), QStringLiteral("Copied"));
    const QImage shot = _last_shot;
    const std::weak_ptr<CDCReader> weak = reader;
    _transfers.start([shot, weak, meta] {
      run_contained([&] {
        const auto px = _shot_to_rgb565(shot, 240, 140, true);
        if (auto r = weak.lock(); r && px) r->send_screenshot_preview(px->bytes, px->width, px->height);
      }, QStringLiteral("screenshot preview"));
      // Written once the transfer let go of the link: the reader drops lines while it holds it.
      if (auto r = weak.lock()) r->write_command(meta);
    });

    // The Save button stores whatever _last_shot holds at the click, so an older toast left open
    // would save the new picture under the old thumbnail.
    if (_shot_toast) _shot_toast->close();
    const QString subtitle = size_text(_last_shot) + QStringLiteral("  ·  ") +
                             _shot_time.toString(QStringLiteral("HH:mm:ss"));
    _shot_toast = new ScreenshotToast(QPixmap::fromImage(_last_shot), subtitle, [this] { save_last_shot(); });
    _shot_toast->show();
  }, QStringLiteral("screenshot request"));
}

QString ScreenshotFeed::save_last_shot() {
  if (_last_shot.isNull()) return QString();
  try {
    // A feed without settings falls back to the default folder.
    const QString dir = _settings ? _screenshot_save_dir(*_settings) : SCREENSHOTS_DIR();
    if (!QDir().mkpath(dir)) throw std::runtime_error(("cannot create " + dir).toStdString());
    const QString path = _screenshot_file_path(dir, _options.now);
    if (!_last_shot.save(path, "PNG")) throw std::runtime_error(("cannot write " + path).toStdString());
    status(QStringLiteral("Screenshot saved: ") + path);
    // The line goes to the reader that asked for the capture and carries the capture's time, not
    // the time of saving. If that reader is gone, the file still counts as saved.
    if (auto r = _shot_reader.lock())
      r->write_command(_shot_meta_line(_shot_time, _last_shot.size(), QStringLiteral("Saved")));
    return path;
  } catch (const std::exception& e) {
    status(QStringLiteral("Save failed: ") + QString::fromUtf8(e.what()));
  }
  return QString();
}

}  // namespace ostrel
