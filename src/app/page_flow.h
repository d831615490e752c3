#pragma once
// The main window's page stack (seven setup pages, then the mixer page), page changes with
// their slide and size animations, and the first-run setup flow.
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>
#include <utility>

class QParallelAnimationGroup;
class QPropertyAnimation;
class QSettings;
class QStackedWidget;
class QWidget;
class TestConnectionE2E;
class TestMainWindow;

namespace ostrel {

class DeviceSession;
class MainWindow;
class WindowPeers;

class PageFlow : public QObject {
  Q_OBJECT
 public:
  enum Page { P_WELCOME = 0, P_TERMS, P_PORT, P_VERCHECK, P_HWTEST, P_MIDI, P_CONNECTIONS, P_MIXER, PAGE_COUNT };
  static const QSize SETUP_SIZE;
  static const QSize MIXER_SIZE;
  static const QSize MIXER_MIN_SIZE;
  static constexpr int SLIDE_MS = 440;
  static constexpr int RESIZE_MS = 380;

  PageFlow(MainWindow* window, QSettings* settings, WindowPeers* peers, DeviceSession* session);

  // Builds the progress bar (placeholder when the wizard is not built in) and the stack.
  QWidget* _build_wizard_progress();
  QStackedWidget* _build_stack();
  void _build_pages();

  void _show(int idx, bool animate = true);
  void _slide_pages(int new_idx, const QSize& target, bool forward);
  // Jumps a running page slide to its end.
  void _finish_slide();
  void _animate_size(const QSize& target);
  // The minimum size of the page shown, once the window's size ease is over.
  void _apply_pending_min_size();
  void _center();

  // The end geometry of a size ease: the target size about the current centre.
  static QRect _eased_geometry(const QRect& current, const QSize& target);

  void _start_setup();
  void _skip_setup();
  void _after_terms();
  void _after_port(const QString& port);
  void _after_hwtest(int curve_mode);
  void _go_to_midi();
  void _finish_setup();
  void _rerun_setup();

  QWidget* wizard_progress() const { return _wizard_progress; }
  int current_page() const;
  // True while two pages slide past each other.
  bool sliding() const { return !_page_slide.isNull(); }

 private:
  friend class ::TestMainWindow;
  friend class ::TestConnectionE2E;

  QWidget* make_placeholder(int index);
  // A setup page as the stack holds it: in a scroll area of its own.
  QWidget* scrolling(QWidget* page);

  QStackedWidget* _stack = nullptr;
  QWidget* _wizard_progress = nullptr;
  QPointer<QPropertyAnimation> _size_anim;
  QPointer<QParallelAnimationGroup> _page_slide;
  bool _skip_after_terms = false;
  std::optional<QSize> _pending_min_size;
  // The last size ease the screen's edge moved off its centre: the geometry it started from and
  // the one it ended at.
  std::optional<std::pair<QRect, QRect>> _moved_in;

  MainWindow* _w;
  QSettings* _settings;
  WindowPeers* _peers;
  DeviceSession* _session;
};

}  // namespace ostrel
