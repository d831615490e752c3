#pragma once
// The Response page: the sliders' response curve (0 linear, 1 logarithmic) on two painted
// option cards. While it is shown the page talks to the deck on the chosen port: it asks the
// deck for its curve and sends every change the user makes. The link is the window's reader
// when that one holds the port (the deck takes one reader at a time), else a reader of the
// page's own.
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPropertyAnimation;

namespace ostrel {

class CDCReader;
class PrimaryBtn;

// The option cards: one row per option, a highlight that glides between rows and a small
// glyph of each curve that redraws itself when its row becomes current.
class _ModeCards : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal dialPos READ dialPos WRITE setDialPos)
  Q_PROPERTY(qreal curveProgress READ curveProgress WRITE setCurveProgress)

 public:
  struct Option {
    QString title;
    QStringList lines;
    QString glyph;  // "linear" or "log"
  };
  static constexpr int _ROW_H = 78;
  static constexpr int _PAD = 6;

  explicit _ModeCards(const QList<Option>& options, QWidget* parent = nullptr);

  int currentIndex() const { return _current; }
  void setCurrentIndex(int index, bool animate = true, bool emit_change = false);
  void play_intro();

  qreal dialPos() const { return _dial; }
  void setDialPos(qreal v);
  qreal curveProgress() const { return _curve; }
  void setCurveProgress(qreal v);
  // The row nearest the highlight (halfway: the even row).
  int _active_row() const;
  // The row under a point, or -1.
  int _row_at(const QPoint& pos) const;
  int _dial_duration() const;

 signals:
  void changed(int index);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _replay_glyph();

  QList<Option> _options;
  int _current = 0;
  qreal _dial = 0.0;
  qreal _curve = 1.0;
  QPropertyAnimation* _dial_anim;
  QPropertyAnimation* _curve_anim;
};

class HardwareTestPage : public QWidget {
  Q_OBJECT
 public:
  HardwareTestPage(std::function<void(int)> on_continue, std::function<void()> on_back,
                   std::function<QString()> get_port, QWidget* parent = nullptr);
  ~HardwareTestPage() override;

  // (Re)opens the page's link on get_port()'s port; "GET_CURVE" follows 500 ms later.
  void start_test();
  // Stops the reader, waiting up to 2 s; one that has not ended by then is let go and
  // deleted once its thread ends.
  void stop_test();
  // Quit: the reader and every reader let go earlier end (their ports are closed under them
  // so that none keeps waiting on a stalled deck) and are joined.
  void shutdown();

  // Milliseconds stop_test waits (tests shorten it) and the wait before "GET_CURVE".
  int _stop_wait_ms = 2000;
  int _get_curve_ms = 500;

  // The window's reader, or null (no window). When it runs on the chosen port it holds that
  // port, and the page talks through it rather than open a reader that would be refused.
  std::function<std::shared_ptr<CDCReader>()> _window_link;
  // Makes the page's own reader on a port (unset: a plain reader); a test holds its opening back.
  std::function<CDCReader*(const QString& port)> _new_reader;

  int _mode = 0;
  CDCReader* _reader = nullptr;  // the page's own reader
  std::shared_ptr<CDCReader> _shared;  // the window's reader while the page uses it
  // The user's choice that no link has taken yet (the port still opening): it goes out as
  // soon as the link is up, and the deck's earlier curve does not undo it meanwhile.
  std::optional<int> _unsent;
  _ModeCards* _cards = nullptr;
  PrimaryBtn* _continue_btn = nullptr;
  QWidget* _back_btn = nullptr;
  // Readers that did not stop in time, until their threads end.
  QList<QPointer<CDCReader>> _orphans;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void _on_cards_changed(int mode);
  void _on_curve(int value);
  CDCReader* _link() const;
  void _send_unsent();
  void _release_shared();

  std::function<void(int)> _on_continue;
  std::function<void()> _on_back;
  std::function<QString()> _get_port;
  bool _intro_played = false;
};

}  // namespace ostrel
