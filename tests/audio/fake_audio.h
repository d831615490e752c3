/*
 * Lets tests dictate what the meters read and look back at what was called or sent. FakeBackend
 * answers its getters from fields the test sets; setting the master volume or mute logs the call
 * and also changes the later reading. App peaks are worked out from `apps` on each call, with -1
 * for no match. FakeHost keeps accepted lines in order under a mutex, so one thread can write
 * while another inspects or drains them.
 */
#pragma once
// Test doubles: an audio backend whose readings the test sets, and a device link that
// records every line written to it.
#include "audio/audio_backend.h"
#include "core/device_host.h"

#include <QMap>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <stdexcept>

namespace ostrel::test {

class FakeBackend : public AudioBackend {
 public:
  // Readings (-1: no value).
  std::atomic<double> master{-1.0};
  std::atomic<int> mute_state{-1};
  std::atomic<double> master_peak{-1.0};
  std::atomic<double> mic_peak{-1.0};
  std::atomic<double> device_peak{-1.0};
  std::atomic<bool> throw_on_peak{false};
  std::atomic<qint64> changes{-1};  // master_change_count: -1 hears of none
  std::atomic<int> master_reads{0};
  std::atomic<int> master_peak_reads{0};
  // Whether it tells listeners of moved peaks, as the Linux backend does; `move_master_peak`
  // then tells them as that backend would.
  std::atomic<bool> tells_moves{false};
  PeakListeners listeners;
  // Per-process raw peak, session volume and mute.
  struct App {
    double peak;
    double volume;
    bool muted;
  };
  QMap<QString, App> apps;
  QString foreground;
  // Calls.
  QList<double> set_master_calls;
  QList<bool> mute_calls;

  // Both the log and the reading get the clamped value, not the raw argument.
  void set_master(double f) override {
    set_master_calls << _clamp01(f);
    master = _clamp01(f);
  }
  void mute_master(bool m) override {
    mute_calls << m;
    mute_state = m ? 1 : 0;
  }
  double get_master() override {
    ++master_reads;
    return master;
  }
  qint64 master_change_count() override { return changes; }
  int get_master_mute_state() override { return mute_state; }
  // Counts before throwing, so failed reads show up in `master_peak_reads` too.
  double get_master_peak() override {
    ++master_peak_reads;
    if (throw_on_peak) throw std::runtime_error("meter gone");
    return master_peak;
  }
  // With `tells_moves` off the callback is dropped, not kept for later, so set the flag before
  // listeners register.
  bool add_peak_listener(const void* owner, std::function<void()> on_move) override {
    if (!tells_moves) return false;
    listeners.add(owner, std::move(on_move));
    return true;
  }
  void remove_peak_listener(const void* owner) override { listeners.remove(owner); }
  void move_master_peak(double to) {
    // The new peak is stored before anyone is notified, so a listener reading it back gets `to`.
    // Assigning `master_peak` directly notifies nobody.
    const double before = master_peak.exchange(to);
    if (_peak_moves_a_bar(before, to)) listeners.notify();
  }
  double get_mic_peak() override { return mic_peak; }
  double get_device_peak(const QString& id) override { return id == QLatin1String("dev-1") ? device_peak.load() : -1.0; }
  // Peak 0.8 at volume 0.5 gives 0.4 attenuated, 0.0 if muted, and 0.8 unattenuated even when
  // muted.
  double peak_of(const App& a, bool attenuate) const {
    if (!attenuate) return a.peak;
    return a.muted ? 0.0 : a.peak * a.volume;
  }
  double get_app_peak_by_name(const QString& name, bool attenuate) override {
    // Starting at -1 keeps "no such app" distinct from a matching app that is silent (0.0).
    double best = -1.0;
    for (auto it = apps.cbegin(); it != apps.cend(); ++it) {
      if (it.key().toLower() == name.toLower()) best = std::max(best, peak_of(it.value(), attenuate));
    }
    return best;
  }
  double get_app_peak_keywords(const QStringList& kws, bool attenuate) override {
    double best = -1.0;
    for (auto it = apps.cbegin(); it != apps.cend(); ++it) {
      for (const QString& k : kws) {
        // Only the app name is lowercased, so keywords must arrive in lower case to match.
        if (it.key().toLower().contains(k)) {
          best = std::max(best, peak_of(it.value(), attenuate));
          break;
        }
      }
    }
    return best;
  }
  double get_active_window_peak(bool attenuate) override {
    return foreground.isEmpty() ? -1.0 : get_app_peak_by_name(foreground, attenuate);
  }
};

class FakeHost : public DeviceHost {
 public:
  std::atomic<bool> connected{true};
  std::atomic<bool> paused{false};  // writes dropped, as while a transfer owns the link

  bool write_device_line(const QString& line) override {
    if (!connected || paused) return false;
    QMutexLocker l(&_m);
    _lines << line;
    return true;
  }
  bool device_connected() const override { return connected; }
  bool device_frozen() const override { return false; }
  QString device_type() const override { return QStringLiteral("R5K"); }
  QString firmware_version() const override { return QString(); }
  QString device_serial() const override { return QString(); }

  QStringList lines() const {
    QMutexLocker l(&_m);
    return _lines;
  }
  QStringList take() {
    QMutexLocker l(&_m);
    // Copy and clear share one lock, so a line written meanwhile lands in the next take instead of
    // being lost.
    QStringList out = _lines;
    _lines.clear();
    return out;
  }

 private:
  mutable QMutex _m;
  QStringList _lines;
};

}  // namespace ostrel::test
