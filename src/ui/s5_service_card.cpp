/*
 * Builds a service row and switches it between its two looks. The constructor makes every child
 * once, both buttons and the status included; set_connected then only shows or hides them and dims
 * or undims the card. The icon takes its own path: set_icon has the file decoded on another
 * thread, and the result passes through _icon_pixmap, which asks _is_dark_icon whether the picture
 * needs a light backing, before it reaches the label.
 */
#include "ui/s5_service_card.h"

#include "core/log.h"
#include "core/off_gui.h"
#include "core/picture_decoder.h"
#include "ui/opacity_effect.h"
#include "ui/palette.h"

#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace ostrel {

namespace {
// An empty `hover_fg` leaves the colour out of the hover rule, so the text stays S5_WHITE under
// the pointer, as on the connect button; the edit button passes S5_ORANGE, which adds "color:
// #FF4D14;".
QString button_style(const QString& bg, const QString& hover_bg, const QString& hover_fg) {
  QString s = QStringLiteral(
                  "QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                  "padding: 9px 16px; letter-spacing: 1px; }\n"
                  "QPushButton:hover { background: %3; %4 }")
                  .arg(bg, S5_WHITE, hover_bg,
                       hover_fg.isEmpty() ? QString() : QStringLiteral("color: %1;").arg(hover_fg));
  return s;
}

QPushButton* card_button(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  QFont f(S5_DISP(), 11);
  f.setWeight(QFont::DemiBold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 1);
  b->setFont(f);
  b->setFixedHeight(34);
  b->setCursor(Qt::PointingHandCursor);
  b->setAutoDefault(false);
  return b;
}
}  // namespace

_S5ServiceCard::_S5ServiceCard(const QString& icon_path, const QString& name, const QString& desc,
                               const std::function<void()>& on_click, bool connected,
                               const QString& connect_label, QWidget* parent)
    : QFrame(parent), _on_click(on_click) {
  // The style rule selects by this name because a QLabel is itself a QFrame: a bare QFrame
  // selector would reach the labels inside the card too.
  setObjectName(QStringLiteral("s5svc"));
  setAttribute(Qt::WA_Hover, true);
  setStyleSheet(QStringLiteral(
      "QFrame#s5svc { background: rgba(23,23,26,0.55); border: none; border-radius: 13px; }\n"
      "QFrame#s5svc:hover { background: rgba(28,28,33,0.66); }"));

  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(15, 13, 15, 13);
  row->setSpacing(13);

  _icon = new QLabel(this);
  _icon->setFixedSize(44, 44);
  _icon->setAlignment(Qt::AlignCenter);
  _icon->setStyleSheet(QStringLiteral("background: transparent;"));
  row->addWidget(_icon);

  auto* col = new QVBoxLayout;
  col->setSpacing(3);
  _name = new QLabel(name, this);
  QFont nf(S5_DISP(), 12);
  nf.setWeight(QFont::DemiBold);
  _name->setFont(nf);
  _name->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_WHITE));
  _desc = new QLabel(desc, this);
  _desc->setFont(QFont(S5_MONO(), 8));
  _desc->setWordWrap(true);
  // The lighter grey: a card not connected is shown at 78 % (the dimmer one then fell short).
  _desc->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_GREY));
  col->addWidget(_name);
  col->addWidget(_desc);
  // The stretch of 1 gives the text column the spare width, which keeps the status and buttons at
  // the right edge.
  row->addLayout(col, 1);

  _status = new QWidget(this);
  _status->setObjectName(QStringLiteral("s5svc_status"));
  _status->setStyleSheet(QStringLiteral("QWidget#s5svc_status { background: transparent; }"));
  auto* st = new QHBoxLayout(_status);
  st->setContentsMargins(0, 0, 0, 0);
  st->setSpacing(8);
  auto* dot = new QLabel(_status);
  dot->setFixedSize(8, 8);
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px;").arg(S5_ORANGE));
  auto* conn = new QLabel(QStringLiteral("Connected"), _status);
  conn->setFont(QFont(S5_MONO(), 11));
  conn->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_ORANGE));
  st->addWidget(dot);
  st->addWidget(conn);
  row->addWidget(_status);

  _connect_btn = card_button(connect_label.toUpper(), this);
  _connect_btn->setStyleSheet(
      button_style(QStringLiteral("rgba(255,255,255,0.16)"), QStringLiteral("rgba(255,255,255,0.24)"), QString()));
  _edit_btn = card_button(QStringLiteral("EDIT"), this);
  _edit_btn->setStyleSheet(
      button_style(QStringLiteral("rgba(255,255,255,0.08)"), QStringLiteral("rgba(255,255,255,0.15)"), S5_ORANGE));
  row->addWidget(_connect_btn);
  row->addWidget(_edit_btn);
  // `on_click` may be left empty, and calling an empty std::function throws, hence the check at
  // each click.
  auto fire = [this] {
    if (_on_click) run_contained(_on_click, QStringLiteral("service card"));
  };
  connect(_connect_btn, &QPushButton::clicked, this, fire);
  connect(_edit_btn, &QPushButton::clicked, this, fire);

  set_icon(icon_path);
  set_connected(connected);
}

// Can be called repeatedly and in either direction. The widget owns its graphics effect and
// deletes the old one when another or null is set, so a new OpacityEffect is made each time and no
// pointer to it is kept.
void _S5ServiceCard::set_connected(bool connected) {
  _connected = connected;
  _status->setVisible(connected);
  _edit_btn->setVisible(connected);
  _connect_btn->setVisible(!connected);
  if (connected) {
    setGraphicsEffect(nullptr);
  } else {
    auto* fx = new OpacityEffect(this);
    fx->setOpacity(0.78);
    setGraphicsEffect(fx);
  }
}

// Averages the brightness of every fourth pixel both ways: a 128 x 128 picture gives 32 x 32 =
// 1024 samples. Pixels with an alpha of 40 or less are skipped, so a clear surround does not count
// as black. A black logo averages 0 and is dark, a grey of 128 is not, and a fully transparent
// picture has no samples and counts as not dark.
bool _S5ServiceCard::_is_dark_icon(const QImage& image) {
  const QImage img = image.convertToFormat(QImage::Format_ARGB32);
  double sum = 0;
  int count = 0;
  for (int y = 0; y < img.height(); y += 4) {
    const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    for (int x = 0; x < img.width(); x += 4) {
      const QRgb px = line[x];
      if (qAlpha(px) > 40) {
        sum += (qRed(px) + qGreen(px) + qBlue(px)) / 3.0;
        ++count;
      }
    }
  }
  return count > 0 && sum / count < 72;
}

QPixmap _S5ServiceCard::_icon_pixmap(const QImage& image) {
  if (image.isNull()) return QPixmap();
  const QImage img = image.convertToFormat(QImage::Format_ARGB32);
  if (!_is_dark_icon(img)) {
    return QPixmap::fromImage(img.scaled(36, 36, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  }
  // A dark logo would vanish on the dark card: give it a light chip.
  const QImage small = img.scaled(28, 28, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QImage chip(40, 40, QImage::Format_ARGB32_Premultiplied);
  chip.fill(Qt::transparent);
  QPainter p(&chip);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(S5_WHITE));
  p.drawRoundedRect(QRectF(0, 0, 40, 40), 10, 10);
  // Centres the logo, whose shorter side may be under 28: a 28 x 14 one lands at (6, 13).
  p.drawImage(QPoint((40 - small.width()) / 2, (40 - small.height()) / 2), small);
  p.end();
  return QPixmap::fromImage(chip);
}

// An empty path asks for nothing and leaves the current picture; so does a file that decodes to a
// null image, though that still clears the pending flag.
void _S5ServiceCard::set_icon(const QString& icon_path) {
  if (icon_path.isEmpty()) return;
  // A favicon from the cache (outside data), or the program's own picture: decoded off the
  // window's thread; the latest asked for wins.
  _icon_pending = true;
  run_off_gui_latest<QImage>(
      this, &_icon_requests, [icon_path] { return _decode_picture_file(icon_path, QSize(128, 128)); },
      [this](QImage img) {
        _icon_pending = false;
        if (!img.isNull()) _icon->setPixmap(_icon_pixmap(img));
      });
}

}  // namespace ostrel
