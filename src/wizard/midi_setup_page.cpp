/*
 * Shows a web address as an animated QR code and as a link, beside a fold-out how-to. The address
 * is built once, encoded into a matrix of modules in _MidiQR's constructor and kept in _URL, from
 * which the page also makes its link, so both lead to the same place. Each show event draws new
 * random delays and restarts a timer; _tick advances _reveal, and paintEvent turns _reveal and the
 * delays into each module's opacity. An empty matrix means there is no code, and a message is
 * painted instead.
 */
#include "wizard/midi_setup_page.h"

#include "core/log.h"
#include "core/maker_api.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/style_builders.h"
#include "ui/legible.h"
#include "wizard/wizard_style.h"
#include "ui/open_for_user.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

#include <qrencode.h>

namespace ostrel {

// Builds the address from the base's host, port and path rather than editing the base, so its
// scheme, user info, query and fragment are left behind. A base path of "/shop" gives
// "/shop/midisetup". QUrl reports a port that was not given as -1, which is why just a positive
// one is copied.
QString _midi_guide_url() {
  const QUrl base(maker_base_url());
  QUrl guide;
  guide.setScheme(QStringLiteral("https"));
  guide.setHost(base.host());
  if (base.port() > 0) guide.setPort(base.port());
  guide.setPath(base.path() + QStringLiteral("/midisetup"));
  return guide.toString();
}

// ---- _MidiQR ----

QVector<QVector<bool>> _MidiQR::_encode(const QString& url) {
  QVector<QVector<bool>> rows;
  const QByteArray data = url.toUtf8();
  // Version 0: the smallest symbol that holds the text; level M; 8-bit data; case kept.
  QRcode* code = QRcode_encodeString(data.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  // The library returns null when it cannot encode the text; the empty result is how callers learn
  // of it.
  if (!code) return rows;
  rows.resize(code->width);
  for (int y = 0; y < code->width; ++y) {
    rows[y].resize(code->width);
    // The library stores one byte per module, row by row, and the lowest bit alone says whether it
    // is dark. In a symbol 25 modules wide, column 3 of row 2 is byte 2 * 25 + 3 = 53.
    for (int x = 0; x < code->width; ++x) rows[y][x] = (code->data[y * code->width + x] & 1) != 0;
  }
  // The library allocated the symbol and it must be released with its own function, after the
  // modules have been copied out.
  QRcode_free(code);
  return rows;
}

_MidiQR::_MidiQR(QWidget* parent, const QString& url)
    : QWidget(parent), _URL(url.isEmpty() ? _midi_guide_url() : url) {
  setObjectName(QStringLiteral("midi_qr"));
  setFixedSize(140, 140);
  setAttribute(Qt::WA_TranslucentBackground);
  // If the encoding does not finish, _matrix keeps its empty default and the page still works
  // through its link.
  run_contained([this] { _matrix = _encode(_URL); }, QStringLiteral("QR code"));
  _timer.setInterval(16);
  connect(&_timer, &QTimer::timeout, this, &_MidiQR::_tick);
}

// Starts the fade from the beginning, also when one is already running. Each module gets a delay
// from 0 up to but not including 1, so a symbol 25 modules wide needs 625 of them, in the
// row-by-row order that paintEvent reads.
void _MidiQR::start_reveal() {
  _reveal = 0.0;
  _revealed_once = true;
  if (!_matrix.isEmpty()) {
    const int n = _matrix.size();
    _delays.resize(n * n);
    QRandomGenerator* rng = QRandomGenerator::global();
    for (double& d : _delays) d = rng->generateDouble();
    _timer.start();
  }
  update();
}

void _MidiQR::_tick() {
  // _reveal runs from 0 to 1.14, not to 1, because a module with a delay close to 1 still needs
  // its 0.14 of fading. Spread over 90 steps of 16 ms, that takes about 1.4 seconds.
  _reveal += (1.0 + _FADE) / kTicks;
  if (_reveal >= 1.0 + _FADE) {
    // Pinned to the exact end, where even the largest delay gives an opacity of at least 1 before
    // the cap, so no module stays faint.
    _reveal = 1.0 + _FADE;
    _timer.stop();
  }
  update();
}

void _MidiQR::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  start_reveal();
}

void _MidiQR::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  if (_matrix.isEmpty()) {
    p.setPen(QPen(QColor(SEP), 2));
    p.setBrush(QColor(CARD));
    p.drawRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 10, 10);
    p.setPen(QColor(GRAY));
    p.setFont(QFont(FONT(), 9));
    p.drawText(rect(), Qt::AlignCenter, QStringLiteral("The QR code needs\nQR code support,\nwhich is not installed."));
    return;
  }
  // Before the first reveal there are no delays yet, so neither the plate nor a module is drawn.
  if (!_revealed_once) return;
  // Scanners read dark modules on a light ground with a quiet zone of at least four modules
  // around them, whatever the theme: the code brings its own light plate.
  const int n = _matrix.size();
  const double side = std::min(width(), height());
  // The quiet zone counts as modules here. With 25 modules, 140 / 33 gives cells of about 4.24
  // pixels, a code about 106 pixels wide and a margin of about 17 on each side.
  const double cell = side / double(n + 2 * _QUIET);
  const double x0 = (width() - cell * n) / 2.0;
  const double y0 = (height() - cell * n) / 2.0;
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(_PLATE));
  p.drawRoundedRect(QRectF((width() - side) / 2.0, (height() - side) / 2.0, side, side), 6, 6);
  QColor ink(_INK);
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      if (!_matrix[y][x]) continue;
      // Opacity climbs from 0 at the module's delay to 1 at 0.14 after it: with a delay of 0.50
      // and _reveal at 0.57 it is 0.5. Negative results are modules whose turn has not come.
      const double a = std::min(1.0, (_reveal - _delays.value(y * n + x, 0.0)) / _FADE);
      if (a <= 0.0) continue;
      ink.setAlphaF(a);
      // Edges on whole pixels: neighbouring modules meet without the faint seams that
      // antialiased fractional squares leave, which scanners read as light lines.
      const QPointF tl(std::round(x0 + x * cell), std::round(y0 + y * cell));
      // Computed with the same expression as the next module's top left corner, so the two round
      // to the same pixel. The price is modules that differ by a pixel in size, such as 4, 4 and
      // 5.
      const QPointF br(std::round(x0 + (x + 1) * cell), std::round(y0 + (y + 1) * cell));
      p.fillRect(QRectF(tl, br), ink);
    }
  }
}

// ---- MidiSetupPage ----

MidiSetupPage::MidiSetupPage(std::function<void()> on_done, QWidget* parent)
    : QWidget(parent), _on_done(std::move(on_done)) {
  setObjectName(QStringLiteral("midi_page"));
  setAttribute(Qt::WA_TranslucentBackground);
  QVBoxLayout* lay = _wz_scroll_column(this);

  lay->addWidget(_wz_title(QStringLiteral("MIDI Mode")));
  lay->addSpacing(14);
  lay->addWidget(_wz_subtitle(QStringLiteral(
      "Your R5K device also supports dedicated MIDI mode for use with DAWs and music production software.")));
  lay->addSpacing(40);
  lay->addWidget(_wz_subtitle(QStringLiteral("Scan for the MIDI setup guide"), 12, 90));
  lay->addSpacing(18);
  _qr = new _MidiQR;
  lay->addWidget(_qr, 0, Qt::AlignHCenter);
  lay->addSpacing(16);

  // Taken from the QR widget and not built a second time, so that the link and the code cannot
  // drift apart.
  const QUrl guide(_qr->_URL);
  _link = new QPushButton(guide.toString(QUrl::RemoveScheme).mid(2));  // "//host/path" -> "host/path"
  _link->setObjectName(QStringLiteral("midi_link"));
  _link->setFlat(true);
  _link->setCursor(Qt::PointingHandCursor);
  _link->setFont(QFont(FONT(), 12));
  // On the QR code's own light plate, so that it reads whatever the background drifts to
  // behind it; the accent darkened as far as that plate needs.
  _link->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none; border-radius: 12px; "
                                      "padding: 4px 14px; }"
                                      "QPushButton:hover { text-decoration: underline; }")
                           .arg(_legible_on(QColor(ACCENT), QColor(_MidiQR::_PLATE)).name(), _MidiQR::_PLATE));
  // The URL is captured by value because the local one is gone when the click comes. It is opened
  // in fully encoded form, while the button shows the more readable text.
  connect(_link, &QPushButton::clicked, this, [this, guide] {
    run_contained([&] { _open_address_for_user(guide.toString(QUrl::FullyEncoded), this); }, QStringLiteral("MIDI guide"));
  });
  lay->addWidget(_link, 0, Qt::AlignHCenter);
  lay->addStretch(1);

  auto* card = new QWidget;
  card->setAttribute(Qt::WA_TranslucentBackground);
  card->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
  auto* card_lay = new QVBoxLayout(card);
  card_lay->setContentsMargins(20, 14, 20, 14);
  card_lay->setSpacing(8);
  _howto_btn = new QPushButton(QStringLiteral("How to enable MIDI mode   \u25BE"));
  _howto_btn->setObjectName(QStringLiteral("howto_btn"));
  _howto_btn->setFlat(true);
  _howto_btn->setCursor(Qt::PointingHandCursor);
  QFont hf(FONT(), 11);
  hf.setBold(true);
  _howto_btn->setFont(hf);
  // {ink} and {accent} are placeholders and not style sheet syntax, so this text has to go through
  // _wz_style rather than setStyleSheet.
  _wz_style(_howto_btn, QStringLiteral("QPushButton { background: transparent; border: none; padding: 0px; "
                                       "color: {ink}; text-align: center; }\n"
                                       "QPushButton:hover { color: {accent}; }"));
  connect(_howto_btn, &QPushButton::clicked, this, &MidiSetupPage::_toggle_howto);
  card_lay->addWidget(_howto_btn);
  _howto_block = new QWidget;
  _howto_block->setAttribute(Qt::WA_TranslucentBackground);
  auto* block = new QVBoxLayout(_howto_block);
  block->setContentsMargins(0, 6, 0, 0);
  block->setSpacing(8);
  for (const QString& line : {QStringLiteral("1.  Flip the switch on the back of your mixer to MIDI"),
                              QStringLiteral("2.  Follow the setup guide to configure your DAW")}) {
    block->addWidget(_wz_subtitle(line, 12, 85));
  }
  // Matches the initial false of _howto_open; _toggle_howto relies on the two agreeing.
  _howto_block->hide();
  card_lay->addWidget(_howto_block);
  lay->addWidget(card);

  lay->addSpacing(12);
  _done_btn = new PrimaryBtn(QStringLiteral("Continue to Connectivity"));
  connect(_done_btn, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, so a page built without a callback just ignores the
    // click.
    if (_on_done) _on_done();
  });
  lay->addWidget(_done_btn);
}

// The open state lives in its own flag because isVisible() on the block is also false whenever the
// page itself is hidden. The arrow in the button's text follows the flag.
void MidiSetupPage::_toggle_howto() {
  _howto_open = !_howto_open;
  _howto_block->setVisible(_howto_open);
  _howto_btn->setText(_howto_open ? QStringLiteral("How to enable MIDI mode      \u25B4")
                                  : QStringLiteral("How to enable MIDI mode      \u25BE"));
}

void MidiSetupPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _wz_restyle(this);
}

}  // namespace ostrel
