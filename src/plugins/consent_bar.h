#pragma once
// The main window's inline consent bar: the capability guard's questions, one at a time in
// arrival order, each answered Allow or Deny and remembered. A question has no time limit
// here: an answer given after the plugin stopped waiting still counts for its next attempt.
// GUI thread.
#include "plugins/capability_guard.h"

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>

#include <deque>
#include <functional>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace ostrel {

class ConsentBar : public QObject {
  Q_OBJECT
 public:
  // Answers go to `resolve` (the guard's, with remember = true by default).
  using Resolver = std::function<void(ConsentRequest* request, bool allow)>;
  explicit ConsentBar(QWidget* window, Resolver resolve = {});
  ~ConsentBar() override;

  void _show_next_consent();
  void _answer_consent(bool allow);

  QFrame* _consent_bar = nullptr;
  QLabel* _consent_lbl = nullptr;
  QPushButton* allow_button() const { return _allow; }
  QPushButton* deny_button() const { return _deny; }
  ConsentRequest* _consent_active() const { return _active.data(); }
  int queued() const { return static_cast<int>(_consent_queue.size()); }

 public slots:
  void _on_plugin_consent(QObject* request);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void place();
  // Where the window system last put the pointer, and whether a press there is the user's.
  void follow_pointer(QEvent* event);
  bool press_where_pointed();
  // Whether a window plugin code made lies over the question: what the user sees there (Allow
  // and Deny the other way round, say) is not the bar, and a press or key answers nothing.
  bool covered() const;
  // Whether a key answers (nothing covers the question), telling on the bar when it does not.
  bool key_counts();
  void tell_not_taken(const QString& why);

  QWidget* _window;
  Resolver _resolve;
  std::deque<QPointer<ConsentRequest>> _consent_queue;
  QPointer<ConsentRequest> _active;
  QString _question;
  QPushButton* _allow = nullptr;
  QPushButton* _deny = nullptr;
  // The pointer as the window system told it: its last place, a move that did not come from
  // it since (code moved the pointer), and what the last press the window system delivered was.
  QPoint _pointer;
  bool _pointer_known = false;
  bool _moved_unseen = false;
  bool _press_seen = false;
  bool _press_pointed = false;
};

}  // namespace ostrel
