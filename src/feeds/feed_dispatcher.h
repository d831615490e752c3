#pragma once
// Which feeds run for what the deck's screen shows. The deck reports every page it brings up
// ("STATE,PAGE,<page>", "STATE,QA,...") and every widget its MULTI page switches to
// ("STATE,WIDGET,<mode>"); the dispatcher records both and keeps exactly the feeds running
// that the visible widget and page need.
//
// A feed joins in one place: add_widget_feed / add_page_feed with the name the deck sends.
// Its contract (DeviceFeed):
//  - start: first stops what runs, then begins afresh, so a repeated report restarts it;
//  - stop: safe at any time, also when not running, and leaves the feed as built;
//  - a sender writes only while its widget (or page) is the active one and a reader exists
//    (widget_shown / send_widget_line), dropping the data otherwise.
//
// As a device-session participant the dispatcher connects every reader's view signals,
// stops the feeds that follow the reader when it is torn down (the others write nothing
// without one), and shuts every feed down at quit before "REBOOT" goes out. GUI thread,
// except where a method says "any thread".
#include "device/device_participant.h"
#include "device/guarded_text.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace ostrel {

class CDCReader;

// What the deck showed before a report and what it shows now.
struct ViewChange {
  QString previous;       // the widget (or page) before the report
  QString current;        // the one reported
  QString active_widget;  // the MULTI widget after the report ("" none)
  QString active_screen;  // the page after the report
};

class DeviceFeed {
 public:
  virtual ~DeviceFeed() = default;
  // The feed's widget or page was reported (also again).
  virtual void start(const ViewChange& change) = 0;
  virtual void stop() = 0;
  // Its page (or widget) gave way to `change.current`; most feeds just stop.
  virtual void left(const ViewChange& change) {
    (void)change;
    stop();
  }
  // Quit: stop and end every thread the feed owns (fetches left to finish included).
  virtual void shutdown() { stop(); }
  // A new reader: connect the reader signals the feed handles (queued).
  virtual void reader_started(const std::shared_ptr<CDCReader>& reader) { (void)reader; }
};

struct FeedOptions {
  // Stopped when the reader is torn down (Disconnect, Reconnect, storage mode, quit).
  bool stops_with_reader = false;
};

class FeedDispatcher : public QObject, public DeviceParticipant {
  Q_OBJECT
 public:
  using ReaderFn = std::function<std::shared_ptr<CDCReader>()>;

  // Widgets the deck knows, in the order a widget change visits them; other names come after,
  // in the order they were added.
  static const QStringList& widget_order();
  static const QStringList& page_order();
  static inline const QString kCustom = QStringLiteral("CUSTOM");

  explicit FeedDispatcher(ReaderFn get_reader, QObject* parent = nullptr);

  // A feed may serve a widget and a page (now playing); it is told of a reader and shut down
  // once. Feeds live until the dispatcher goes, or are removed first.
  void add_widget_feed(const QString& widget, DeviceFeed* feed, FeedOptions options = {});
  void add_page_feed(const QString& page, DeviceFeed* feed, FeedOptions options = {});
  void remove_feed(DeviceFeed* feed);
  // Starts the feed of `widget` afresh when that widget is the active one (its settings
  // changed); false when another widget shows.
  bool restart_widget_feed(const QString& widget);

  // Any thread.
  QString active_widget() const { return _active_widget.get(); }
  QString active_screen() const { return _active_screen.get(); }
  std::shared_ptr<CDCReader> _get_active_reader() const { return _get_reader ? _get_reader() : nullptr; }

  // Records `page` as shown without telling any feed (the deck's lyrics switch brings its
  // music page up by itself).
  void note_screen(const QString& page) { _active_screen = page; }

  // True while the widget (page) is the active one and a reader exists.
  bool widget_shown(const QString& widget) const;
  bool page_shown(const QString& page) const;
  // Writes `line` (without its "\n") when the widget (page) is shown; false when dropped.
  bool send_widget_line(const QString& widget, const QString& line) const;
  bool send_page_line(const QString& page, const QString& line) const;

  // DeviceParticipant.
  void reader_started(const std::shared_ptr<CDCReader>& reader) override;
  void readers_stopping() override;
  void quitting() override;

 public slots:
  void _on_widget_changed(const QString& mode);
  void _on_screen_changed(const QString& page);

 private:
  struct Entry {
    QString name;
    DeviceFeed* feed;
    FeedOptions options;
    int rank;
  };
  void add(std::vector<Entry>& list, const QStringList& order, const QString& name, DeviceFeed* feed,
           FeedOptions options);
  // Every feed once, widgets first (the custom widget last), then pages.
  std::vector<DeviceFeed*> distinct_feeds() const;
  // The built-in widget feeds (not the custom widget), stopped as the MULTI page goes.
  void stop_widget_feeds();
  void end_custom_widget();
  static void contained(const QString& what, const std::function<void()>& fn);

  ReaderFn _get_reader;
  std::vector<Entry> _widgets;
  std::vector<Entry> _pages;
  int _added = 0;
  GuardedText _active_widget;
  GuardedText _active_screen;
};

}  // namespace ostrel
