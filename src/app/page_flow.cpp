#include "app/page_flow.h"

#include "session/device_session.h"
#include "app/main_window.h"
#include "app/title_bar_status.h"
#include "app/window_peers.h"
#include "ui/palette.h"
#include "ui/screen_fit.h"
#include "ui/style_builders.h"

#include <QEasingCurve>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <functional>

namespace ostrel {

const QSize PageFlow::SETUP_SIZE(560, 780);
const QSize PageFlow::MIXER_SIZE(1060, 700);
// The mixer's texts all fit from 620 px down: below it the status card and the MACROS caption
// share one row too narrow for either, and the active profile's name is lost.
const QSize PageFlow::MIXER_MIN_SIZE(720, 620);

namespace {
int floor_div2(int v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

const char* const kPageTitles[PageFlow::PAGE_COUNT] = {"Welcome", "Terms",   "Port",    "Firmware",
                                                       "Response", "MIDI",   "Connect", "Mixer"};
}  // namespace

PageFlow::PageFlow(MainWindow* window, QSettings* settings, WindowPeers* peers, DeviceSession* session)
    : QObject(window), _w(window), _settings(settings), _peers(peers), _session(session) {}

QWidget* PageFlow::_build_wizard_progress() {
  _wizard_progress = _peers->make_wizard_progress(*_w);
  if (!_wizard_progress) {
    // Stands in for the setup progress bar until the wizard is built in.
    _wizard_progress = new QWidget;
    _wizard_progress->setObjectName(QStringLiteral("wizard_progress_placeholder"));
    _wizard_progress->setFixedHeight(52);
  }
  return _wizard_progress;
}

QStackedWidget* PageFlow::_build_stack() {
  _stack = new QStackedWidget;
  _stack->setObjectName(QStringLiteral("page_stack"));
  _stack->setAttribute(Qt::WA_TranslucentBackground);
  _stack->setStyleSheet(QStringLiteral("QStackedWidget#page_stack { background: transparent; }"));
  return _stack;
}

// A plain page standing in for a setup page or the mixer page that is not built in yet; its
// buttons drive the same setup callbacks the real page would.
QWidget* PageFlow::make_placeholder(int index) {
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("placeholder_page_%1").arg(index));
  page->setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(32, 32, 32, 32);
  auto* title = new QLabel(QString::fromLatin1(kPageTitles[index]));
  title->setAlignment(Qt::AlignCenter);
  title->setStyleSheet(QStringLiteral("color: %1; font-size: 20px; background: transparent;").arg(WHITE));
  lay->addStretch(1);
  lay->addWidget(title);
  lay->addStretch(1);
  auto* row = new QHBoxLayout;
  auto add = [&](const QString& text, std::function<void()> fn) {
    auto* b = new QPushButton(text);
    b->setObjectName(QStringLiteral("placeholder_btn_") + text.toLower());
    connect(b, &QPushButton::clicked, this, std::move(fn));
    row->addWidget(b);
  };
  switch (index) {
    case P_WELCOME:
      add(QStringLiteral("Skip"), [this] { _skip_setup(); });
      add(QStringLiteral("Next"), [this] { _start_setup(); });
      break;
    case P_TERMS:
      add(QStringLiteral("Back"), [this] { _show(P_WELCOME); });
      add(QStringLiteral("Agree"), [this] { _after_terms(); });
      break;
    case P_PORT:
      add(QStringLiteral("Back"), [this] { _show(P_WELCOME); });
      add(QStringLiteral("Skip"), [this] { _show(P_HWTEST); });
      break;
    case P_VERCHECK:
      add(QStringLiteral("Back"), [this] { _show(P_PORT); });
      break;
    case P_HWTEST:
      add(QStringLiteral("Back"), [this] { _show(P_PORT); });
      add(QStringLiteral("Continue"), [this] { _after_hwtest(0); });
      break;
    case P_MIDI:
      add(QStringLiteral("Done"), [this] { _show(P_CONNECTIONS); });
      break;
    case P_CONNECTIONS:
      add(QStringLiteral("Skip"), [this] { _finish_setup(); });
      add(QStringLiteral("Done"), [this] { _finish_setup(); });
      break;
    default:
      break;
  }
  if (row->count() > 0) {
    lay->addLayout(row);
  } else {
    delete row;
  }
  return page;
}

void PageFlow::_build_pages() {
  for (int i = 0; i < PAGE_COUNT; ++i) {
    QWidget* page = _peers->make_page(i, *_w);
    if (!page) page = make_placeholder(i);
    _stack->addWidget(i == P_MIXER ? page : scrolling(page));
  }
}

QWidget* PageFlow::scrolling(QWidget* page) {
  // On a screen shorter than the setup's height the window is shorter than a page wants: the
  // page scrolls rather than pressing its parts together.
  QScrollArea* area = _make_scroll_area();
  area->setObjectName(QStringLiteral("setup_page_scroll"));
  area->setAttribute(Qt::WA_TranslucentBackground);
  area->viewport()->setAutoFillBackground(false);
  area->setWidget(page);
  return area;
}

int PageFlow::current_page() const { return _stack ? _stack->currentIndex() : -1; }

void PageFlow::_finish_slide() {
  // Its end (the stack on the new page, both pages back in place) runs from here.
  if (_page_slide && _page_slide->state() == QAbstractAnimation::Running) {
    _page_slide->setCurrentTime(_page_slide->totalDuration());
  }
}

void PageFlow::_show(int idx, bool animate) {
  // A page change while two pages still slide (a click on the arriving page) starts from
  // where that slide ends: otherwise the page it was bringing in stays half-way, shown
  // through every later page, and the click reads the page it was leaving as current.
  _finish_slide();
  const int prev = _stack->currentIndex();
  if (prev == P_HWTEST && idx != P_HWTEST) _peers->hwtest_stop();

  _session->set_setup_showing(idx != P_MIXER);
  _wizard_progress->setVisible(idx != P_MIXER);
  if (TitleBarStatus* status = _w->title_status()) status->set_shown(idx == P_MIXER);
  if (idx != P_MIXER) _peers->set_wizard_step(idx);

  // A page's size and minimum as far as the screen's free area holds them: on a smaller screen
  // the window takes that area and the page's contents scroll.
  const QSize room = _screen_room_for(_w);
  auto on_screen = [&room](const QSize& wish) { return room.isValid() ? wish.boundedTo(room) : wish; };
  const QSize target = on_screen(idx == P_MIXER ? MIXER_SIZE : SETUP_SIZE);
  const QSize min_size = on_screen(idx == P_MIXER ? MIXER_MIN_SIZE : SETUP_SIZE);
  if (animate && _w->isVisible()) {
    // The page's minimum only once the window has eased to its size: set now, a minimum
    // larger than the window resizes it at once from its corner, moving its centre, and the
    // ease about that centre then leaves the window elsewhere after every round trip.
    _w->setMinimumSize(_w->size().boundedTo(min_size));
    _pending_min_size = min_size;
  } else {
    _w->setMinimumSize(min_size);
    _pending_min_size.reset();
  }

  if (animate && _w->isVisible() && prev >= 0 && prev != idx && idx != P_MIXER) {
    _slide_pages(idx, target, idx > prev);
  } else {
    _stack->setCurrentIndex(idx);
    if (animate && _w->isVisible()) {
      _animate_size(target);
    } else {
      _w->resize(target);
      // Grown from its top-left corner: its bottom may now reach past the screen's.
      if (_w->isVisible()) _keep_on_screen(_w);
    }
  }
  if (idx == P_HWTEST) _peers->hwtest_start();
}

void PageFlow::_slide_pages(int new_idx, const QSize& target, bool forward) {
  QWidget* cur = _stack->currentWidget();
  QWidget* next = _stack->widget(new_idx);
  if (!cur || !next || cur == next) {
    _stack->setCurrentIndex(new_idx);
    if (target.isValid() && _w->isVisible()) {
      _animate_size(target);
    } else {
      _apply_pending_min_size();
    }
    return;
  }
  const int w = _stack->width();
  const int h = _stack->height();
  const int off = forward ? h : -h;
  next->setGeometry(0, off, w, h);
  next->show();
  next->raise();

  auto* group = new QParallelAnimationGroup(this);
  auto* a_cur = new QPropertyAnimation(cur, "pos", group);
  a_cur->setDuration(SLIDE_MS);
  a_cur->setStartValue(QPoint(0, 0));
  a_cur->setEndValue(QPoint(0, -off));
  a_cur->setEasingCurve(QEasingCurve::InOutQuint);
  auto* a_next = new QPropertyAnimation(next, "pos", group);
  a_next->setDuration(SLIDE_MS);
  a_next->setStartValue(QPoint(0, off));
  a_next->setEndValue(QPoint(0, 0));
  a_next->setEasingCurve(QEasingCurve::InOutQuint);
  group->addAnimation(a_cur);
  group->addAnimation(a_next);
  QPointer<QWidget> pc(cur), pn(next);
  connect(group, &QParallelAnimationGroup::finished, this, [this, new_idx, target, pc, pn] {
    _page_slide = nullptr;
    _stack->setCurrentIndex(new_idx);
    if (pc) pc->move(0, 0);
    if (pn) pn->move(0, 0);
    if (target.isValid() && _w->isVisible()) {
      _animate_size(target);
    } else {
      _apply_pending_min_size();
    }
  });
  _page_slide = group;
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

QRect PageFlow::_eased_geometry(const QRect& current, const QSize& target) {
  // About the exact centre (twice it, in whole pixels): QRect::center() rounds down, and a
  // window eased there and back would creep a pixel up and left on every round trip.
  const int cx2 = 2 * current.x() + current.width();
  const int cy2 = 2 * current.y() + current.height();
  return QRect(floor_div2(cx2 - target.width()), floor_div2(cy2 - target.height()), target.width(), target.height());
}

void PageFlow::_apply_pending_min_size() {
  if (!_pending_min_size) return;
  _w->setMinimumSize(*_pending_min_size);
  _pending_min_size.reset();
}

void PageFlow::_animate_size(const QSize& target) {
  if (_w->size() == target) {
    _apply_pending_min_size();
    return;
  }
  const QRect start = _w->geometry();
  // About its centre, as far as the screen lets it: a window near an edge grows away from it.
  const QRect about_centre = _eased_geometry(start, target);
  QRect end = _placed_within(about_centre, _screen_area_for(_w));
  // Back to the size it had before the screen's edge moved it: where it was then, so a round
  // trip (setup run again from the mixer) leaves the window where the user had it.
  if (_moved_in && _moved_in->second == start && _moved_in->first.size() == target) end = _moved_in->first;
  _moved_in.reset();
  if (end != about_centre) _moved_in = std::make_pair(start, end);
  if (_size_anim) {
    _size_anim->stop();
  }
  auto* anim = new QPropertyAnimation(_w, "geometry", this);
  anim->setDuration(RESIZE_MS);
  anim->setStartValue(start);
  anim->setEndValue(end);
  anim->setEasingCurve(QEasingCurve::InOutCubic);
  connect(anim, &QPropertyAnimation::finished, this, [this] { _apply_pending_min_size(); });
  _size_anim = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void PageFlow::_center() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  QRect frame = _w->frameGeometry();
  frame.moveCenter(area.center());
  // A window taller than the area keeps its title bar on the screen.
  _w->move(_placed_within(frame, area).topLeft());
}

void PageFlow::_start_setup() {
  _skip_after_terms = false;
  _show(P_TERMS);
}

void PageFlow::_skip_setup() {
  _skip_after_terms = true;
  _show(P_TERMS);
}

void PageFlow::_after_terms() {
  if (_skip_after_terms) {
    _finish_setup();
  } else {
    _show(P_PORT);
  }
}

void PageFlow::_after_port(const QString& port) {
  _session->select_port(port);
  _settings->setValue(QStringLiteral("selected_port"), port);
  _show(P_HWTEST);
}

void PageFlow::_after_hwtest(int curve_mode) {
  _settings->setValue(QStringLiteral("slider_curve"), curve_mode);
  _go_to_midi();
}

void PageFlow::_go_to_midi() {
  _settings->setValue(QStringLiteral("setup_complete"), true);
  _peers->hwtest_stop();
  _show(P_MIDI);
}

void PageFlow::_finish_setup() {
  _settings->setValue(QStringLiteral("setup_complete"), true);
  _peers->hwtest_stop();
  _show(P_MIXER);
  _session->_start_device_monitoring();
}

void PageFlow::_rerun_setup() {
  // The reconnect loop ends before the reader: its next tick would open the port again.
  _session->set_setup_showing(true);
  _session->_stop_readers(true);
  _settings->remove(QStringLiteral("setup_complete"));
  _show(P_WELCOME);
}

}  // namespace ostrel
