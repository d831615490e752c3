#pragma once
// Finds text that a user would see cut: a label or button whose text needs more room than the
// widget was given (a wrapped label too short for its lines, a one-line label or a button
// narrower than its text, or a widget clipped by the scroll viewport or window it lives in
// along its width). Elided texts ("…") count as fitting: they show that they are shortened.
#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QStyleOptionFrame>
#include <QStringList>
#include <QStyle>
#include <QTextDocument>
#include <QWidget>

#include <algorithm>

namespace ostrel::test {

namespace detail {
inline bool shown(const QWidget* w) { return w->isVisible() && w->width() > 0 && w->height() > 0; }

// The columns of `w` (in its own coordinates) that its parents up to the window leave visible.
// Only the width counts: what lies above or below a scroll viewport is reached by scrolling.
inline QRect visible_part(const QWidget* w) {
  int left = 0;
  int right = w->width() - 1;
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    const int off = w->mapTo(p, QPoint(0, 0)).x();
    left = std::max(left, -off);
    right = std::min(right, p->width() - 1 - off);
    if (p->isWindow()) break;
  }
  return QRect(left, 0, std::max(0, right - left + 1), w->height());
}
}  // namespace detail

inline QStringList cut_texts(const QWidget* root) {
  QStringList out;
  for (const QLabel* l : root->findChildren<QLabel*>()) {
    if (!detail::shown(l) || l->text().isEmpty() || !l->pixmap(Qt::ReturnByValue).isNull()) continue;
    if (l->text().contains(QChar(0x2026))) continue;
    const QRect box = l->contentsRect();
    const int margin = l->margin() * 2;
    const bool rich = l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    bool cut = false;
    if (rich && !l->wordWrap()) {
      cut = l->sizeHint().width() > l->width() + 1;
    } else if (l->wordWrap()) {
      cut = l->heightForWidth(l->width()) > l->height() + 1;
    } else {
      // One or more explicit lines: each must fit across, all of them down.
      const QRect need = l->fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop, l->text());
      cut = need.width() > box.width() - margin + 1 || need.height() > box.height() - margin + 1;
    }
    const QRect vis = detail::visible_part(l);
    if (vis.width() < l->width() - 1) cut = true;
    if (cut) out << QStringLiteral("label \"%1\" (%2x%3)").arg(l->text().left(60)).arg(l->width()).arg(l->height());
  }
  for (const QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
    if (!detail::shown(b) || b->text().isEmpty()) continue;
    const int need = b->fontMetrics().horizontalAdvance(b->text());
    const bool cut = need > b->width() - 4 || detail::visible_part(b).width() < b->width() - 1;
    if (cut) out << QStringLiteral("button \"%1\" (%2 wide, text %3)").arg(b->text()).arg(b->width()).arg(need);
  }
  return out;
}

// Empty one-line fields whose placeholder needs more room than the field's text area: Qt
// cuts it with an ellipsis of its own ("Custom name (op…"), which tells nothing of the rest.
inline QStringList cut_placeholders(const QWidget* root) {
  QStringList out;
  for (const QLineEdit* e : root->findChildren<QLineEdit*>()) {
    if (!detail::shown(e) || !e->text().isEmpty() || e->placeholderText().isEmpty()) continue;
    QStyleOptionFrame opt;
    opt.initFrom(e);
    opt.rect = e->contentsRect();
    opt.lineWidth = e->hasFrame() ? e->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &opt, e) : 0;
    const QRect area = e->style()->subElementRect(QStyle::SE_LineEditContents, &opt, e);
    const QMargins m = e->textMargins();
    // The field keeps 2 px on each side of its text (QLineEdit's own horizontal margin).
    const int room = area.width() - m.left() - m.right() - 4;
    const int need = e->fontMetrics().horizontalAdvance(e->placeholderText());
    if (need > room) out << QStringLiteral("placeholder \"%1\" (%2 of %3 px)").arg(e->placeholderText()).arg(need).arg(room);
  }
  return out;
}

}  // namespace ostrel::test
