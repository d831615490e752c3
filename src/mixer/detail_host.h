#pragma once
// The macro card's detail pages: a page (profiles, widgets, settings, a slot editor) slides in
// over the macro grid as one pre-rendered picture and slides back out. Persistent contents
// survive the closing, hidden in the holder and out of its layout; the rest is deleted. GUI
// thread only.
#include <QPointer>
#include <QString>

#include <functional>

class QLabel;
class QPropertyAnimation;
class QStackedWidget;
class QVBoxLayout;
class QWidget;

namespace ostrel {

class DetailHost {
 public:
  static constexpr int kSlideMs = 260;
  static constexpr int kFadeMs = 200;

  // A sliding picture's state; the settings takeover slides one of its own the same way.
  struct Slide {
    QPointer<QPropertyAnimation> anim;
    QPointer<QLabel> picture;
    bool cut_short = false;  // the landing runs from _finish_slide
    QPointer<QLabel> fading;  // a landed slide's picture while it fades out
  };
  // Jumps a running slide to its end: its end state at once, its picture gone without the fade.
  static void _finish_slide(Slide& slide);
  // Before a new slide: the last one landed and no picture of an earlier one left to show through.
  static void _clear_slide(Slide& slide);
  // A landed slide's picture: an opening one fades out over the page now in place (unless cut
  // short, when the next slide's picture takes its place); any other goes at once.
  static void _land_slide(Slide& slide, QLabel* picture, bool fade);

  struct Parts {
    QWidget* page;          // the mixer page
    QWidget* card;          // the macro card
    QStackedWidget* stack;  // 0 grid, 1 slot editor, 2 detail
    QWidget* holder;        // stack page 2
    QVBoxLayout* lay;       // its layout
    QWidget* toolbar;
  };
  explicit DetailHost(Parts parts);

  void _show_detail(const QString& title, QWidget* content, bool persistent = false);
  void _populate_detail(const QString& title, QWidget* content, bool persistent);
  void _clear_detail();
  void _close_detail();
  void _slide_overlay(int index, bool opening, bool cover_toolbar = false);
  static void _crossfade_out(QWidget* widget, int duration = kFadeMs, std::function<void()> on_finished = {});
  // Jumps this host's running slide to its end; every new slide and every closing does this first.
  void _finish_slide();

  // Asked first by _close_detail: true when it closed the view itself (the settings takeover).
  void set_close_hook(std::function<bool()> hook) { _close_hook = std::move(hook); }
  // Run while an opening slide renders, when the host shows the settings content.
  void set_settings_snapshot_prep(QWidget* content, std::function<void()> prep) {
    _settings_content = content;
    _settings_prep = std::move(prep);
  }

  QWidget* content() const { return _detail_content; }
  bool persistent() const { return _detail_persistent; }
  QWidget* header() const { return _detail_header; }
  bool sliding() const { return _slide.anim != nullptr; }
  QLabel* snapshot() const { return _slide.picture; }
  // Pending layout events delivered to everything, `rounds` times over.
  static void settle_layouts(QWidget* root, int rounds);

 private:
  Parts _p;
  QWidget* _detail_content = nullptr;
  bool _detail_persistent = false;
  QPointer<QWidget> _detail_header;
  Slide _slide;
  std::function<bool()> _close_hook;
  QPointer<QWidget> _settings_content;
  std::function<void()> _settings_prep;
};

}  // namespace ostrel
