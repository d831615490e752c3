#include "mixer/detail_host.h"

#include "core/log.h"
#include "ui/opacity_effect.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/style_builders.h"

#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace ostrel {

DetailHost::DetailHost(Parts parts) : _p(parts) {}

void DetailHost::settle_layouts(QWidget* root, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    if (root && root->layout()) root->layout()->activate();
    QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
}

void DetailHost::_populate_detail(const QString& title, QWidget* content, bool persistent) {
  _clear_detail();
  _detail_content = content;
  _detail_persistent = persistent;

  auto* header = new QWidget(_p.holder);
  header->setObjectName(QStringLiteral("detailHeader"));
  header->setStyleSheet(QStringLiteral("QWidget#detailHeader { background: transparent; }"));
  auto* hl = new QHBoxLayout(header);
  hl->setContentsMargins(0, 0, 0, 2);
  hl->setSpacing(12);
  auto* back = new QPushButton(QStringLiteral("\u2039"), header);
  back->setObjectName(QStringLiteral("detailBack"));
  QFont bf(S5_DISP(), 20);
  bf.setBold(true);
  back->setFont(bf);
  back->setCursor(Qt::PointingHandCursor);
  back->setFocusPolicy(Qt::NoFocus);
  back->setAutoDefault(false);
  back->setStyleSheet(_caret_header_ss());
  QObject::connect(back, &QPushButton::clicked, header, [this] { _close_detail(); });
  hl->addWidget(back);
  auto* t = new QLabel(title.toUpper(), header);
  t->setTextFormat(Qt::PlainText);
  t->setObjectName(QStringLiteral("detailTitle"));
  QFont tf(S5_DISP(), 15);
  tf.setBold(true);
  tf.setLetterSpacing(QFont::AbsoluteSpacing, 2);
  t->setFont(tf);
  // The theme's foreground: the title sits on the macro card, light in the light theme.
  t->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(WHITE));
  hl->addWidget(t);
  hl->addStretch(1);
  _p.lay->addWidget(header);
  _detail_header = header;

  if (content) {
    // A kept content already waits in the holder: giving it its parent again would restyle
    // its whole tree.
    if (content->parentWidget() != _p.holder) content->setParent(_p.holder);
    _p.lay->addWidget(content, 1);
    content->show();
  }
}

void DetailHost::_clear_detail() {
  if (_detail_content && _detail_persistent) {
    // Kept where it is, hidden and out of the layout: a move to another parent restyles the
    // whole tree (the settings view's hundreds of widgets) at every closing and opening.
    _p.lay->removeWidget(_detail_content);
    _detail_content->hide();
  }
  while (QLayoutItem* item = _p.lay->takeAt(0)) {
    if (QWidget* w = item->widget()) {
      w->hide();
      w->deleteLater();
    }
    delete item;
  }
  _detail_content = nullptr;
  _detail_persistent = false;
  _detail_header = nullptr;
}

void DetailHost::_show_detail(const QString& title, QWidget* content, bool persistent) {
  _populate_detail(title, content, persistent);
  _slide_overlay(2, true, true);
}

void DetailHost::_close_detail() {
  _finish_slide();
  if (_close_hook && _close_hook()) return;
  _slide_overlay(2, false, true);
  _clear_detail();
  _p.toolbar->show();
}

void DetailHost::_finish_slide() { _finish_slide(_slide); }

void DetailHost::_finish_slide(Slide& slide) {
  if (!slide.anim || slide.anim->state() != QAbstractAnimation::Running) return;
  QPointer<QLabel> picture(slide.picture);
  slide.cut_short = true;
  slide.anim->setCurrentTime(slide.anim->totalDuration());
  slide.cut_short = false;
  // Gone now, not on a later turn: the next slide's picture takes its place at once.
  if (picture) delete picture.data();
}

void DetailHost::_clear_slide(Slide& slide) {
  _finish_slide(slide);
  if (slide.picture) delete slide.picture.data();
  // The last page's picture still fading out would show through the next slide.
  if (slide.fading) delete slide.fading.data();
}

void DetailHost::_land_slide(Slide& slide, QLabel* picture, bool fade) {
  if (fade && !slide.cut_short) {
    picture->raise();
    slide.fading = picture;
    _crossfade_out(picture);
  } else {
    picture->hide();
    picture->deleteLater();
  }
}

void DetailHost::_slide_overlay(int index, bool opening, bool cover_toolbar) {
  _clear_slide(_slide);
  QStackedWidget* stack = _p.stack;
  if (stack->width() <= 1 || stack->height() <= 1 || !stack->isVisible()) {
    if (opening && cover_toolbar) _p.toolbar->hide();
    stack->setCurrentIndex(opening ? index : 0);
    return;
  }
  const QRect was = stack->geometry();
  QRect area = was;
  if (cover_toolbar) {
    // Where the stack lands once the toolbar is hidden: down to the card layout's margin.
    const QMargins m = _p.card->layout() ? _p.card->layout()->contentsMargins() : _p.card->contentsMargins();
    area.setBottom(_p.card->height() - m.bottom() - 1);
  }

  QWidget* host = stack->widget(index);
  stack->setCurrentIndex(index);
  settle_layouts(host, 3);
  // The page is pictured at the size it lands at. The stack lays its pages out at its own
  // size, which is short by the toolbar while the toolbar shows, so the stack itself takes
  // that size for the picture; no posted layout runs before it is given back.
  const auto fit = [&] {
    stack->setGeometry(area);
    if (host->layout()) host->layout()->activate();
  };
  fit();
  // The settings content waits hidden in the holder while another page shows there.
  if (opening && _settings_content && host->isAncestorOf(_settings_content) && !_settings_content->isHidden() &&
      _settings_prep) {
    run_contained(_settings_prep, QStringLiteral("settings snapshot fit"));
    fit();  // the fit's own layout pass may have given the stack its present size back
  }

  QPixmap pic(area.size() * host->devicePixelRatioF());
  pic.setDevicePixelRatio(host->devicePixelRatioF());
  pic.fill(Qt::transparent);
  {
    QPainter p(&pic);
    p.setRenderHint(QPainter::Antialiasing);
    _paint_inlaid_body(p, area.width(), area.height(), 0, true);
    host->render(&p, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
  }
  stack->setGeometry(was);
  stack->setCurrentIndex(0);

  auto* label = new QLabel(_p.card);
  label->setObjectName(QStringLiteral("detailSnapshot"));
  label->setPixmap(pic);
  label->resize(area.size());
  const QPoint start = opening ? QPoint(area.x() + area.width(), area.y()) : area.topLeft();
  const QPoint end = opening ? area.topLeft() : QPoint(area.x() + area.width(), area.y());
  label->move(start);
  label->show();
  label->raise();
  _slide.picture = label;

  auto* anim = new QPropertyAnimation(label, "pos", label);
  anim->setDuration(kSlideMs);
  anim->setEasingCurve(QEasingCurve::OutCubic);
  anim->setStartValue(start);
  anim->setEndValue(end);
  QPointer<QLabel> snap(label);
  QObject::connect(anim, &QPropertyAnimation::finished, label, [this, snap, opening, cover_toolbar, index] {
    if (opening && cover_toolbar) _p.toolbar->hide();
    _p.stack->setCurrentIndex(opening ? index : 0);
    _slide.anim = nullptr;
    if (!snap) return;
    _slide.picture = nullptr;
    _land_slide(_slide, snap, opening);
  });
  _slide.anim = anim;
  anim->start();
}

void DetailHost::_crossfade_out(QWidget* widget, int duration, std::function<void()> on_finished) {
  if (!widget) {
    if (on_finished) on_finished();
    return;
  }
  auto* fx = new OpacityEffect(widget);
  fx->setOpacity(1.0);
  widget->setGraphicsEffect(fx);
  auto* anim = new QPropertyAnimation(fx, "opacity", widget);
  anim->setDuration(duration);
  anim->setEasingCurve(QEasingCurve::InOutCubic);
  anim->setStartValue(1.0);
  anim->setEndValue(0.0);
  QPointer<QWidget> w(widget);
  QObject::connect(anim, &QPropertyAnimation::finished, widget, [w, on_finished] {
    if (w) w->deleteLater();
    if (on_finished) run_contained(on_finished, QStringLiteral("cross-fade end"));
  });
  anim->start();
}

}  // namespace ostrel
