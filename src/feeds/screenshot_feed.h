#pragma once
// Desktop screenshots the deck asks for: "SHOT_FULL" captures the primary screen, "SHOT_CROP"
// lets the user drag out a region over every screen, "SHOT_BIG" sends a larger view of the
// last capture. A capture goes to the clipboard, a 240 x 140 preview goes to the deck
// followed by its time and size, and a corner toast offers to save it as a PNG file.
//
// A device-session participant: it wires each reader's request signal and, at quit, closes
// the toast and joins the preview transfers. GUI thread, except the two transfers.
#include "core/owned_threads.h"
#include "device/device_participant.h"

#include <QDateTime>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSettings>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

namespace ostrel {

class CDCReader;
class ScreenshotToast;
class ScreenshotRegionOverlay;

struct ScreenshotOptions {
  // The main window's status line (text, milliseconds); nothing when unset.
  std::function<void(const QString&, int)> show_status;
  // Local time of a capture or save.
  std::function<QDateTime()> now = &QDateTime::currentDateTime;
  // Runs the region overlay; its result code (the overlay may be driven by a test).
  std::function<int(ScreenshotRegionOverlay&)> run_overlay;
};

// The folder PNG files go to: the setting `widget_screenshot_dir`, else the user's
// "Pictures/Ostrel Screenshots".
QString _screenshot_save_dir(QSettings& settings);
// "SHOTMETA=<HH:MM:SS>|<W>x<H>|<state>": the capture's time, size and what became of it.
QString _shot_meta_line(const QDateTime& when, const QSize& size, const QString& state);
// The capture's selection clamped to a W x H image, at least one pixel each way.
QRect _clamp_shot_selection(const QRect& sel, int W, int H);

class ScreenshotFeed : public QObject, public DeviceParticipant {
  Q_OBJECT
 public:
  using ReaderFn = std::function<std::shared_ptr<CDCReader>()>;
  static inline const QString kNoCapture = QStringLiteral("ImageLib missing");

  ScreenshotFeed(ReaderFn get_reader, QSettings* settings, ScreenshotOptions options = {}, QObject* parent = nullptr);
  ~ScreenshotFeed() override;

  QImage _last_shot;
  QPointer<ScreenshotToast> _shot_toast;

  void set_status_sink(std::function<void(const QString&, int)> fn) { _options.show_status = std::move(fn); }
  // The path written, or "" (the status line tells why).
  QString save_last_shot();
  // Tests: waits for the preview transfers started so far.
  void wait_transfers() { _transfers.join_all(); }

  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void quitting() override;

 public slots:
  void _on_screenshot_request(const QString& spec);

 private:
  void status(const QString& text) const;
  std::optional<QImage> capture(bool all_screens, QString* error) const;

  ReaderFn _get_reader;
  QSettings* _settings;
  ScreenshotOptions _options;
  QDateTime _shot_time;
  std::weak_ptr<CDCReader> _shot_reader;
  OwnedThreads _transfers;
};

}  // namespace ostrel
