#pragma once
// Opening and closing every detail page, editor and panel of the real window's mixer page,
// for the memory soak test and bench_idle (both link the window), and the one wait for the
// page's slides to settle that every test driving the page shares. Header only: the test kit
// itself does not depend on the window.
#include "mixer/detail_host.h"
#include "mixer/macro_button.h"
#include "mixer/macro_edit_panel.h"
#include "mixer/mixer_page.h"
#include "mixer/settings_inline_host.h"
#include "mixer/slider_edit_panel.h"
#include "support/test_env.h"

#include <QAnimationDriver>
#include <QApplication>
#include <QBasicTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTimerEvent>

#include <functional>
#include <malloc.h>

namespace ostrel::test {

// Slides and fades run 25 times as fast, so a hundred rounds take seconds, not minutes; the
// widgets, timers and deletions they drive are the real ones.
class FastAnimations : public QAnimationDriver {
 public:
  FastAnimations() { install(); }
  ~FastAnimations() override { uninstall(); }
  qint64 elapsed() const override { return _clock.isValid() ? _clock.elapsed() * 25 : 0; }

 protected:
  void start() override {
    if (!_clock.isValid()) _clock.start();
    _tick.start(4, this);
    QAnimationDriver::start();
  }
  void stop() override {
    _tick.stop();
    QAnimationDriver::stop();
  }
  void timerEvent(QTimerEvent* e) override {
    if (e->timerId() == _tick.timerId()) advance();
  }

 private:
  QElapsedTimer _clock;
  QBasicTimer _tick;
};

inline double resident_mb() {
  malloc_trim(0);  // what the allocator keeps free is not held by the program
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return -1;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
  return -1;
}

// No slide, glide or slide picture left on the page: the detail card's own slide, and the
// settings view's takeover slide and splitter glide (Settings, plugin settings and Manage
// Plugins go through those, not the card's). A picture fading out still covers the page.
inline bool panels_settled(MixerPage* p, int timeout_ms = 10000) {
  return wait_until(
      [p] {
        return !p->detail().sliding() && !p->settings_host().sliding() && !p->settings_host().gliding() &&
               !p->findChild<QLabel*>(QStringLiteral("detailSnapshot")) &&
               !p->findChild<QLabel*>(QStringLiteral("settingsSnapshot"));
      },
      timeout_ms);
}

// Lets closed widgets' deferred deletions run.
inline void drain_deletions() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// One round: the settings view (whole, and its plugin part), the profiles, widgets,
// plugin-manager and connection detail pages, the slot editor and the slider editor, each
// opened and closed again. False (with a warning) when one did not open or close.
inline bool open_and_close_every_panel(MixerPage* p) {
  bool ok = true;
  // `shown` holds from the opening until the closing clears it; without it a page that never
  // opened would pass as soon as nothing moved.
  const auto open_close = [&](const char* what, const std::function<void()>& open, const std::function<void()>& close,
                              const std::function<bool()>& shown) {
    open();
    if (!panels_settled(p) || (shown && !shown())) {
      qWarning("%s: did not open", what);
      ok = false;
    }
    close();
    if (!panels_settled(p) || (shown && shown())) {
      qWarning("%s: did not close", what);
      ok = false;
    }
  };
  const auto in_detail = [p] { return p->detail().content() != nullptr; };
  open_close("settings", [p] { p->_show_settings_detail(); }, [p] { p->_close_detail(); }, in_detail);
  open_close("plugin settings", [p] { p->_show_settings_detail(true); }, [p] { p->_close_detail(); }, in_detail);
  open_close("profiles", [p] { p->_show_profiles_detail(); }, [p] { p->_close_detail(); }, in_detail);
  open_close("widgets", [p] { p->_show_widgets_detail(); }, [p] { p->_close_detail(); }, in_detail);
  open_close("manage plugins", [p] { p->_open_manage_plugins(); }, [p] { p->_close_detail(); }, in_detail);
  // The status line's serial and firmware: a second click hides them again (closing a detail
  // page leaves them). What the line shows depends on the link, so nothing more is checked.
  open_close("connections", [p] { p->_toggle_conn_detail(); }, [p] { p->_toggle_conn_detail(); }, {});
  open_close(
      "slot editor", [p] { emit p->tile(2)->editRequested(); },
      [p] {
        if (auto* ed = qobject_cast<MacroEditPanel*>(p->macro_editor_panel())) ed->_cancel();
      },
      [p] { return p->macro_editor_panel() != nullptr; });
  open_close(
      "slider editor", [p] { p->_edit_slider(1); },
      [p] {
        if (auto* ed = qobject_cast<SliderEditPanel*>(p->slider_editor_panel())) ed->_cancel();
      },
      [p] { return p->slider_editor_panel() != nullptr; });
  drain_deletions();
  return ok;
}

}  // namespace ostrel::test
