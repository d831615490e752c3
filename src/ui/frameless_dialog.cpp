#include "ui/frameless_dialog.h"

#include "ui/icon_hover_button.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/screen_fit.h"
#include "ui/palette.h"
#include "ui/theme.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace ostrel {

namespace {
// The body's glass, the same in both themes.
const QColor kGlass(22, 23, 29, 214);
}  // namespace

FramelessDialog::FramelessDialog(const QString& title, QWidget* parent) : QDialog(parent) {
  setWindowFlags(Qt::FramelessWindowHint | Qt::Dialog);
  setAttribute(Qt::WA_TranslucentBackground, true);
  setAttribute(Qt::WA_DeleteOnClose, true);
  setModal(true);

  _outer = new QVBoxLayout(this);
  _outer->setContentsMargins(1, 1, 1, 1);
  _outer->setSpacing(0);

  _dlg_tb = new QWidget(this);
  _dlg_tb->setObjectName(QStringLiteral("dlg_tb"));
  _dlg_tb->setFixedHeight(_TB_H);
  // Selectors matter: a bare declaration would also strip the backgrounds of every input
  // a subclass puts inside.
  _dlg_tb->setStyleSheet(QStringLiteral("QWidget#dlg_tb { background: transparent; }"));
  auto* tb = new QHBoxLayout(_dlg_tb);
  tb->setContentsMargins(14, 0, 6, 0);
  tb->setSpacing(0);

  _dlg_title = new QLabel(title, _dlg_tb);
  _dlg_title->setTextFormat(Qt::PlainText);  // a title may name a plugin, a file, a printer
  QFont f(FONT(), 11);
  f.setBold(true);
  _dlg_title->setFont(f);
  // Presses on the title reach the dialog, so the title drags like the bar itself.
  _dlg_title->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  tb->addWidget(_dlg_title);
  tb->addStretch();

  _dlg_close_btn = new IconHoverButton(QStringLiteral("fa5s.times"), 24, _dlg_tb);
  connect(_dlg_close_btn, &QPushButton::clicked, this, &QDialog::reject);
  tb->addWidget(_dlg_close_btn);
  _outer->addWidget(_dlg_tb);

  _content = new QWidget(this);
  // The body is dark glass in either theme, also when it is lifted onto the settings' panels:
  // what picks its colours by its ground (a dimmed button's ink) asks for this mark.
  _content->setProperty("ostrel_dark_ground", true);
  _content->setObjectName(QStringLiteral("dlg_content"));
  _content->setStyleSheet(QStringLiteral("QWidget#dlg_content { background: transparent; }"));
  _outer->addWidget(_content, 1);

  _restyle_chrome();
  QDialog::setWindowTitle(title);
}

QColor FramelessDialog::_glass_ground() {
  // The glass is translucent: over the lightest thing that can lie behind the dialog (a light
  // window, a white tile). A form's body is also lifted out onto the window's panels (the
  // settings), whose glass is lighter still where the background shines brightest.
  const double a = kGlass.alphaF();
  auto mix = [a](int glass) { return static_cast<int>(std::lround(glass * a + 255 * (1 - a))); };
  const QColor over_white(mix(kGlass.red()), mix(kGlass.green()), mix(kGlass.blue()));
  const QColor panel = _dark_glass_ceiling();
  return _relative_luminance(panel) > _relative_luminance(over_white) ? panel : over_white;
}

QString FramelessDialog::_on_glass(const QString& wish) { return _legible_on(QColor(wish), _glass_ground()).name(); }

QString FramelessDialog::_title_color() { return _is_light_mode() ? S5_WHITE : WHITE; }
QString FramelessDialog::_close_idle_color() { return _is_light_mode() ? S5_GREY : GRAY; }
QString FramelessDialog::_close_hover_color() { return _is_light_mode() ? QStringLiteral("#ffffff") : WHITE; }

namespace {
const QString kReadableBegin = QStringLiteral("\n/* readable-on-glass */\n");
const QString kReadableEnd = QStringLiteral("\n/* end readable-on-glass */");
}  // namespace

QString FramelessDialog::_readable_text_rules() {
  if (!_is_light_mode()) return QString();
  // The body stays dark glass while the light theme's WHITE is black: plain text inside the
  // dialog takes a light colour instead. Rules on the dialog, not on _content, so a body
  // lifted into a light page keeps the page's colours.
  return QStringLiteral("QLabel, QCheckBox, QRadioButton, QGroupBox { color: %1; }").arg(S5_WHITE);
}

void FramelessDialog::apply_readable_text() {
  QString sheet = styleSheet();
  const int b = sheet.indexOf(kReadableBegin);
  if (b >= 0) {
    const int e = sheet.indexOf(kReadableEnd, b);
    sheet.remove(b, (e >= 0 ? e + kReadableEnd.size() : sheet.size()) - b);
  }
  const QString rules = _readable_text_rules();
  if (!rules.isEmpty()) sheet += kReadableBegin + rules + kReadableEnd;
  if (sheet == styleSheet()) return;
  _restyling = true;
  setStyleSheet(sheet);
  _restyling = false;
}

void FramelessDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Also through a QWidget pointer, where our setWindowTitle is not the one called.
  if (event->type() == QEvent::WindowTitleChange && _dlg_title && _dlg_title->text() != windowTitle()) {
    _dlg_title->setText(windowTitle());
  }
  // A subclass's setStyleSheet or a theme switch: keep the readable text rules in place.
  if (event->type() == QEvent::StyleChange && !_restyling) {
    apply_readable_text();
    _restyle_chrome();
  }
}

void FramelessDialog::_restyle_chrome() {
  if (_dlg_title) {
    _dlg_title->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(_title_color()));
  }
  if (_dlg_close_btn) _dlg_close_btn->_set_hover_colors(_close_idle_color(), _close_hover_color());
  if (!_restyling) apply_readable_text();
  // Section captions carry their own GRAY, which no dialog rule can override: recolour the
  // ones still inside this dialog (a body lifted into a page is no longer found here).
  const QString caption = _close_idle_color();
  for (QLabel* l : findChildren<QLabel*>()) {
    if (l->property("ostrel_role").toString() != QLatin1String("section_label")) continue;
    const QString sheet = QStringLiteral("color: %1;").arg(caption);
    if (l->styleSheet() != sheet) l->setStyleSheet(sheet);
  }
  // Captions, notes and links that a form coloured with the theme's text colour (black in the
  // light theme) would vanish on the glass: in the light theme they take the glass's caption
  // tone. Fields and filled buttons keep their own colours, drawn on their own ground.
  if (!_is_light_mode()) return;
  // Only the text colour itself: background-color, border-color and the like end in the
  // same words but colour what the glass does not change.
  const QRegularExpression theme_ink(
      QStringLiteral("(^|[;{\\s])color:\\s*%1\\b").arg(QRegularExpression::escape(WHITE)));
  const QString glass_ink = QStringLiteral("\\1color: %1").arg(caption);
  // A text on one of the theme's own fills (a row, a bar, a drop zone) is read on that fill,
  // not on the glass: it keeps the theme's ink.
  QList<QRegularExpression> theme_fills;
  for (const QString& fill : {BG, CARD, CARD2})
    theme_fills << QRegularExpression(
        QStringLiteral("background(-color)?:\\s*%1\\b").arg(QRegularExpression::escape(fill)),
        QRegularExpression::CaseInsensitiveOption);
  auto on_theme_fill = [&](QWidget* w) {
    for (QWidget* p = w; p && p != this; p = p->parentWidget())
      for (const QRegularExpression& fill : theme_fills)
        if (p->styleSheet().contains(fill)) return true;
    return false;
  };
  auto recolour = [&](QWidget* w) {
    const QString sheet = w->styleSheet();
    if (!sheet.contains(theme_ink) || on_theme_fill(w)) return;
    QString fixed = sheet;
    fixed.replace(theme_ink, glass_ink);
    w->setStyleSheet(fixed);
  };
  for (QLabel* l : findChildren<QLabel*>()) recolour(l);
  for (QPushButton* b : findChildren<QPushButton*>()) {
    if (b->styleSheet().contains(QLatin1String("background: transparent"))) recolour(b);
  }
}

void FramelessDialog::setWindowTitle(const QString& title) {
  QDialog::setWindowTitle(title);
  if (_dlg_title) _dlg_title->setText(title);
}

void FramelessDialog::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, true);
  const QRectF r(0.5, 0.5, width() - 1, height() - 1);
  QPainterPath path;
  path.addRoundedRect(r, _CORNER_R, _CORNER_R);
  p.save();
  p.setClipPath(path);
  p.fillRect(rect(), kGlass);
  p.fillRect(QRect(0, 0, width(), _TB_H + 1), QColor(255, 255, 255, 16));
  p.restore();
  p.setPen(QPen(QColor(255, 255, 255, 40), 1.0));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

void FramelessDialog::_fit_height_to_contents(bool measure_again) {
  // A body already scrolling has the whole height its screen gives.
  if (!_outer || _body_scroll) return;
  ensurePolished();
  if (measure_again) _outer->invalidate();
  _outer->activate();
  const int w = width();
  const int need = _outer->hasHeightForWidth() ? _outer->totalHeightForWidth(w) : _outer->totalSizeHint().height();
  if (need <= height()) return;
  if (minimumHeight() == maximumHeight()) {
    setFixedHeight(need);
  } else {
    resize(w, need);
  }
}

void FramelessDialog::scroll_body() {
  if (_body_scroll || !_outer || !_content) return;
  const int at = _outer->indexOf(_content);
  if (at < 0) return;  // the body was lifted into a page
  auto* scroll = new QScrollArea(this);
  scroll->setObjectName(QStringLiteral("dlg_body_scroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setStyleSheet(QStringLiteral("QScrollArea#dlg_body_scroll { background: transparent; border: none; }"));
  scroll->viewport()->setAutoFillBackground(false);
  scroll->viewport()->setAttribute(Qt::WA_TranslucentBackground);
  _outer->removeWidget(_content);
  scroll->setWidget(_content);
  _outer->insertWidget(at, scroll, 1);
  _body_scroll = scroll;
}

void FramelessDialog::_fit_screen() {
  const QSize room = _screen_room_for(this);
  if (!room.isValid()) return;
  const bool too_big = width() > room.width() || height() > room.height() || minimumWidth() > room.width() ||
                       minimumHeight() > room.height();
  // Smaller than its body wants: the body scrolls rather than squeezing its fields together.
  if (too_big) scroll_body();
  _keep_on_screen(this);
}

bool FramelessDialog::event(QEvent* event) {
  const bool done = QDialog::event(event);
  // A form that grew while shown (its status line now wraps) asks for the height it needs.
  if (event->type() == QEvent::LayoutRequest && _grow_to_contents && isVisible() && !_fitting) {
    _fitting = true;
    _fit_height_to_contents(false);  // the request has just laid it out afresh
    _fit_screen();
    _fitting = false;
  }
  return done;
}

void FramelessDialog::showEvent(QShowEvent* event) {
  // A sheet set before the dialog was first polished sends no style change: catch up here.
  _restyle_chrome();
  if (_grow_to_contents) _fit_height_to_contents();
  QDialog::showEvent(event);
  QWidget* par = parentWidget();
  if (par && par->isVisible()) {
    const QRect g = par->geometry();
    const QPoint c = g.center();
    move(c.x() - width() / 2, c.y() - height() / 2);
  }
  // Over a window near the screen's edge, or taller than the screen: still all on it.
  _fit_screen();
}

void FramelessDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();  // no default button: Enter never closes or submits the dialog
    return;
  }
  QDialog::keyPressEvent(event);
}

void FramelessDialog::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && event->pos().y() <= _TB_H) {
    _drag_pos = event->globalPos() - frameGeometry().topLeft();
    event->accept();
    return;
  }
  QDialog::mousePressEvent(event);
}

void FramelessDialog::mouseMoveEvent(QMouseEvent* event) {
  if (_drag_pos && (event->buttons() & Qt::LeftButton)) {
    move(event->globalPos() - *_drag_pos);
    event->accept();
    return;
  }
  QDialog::mouseMoveEvent(event);
}

void FramelessDialog::mouseReleaseEvent(QMouseEvent* event) {
  _drag_pos.reset();
  QDialog::mouseReleaseEvent(event);
}

}  // namespace ostrel
