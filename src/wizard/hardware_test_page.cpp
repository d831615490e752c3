/*
 * Lets the user pick a slider response curve and keeps that pick in step with a deck on a serial
 * link. A click goes from the cards' mousePressEvent through changed to _on_cards_changed, which
 * parks the value in _unsent until a link accepts it; the deck's answer comes back through
 * _on_curve and moves the cards without emitting changed. start_test sets up one link, either the
 * window's reader or one the page owns, and stop_test or shutdown must end it. Reader signals are
 * queued, so the page's state is touched on the page's own thread.
 */
#include "wizard/hardware_test_page.h"

#include "core/capabilities.h"
#include "device/cdc_reader.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/theme.h"
#include "ui/primary_btn.h"
#include "ui/style_builders.h"
#include "wizard/wizard_style.h"

#include <QLabel>

#include <QDebug>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace ostrel {

// ---- _ModeCards ----

_ModeCards::_ModeCards(const QList<Option>& options, QWidget* parent) : QWidget(parent), _options(options) {
  setObjectName(QStringLiteral("mode_cards"));
  // Two options give 2 * 78 + 2 * 6 = 168 pixels; _row_at and paintEvent lay the rows out from the
  // same two constants.
  setFixedHeight(static_cast<int>(_options.size()) * _ROW_H + 2 * _PAD);
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_TranslucentBackground);
  // Animated by property name: each step calls setDialPos, which stores the value and schedules a
  // repaint. The name must match the Q_PROPERTY in the header, or the highlight stays still.
  _dial_anim = new QPropertyAnimation(this, "dialPos", this);
  _dial_anim->setDuration(520);
  _dial_anim->setEasingCurve(QEasingCurve::InOutCubic);
  _curve_anim = new QPropertyAnimation(this, "curveProgress", this);
  _curve_anim->setDuration(520);
  _curve_anim->setEasingCurve(QEasingCurve::OutCubic);
}

void _ModeCards::setDialPos(qreal v) {
  _dial = v;
  update();
}

void _ModeCards::setCurveProgress(qreal v) {
  _curve = v;
  update();
}

int _ModeCards::_dial_duration() const { return _dial_anim->duration(); }

void _ModeCards::_replay_glyph() {
  _curve_anim->stop();
  _curve_anim->setStartValue(0.0);
  _curve_anim->setEndValue(1.0);
  _curve_anim->start();
}

// Clamps the index, moves the highlight, and replays the glyph when the row really changed.
// changed goes out just when the caller asks for it and the index differs, so a value that came
// from the deck can be shown without being sent back. With no options it does nothing, since the
// clamp would have no valid range.
void _ModeCards::setCurrentIndex(int index, bool animate, bool emit_change) {
  if (_options.isEmpty()) return;
  index = qBound(0, index, static_cast<int>(_options.size()) - 1);
  const int prev = _current;
  _current = index;
  if (animate) {
    _dial_anim->stop();
    // Starting from the present position rather than from the previous row lets a click in
    // mid-glide carry on without a jump.
    _dial_anim->setStartValue(_dial);
    _dial_anim->setEndValue(qreal(index));
    _dial_anim->start();
  } else {
    // A glide still running would overwrite the position set next on its following step.
    _dial_anim->stop();
    setDialPos(index);
  }
  if (index != prev) {
    _replay_glyph();
    if (emit_change) emit changed(index);
  }
}

// Puts the highlight on the last row and lets it glide to the current one: with two rows and row 0
// current it runs from 1.0 to 0.0. The current index does not change and nothing is emitted.
void _ModeCards::play_intro() {
  if (_options.size() < 2) return;
  _dial_anim->stop();
  setDialPos(_options.size() - 1);
  _dial_anim->setDuration(760);
  _dial_anim->setStartValue(_dial);
  _dial_anim->setEndValue(qreal(_current));
  _dial_anim->start();
  _replay_glyph();
}

int _ModeCards::_active_row() const {
  const int row = static_cast<int>(std::nearbyint(_dial));  // halves to the even row
  return qBound(0, row, static_cast<int>(_options.size()) - 1);
}

// Row 0 covers y 6 to 83 and row 1 covers y 84 to 161; a point in the padding above or below gives
// -1.
int _ModeCards::_row_at(const QPoint& pos) const {
  for (int i = 0; i < _options.size(); ++i) {
    const int top = _PAD + i * _ROW_H;
    if (pos.y() >= top && pos.y() < top + _ROW_H && pos.x() >= 0 && pos.x() < width()) return i;
  }
  return -1;
}

void _ModeCards::mousePressEvent(QMouseEvent* event) {
  const int row = _row_at(event->pos());
  // A click on the row that is already current ends here, so it causes no second command to the
  // deck.
  if (row < 0 || row == _current) return;
  setCurrentIndex(row, true, true);
}

void _ModeCards::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const qreal w = width();

  p.setPen(QPen(_wz_ink(22), 1.0));
  p.setBrush(_wz_ink(12));
  // The half-pixel inset centres the one-pixel rim on whole pixels, which keeps it sharp under
  // antialiasing.
  p.drawRoundedRect(QRectF(0.5, 0.5, w - 1, height() - 1), 18, 18);

  // The highlight as faint as lets its white text still read over the background's lightest.
  p.setPen(QPen(_wz_ink(38), 1.0));
  p.setBrush(_wz_ink(30));
  // _dial is fractional during a glide: at 0.5 the highlight's top is 6 + 39 = 45, halfway between
  // the rows.
  p.drawRoundedRect(QRectF(_PAD, _PAD + _dial * _ROW_H, w - 2 * _PAD, _ROW_H), 14, 14);

  // The texts read on the hardest ground the cards can show: their fills over the veiled
  // background at its extreme (the highlighted row under the highlight's fill).
  auto over = [](const QColor& top, const QColor& under) {
    // Ordinary source-over blending for each channel: white at alpha 0.2 over a channel of 100
    // gives 255 * 0.2 + 100 * 0.8 = 131. The result is opaque, which gives _wz_text a plain colour
    // to work against.
    const double a = top.alphaF();
    auto mix = [a](int t, int u) { return static_cast<int>(std::lround(t * a + u * (1 - a))); };
    return QColor(mix(top.red(), under.red()), mix(top.green(), under.green()), mix(top.blue(), under.blue()));
  };
  const QColor extreme = _is_light_mode() ? _AURORA_LIGHT_FLOOR : _AURORA_DARK_CEILING;
  // Built from the bottom up in painting order: the background's extreme, the veil, then the
  // card's fill. The alphas here must match the brushes used above, or the text is tuned to a
  // ground that is not on screen.
  const QColor card_ground = over(_wz_ink(12), over(_wz_veil(), extreme));
  const QColor lit_ground = over(_wz_ink(30), card_ground);
  const int active = _active_row();
  QFont title_font(FONT(), 13);
  title_font.setBold(true);
  const QFont line_font(FONT(), 10);
  for (int i = 0; i < _options.size(); ++i) {
    const Option& o = _options.at(i);
    const bool on = i == active;
    const qreal top = _PAD + i * _ROW_H;
    p.setFont(title_font);
    const QColor ground = std::lround(_dial) == i ? lit_ground : card_ground;
    p.setPen(_wz_text(on ? 245 : 105, ground));
    p.drawText(QRectF(22, top + 12, w - 130, 22), Qt::AlignLeft | Qt::AlignVCenter, o.title);
    p.setFont(line_font);
    p.setPen(_wz_text(on ? 160 : 70, ground));
    for (int k = 0; k < o.lines.size(); ++k) {
      p.drawText(QRectF(26, top + 36 + 18 * k, w - 150, 18), Qt::AlignLeft | Qt::AlignVCenter,
                 QStringLiteral("\u2022  ") + o.lines.at(k));
    }

    // A 46 by 30 box whose right edge lies 30 pixels from the card's edge, centred in the 78-pixel
    // row with 24 pixels above and below.
    const QRectF box(w - _PAD - 24 - 46, top + (_ROW_H - 30) / 2.0, 46, 30);
    QPainterPath path(box.bottomLeft());
    // Both control points lie on the bottom edge, at 45% and 90% of the width, so the curve stays
    // low for long and then climbs steeply to the top right corner.
    if (o.glyph == QLatin1String("log")) {
      path.cubicTo(QPointF(box.left() + 0.45 * box.width(), box.bottom()),
                   QPointF(box.right() - 0.1 * box.width(), box.bottom()), box.topRight());
    } else {
      path.lineTo(box.topRight());
    }
    QPen pen(on ? QColor(ACCENT) : _wz_ink(60), 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // While the replay runs, the glyph is drawn as 41 points up to the fraction _curve of its
    // length: at 0.5 the last point is at 0.5 and the middle one at 0.25. The clamp keeps the
    // argument in the 0 to 1 range that pointAtPercent accepts. Near 1 the exact path takes over.
    if (on && _curve < 0.999) {
      QPolygonF pts;
      for (int k = 0; k <= 40; ++k) pts << path.pointAtPercent(qBound(0.0, _curve * k / 40.0, 1.0));
      p.drawPolyline(pts);
    } else {
      p.drawPath(path);
    }
  }
}

// ---- HardwareTestPage ----

HardwareTestPage::HardwareTestPage(std::function<void(int)> on_continue, std::function<void()> on_back,
                                   std::function<QString()> get_port, QWidget* parent)
    : QWidget(parent),
      _on_continue(std::move(on_continue)),
      _on_back(std::move(on_back)),
      _get_port(std::move(get_port)) {
  setObjectName(QStringLiteral("hwtest_page"));
  setAttribute(Qt::WA_TranslucentBackground);
  QVBoxLayout* lay = _wz_scroll_column(this);
  lay->addStretch(1);
  lay->addWidget(_wz_title(QStringLiteral("Slider Response")));
  lay->addSpacing(6);
  lay->addWidget(_wz_subtitle(QStringLiteral("Choose how your sliders respond to volume.")));
  lay->addSpacing(24);
  // The order of the options is part of the protocol: a card's index is the mode that SET_CURVE
  // sends and that _on_curve receives, 0 for linear and 1 for log.
  _cards = new _ModeCards({{QStringLiteral("Linear"),
                            {QStringLiteral("50% slider = 50% volume"), QStringLiteral("Simple and predictable")},
                            QStringLiteral("linear")},
                           {QStringLiteral("Logarithmic"),
                            {QStringLiteral("Matches how your ears hear"), QStringLiteral("Fine control at low volume")},
                            QStringLiteral("log")}});
  connect(_cards, &_ModeCards::changed, this, &HardwareTestPage::_on_cards_changed);
  lay->addWidget(_cards);
  lay->addSpacing(20);
  lay->addStretch(1);
  lay->addSpacing(12);
  _continue_btn = new PrimaryBtn(QStringLiteral("Continue"));
  connect(_continue_btn, &QPushButton::clicked, this, [this] {
    // The link is let go before the callback runs, so the next step does not start with this page
    // still attached to the reader. With a reader of the page's own this can block for up to
    // _stop_wait_ms.
    stop_test();
    if (_on_continue) _on_continue(_mode);
  });
  lay->addWidget(_continue_btn);
  lay->addSpacing(6);
  QPushButton* back = _wz_ghost_btn(QStringLiteral("Back"));
  _back_btn = back;
  connect(back, &QPushButton::clicked, this, [this] {
    if (_on_back) _on_back();
  });
  lay->addWidget(back);
}

// Destroying a QThread that still runs aborts the process, so the readers are joined first. After
// an earlier shutdown() this finds nothing left to do.
HardwareTestPage::~HardwareTestPage() { shutdown(); }

void HardwareTestPage::start_test() {
  // Ends the previous link first, so at most one of _shared and _reader is set afterwards. A
  // choice left over from an earlier visit is dropped next.
  stop_test();
  _unsent.reset();
  const QString port = _get_port ? _get_port() : QString();
  if (port.isEmpty() || !HAS_SERIAL) return;
  std::shared_ptr<CDCReader> held = _window_link ? _window_link() : nullptr;
  // The window's reader is used just when it runs on this very port; otherwise the page opens the
  // port itself.
  if (held && held->isRunning() && held->_port == port) {
    // Holding the shared pointer keeps the reader alive for as long as the page talks through it.
    _shared = std::move(held);
    connect(_shared.get(), &CDCReader::curve_changed, this, &HardwareTestPage::_on_curve, Qt::QueuedConnection);
  } else {
    auto* reader = _new_reader ? _new_reader(port) : new CDCReader(port);
    _reader = reader;
    connect(reader, &CDCReader::curve_changed, this, &HardwareTestPage::_on_curve, Qt::QueuedConnection);
    // A choice made while the port was still opening goes out once it is open.
    connect(
        reader, &CDCReader::connected, this,
        [this, reader](bool ok) {
          // The signal is queued and may arrive after this reader was replaced; the comparison
          // drops such a late arrival.
          if (ok && reader == _reader) _send_unsent();
        },
        Qt::QueuedConnection);
    reader->start();
  }
  // The pointer turns null if the reader is deleted before the timer fires, and the comparison
  // with _link() catches a link that was replaced in the meantime.
  QPointer<CDCReader> r(_link());
  QTimer::singleShot(_get_curve_ms, this, [this, r] {
    if (!r || r != _link() || !r->isRunning()) return;
    // The user has chosen already: the deck hears that choice, not a question whose answer
    // would put its earlier curve back on the cards.
    if (_unsent) {
      _send_unsent();
      return;
    }
    r->write_command(QStringLiteral("GET_CURVE\n"));
  });
}

CDCReader* HardwareTestPage::_link() const { return _shared ? _shared.get() : _reader; }

void HardwareTestPage::_send_unsent() {
  CDCReader* link = _link();
  if (!_unsent || !link) return;
  // Forgotten only once write_command reports success. Until then the choice waits for the
  // connected signal, the timer in start_test or the next click. Choosing the second card sends
  // "SET_CURVE,1".
  if (link->write_command(QStringLiteral("SET_CURVE,%1\n").arg(*_unsent))) _unsent.reset();
}

void HardwareTestPage::_release_shared() {
  if (!_shared) return;
  // The window's reader is the window's: the page only lets go of it.
  disconnect(_shared.get(), nullptr, this, nullptr);
  _shared.reset();
}

// Lets go of whichever link is in use and blocks the caller for at most _stop_wait_ms. _reader is
// cleared before anything else, so a connected signal already in the queue no longer matches it.
void HardwareTestPage::stop_test() {
  _release_shared();
  if (!_reader) return;
  CDCReader* r = _reader;
  _reader = nullptr;
  disconnect(r, nullptr, this, nullptr);
  r->requestInterruption();
  r->quit();
  if (r->wait(static_cast<unsigned long>(_stop_wait_ms))) {
    delete r;
    return;
  }
  qWarning().noquote() << "Serial reader did not stop within 2s; orphaning a thread that may still hold the port";
  // Deleting a thread that still runs would end the process: it goes once its thread ends.
  connect(r, &QThread::finished, r, &QObject::deleteLater);
  // The thread may have ended between the timed-out wait and the connect above; finished would
  // then already be past and the reader would never be deleted. A second deleteLater does no harm.
  if (r->isFinished()) r->deleteLater();
  // Entries whose readers have been deleted since are null by now and are dropped before the new
  // one is added.
  _orphans.removeAll(nullptr);
  _orphans << r;
}

// Unlike stop_test this waits without a limit, because no reader may outlive the page. The lists
// are emptied before the joining starts, so a second call has no readers to handle.
void HardwareTestPage::shutdown() {
  _release_shared();
  QList<CDCReader*> all;
  if (_reader) all << _reader;
  _reader = nullptr;
  for (const QPointer<CDCReader>& r : _orphans)
    if (r) all << r.data();
  _orphans.clear();
  for (CDCReader* r : all) {
    disconnect(r, nullptr, this, nullptr);
    r->requestInterruption();
    r->quit();
    // A reader that was only just started may open its port after a first look: look again
    // until its thread has ended.
    do {
      if (std::shared_ptr<SerialPort> port = r->_ser()) port->close();
    } while (!r->wait(50));
    delete r;
  }
}

void HardwareTestPage::_on_cards_changed(int mode) {
  _mode = mode;
  if (_cards->currentIndex() != mode) _cards->setCurrentIndex(mode);
  // Set before sending, so that a write that fails, or a link that is not there yet, leaves the
  // choice pending.
  _unsent = mode;
  _send_unsent();
}

void HardwareTestPage::_on_curve(int value) {
  if (_unsent) return;  // the deck's curve from before the user's choice reached it
  // Any number from the deck is brought into the two known modes, so 5 becomes 1. The last
  // argument keeps the cards from emitting changed, which would send the value straight back.
  _mode = qBound(0, value, 1);
  _cards->setCurrentIndex(_mode, true, false);
}

void HardwareTestPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _wz_restyle(this);
  if (_intro_played) return;
  _intro_played = true;
  // With _cards as the context object the call is dropped if the cards are destroyed within the
  // 550 ms.
  QTimer::singleShot(550, _cards, &_ModeCards::play_intro);
}

}  // namespace ostrel
