#pragma once
// Finds text that a user would see cut: a label or button whose text needs more room than the
// widget was given (a wrapped label too short for its lines, a one-line label or a button
// narrower than its text, or a widget clipped by the scroll viewport or window it lives in
// along its width). Elided texts ("…") count as fitting: they show that they are shortened.
#include <QAbstractButton>
#include <QAbstractItemView>
#include <QListView>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QAbstractScrollArea>
#include <QComboBox>
#include <QStyleOptionComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QTabBar>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QStyleOptionFrame>
#include <QPushButton>
#include <QScrollBar>
#include <QStringList>
#include <QStyle>
#include <QStyleOptionButton>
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

// ---- Whole texts -----------------------------------------------------------------------------
// A stricter walk for screens a user reads as they come: every shown label and button text
// must fit the room its widget leaves for it (a button's padding and icon counted), a text
// shortened with "…" must carry the whole text in its tooltip, and no text may be painted
// over another's. Each fault names the text, its room and, for an overlap, the other text.

namespace detail {

struct ShownText {
  const QWidget* w;
  QString text;
  QRect box;  // where the text is painted, in the window's coordinates, within what shows
};

inline QString short_text(const QString& t) { return t.simplified().left(40); }

// What a widget that reads "&" as a shortcut marker (a button, a tab, a group box, a label with
// a buddy) shows of `text`: "&&" as one "&", a lone "&" hidden (it underlines the next letter).
inline QString shown_marked(const QString& text) {
  QString out;
  for (int i = 0; i < text.size(); ++i) {
    if (text.at(i) != QLatin1Char('&')) {
      out += text.at(i);
    } else if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
      out += QLatin1Char('&');
      ++i;
    }
  }
  return out;
}
// Whether `text` holds a lone "&", which such a widget hides as a shortcut marker.
inline bool has_shortcut_mark(const QString& text) {
  for (int i = 0; i < text.size(); ++i) {
    if (text.at(i) != QLatin1Char('&')) continue;
    if (i + 1 < text.size() && text.at(i + 1) == QLatin1Char('&')) {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

// The rectangle a push button leaves for its text and icon, as its style (and style sheet)
// lays it out.
inline QRect button_contents(const QPushButton* b) {
  QStyleOptionButton opt;
  opt.initFrom(b);
  opt.text = b->text();
  opt.icon = b->icon();
  opt.iconSize = b->iconSize();
  opt.features = b->isFlat() ? QStyleOptionButton::Flat : QStyleOptionButton::None;
  if (b->menu()) opt.features |= QStyleOptionButton::HasMenu;
  return b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b);
}

// Whether a user can bring what lies past a scroll area's side edges into view: along a
// scroll bar that shows when needed, or by dragging the area sideways (the marketplace's
// carousel). A horizontal bar switched off leaves the overflow out of reach (a vertical wheel
// does not move it): a text there is cut. Upward and downward the wheel always scrolls.
inline bool scrolls_across(const QAbstractScrollArea* area) {
  return area->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff || area->inherits("ostrel::_GrabScroll");
}

// The part of `r` (in w's coordinates) left visible by w's parents up to its window, in the
// window's coordinates. A scroll area's viewport cuts only across what cannot be scrolled
// into view: what lies past it along a scroll bar is reached by scrolling.
// With `scrolled` false: what shows now, as the scroll areas stand.
inline QRect shown_part(const QWidget* w, const QRect& r, bool scrolled = true) {
  QRect out(w->mapTo(w->window(), r.topLeft()), r.size());
  for (const QWidget* p = w->parentWidget(); p; p = p->parentWidget()) {
    const QRect clip(p->mapTo(p->window(), QPoint(0, 0)), p->size());
    const auto* area = qobject_cast<const QAbstractScrollArea*>(p->parentWidget());
    if (scrolled && area && area->viewport() == p) {
      // Along a scroll bar the text is taken as scrolled into view: cut only when it is
      // longer than the viewport itself.
      if (area->horizontalScrollBar()->maximum() > 0 && scrolls_across(area)) {
        const int w = std::min(out.width(), clip.width());
        out = QRect(std::clamp(out.left(), clip.left(), clip.right() + 1 - w), out.top(), w, out.height());
      }
      if (area->verticalScrollBar()->maximum() > 0) {
        const int h = std::min(out.height(), clip.height());
        out = QRect(out.left(), std::clamp(out.top(), clip.top(), clip.bottom() + 1 - h), out.width(), h);
      }
      out &= clip;
    } else {
      out &= clip;
    }
    if (p->isWindow()) break;
  }
  return out;
}

// Every shown widget under `root` (itself included) has its layout placed over its present
// size: a widget resized since (a tile squared to a new width) still has its children where the
// old size put them until its layout runs, and a text measured then reads as cut. A layout
// never placed at all belongs to a widget that places its children itself.
inline bool laid_out(const QWidget* root) {
  QList<const QWidget*> all{root};
  for (const QWidget* w : root->findChildren<QWidget*>()) all << w;
  for (const QWidget* w : all) {
    const QLayout* lay = w->layout();
    if (!lay || !w->isVisible() || !lay->isEnabled() || lay->geometry().isEmpty()) continue;
    const QRect want = w->testAttribute(Qt::WA_LayoutOnEntireRect) ? w->rect() : w->contentsRect();
    if (lay->geometry() != want) return false;
  }
  return true;
}

}  // namespace detail

// `painted` are widgets that paint texts of their own (tiles, sliders): no other text may lie
// over them.
inline QStringList text_faults(const QWidget* root, const QList<const QWidget*>& painted = {}) {
  QStringList out;
  QList<detail::ShownText> texts;
  for (const QWidget* w : painted) {
    if (!w->isVisible()) continue;
    const QRect vis = detail::shown_part(w, w->rect(), false);
    if (!vis.isEmpty()) texts.push_back({w, QStringLiteral("[%1]").arg(QString::fromLatin1(w->metaObject()->className())), vis});
  }
  auto shown_on_screen = [](const QWidget* w) { return detail::shown(w) && w->isVisible(); };

  for (const QLabel* l : root->findChildren<QLabel*>()) {
    if (!shown_on_screen(l) || l->text().trimmed().isEmpty() || !l->pixmap(Qt::ReturnByValue).isNull()) continue;
    const bool rich = l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(l->text()));
    const QRect room = l->contentsRect().adjusted(l->margin(), l->margin(), -l->margin(), -l->margin());
    QSize need;
    if (rich) {
      QTextDocument doc;
      doc.setDefaultFont(l->font());
      doc.setDocumentMargin(0);
      doc.setHtml(l->text());
      if (l->wordWrap()) doc.setTextWidth(room.width());
      need = QSize(int(doc.idealWidth()), int(doc.size().height()));
    } else if (l->wordWrap()) {
      need = l->fontMetrics().boundingRect(QRect(0, 0, std::max(1, room.width()), 100000),
                                           Qt::TextWordWrap | int(l->alignment()), l->text()).size();
    } else {
      need = l->fontMetrics().boundingRect(QRect(0, 0, 100000, 100000), Qt::AlignLeft | Qt::AlignTop, l->text()).size();
    }
    const QString what = QStringLiteral("label \"%1\"").arg(detail::short_text(l->text()));
    // A text its label shortened fills the label across (a "…" that ends a whole text, like
    // "Testing…", leaves room beside it, or the label asks for no more than it has).
    const bool fills = !l->wordWrap() && need.width() >= room.width() - 2 * l->fontMetrics().averageCharWidth();
    // A label that shortens a name itself asks for the whole name's width: one that has it
    // shows the whole name, a "…" of its own included ("Uploading the picture…").
    const bool whole = l->inherits("ostrel::ElidedLabel") && l->sizeHint().width() <= l->width() + 1;
    if (l->text().contains(QChar(0x2026)) && l->toolTip().isEmpty() && fills && !whole)
      out << QStringLiteral("%1 shortened without its whole text as a tooltip").arg(what);
    // A text taller than its room by less than a line's leading still reads.
    const int slack = std::max(2, l->fontMetrics().leading() + 1);
    if (need.width() > room.width() + 1 || need.height() > room.height() + slack)
      out << QStringLiteral("%1 needs %2x%3, has %4x%5").arg(what).arg(need.width()).arg(need.height())
                 .arg(room.width()).arg(room.height());
    const QRect text_box = QStyle::alignedRect(l->layoutDirection(), l->alignment(),
                                               need.boundedTo(room.size()), room);
    const QRect vis = detail::shown_part(l, text_box);
    if (vis.width() < text_box.width() - 1 || vis.height() < text_box.height() - 1)
      out << QStringLiteral("%1 cut by what holds it (%2x%3 of %4x%5 shown)").arg(what).arg(vis.width()).arg(vis.height())
                 .arg(text_box.width()).arg(text_box.height());
    const QRect now = detail::shown_part(l, text_box, false);
    if (!now.isEmpty()) texts.push_back({l, l->text(), now});
  }

  for (const QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
    if (!shown_on_screen(b) || b->text().trimmed().isEmpty()) continue;
    const auto* pb = qobject_cast<const QPushButton*>(b);
    QRect room = pb ? detail::button_contents(pb) : b->rect();
    const QString shown = detail::shown_marked(b->text());
    int need = b->fontMetrics().horizontalAdvance(shown);
    if (!b->icon().isNull()) need += b->iconSize().width() + 4;
    const QString what = QStringLiteral("button \"%1\"").arg(detail::short_text(b->text()));
    if (detail::has_shortcut_mark(b->text()))
      out << QStringLiteral("%1 reads its \"&\" as a shortcut marker").arg(what);
    if (need > room.width() + 1) out << QStringLiteral("%1 needs %2 px, has %3").arg(what).arg(need).arg(room.width());

    const int h = b->fontMetrics().height();
    const QRect text_box(room.center().x() - std::min(need, room.width()) / 2, room.center().y() - h / 2,
                         std::min(need, room.width()), h);
    const QRect vis = detail::shown_part(b, text_box);
    if (vis.width() < text_box.width() - 1)
      out << QStringLiteral("%1 cut by what holds it (%2 of %3 px across)").arg(what).arg(vis.width()).arg(text_box.width());
    const QRect now = detail::shown_part(b, text_box, false);
    if (!now.isEmpty()) texts.push_back({b, b->text(), now});
  }

  // Tabs, group boxes and labels that name a buddy read a lone "&" as a shortcut marker too.
  for (const QTabBar* bar : root->findChildren<QTabBar*>()) {
    if (!shown_on_screen(bar)) continue;
    for (int i = 0; i < bar->count(); ++i)
      if (detail::has_shortcut_mark(bar->tabText(i)))
        out << QStringLiteral("tab \"%1\" reads its \"&\" as a shortcut marker").arg(detail::short_text(bar->tabText(i)));
  }
  for (const QGroupBox* box : root->findChildren<QGroupBox*>())
    if (shown_on_screen(box) && detail::has_shortcut_mark(box->title()))
      out << QStringLiteral("group \"%1\" reads its \"&\" as a shortcut marker").arg(detail::short_text(box->title()));
  for (const QLabel* l : root->findChildren<QLabel*>())
    if (shown_on_screen(l) && l->buddy() && detail::has_shortcut_mark(l->text()))
      out << QStringLiteral("label \"%1\" reads its \"&\" as a shortcut marker").arg(detail::short_text(l->text()));

  // The rows of lists and tables (a port, a step, a profile): each shown row's text fits its
  // cell across, or is shortened with "…" by the view and carries its whole text as the row's
  // tooltip. Rows scrolled out of view are reached by scrolling; an icon view wraps its names.
  for (const QAbstractItemView* view : root->findChildren<QAbstractItemView*>()) {
    if (!shown_on_screen(view) || !view->model()) continue;
    if (const auto* list = qobject_cast<const QListView*>(view); list && (list->viewMode() == QListView::IconMode ||
                                                                            list->wordWrap()))
      continue;
    const QAbstractItemModel* m = view->model();
    const QRect port = view->viewport()->rect();
    for (int r = 0; r < m->rowCount(view->rootIndex()); ++r) {
      for (int c = 0; c < m->columnCount(view->rootIndex()); ++c) {
        const QModelIndex i = m->index(r, c, view->rootIndex());
        const QRect cell = view->visualRect(i);
        if (!cell.intersects(port)) continue;
        const QString text = i.data(Qt::DisplayRole).toString();
        if (text.trimmed().isEmpty() || text.contains(QLatin1Char('\n'))) continue;
        QStyleOptionViewItem opt;
        opt.initFrom(view);
        opt.rect = cell;
        opt.text = text;
        opt.index = i;
        opt.widget = view;
        opt.font = i.data(Qt::FontRole).isValid() ? i.data(Qt::FontRole).value<QFont>() : view->font();
        opt.fontMetrics = QFontMetrics(opt.font);
        opt.features = QStyleOptionViewItem::HasDisplay;
        if (!i.data(Qt::DecorationRole).isNull()) {
          opt.features |= QStyleOptionViewItem::HasDecoration;
          opt.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(16, 16);
        }
        QRect room = view->style()->subElementRect(QStyle::SE_ItemViewItemText, &opt, view);
        // A row wider than a view that never scrolls across shows only what the view holds.
        if (!detail::scrolls_across(view)) room &= port;
        // The style keeps a few pixels either side of the text (its focus frame's margin).
        const int need = opt.fontMetrics.horizontalAdvance(text) + 2 * (view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1);
        if (need <= room.width() + 1) continue;
        if (i.data(Qt::ToolTipRole).toString().contains(text.trimmed())) continue;
        out << QStringLiteral("row \"%1\" needs %2 px, has %3, shortened without its whole text as a tooltip")
                   .arg(detail::short_text(text)).arg(need).arg(room.width());
      }
    }
  }

  // Drop-down fields: the chosen entry's name fits the field, or is shortened with "…" and the
  // field carries the whole name as its tooltip (a style draws it cut off, with no "…").
  for (const QComboBox* box : root->findChildren<QComboBox*>()) {
    if (!shown_on_screen(box) || box->isEditable() || box->currentText().trimmed().isEmpty()) continue;
    QStyleOptionComboBox opt;
    opt.initFrom(box);
    opt.editable = false;
    opt.currentText = box->currentText();
    opt.currentIcon = box->itemIcon(box->currentIndex());
    opt.iconSize = box->iconSize();
    const QRect field = box->style()->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, box);
    int need = box->fontMetrics().horizontalAdvance(box->currentText());
    if (!opt.currentIcon.isNull()) need += opt.iconSize.width() + 4;
    if (need <= field.width() + 1) continue;
    // Only the brand drop-down draws a shortened name with "…"; a plain one cuts it at the edge.
    if (!box->inherits("ostrel::AnimatedComboBox")) {
      out << QStringLiteral("drop-down \"%1\" needs %2 px, has %3, cut without \"…\"")
                 .arg(detail::short_text(box->currentText())).arg(need).arg(field.width());
      continue;
    }
    if (box->toolTip().contains(box->currentText().trimmed())) continue;
    out << QStringLiteral("drop-down \"%1\" needs %2 px, has %3").arg(detail::short_text(box->currentText())).arg(need)
               .arg(field.width());
  }

  // Read-only text views that never scroll (a folder or address shown whole): their whole text
  // shows.
  for (const QAbstractScrollArea* view : root->findChildren<QAbstractScrollArea*>()) {
    const auto* te = qobject_cast<const QTextEdit*>(view);
    const auto* pe = qobject_cast<const QPlainTextEdit*>(view);
    if (!shown_on_screen(view) || !(te ? te->isReadOnly() : pe && pe->isReadOnly())) continue;
    const bool down = view->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && view->verticalScrollBar()->maximum() > 0;
    const bool across = view->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff && view->horizontalScrollBar()->maximum() > 0;
    if (down || across)
      out << QStringLiteral("text \"%1\" runs past its view, which does not scroll")
                 .arg(detail::short_text(te ? te->toPlainText() : pe->toPlainText()));
  }

  // Two texts painted one over the other (a text inside another's widget, like a badge on a
  // button, is that widget's own business).
  for (int i = 0; i < texts.size(); ++i) {
    for (int j = i + 1; j < texts.size(); ++j) {
      const auto& a = texts[i];
      const auto& c = texts[j];
      if (a.w->isAncestorOf(c.w) || c.w->isAncestorOf(a.w)) continue;
      if (painted.contains(a.w) && painted.contains(c.w)) continue;
      const QRect both = a.box & c.box;
      if (both.width() > 2 && both.height() > 2)
        out << QStringLiteral("\"%1\" over \"%2\"").arg(detail::short_text(a.text), detail::short_text(c.text));
    }
  }
  return out;
}

}  // namespace ostrel::test
