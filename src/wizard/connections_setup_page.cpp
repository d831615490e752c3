#include "wizard/connections_setup_page.h"

#include "core/log.h"
#include "core/paths.h"
#include "integrations/common/service_status.h"
#include "integrations/discord/discord_login_dialog.h"
#include "integrations/homeassistant/ha_login_dialog.h"
#include "integrations/obs/obs_login_dialog.h"
#include "integrations/spotify/spotify_login_dialog.h"
#include "ui/legible.h"
#include "ui/meaningful_marks.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/style_builders.h"
#include "wizard/wizard_style.h"

#include <QDir>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QTimer>
#include <QFontMetrics>
#include <QVBoxLayout>

namespace ostrel {

namespace {

// The blue verified mark after "Ostrel": its disc the blue shade that stands out 3:1 from the
// card's body wherever the background shows through it (a darker blue in the light theme, a
// lighter one in the dark), its tick in the ink that reads on that disc.
class VerifiedMark : public QWidget {
 public:
  VerifiedMark() {
    setFixedSize(13, 13);
    _mark_meaningful(this, QStringLiteral("verified maker"));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const qreal s = width();
    const QColor body = _wz_ground(_wz_alpha(10));
    const QColor disc = _legible_on(QColor(QStringLiteral("#3b82f6")), body, kMarkContrast);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QRectF(0, 0, s, s));
    QPen pen(_ink_on_fill(disc, kMarkContrast), 1.4);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const QPointF tick[] = {{0.27 * s, 0.52 * s}, {0.43 * s, 0.67 * s}, {0.74 * s, 0.35 * s}};
    p.drawPolyline(tick, 3);
  }
};

struct Tile {
  const char* key;
  int row, col;
  const char* image;
  const char* name;  // also the service's name for the "connected" rules
  const char* description;
  QString color;
};

QList<Tile> tiles() {
  return {{"spotify", 0, 0, "spotify.png", SVC_SPOTIFY, "Control playback, volume, and playlists.",
           QStringLiteral("#1DB954")},
          {"ha", 0, 1, "smarthome.png", SVC_SMART_HOME, "Control lights, switches, and scenes.", ORANGE},
          {"discord", 1, 0, "discord.png", SVC_DISCORD, "Voice volume, mute, and deafen.", QStringLiteral("#5865F2")},
          {"obs", 1, 1, "obs.png", SVC_OBS, "Switch scenes, record, mute your mic.", QStringLiteral("#7c7ae8")}};
}

}  // namespace

// ---- _GlassPanel ----

_GlassPanel::_GlassPanel(QWidget* parent, const QColor& veil, int radius)
    : QWidget(parent), _veil(veil), _radius(radius) {
  setAttribute(Qt::WA_TranslucentBackground);
}

void _GlassPanel::set_backdrop(const QPixmap& pixmap) {
  _backdrop = pixmap;
  update();
}

void _GlassPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const qreal w = width(), h = height(), r = _radius;
  QPainterPath clip;
  clip.moveTo(0, 0);
  clip.lineTo(w, 0);
  clip.lineTo(w, h - r);
  clip.quadTo(w, h, w - r, h);
  clip.lineTo(r, h);
  clip.quadTo(0, h, 0, h - r);
  clip.closeSubpath();
  p.setClipPath(clip);
  if (!_backdrop.isNull()) p.drawPixmap(0, 0, _backdrop);
  p.fillRect(rect(), _veil);
  p.setClipping(false);
  p.setPen(QPen(QColor(255, 255, 255, 55), 1.0));
  p.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
}

// ---- _ServiceCard ----

QPixmap _ServiceCard::_header_pixmap(const QString& path) {
  const QImage img(path);
  if (img.isNull()) {
    QPixmap flat(W, IMG_H);
    flat.fill(QColor(QStringLiteral("#d8d8d8")));
    return flat;
  }
  const QImage cover = img.scaled(W, IMG_H, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
  const QImage crop = cover.copy((cover.width() - W) / 2, (cover.height() - IMG_H) / 2, W, IMG_H);
  QPixmap out(W, IMG_H);
  out.fill(Qt::transparent);
  QPainter p(&out);
  p.setRenderHint(QPainter::Antialiasing, true);
  QPainterPath clip;
  const qreal r = RADIUS;
  clip.moveTo(0, IMG_H);
  clip.lineTo(0, r);
  clip.quadTo(0, 0, r, 0);
  clip.lineTo(W - r, 0);
  clip.quadTo(W, 0, W, r);
  clip.lineTo(W, IMG_H);
  clip.closeSubpath();
  p.setClipPath(clip);
  p.drawImage(0, 0, crop);
  return out;
}

// The description word-wrapped into the two lines the body has room for; a longer one ends
// in an ellipsis instead of being cut through a line. Measured as the label draws it.
QString _ServiceCard::_two_lines(const QString& text, const QFont& font, int width, const QPaintDevice* device) {
  // The screen's resolution, not the default one: the label draws at the former.
  const QFontMetrics fm = device ? QFontMetrics(font, device) : QFontMetrics(font);
  const QStringList words = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
  QString first;
  int i = 0;
  for (; i < words.size(); ++i) {
    const QString longer = first.isEmpty() ? words[i] : first + QLatin1Char(' ') + words[i];
    if (!first.isEmpty() && fm.horizontalAdvance(longer) > width) break;
    first = longer;
  }
  if (i >= words.size()) return fm.elidedText(first, Qt::ElideRight, width);
  return fm.elidedText(first, Qt::ElideRight, width) + QLatin1Char('\n') +
         fm.elidedText(words.mid(i).join(QLatin1Char(' ')), Qt::ElideRight, width);
}

QFont _ServiceCard::_description_font(const QString& text, int width, const QPaintDevice* device) {
  // A wide system font would otherwise cut the sentence: the size steps down before the
  // ellipsis has to take its end.
  // Whole points only, and a few pixels to spare: a fractional size can come out wider in the
  // label than it measures here.
  QFont f(FONT(), 9);
  while (f.pointSize() > 7 && _two_lines(text, f, width - 4, device).contains(QChar(0x2026))) f.setPointSize(f.pointSize() - 1);
  return f;
}

_ServiceCard::_ServiceCard(const QString& image_file, const QString& name, const QString& description,
                           const QString& color, std::function<void()> on_connect, QWidget* parent)
    : QFrame(parent), _color(color), _on_connect(std::move(on_connect)) {
  setObjectName(QStringLiteral("svcCard"));
  setFixedSize(W, H);
  setAttribute(Qt::WA_TranslucentBackground);
  setStyleSheet(QStringLiteral("QFrame#svcCard { background: transparent; border: none; border-radius: 16px; }"));
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  _image = new QLabel;
  _image->setFixedSize(W, IMG_H);
  _image->setStyleSheet(QStringLiteral("background: transparent;"));
  _image->setPixmap(_header_pixmap(QDir(_BASE_DIR()).filePath(QStringLiteral("assets/services/") + image_file)));
  col->addWidget(_image);

  _body = new QWidget;
  _body->setObjectName(QStringLiteral("svcBody"));
  _body->setAttribute(Qt::WA_StyledBackground, true);
  _wz_style(_body, QStringLiteral("QWidget#svcBody { background: {ink:10}; border-bottom-left-radius: 16px; "
                                  "border-bottom-right-radius: 16px; }"));
  auto* body = new QVBoxLayout(_body);
  body->setContentsMargins(15, 11, 15, 13);
  body->setSpacing(3);
  auto* creator = new QHBoxLayout;
  creator->setContentsMargins(0, 0, 0, 0);
  creator->setSpacing(0);
  auto* maker = new QLabel(QStringLiteral("Ostrel"));
  QFont mf(FONT(), 9);
  mf.setBold(true);
  maker->setFont(mf);
  _wz_style(maker, QStringLiteral("QLabel { color: {ink:92}; background: transparent; }"));
  creator->addWidget(maker);
  creator->addSpacing(4);
  creator->addWidget(new VerifiedMark, 0, Qt::AlignVCenter);
  creator->addStretch(1);
  body->addLayout(creator);
  _name = new QLabel(name);
  QFont nf(FONT(), 13);
  nf.setBold(true);
  _name->setFont(nf);
  _wz_style(_name, QStringLiteral("QLabel { color: {ink}; background: transparent; }"));
  body->addWidget(_name);
  const int text_w = W - 30;
  const QFont df = _description_font(description, text_w, this);
  _desc = new QLabel(_two_lines(description, df, text_w, this));
  _desc->setFont(df);
  _wz_style(_desc, QStringLiteral("QLabel { color: {ink:62}; background: transparent; }"));
  body->addWidget(_desc);
  body->addStretch(1);
  col->addWidget(_body, 1);

  _badge = new QLabel(QStringLiteral("CONNECTED"), this);
  QFont bf(FONT(), 8);
  bf.setBold(true);
  _badge->setFont(bf);
  const int badge_h = QFontMetrics(bf).height() + 8;
  _badge->setStyleSheet(QStringLiteral("QLabel { background: rgba(34, 197, 94, 235); color: #06210f; "
                                       "border-radius: %1px; padding: 4px 10px; }")
                            .arg(badge_h / 2));
  _badge->hide();

  _overlay = new _GlassPanel(this, QColor(255, 255, 255, 52), RADIUS);
  _overlay->setGeometry(0, H, W, H - IMG_H);
  auto* ov = new QVBoxLayout(_overlay);
  ov->setContentsMargins(18, 12, 18, 12);
  ov->addStretch(1);
  _action = new QPushButton(QStringLiteral("Connect"));
  _action->setFixedHeight(38);
  _action->setCursor(Qt::PointingHandCursor);
  _action->setAutoDefault(false);
  QFont af(FONT(), 11);
  af.setBold(true);
  _action->setFont(af);
  // White where it reads on the service's colour; a dark shade of that colour where white
  // cannot (the light brand colours). Under the pointer the fill moves away from the ink.
  const QColor ink = _ink_on_fill(QColor(_color));
  _action->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 9px; }\n"
                                        "QPushButton:hover { background: %3; }")
                             .arg(QColor(_color).name(), ink.name(), _fill_under_pointer(QColor(_color), ink).name()));
  connect(_action, &QPushButton::clicked, this, [this] {
    if (_on_connect) _on_connect();
  });
  ov->addWidget(_action);
  ov->addStretch(1);
  _overlay->hide();
  _place_badge();
}

void _ServiceCard::_place_badge() {
  _badge->adjustSize();
  _badge->move(width() - 12 - _badge->width(), 12);
  _badge->raise();
}

void _ServiceCard::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  _place_badge();
}

void _ServiceCard::_make_backdrop() {
  // The panel frosts what lies under it: the tile's own body, blurred by a coarse rescale.
  // What the user sees there: the window's background through the translucent body, so the
  // frosted panel hides the body's text instead of blurring it over itself.
  QWidget* top = window();
  const QPixmap whole = top && top != this ? top->grab(QRect(mapTo(top, QPoint(0, 0)), size())) : grab();
  const QPixmap shot = whole.size() == size() ? whole : whole.scaled(size());
  const QPixmap area = shot.copy(0, IMG_H, W, H - IMG_H);
  const QPixmap small = area.scaled(qMax(1, W / 7), qMax(1, (H - IMG_H) / 7), Qt::IgnoreAspectRatio,
                                    Qt::SmoothTransformation);
  _overlay->set_backdrop(small.scaled(W, H - IMG_H, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  _backdrop_made = true;
}

void _ServiceCard::_slide_overlay(int y, bool hide_at_end) {
  if (_slide) {
    disconnect(_slide, nullptr, this, nullptr);
    _slide->stop();
  }
  _overlay->show();
  _overlay->raise();
  _badge->raise();
  auto* anim = new QPropertyAnimation(_overlay, "pos", this);
  anim->setDuration(220);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  anim->setStartValue(_overlay->pos());
  anim->setEndValue(QPoint(0, y));
  if (hide_at_end) connect(anim, &QAbstractAnimation::finished, this, [this] { _overlay->hide(); });
  _slide = anim;
  anim->start(QAbstractAnimation::DeleteWhenStopped);
}

void _ServiceCard::enterEvent(QEvent* event) {
  QFrame::enterEvent(event);
  if (!_backdrop_made) _make_backdrop();
  _slide_overlay(IMG_H, false);
}

void _ServiceCard::leaveEvent(QEvent* event) {
  QFrame::leaveEvent(event);
  _slide_overlay(H, true);
}

void _ServiceCard::set_connected(bool connected) {
  _connected = connected;
  _badge->setVisible(connected);
  _place_badge();
  _action->setText(connected ? QStringLiteral("Edit") : QStringLiteral("Connect"));
  if (connected) _slide_overlay(H, true);
}

// ---- ConnectionsSetupPage ----

ConnectionsSetupPage::ConnectionsSetupPage(QSettings* settings, std::function<void()> on_done,
                                           std::function<void()> on_skip, QWidget* parent)
    : QWidget(parent), _settings(settings), _on_done(std::move(on_done)), _on_skip(std::move(on_skip)) {
  setObjectName(QStringLiteral("connections_page"));
  setAttribute(Qt::WA_TranslucentBackground);
  auto* lay = new QVBoxLayout(this);
  lay->setContentsMargins(48, 36, 48, 28);
  lay->setSpacing(0);
  lay->addWidget(_wz_title(QStringLiteral("Connect Your Services")));
  lay->addSpacing(4);
  lay->addWidget(_wz_subtitle(QStringLiteral("Optional \u2014 you can always set these up later in Settings.")));
  lay->addSpacing(24);

  auto* grid = new QGridLayout;
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(16);
  grid->setVerticalSpacing(16);
  for (const Tile& t : tiles()) {
    const QString key = QLatin1String(t.key);
    auto* card = new _ServiceCard(QLatin1String(t.image), QLatin1String(t.name), QLatin1String(t.description), t.color,
                                  [this, key] { _open(key); });
    card->setObjectName(QStringLiteral("svcCard"));
    card->setProperty("service_key", key);
    grid->addWidget(card, t.row, t.col);
    _cards.insert(key, card);
    _intro_order << card;
  }
  auto* center = new QHBoxLayout;
  center->addStretch(1);
  center->addLayout(grid);
  center->addStretch(1);
  lay->addLayout(center);
  lay->addStretch(1);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(12);
  footer->addStretch(1);
  _skip_btn = _wz_ghost_btn(QStringLiteral("Skip"));
  connect(_skip_btn, &QPushButton::clicked, this, [this] {
    if (_on_skip) _on_skip();
  });
  footer->addWidget(_skip_btn);
  _continue_btn = new PrimaryBtn(QStringLiteral("Continue"));
  _continue_btn->setFixedWidth(240);
  connect(_continue_btn, &QPushButton::clicked, this, [this] {
    if (_on_done) _on_done();
  });
  footer->addWidget(_continue_btn);
  footer->addStretch(1);
  lay->addLayout(footer);
  // What is set up is read when the page shows: start-up builds this page also when setup is
  // long complete, and the reads wait on the keyring.
  _apply_connected({});
}

void ConnectionsSetupPage::_refresh() {
  if (!_settings) return;
  // The credentials live in the keyring, which may be locked or slow to answer: they are read
  // off the window's thread, and only the latest reading is shown.
  const SettingsFile file(*_settings);
  run_off_gui_latest<QSet<QString>>(
      this, &_readings,
      [file] {
        QSet<QString> on;
        const std::unique_ptr<QSettings> own = file.open();
        for (const Tile& t : tiles())
          if (_svc_connected(*own, QLatin1String(t.name))) on.insert(QLatin1String(t.key));
        return on;
      },
      [this](QSet<QString> on) { _apply_connected(on); });
}

void ConnectionsSetupPage::_apply_connected(const QSet<QString>& connected) {
  for (const Tile& t : tiles()) _cards.value(QLatin1String(t.key))->set_connected(connected.contains(QLatin1String(t.key)));
  _skip_btn->setVisible(connected.isEmpty());
  _continue_btn->setVisible(!connected.isEmpty());
}

void ConnectionsSetupPage::_open(const QString& key) {
  run_contained(
      [&] {
        QWidget* parent = window();
        QPointer<FramelessDialog> dlg;
        if (key == QLatin1String("spotify")) dlg = new SpotifyLoginDialog(_settings, parent);
        if (key == QLatin1String("ha")) dlg = new HALoginDialog(_settings, parent);
        if (key == QLatin1String("discord")) dlg = new DiscordLoginDialog(_settings, parent);
        if (key == QLatin1String("obs")) dlg = new OBSLoginDialog(_settings, parent);
        if (dlg) dlg->exec();
      },
      QStringLiteral("service dialog ") + key);
  // Whatever way the dialog ended (saved, forgotten, cancelled), the stores say what is set up.
  _refresh();
}

void ConnectionsSetupPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  _wz_restyle(this);
  _refresh();
  if (_intro_played) return;
  _intro_played = true;
  QTimer::singleShot(40, this, [this] { _play_intro(); });
}

void ConnectionsSetupPage::_play_intro() {
  for (int i = 0; i < _intro_order.size(); ++i) _wz_rise_in(_intro_order.at(i), 140 * i, 22, 420, 540);
}

}  // namespace ostrel
