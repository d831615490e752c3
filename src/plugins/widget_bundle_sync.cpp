/*
 * Compares the plugins' widget bundles with what the deck reports and uploads the difference
 * through one queue of jobs, one file and one worker thread at a time. An identified deck starts
 * two timers, one asking for the inventory and one running the sync even if no answer comes; a
 * finished inventory schedules a sync of its own and the orphan pass. Digests and declined
 * versions in the settings carry the decisions from one session to the next. The queue and its
 * flags belong to the object's own thread; show and hide lines are paced on a second thread, which
 * shares only the stop flag under its mutex.
 */
#include "plugins/widget_bundle_sync.h"

#include "core/json.h"
#include "core/log.h"
#include "core/version_compare.h"
#include "device/cdc_reader.h"
#include "device/file_stream_worker.h"
#include "plugins/plugin_manifest.h"
#include "core/quit_clock.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <QSet>

#include <algorithm>
#include <chrono>

namespace ostrel {

namespace {

// Tries of one visibility line, one gap apart: longer than any upload of one bundle file.
constexpr int kVisRetries = 200;

// A plugin that does not derive from PluginAttributes yields a null value, which the callers'
// is_array() checks pass over.
Json manifest_widgets_of(OstrelPlugin& plugin) {
  auto* attrs = dynamic_cast<PluginAttributes*>(&plugin);
  return attrs ? attrs->attr("_manifest_widgets") : Json();
}

QString inventory_text(const std::vector<std::pair<QString, QString>>& inv) {
  QStringList parts;
  for (const auto& [id, version] : inv) parts << QStringLiteral("'%1': '%2'").arg(id, version);
  return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
}

}  // namespace

WidgetBundleSync::WidgetBundleSync(QSettings* settings, ReaderFn reader, WidgetSyncTimings timings, QObject* parent)
    : QObject(parent), _settings(settings), _reader(std::move(reader)), _t(std::move(timings)) {}

// Both threads must have ended before the members go, as the pacing thread uses the mutex and the
// condition variable of this object.
WidgetBundleSync::~WidgetBundleSync() {
  _quitting = true;
  stop_vis_thread();
  if (_wsync_worker) _wsync_worker->wait();
}

void WidgetBundleSync::after(int ms, std::function<void()> fn) {
  // With this object as context, the timer's call is dropped once the object is destroyed; the
  // flag covers the time between quitting() and then.
  QTimer::singleShot(ms, this, [this, fn = std::move(fn)] {
    if (!_quitting) fn();
  });
}

void WidgetBundleSync::notify(const QString& text) {
  if (WidgetSyncPage* page = _page ? _page() : nullptr) {
    run_contained([&] { page->_s5_plug_notify(text); }, QStringLiteral("plugins page notice"));
  }
}

void WidgetBundleSync::reader_started(const std::shared_ptr<CDCReader>& reader) {
  // Queued, so that the inventory is changed on this object's thread whichever thread the reader
  // emits from.
  connect(reader.get(), &CDCReader::wlist_rx, this, &WidgetBundleSync::_on_wlist_line, Qt::QueuedConnection);
}

// The old inventory may describe another deck, so it is forgotten and one automatic sync is
// allowed again. With the default times the list is requested at 7.5 s and the fallback sync is
// due at 12 s. If the list ends at 8 s, its own sync runs at 8.5 s and the one at 12 s finds
// _wsync_ran set and returns.
void WidgetBundleSync::deck_identified(const QString&) {
  _device_widget_versions.clear();
  _device_wlist_ok = false;
  _wsync_ran = false;
  after(_t.list_ms, [this] { _request_widget_list(); });
  after(_t.sync_ms, [this] { _sync_plugin_widgets(); });
}

void WidgetBundleSync::quitting() {
  _quitting = true;
  stop_vis_thread();
  if (!_wsync_worker) return;
  // An upload in progress gives up at its next wait; one the deck holds up is not waited for
  // past quit's time: the reader's stop, next, closes the port under it.
  _wsync_worker->requestInterruption();
  if (_wsync_worker->wait(static_cast<unsigned long>(_quit_wait_ms(3000)))) return;
  // The check may be called after the worker has deleted itself; the QPointer then reads null and
  // the answer is false.
  QPointer<FileStreamWorker> worker = _wsync_worker;
  _quit_leave_behind(QStringLiteral("the widget bundle upload"), [worker] { return worker && worker->isRunning(); });
}

void WidgetBundleSync::_request_widget_list() {
  if (const auto r = reader()) r->write_command(QStringLiteral("WLIST\n"));
}

// Builds the inventory line by line: "WLIST,clock,1.2" records version 1.2 for the id clock.
// _device_wlist_ok turns true only at WLIST_END, so a list cut off halfway is not taken as proof
// that a widget is absent.
void WidgetBundleSync::_on_wlist_line(const QString& line) {
  if (line == QLatin1String("WLIST_BEGIN")) {
    _device_widget_versions.clear();
    _device_wlist_ok = false;
  } else if (line.startsWith(QLatin1String("WLIST,"))) {
    const QStringList f = line.split(QLatin1Char(','));
    if (f.size() < 3) return;
    const QString id = f[1], version = f[2].trimmed();
    bool replaced = false;
    for (auto& [known, v] : _device_widget_versions) {
      if (known == id) {
        v = version;
        replaced = true;
      }
    }
    // An id listed twice keeps its first place and takes the later version.
    if (!replaced) _device_widget_versions.emplace_back(id, version);
  } else if (line == QLatin1String("WLIST_END")) {
    _device_wlist_ok = true;
    qInfo().noquote() << QStringLiteral("[WSYNC] device widget inventory: ") + inventory_text(_device_widget_versions);
    after(_t.after_list_ms, [this] { _sync_plugin_widgets(); });
    after(_t.orphans_ms, [this] { _reconcile_orphan_widgets(); });
  }
}

// Sorts each bundle into install now, ask first, or leave alone. A forced call ignores a running
// upload, the once-per-identification limit and earlier refusals; with a plugin given, it looks at
// that plugin alone.
void WidgetBundleSync::_sync_plugin_widgets(const PluginPtr& force_plugin, bool force) {
  if (_wsync_busy && !force) return;
  if (!reader()) return;
  if (!force) {
    if (_wsync_ran) return;
    // Set only after the checks for a running upload and a reader, so a call turned away by those
    // does not use up the one automatic sync.
    _wsync_ran = true;
  }
  std::vector<std::pair<QString, PluginPtr>> plugins;
  if (force_plugin) {
    plugins.emplace_back(force_plugin->plugin_id(), force_plugin);
  } else {
    plugins = PluginRegistry::instance().plugins();
  }

  std::vector<Job> install;
  std::vector<std::pair<Job, QString>> outdated;  // with the bundle's version
  for (const auto& entry : plugins) {
    const QString& pid = entry.first;
    const PluginPtr& plugin = entry.second;
    std::vector<std::pair<QString, QString>> dirs;
    QByteArray tile;
    Json manifest_widgets;
    const bool ok = run_contained(
        [&] {
          dirs = plugin->widget_bundle_dirs();
          if (!dirs.empty()) {
            tile = _widget_tile_png(plugin->plugin_icon(), plugin->plugin_icon_color());
            manifest_widgets = manifest_widgets_of(*plugin);
          }
        },
        QStringLiteral("Plugin '%1' widget_bundle_dirs").arg(pid));
    // A plugin whose call failed is passed over and the others still get their turn.
    if (!ok) continue;
    for (const auto& dir : dirs) {
      const QString& wid = dir.first;
      const QString& folder = dir.second;
      QString why;
      const auto bundle = _read_widget_bundle(wid, folder, manifest_widgets, tile, &why);
      if (!bundle) {
        qWarning().noquote() << QStringLiteral("[WSYNC] bad bundle for %1: %2").arg(wid, why);
        continue;
      }
      if (bundle->files.empty()) continue;
      Job job{bundle->widget_id, bundle->digest, {bundle->files.begin(), bundle->files.end()}};
      const QString skip_key = QStringLiteral("wskip_") + wid, stored_key = QStringLiteral("wbundle_") + wid;
      const QString V = bundle->version;
      const QString S = _settings->value(skip_key).toString();
      auto listed = std::find_if(_device_widget_versions.begin(), _device_widget_versions.end(),
                                 [&](const auto& p) { return p.first == wid; });
      const bool is_listed = listed != _device_widget_versions.end();
      const QString D = is_listed ? listed->second : QString();
      // V is the bundle's version, S the one the user declined and D the one on the deck. With S
      // at 1.2, a bundle at 1.2 stays quiet and one at 1.3 is offered again.
      const bool skipped_not_newer = !S.isEmpty() && !V.isEmpty() && !_version_newer(V, S);
      if (force) {
        _settings->remove(skip_key);
        install.push_back(std::move(job));
      } else if (_device_wlist_ok && !is_listed) {
        // A complete list without this widget outweighs a matching stored digest: the deck no
        // longer has it, so it is sent again unless declined.
        if (!skipped_not_newer) install.push_back(std::move(job));
      } else if (_device_wlist_ok && !D.isEmpty() && D != QLatin1String("-") && !V.isEmpty()) {
        // With a version on both sides the versions decide and the digest is not consulted.
        if (_version_newer(V, D)) {
          if (!skipped_not_newer) outdated.emplace_back(std::move(job), V);
        } else {
          // The deck's copy is current, whoever put it there. The mark lets the digest comparison
          // below skip it next time, and lets the orphan pass hide it once its plugin is gone.
          _settings->setValue(stored_key, bundle->digest);
        }
      } else if (_settings->value(stored_key).toString() != bundle->digest) {
        // Without a complete list, or with a version missing on either side, the digest of the
        // last known installation is all there is to compare.
        install.push_back(std::move(job));
      }
    }
  }

  if (!install.empty()) {
    qInfo().noquote() << QStringLiteral("[WSYNC] installing %1 bundled widget(s)").arg(install.size());
    start_or_append(std::move(install));
  } else if (force) {
    notify(QStringLiteral("Nothing to send \u2014 no widget files found"));
    // No upload will follow to clear the flag, so it is cleared here.
    _wsync_manual = false;
  }
  if (!outdated.empty()) _prompt_widget_updates(std::move(outdated));
}

void WidgetBundleSync::start_or_append(std::vector<Job> jobs) {
  for (Job& j : jobs) _wsync_jobs.push_back(std::move(j));
  // The run in progress reaches the new jobs by itself; a second call of _wsync_next() would put
  // two uploads on the link at once.
  if (_wsync_busy) return;
  _wsync_busy = true;
  _wsync_next();
}

void WidgetBundleSync::_prompt_widget_updates(std::vector<std::pair<Job, QString>> outdated) {
  // Both callbacks need the list and may be called long after this method has returned, so they
  // share its ownership, and they check through the QPointer that the sync still exists.
  auto shared = std::make_shared<std::vector<std::pair<Job, QString>>>(std::move(outdated));
  QPointer<WidgetBundleSync> self(this);
  auto update = [self, shared] {
    if (!self) return;
    std::vector<Job> jobs;
    for (const auto& [job, version] : *shared) jobs.push_back(job);
    qInfo().noquote() << QStringLiteral("[WSYNC] user accepted %1 widget update(s)").arg(jobs.size());
    self->start_or_append(std::move(jobs));
  };
  auto skip = [self, shared] {
    if (!self) return;
    for (const auto& [job, version] : *shared) self->_settings->setValue(QStringLiteral("wskip_") + job.widget_id, version);
    qInfo().noquote() << QStringLiteral("[WSYNC] deferred %1 widget update(s)").arg(shared->size());
  };
  WidgetSyncPage* page = _page ? _page() : nullptr;
  if (!page) {
    // With no page to ask on, the update counts as declined: the version goes into wskip_ and is
    // not offered again until a newer one appears or a forced send clears it.
    skip();
    return;
  }
  run_contained([&] { page->_s5_widget_update_prompt(static_cast<int>(shared->size()), update, skip); },
                QStringLiteral("widget update prompt"));
}

bool WidgetBundleSync::_send_plugin_widgets_now(const PluginPtr& plugin) {
  if (!reader()) return false;
  // Set before the sync, which clears it when there is nothing to send; while it stays set, a
  // failed upload is reported on the page. The return value says only that a reader was there.
  _wsync_manual = true;
  _sync_plugin_widgets(plugin, true);
  return true;
}

// One step of the upload chain: sends the next file of the front job, or closes the job when no
// files are left. Each step schedules the next, so a job of three files takes four steps, the last
// one storing the digest. _wsync_busy stays true through the pauses between steps.
void WidgetBundleSync::_wsync_next() {
  if (_quitting) return;
  if (_wsync_jobs.empty()) {
    _wsync_busy = false;
    _wsync_manual = false;
    return;
  }
  Job& job = _wsync_jobs.front();
  if (job.files.empty()) {
    // Stored only after the last file has gone through, so a bundle broken off halfway is not
    // marked as installed.
    _settings->setValue(QStringLiteral("wbundle_") + job.widget_id, job.digest);
    qInfo().noquote() << QStringLiteral("[WSYNC] widget '%1' installed/updated").arg(job.widget_id);
    // job refers into the queue and is gone after pop_front(), so the id is copied first.
    const QString id = job.widget_id;
    _wsync_jobs.pop_front();
    _show_widget_persistent(id);
    after(_t.next_job_ms, [this] { _wsync_next(); });
    return;
  }
  const std::shared_ptr<CDCReader> r = reader();
  if (!r) {
    _wsync_busy = false;
    _wsync_jobs.clear();
    return;
  }
  const auto [name, data] = job.files.front();
  auto* worker = new FileStreamWorker(r, QStringLiteral("WIDGET_UPLOAD"), name, data);
  _wsync_worker = worker;
  // FileStreamWorker has a finished signal of its own with a result; the deletion hangs on
  // QThread's, which comes when the thread itself ends.
  connect(worker, &QThread::finished, worker, &QObject::deleteLater);
  const QString device_name = name;
  connect(worker, &FileStreamWorker::finished, this,
          [this, device_name](bool ok, const QString& message) {
            if (_quitting) return;
            if (ok) {
              // The file leaves the queue only on success. New jobs are added at the back, so the
              // front is still the job this file came from.
              if (!_wsync_jobs.empty() && !_wsync_jobs.front().files.empty()) _wsync_jobs.front().files.pop_front();
              after(_t.next_file_ms, [this] { _wsync_next(); });
              return;
            }
            qWarning().noquote() << QStringLiteral("[WSYNC] upload failed %1: %2").arg(device_name, message);
            // One failed file ends the whole run, including the jobs behind it.
            _wsync_busy = false;
            _wsync_jobs.clear();
            if (_wsync_manual) {
              _wsync_manual = false;
              notify(QStringLiteral("Send failed on %1: %2 \u2014 try again").arg(device_name, message));
            }
          },
          Qt::QueuedConnection);
  worker->start();
}

// The last field of WIDGET_HIDE is 1 to hide and 0 to show. With the default times the line goes
// out at once and again after 900, 2000 and 3500 ms, and each time the reader is fetched anew.
void WidgetBundleSync::_show_widget_persistent(const QString& widget_id) {
  const QString line = QStringLiteral("WIDGET_HIDE,%1,0\n").arg(widget_id);
  auto show = [this, line, widget_id] {
    if (const auto r = reader()) {
      r->write_command(line);
      qInfo().noquote() << QStringLiteral("[WSYNC] showed widget '%1' on device").arg(widget_id);
    }
  };
  show();
  // The deck may still be indexing a new bundle when the first line arrives.
  for (int ms : _t.show_again_ms) after(ms, show);
}

// Decides for each widget on the deck: one that a registered plugin names is shown, one that no
// plugin names but that has a wbundle_ mark is hidden, and one with neither is left alone, as
// nothing ties it to this program.
void WidgetBundleSync::_reconcile_orphan_widgets() {
  if (_device_widget_versions.empty() || !reader()) return;
  QSet<QString> backed;
  for (const auto& [pid, plugin] : PluginRegistry::instance().plugins()) {
    run_contained(
        [&, p = plugin] {
          const Json widgets = manifest_widgets_of(*p);
          if (widgets.is_array())
            for (const Json& w : widgets)
              if (w.is_object()) backed.insert(json_to_qstring(w.value("id", Json())));
          const QString wid = p->widget_id();
          if (!wid.isEmpty()) backed.insert(wid);
        },
        QStringLiteral("Plugin '%1' widgets").arg(pid));
  }
  QStringList lines, shown, hidden;
  for (const auto& [id, version] : _device_widget_versions) {
    if (backed.contains(id)) {
      lines << QStringLiteral("WIDGET_HIDE,%1,0\n").arg(id);
      shown << id;
    } else if (!_settings->value(QStringLiteral("wbundle_") + id).toString().isEmpty()) {
      lines << QStringLiteral("WIDGET_HIDE,%1,1\n").arg(id);
      // The mark goes with the hide line, so later passes leave this widget alone.
      _settings->remove(QStringLiteral("wbundle_") + id);
      hidden << id;
    }
  }
  if (!lines.isEmpty()) write_vis_lines(lines);
  if (!shown.isEmpty())
    qWarning().noquote() << QStringLiteral("[WSYNC] showed %1 enabled plugin widget(s): %2")
                                .arg(shown.size())
                                .arg(shown.join(QStringLiteral(", ")));
  if (!hidden.isEmpty())
    qWarning().noquote() << QStringLiteral("[WSYNC] reconciled %1 orphan widget(s) (plugin removed): %2")
                                .arg(hidden.size())
                                .arg(hidden.join(QStringLiteral(", ")));
}

void WidgetBundleSync::write_vis_lines(QStringList lines) {
  stop_vis_thread();  // the previous run is done or cut short; this one says it all again
  {
    std::lock_guard<std::mutex> l(_vis_m);
    // Reset only once the old thread has been joined; done earlier, that thread could miss its
    // stop and run on.
    _vis_stop = false;
  }
  ReaderFn get = _reader;
  const int gap = _t.vis_gap_ms;
  _vis_thread.reset(QThread::create([this, get, gap, lines] {
    auto pause = [this, gap] {
      std::unique_lock<std::mutex> l(_vis_m);
      // True when the gap has passed, false as soon as a stop is requested.
      return !_vis_cv.wait_for(l, std::chrono::milliseconds(gap), [this] { return _vis_stop; });
    };
    for (const QString& line : lines) {
      // The reader drops a line while an upload holds the link, and the sync's uploads run at
      // this very time: a hide line lost here would leave the orphan on the deck for good (its
      // wbundle_ mark is gone), so a dropped line waits for the link between two files.
      for (int attempt = 0;; ++attempt) {
        const std::shared_ptr<CDCReader> r = get ? get() : nullptr;
        if (!r) return;
        if (r->write_command(line)) break;
        qDebug().noquote() << "widget visibility line not written:" << line.trimmed();
        // At the default gap of 150 ms, 200 retries hold on to one line for about 30 s; after that
        // the rest of the lines are given up too.
        if (attempt >= kVisRetries || !pause()) return;
      }
      if (!pause()) return;
    }
  }));
  _vis_thread->setObjectName(QStringLiteral("widget-vis-pace"));
  _vis_thread->start();
}

void WidgetBundleSync::stop_vis_thread() {
  if (!_vis_thread) return;
  {
    // Changed under the mutex, so the stop cannot slip in between the thread's check of the flag
    // and its going to sleep, where the wake-up would be lost.
    std::lock_guard<std::mutex> l(_vis_m);
    _vis_stop = true;
  }
  _vis_cv.notify_all();
  _vis_thread->wait();
  _vis_thread.reset();
}

}  // namespace ostrel
