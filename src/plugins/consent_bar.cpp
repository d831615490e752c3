#include "plugins/consent_bar.h"

#include "core/log.h"
#include "plugins/capability_guard.h"
#include "ui/user_press_button.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEvent>
#include <QFont>
#include <QFrame>
#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QWindow>

#include <algorithm>
#include <cstring>
#include <typeinfo>

namespace ostrel {

namespace {

// A plugin's id is one word of any length ("com_example_scene_switcher_for_..."): a label
// wraps only between words and cuts a word longer than its line at the edge. A long id may
// break after any of its characters.
QString breakable_id(const QString& id) {
  if (id.size() <= 24) return id;
  QString out;
  out.reserve(id.size() * 2);
  for (const QChar c : id) {
    out += c;
    out += QChar(0x200B);
  }
  out.chop(1);
  return out;
}

}  // namespace

ConsentBar::ConsentBar(QWidget* window, Resolver resolve)
    : QObject(window), _window(window), _resolve(std::move(resolve)) {
  if (!_resolve) {
    _resolve = [](ConsentRequest* request, bool allow) {
      if (auto* guard = qobject_cast<_PluginCapabilityGuard*>(plugin_guard().qobject()))
        guard->resolve(request, allow, true);
    };
  }
  // The bar follows the window's width: a narrower window would cut it, its answers with it.
  _window->installEventFilter(this);
  // And the pointer wherever the window system reports it, so that a press counts only where
  // the user pointed.
  if (QCoreApplication* app = QCoreApplication::instance()) app->installEventFilter(this);
}

bool ConsentBar::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _window && event->type() == QEvent::Resize && _consent_bar && _consent_bar->isVisible()) place();
  // Each mouse event the window system delivers reaches a window first, then the widget under
  // the pointer: the window's copy is the one followed.
  if (watched->isWindowType()) follow_pointer(event);
  return QObject::eventFilter(watched, event);
}

void ConsentBar::follow_pointer(QEvent* event) {
  const QEvent::Type t = event->type();
  if (t != QEvent::MouseMove && t != QEvent::MouseButtonPress && t != QEvent::MouseButtonRelease) return;
  if (!event->spontaneous()) return;  // sent by code: the pointer did not move
  const auto* mouse = static_cast<const QMouseEvent*>(event);
  if (mouse->source() != Qt::MouseEventNotSynthesized) {
    // A move Qt made up for a pointer that code moved (QCursor::setPos): not the user's hand.
    if (t == QEvent::MouseMove) _moved_unseen = true;
    return;
  }
  if (t == QEvent::MouseButtonPress) {
    _press_seen = true;
    _press_pointed = !_moved_unseen && (!_pointer_known || mouse->globalPos() == _pointer);
  }
  _pointer = mouse->globalPos();
  _pointer_known = true;
  if (t == QEvent::MouseMove) _moved_unseen = false;
}

bool ConsentBar::press_where_pointed() {
  // A press the window system delivered was judged as it arrived; one that reached the button
  // some other way (no window saw it) counts unless code moved the pointer since the user did.
  const bool pointed = _press_seen ? _press_pointed : !_moved_unseen;
  _press_seen = false;
  if (!pointed) {
    tell_not_taken(QStringLiteral("the pointer was last moved by a program, not by your hand. Answer again."));
    return false;
  }
  return key_counts();
}

bool ConsentBar::key_counts() {
  if (!covered()) return true;
  tell_not_taken(QStringLiteral("a plugin's window lies over this question. Move it away, then answer again."));
  return false;
}

void ConsentBar::tell_not_taken(const QString& why) {
  // Said on the bar itself: a press that answers nothing without a word looks like a bar
  // that does not work.
  if (!_consent_lbl) return;
  _consent_lbl->setText(_question + QStringLiteral("\nNot taken as your answer: ") + why);
  place();
}

namespace {

// Made by plugin code: PyQt5 makes each Qt object Python code makes as an object of a class of
// its own derived from the Qt class (named after it, with "sip" in front).
bool made_by_plugin_code(const QObject* o) {
  const char* name = typeid(*o).name();
  while (*name >= '0' && *name <= '9') ++name;
  return std::strncmp(name, "sip", 3) == 0;
}

}  // namespace

bool ConsentBar::covered() const {
  if (!_consent_bar) return false;
  const QRect bar(_consent_bar->mapToGlobal(QPoint(0, 0)), _consent_bar->size());
  const QWindow* own = _window->window()->windowHandle();
  const QWidgetList widgets = QApplication::topLevelWidgets();
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w == own || !w->isVisible() || w->visibility() == QWindow::Minimized || !w->frameGeometry().intersects(bar)) continue;
    // Which of them lies above the bar the window system alone knows; one plugin code made
    // anywhere over it may show what the bar does not say.
    const auto widget = std::find_if(widgets.begin(), widgets.end(), [w](QWidget* x) { return x->windowHandle() == w; });
    const QObject* maker = widget != widgets.end() ? static_cast<QObject*>(*widget) : w;
    if (!made_by_plugin_code(maker)) continue;
    qWarning().noquote() << QStringLiteral("Consent bar: a press while another window lies over the question answers nothing (%1)")
                                .arg(maker->objectName().isEmpty() ? QString::fromLatin1(maker->metaObject()->className())
                                                                   : maker->objectName());
    return true;
  }
  return false;
}

void ConsentBar::place() {
  const int width = std::min(_window->width(), std::clamp(_window->width() - 40, 360, 560));
  _consent_bar->setFixedWidth(width);
  // As tall as its question wraps to at that width.
  QLayout* lay = _consent_bar->layout();
  lay->activate();
  _consent_bar->setFixedHeight(lay->hasHeightForWidth() ? lay->totalHeightForWidth(width) : lay->totalSizeHint().height());
  _consent_bar->move((_window->width() - width) / 2, 14);
}

ConsentBar::~ConsentBar() {
  // Questions never answered: their waiting threads run out their time and hear no.
  for (auto& r : _consent_queue)
    if (r) r->deleteLater();
  if (_active) _active->deleteLater();
}

void ConsentBar::_on_plugin_consent(QObject* request) {
  auto* r = qobject_cast<ConsentRequest*>(request);
  if (!r) return;
  _consent_queue.emplace_back(r);
  if (!_active) _show_next_consent();
}

void ConsentBar::build() {
  _consent_bar = new QFrame(_window);
  _consent_bar->setObjectName(QStringLiteral("consentBar"));
  _consent_bar->setStyleSheet(QStringLiteral(
      "QFrame#consentBar { background: rgba(18,18,22,0.98); border: none; border-radius: 12px; }"
      "QFrame#consentBar QLabel { background: transparent; }"));
  auto* row = new QHBoxLayout(_consent_bar);
  row->setContentsMargins(16, 10, 12, 10);
  row->setSpacing(12);
  _consent_lbl = new QLabel(_consent_bar);
  _consent_lbl->setTextFormat(Qt::PlainText);  // names the plugin in its own words
  _consent_lbl->setWordWrap(true);
  QFont f(QStringLiteral("Bahnschrift"));
  f.setPointSize(11);
  _consent_lbl->setFont(f);
  _consent_lbl->setStyleSheet(QStringLiteral("color: #f2f2f3;"));
  row->addWidget(_consent_lbl, 1);
  // The answer is the user's: the buttons act only on a real press, never on a click that
  // code (a plugin's, say) makes.
  auto* allow = new UserPressButton(QStringLiteral("Allow"), _consent_bar);
  _allow = allow;
  _allow->setCursor(Qt::PointingHandCursor);
  _allow->setStyleSheet(QStringLiteral(
      "QPushButton { background: transparent; color: #9a9aa2; border: none; border-radius: 8px; padding: 7px 16px; }"
      "QPushButton:hover { color: #ff5247; }"));
  auto* deny = new UserPressButton(QStringLiteral("Deny"), _consent_bar);
  _deny = deny;
  _deny->setCursor(Qt::PointingHandCursor);
  _deny->setDefault(true);
  _deny->setStyleSheet(QStringLiteral(
      "QPushButton { background: #f2f2f3; color: #0b0b0d; border: none; border-radius: 8px; padding: 7px 16px;"
      " font-weight: 600; }"
      "QPushButton:hover { background: #ffffff; }"));
  row->addWidget(_allow);
  row->addWidget(_deny);
  allow->on_user_press([this] { _answer_consent(true); });
  deny->on_user_press([this] { _answer_consent(false); });
  // A press after a pointer move the window system did not report (code moved the pointer onto
  // a button) is no answer.
  allow->on_press_check([this] { return press_where_pointed(); });
  deny->on_press_check([this] { return press_where_pointed(); });
  allow->on_key_check([this] { return key_counts(); });
  deny->on_key_check([this] { return key_counts(); });
}

void ConsentBar::_show_next_consent() {
  while (!_consent_queue.empty() && !_consent_queue.front()) _consent_queue.pop_front();
  if (_consent_queue.empty()) {
    _active = nullptr;
    if (_consent_bar) _consent_bar->hide();
    return;
  }
  _active = _consent_queue.front();
  _consent_queue.pop_front();
  if (!_consent_bar) build();
  _question = QStringLiteral("Allow \u201c%1\u201d to %2?").arg(breakable_id(_active->plugin_id), _active->label);
  _consent_lbl->setText(_question);
  place();
  _consent_bar->show();
  _consent_bar->raise();
}

void ConsentBar::_answer_consent(bool allow) {
  QPointer<ConsentRequest> done = _active;
  if (done) {
    try {
      _resolve(done.data(), allow);
    } catch (const std::exception& e) {
      qDebug().noquote() << "consent answer failed:" << e.what();
    }
    done->deleteLater();
  }
  _active = nullptr;
  _show_next_consent();
}

}  // namespace ostrel
