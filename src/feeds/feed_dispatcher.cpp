/*
 * Turns the deck's reports of its visible widget and page into start, left and stop calls on the
 * registered feeds. Both change handlers arrive queued from the reader; each records the new name
 * before it calls a feed, so a feed that sends a line from its start already counts as shown.
 * Calls into feeds run through contained with a label, and walks use copies of the lists because a
 * feed may join or leave during its own call. A lost reader stops the feeds that asked for it, and
 * quitting shuts each feed down once.
 */
#include "feeds/feed_dispatcher.h"

#include "core/log.h"
#include "device/cdc_reader.h"

#include <algorithm>

namespace ostrel {

// The position here is the rank that add sorts by: CUSTOM has 0, PRINTER has 8, and a name not
// listed gets 9 or more.
const QStringList& FeedDispatcher::widget_order() {
  static const QStringList order = {kCustom,
                                    QStringLiteral("TIME"),
                                    QStringLiteral("WEATHER"),
                                    QStringLiteral("STOCKS"),
                                    QStringLiteral("STATS"),
                                    QStringLiteral("SPOTIFY"),
                                    QStringLiteral("OBS"),
                                    QStringLiteral("SMARTHOME"),
                                    QStringLiteral("PRINTER")};
  return order;
}

const QStringList& FeedDispatcher::page_order() {
  static const QStringList order = {QStringLiteral("STATS"), QStringLiteral("OBSMODE"), QStringLiteral("SPOTIFY")};
  return order;
}

FeedDispatcher::FeedDispatcher(ReaderFn get_reader, QObject* parent)
    : QObject(parent), _get_reader(std::move(get_reader)) {}

void FeedDispatcher::add(std::vector<Entry>& list, const QStringList& order, const QString& name, DeviceFeed* feed,
                         FeedOptions options) {
  // An empty name is refused because "" stands for no active widget; an entry with that name would
  // match whenever nothing is shown.
  if (!feed || name.isEmpty()) return;
  const int known = order.indexOf(name);
  // _added counts the feeds of both lists and never goes down, so unlisted names keep the order in
  // which they were added: with nine known widgets and four feeds added before, the new one gets
  // rank 13.
  const int rank = known >= 0 ? known : order.size() + _added;
  ++_added;
  Entry e{name, feed, options, rank};
  // Inserting behind equal ranks keeps the list sorted and lets feeds that share a name run in the
  // order they were added.
  list.insert(std::upper_bound(list.begin(), list.end(), e, [](const Entry& a, const Entry& b) { return a.rank < b.rank; }),
              e);
}

void FeedDispatcher::add_widget_feed(const QString& widget, DeviceFeed* feed, FeedOptions options) {
  add(_widgets, widget_order(), widget, feed, options);
}

void FeedDispatcher::add_page_feed(const QString& page, DeviceFeed* feed, FeedOptions options) {
  add(_pages, page_order(), page, feed, options);
}

// Drops every entry of the feed, whatever names it was added under, but does not stop it.
void FeedDispatcher::remove_feed(DeviceFeed* feed) {
  auto gone = [feed](const Entry& e) { return e.feed == feed; };
  _widgets.erase(std::remove_if(_widgets.begin(), _widgets.end(), gone), _widgets.end());
  _pages.erase(std::remove_if(_pages.begin(), _pages.end(), gone), _pages.end());
}

bool FeedDispatcher::restart_widget_feed(const QString& widget) {
  if (widget.isEmpty() || active_widget() != widget) return false;
  // Previous and current are the same name, just as when the deck reports the same widget twice,
  // so a feed sees one kind of restart.
  const ViewChange change{widget, widget, widget, active_screen()};
  bool restarted = false;
  for (const Entry& e : std::vector<Entry>(_widgets)) {
    if (e.name != widget) continue;
    contained(QStringLiteral("restarting the %1 feed").arg(e.name), [&] { e.feed->start(change); });
    restarted = true;
  }
  return restarted;
}

bool FeedDispatcher::widget_shown(const QString& widget) const {
  return !widget.isEmpty() && active_widget() == widget && _get_active_reader() != nullptr;
}

bool FeedDispatcher::page_shown(const QString& page) const {
  return !page.isEmpty() && active_screen() == page && _get_active_reader() != nullptr;
}

// True means the line was handed to the reader, not that the port took it: the result of
// write_command is not looked at.
bool FeedDispatcher::send_widget_line(const QString& widget, const QString& line) const {
  if (active_widget() != widget) return false;
  const std::shared_ptr<CDCReader> reader = _get_active_reader();
  if (!reader) return false;
  reader->write_command(line + QLatin1Char('\n'));
  return true;
}

bool FeedDispatcher::send_page_line(const QString& page, const QString& line) const {
  if (active_screen() != page) return false;
  const std::shared_ptr<CDCReader> reader = _get_active_reader();
  if (!reader) return false;
  reader->write_command(line + QLatin1Char('\n'));
  return true;
}

void FeedDispatcher::contained(const QString& what, const std::function<void()>& fn) { run_contained(fn, what); }

// The custom widget's feed comes after the pages here, although it ranks first in _widgets. A feed
// with several entries keeps its earliest place, and the custom entry does not count as earlier.
std::vector<DeviceFeed*> FeedDispatcher::distinct_feeds() const {
  std::vector<DeviceFeed*> out;
  auto add_once = [&out](DeviceFeed* f) {
    if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  };
  for (const Entry& e : _widgets)
    if (e.name != kCustom) add_once(e.feed);
  for (const Entry& e : _pages) add_once(e.feed);
  for (const Entry& e : _widgets)
    if (e.name == kCustom) add_once(e.feed);
  return out;
}

// Custom entries are passed over; the callers end them separately, and only when the custom widget
// was the active one.
void FeedDispatcher::stop_widget_feeds() {
  for (const Entry& e : std::vector<Entry>(_widgets)) {
    if (e.name != kCustom) contained(QStringLiteral("stopping the %1 feed").arg(e.name), [&] { e.feed->stop(); });
  }
}

void FeedDispatcher::end_custom_widget() {
  for (const Entry& e : std::vector<Entry>(_widgets)) {
    if (e.name == kCustom) contained(QStringLiteral("ending the custom widget"), [&] { e.feed->stop(); });
  }
}

void FeedDispatcher::_on_widget_changed(const QString& mode) {
  const QString previous = active_widget();
  _active_widget = mode;
  const ViewChange change{previous, mode, mode, active_screen()};
  // A copy: a feed may join or leave while it is told.
  for (const Entry& e : std::vector<Entry>(_widgets)) {
    // Tested before the previous name, so a repeated report restarts the feed instead of stopping
    // it. The calls follow rank, not role: from TIME to STATS the TIME feed leaves first, but from
    // STATS to TIME the TIME feed starts before STATS leaves.
    if (mode == e.name) {
      contained(QStringLiteral("starting the %1 feed").arg(e.name), [&] { e.feed->start(change); });
    } else if (previous == e.name) {
      contained(QStringLiteral("stopping the %1 feed").arg(e.name), [&] { e.feed->left(change); });
    }
  }
}

void FeedDispatcher::_on_screen_changed(const QString& page) {
  const QString previous = active_screen();
  _active_screen = page;

  if (page == QLatin1String("QA")) {
    // The quick-access page hides everything: no feed of either kind runs behind it.
    const bool custom = active_widget() == kCustom;
    stop_widget_feeds();
    // Page feeds get a plain stop here, not left, whether or not their page was the one showing.
    for (const Entry& e : std::vector<Entry>(_pages))
      contained(QStringLiteral("stopping the %1 page feed").arg(e.name), [&] { e.feed->stop(); });
    if (custom) end_custom_widget();
    // Cleared only after the stops, so a feed being stopped still finds its widget active.
    _active_widget = QString();
    return;
  }

  // Widgets live on the MULTI page, so leaving it ends them before the new page's feed starts. A
  // MULTI page reported again leaves them running.
  if (previous == QLatin1String("MULTI") && page != QLatin1String("MULTI")) {
    const bool custom = active_widget() == kCustom;
    stop_widget_feeds();
    if (custom) end_custom_widget();
    // The change built below therefore carries an empty active widget. Coming back to MULTI starts
    // no widget feed by itself; that waits for the deck's next widget report.
    _active_widget = QString();
  }

  const ViewChange change{previous, page, active_widget(), page};
  for (const Entry& e : std::vector<Entry>(_pages)) {
    if (page == e.name) {
      contained(QStringLiteral("starting the %1 page feed").arg(e.name), [&] { e.feed->start(change); });
    } else if (previous == e.name) {
      contained(QStringLiteral("stopping the %1 page feed").arg(e.name), [&] { e.feed->left(change); });
    }
  }
}

void FeedDispatcher::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Queued, so the handlers run on the dispatcher's thread whichever thread the reader emits from.
  connect(reader.get(), &CDCReader::widget_changed, this, &FeedDispatcher::_on_widget_changed, Qt::QueuedConnection);
  connect(reader.get(), &CDCReader::screen_changed, this, &FeedDispatcher::_on_screen_changed, Qt::QueuedConnection);
  for (DeviceFeed* f : distinct_feeds()) contained(QStringLiteral("wiring a feed"), [&] { f->reader_started(reader); });
}

void FeedDispatcher::readers_stopping() {
  std::vector<DeviceFeed*> done;
  auto stop_once = [&](const Entry& e) {
    // The option belongs to the entry, not the feed: a feed with a widget and a page entry is
    // stopped if either one sets it, and only once.
    if (!e.options.stops_with_reader || std::find(done.begin(), done.end(), e.feed) != done.end()) return;
    done.push_back(e.feed);
    contained(QStringLiteral("stopping the %1 feed").arg(e.name), [&] { e.feed->stop(); });
  };
  for (const Entry& e : std::vector<Entry>(_widgets)) stop_once(e);
  for (const Entry& e : std::vector<Entry>(_pages)) stop_once(e);
}

void FeedDispatcher::quitting() {
  for (DeviceFeed* f : distinct_feeds()) contained(QStringLiteral("shutting a feed down"), [&] { f->shutdown(); });
}

}  // namespace ostrel
