/*
 * Times a plugin hook and logs a warning when it ran longer than a frame. The public function puts
 * a local object on the stack around the call, and that object's destructor does the measuring and
 * reporting. Counts and times per plugin and hook sit in one shared record under a mutex, which
 * limits how often each pair is logged.
 */
#include "core/plugin_hook_timing.h"

#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

namespace ostrel {

namespace {

struct Slow {
  // Negative means never logged, so the first slow call is reported at once.
  qint64 last_logged_ms = -1;
  qint64 longest_ms = 0;
  int count = 0;
};

struct Record {
  std::mutex m;
  QElapsedTimer clock;
  std::map<std::pair<QString, QString>, Slow> slow;  // (plugin id, hook)
};

Record& record() {
  static Record* r = [] {
    auto* rec = new Record();  // lives until the process ends
    rec->clock.start();
    return rec;
  }();
  return *r;
}

constexpr qint64 kLogEveryMs = 60000;

}  // namespace

void _time_plugin_hook(OstrelPlugin* plugin, const char* what, const std::function<void()>& hook) {
  QElapsedTimer t;
  t.start();
  struct Note {
    OstrelPlugin* plugin;
    const char* what;
    QElapsedTimer& t;
    // Runs when the hook returns and also when it throws, so its own lookups must not let an
    // exception out during unwinding.
    ~Note() {
      const qint64 ms = t.elapsed();
      if (ms <= kPluginHookFrameMs || !plugin) return;
      QString id, name;
      try {
        id = plugin->plugin_id();
        name = plugin->plugin_name();
      } catch (...) {
      }
      Record& r = record();
      int count = 0;
      qint64 longest = 0;
      {
        std::lock_guard<std::mutex> l(r.m);
        Slow& s = r.slow[{id, QString::fromLatin1(what)}];
        s.longest_ms = std::max(s.longest_ms, ms);
        ++s.count;
        const qint64 now = r.clock.elapsed();
        // Slow calls of 20, 50 and 30 ms at 0, 10 and 61 s log 20 ms first, nothing at 10 s, then
        // 50 ms with 2 slow calls.
        if (s.last_logged_ms >= 0 && now - s.last_logged_ms < kLogEveryMs) return;
        s.last_logged_ms = now;
        count = s.count;
        longest = s.longest_ms;
        s.count = 0;
        s.longest_ms = 0;
      }
      qWarning().noquote() << QStringLiteral("Plugin '%1' (%2): %3 held the window's thread for %4 ms%5")
                                  .arg(name, id, QString::fromLatin1(what))
                                  .arg(longest)
                                  .arg(count > 1 ? QStringLiteral(" (%1 slow calls)").arg(count) : QString());
    }
  } note{plugin, what, t};
  hook();
}

void _time_plugin_hook(const PluginPtr& plugin, const char* what, const std::function<void()>& hook) {
  _time_plugin_hook(plugin.get(), what, hook);
}

void _reset_plugin_hook_timing() {
  Record& r = record();
  std::lock_guard<std::mutex> l(r.m);
  r.slow.clear();
}

}  // namespace ostrel
