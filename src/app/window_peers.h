#pragma once
// What only the window asks of the pages and parts other subsystems build: the parts are
// built at construction step 9, then the pages of the stack and the setup progress bar.
//
// Everything that follows the deck (master-volume sync, meter poller, update handler, the
// mixer page's device wiring, later the feeds, the plugin bridge and storage mode) is not
// reached through here: build_engine and make_page register it with the window's device
// session as a participant (device/device_participant.h).
//
// This base is the window without those parts: nothing is built and every page is a plain
// placeholder page. The application's wiring (AppPeers) derives from it.
#include <QString>
#include <QWidget>

namespace ostrel {

class MainWindow;

class WindowPeers {
 public:
  virtual ~WindowPeers() = default;

  // Construction step 9: audio backend, macro store manager, default macros, macro executor,
  // meter poller and the other parts, registered with window.session().
  virtual void build_engine(MainWindow& window) { (void)window; }

  // Page of stack index 0-7 with its callbacks bound to the window's setup flow; null gives a
  // placeholder page.
  virtual QWidget* make_page(int index, MainWindow& window) {
    (void)index;
    (void)window;
    return nullptr;
  }
  // The setup progress bar; null gives a placeholder bar of the same height.
  virtual QWidget* make_wizard_progress(MainWindow& window) {
    (void)window;
    return nullptr;
  }
  virtual void set_wizard_step(int index) { (void)index; }
  // The response-curve page's own reader.
  virtual void hwtest_start() {}
  virtual void hwtest_stop() {}
  // The mixer page: its profile at start, its theme after a switch.
  virtual void apply_default_profile() {}
  virtual void refresh_theme() {}
  // The title bar's settings button.
  virtual void open_settings() {}
  // Quit: what the pages keep for a later write (the profile's pending autosave) is written
  // now.
  virtual void save_pending_work() {}
  // Edits that closing the window would lose, in a sentence for the user; empty when none.
  virtual QString unsaved_work() const { return QString(); }
  // The window's device session is about to be deleted: every thread of these parts that
  // still calls into it has ended when this returns.
  virtual void session_ending() {}
};

}  // namespace ostrel
