#pragma once
// A walk over every text a shown widget tree paints, each read against the ground it is
// painted on. A text is found by taking it away: the tree is rendered with the text and again
// without it (its label, button, tab, row, placeholder, combo or document emptied for the
// moment), and the pixels that differ are the text; each is read against the same pixel of
// the picture without it. Texts a widget paints by itself (no text property to empty) are
// found by a paint device that only records where text is drawn, and read by the strongest
// pixel of that box against its most frequent colour. A rich text is read run by run, each
// colour it paints in alone (the rest made transparent where it stands), so that a weak link
// or span is not passed on the strength of the text around it. Graphics that carry meaning
// (the widgets and painted marks named through ui/meaningful_marks.h) are found the same way,
// taken away, and read at 3:1. Whatever the walk sees but cannot read is listed, never passed.
//
// Each screen is read in the states a user puts it in, not only at rest: with the pointer over
// each widget that answers it (moved through the window system, so hover rules apply), each
// button held down, each button that keeps a state in the state it is not in, each widget the
// keyboard reaches holding the focus, each row of a list or a tree chosen, each control disabled,
// and with the pointer
// over each widget that holds a hidden part, whatever that brings out.
//
// The tree is rendered over a picture of what lies behind its window (the drifting background
// at its lightest or darkest at each place), so see-through panels are read as they show there.
#include "support/animation_states.h"
#include "support/contrast_kit.h"
#include "support/deadline.h"
#include "support/test_env.h"
#include "ui/meaningful_marks.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QApplication>
#include <QItemSelectionModel>
#include <QAbstractScrollArea>
#include <QAbstractSpinBox>
#include <QButtonGroup>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QFontInfo>
#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPaintEngine>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>
#include <QTabBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextEdit>
#include <QTextLayout>
#include <QTreeWidget>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>

namespace ostrel::test {

// The ratio a text needs: 4.5:1, 3:1 for large text (24 px, or 18.7 px bold) and for icon
// glyphs (a picture, not words).
inline double text_need(const QFont& font, const QString& text) {
  const QString fam = QFontInfo(font).family();
  const QString t = text.trimmed();
  const bool glyph = fam.contains(QLatin1String("Awesome"), Qt::CaseInsensitive) ||
                     (t.size() == 1 && t.at(0).unicode() >= 0xE000 && t.at(0).unicode() <= 0xF8FF);
  if (glyph) return 3.0;
  const QFontInfo fi(font);
  const int px = fi.pixelSize();
  const bool bold = fi.weight() >= QFont::Bold;
  return (px >= 24 || (bold && px >= 19)) ? 3.0 : 4.5;
}

// `r` (in `screen`'s coordinates) of `screen` and what it holds, over `ground`: a picture of
// what lies behind the whole window `screen` is in (black where it has none).
inline QImage render_part(QWidget* screen, const QRect& r, const QImage& ground) {
  QImage img(r.size(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::black);
  if (!ground.isNull()) {
    QPainter p(&img);
    p.drawImage(QPoint(0, 0), ground, QRect(screen->mapTo(screen->window(), r.topLeft()), r.size()));
  }
  screen->render(&img, QPoint(), QRegion(r), QWidget::DrawChildren);
  return img.convertToFormat(QImage::Format_RGB32);
}

// The text's reading: the best pixel that changed when the text went, against what lay under
// it. `ink` and `under` are that pixel's two colours; `pixels` how many changed.
struct TextRead {
  double ratio = 1.0;
  QColor ink, under;
  int pixels = 0;
};
inline TextRead read_taken_away(const QImage& with, const QImage& without) {
  TextRead r;
  for (int y = 0; y < with.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(with.constScanLine(y));
    const QRgb* b = reinterpret_cast<const QRgb*>(without.constScanLine(y));
    for (int x = 0; x < with.width(); ++x) {
      if (a[x] == b[x]) continue;
      ++r.pixels;
      const double c = contrast(QColor::fromRgb(a[x]), QColor::fromRgb(b[x]));
      if (c > r.ratio) {
        r.ratio = c;
        r.ink = QColor::fromRgb(a[x]);
        r.under = QColor::fromRgb(b[x]);
      }
    }
  }
  return r;
}

// A paint device that draws nothing and keeps each text drawn on it: its string, font and
// box in device coordinates.
class TextSpyDevice : public QPaintDevice {
 public:
  struct Item {
    QString text;
    QFont font;
    QRect box;
  };
  explicit TextSpyDevice(const QSize& size) : _size(size), _engine(this) {}
  ~TextSpyDevice() override = default;
  QPaintEngine* paintEngine() const override { return const_cast<Engine*>(&_engine); }
  QList<Item> items;

 protected:
  int metric(PaintDeviceMetric m) const override {
    switch (m) {
      case PdmWidth: return _size.width();
      case PdmHeight: return _size.height();
      case PdmWidthMM: return _size.width() * 254 / 960;
      case PdmHeightMM: return _size.height() * 254 / 960;
      case PdmNumColors: return 0x7fffffff;
      case PdmDepth: return 32;
      case PdmDpiX: case PdmDpiY: case PdmPhysicalDpiX: case PdmPhysicalDpiY: return 96;
      case PdmDevicePixelRatio: return 1;
      case PdmDevicePixelRatioScaled: return 1 * QPaintDevice::devicePixelRatioFScale();
    }
    return 0;
  }

 private:
  class Engine : public QPaintEngine {
   public:
    explicit Engine(TextSpyDevice* d) : QPaintEngine(QPaintEngine::AllFeatures), _d(d) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState& s) override {
      if (s.state() & DirtyTransform) _t = s.transform();
    }
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawPath(const QPainterPath&) override {}
    void drawImage(const QRectF&, const QImage&, const QRectF&, Qt::ImageConversionFlags) override {}
    void drawTextItem(const QPointF& p, const QTextItem& ti) override {
      const QFontMetricsF fm(ti.font());
      const QRectF box(p.x(), p.y() - fm.ascent(), ti.width(), fm.ascent() + fm.descent());
      if (!ti.text().trimmed().isEmpty())
        _d->items.push_back({ti.text(), ti.font(), _t.mapRect(box).toAlignedRect()});
    }
    Type type() const override { return User; }

   private:
    TextSpyDevice* _d;
    QTransform _t;
  };
  QSize _size;
  Engine _engine;
};

// The texts `w` paints itself (its children left out), boxes in `w`'s coordinates.
inline QList<TextSpyDevice::Item> own_painted_texts(QWidget* w) {
  TextSpyDevice spy(w->size());
  w->render(&spy, QPoint(), QRegion(), QWidget::RenderFlags());
  return spy.items;
}

// One walk over a screen (a widget tree shown in the window), over one or more grounds.
class TextWalk {
 public:
  struct Ground {
    QString name;
    QImage picture;  // what lies behind the window, at the window's size
  };
  TextWalk(QString where, QList<Ground> grounds) : _where(std::move(where)), _grounds(std::move(grounds)) {}

  QStringList failures;    // texts under their ratio
  QStringList unreached;   // texts seen but not read
  int readings = 0;

  // Every text and mark of `screen` at rest, then (with `states`) under the pointer, pressed,
  // checked and brought out by the pointer; scroll areas are stepped through, down and across,
  // so that what lies below the fold or past the side of a sliding row is read too.
  void walk(QWidget* screen, bool states = true) {
    // A screen that keeps itself as one picture (a layer over the moving background) draws
    // nothing when rendered alone: while it is walked it paints itself directly.
    QGraphicsEffect* fx = screen->graphicsEffect();
    const bool fx_on = fx && fx->isEnabled();
    if (fx) fx->setEnabled(false);
    _seen.clear();
    _hover_seen.clear();
    _pressed_seen.clear();
    _checked_seen.clear();
    _reveal_seen.clear();
    _focus_seen.clear();
    _selected_seen.clear();
    _disabled_seen.clear();
    // At rest: the pointer over none of it.
    if (states) point_away();
    settle(screen, screen->rect());
    // Screenshots of each screen over each ground, for a person to look at.
    const QString shots = qEnvironmentVariable("OSTREL_TEXT_WALK_SHOTS");
    if (!shots.isEmpty())
      for (const Ground& g : _grounds)
        render_part(screen, screen->rect(), g.picture)
            .save(QStringLiteral("%1/%2 - %3.png").arg(shots, QString(_where).replace(QLatin1Char('/'), QLatin1Char(' ')), g.name));
    pass(screen, states);
    const QList<QAbstractScrollArea*> areas = screen->findChildren<QAbstractScrollArea*>();
    for (const QPointer<QAbstractScrollArea>& held : QList<QPointer<QAbstractScrollArea>>(areas.begin(), areas.end())) {
      QAbstractScrollArea* area = held.data();
      if (!area || !area->isVisible() || qobject_cast<QTextEdit*>(area) || qobject_cast<QPlainTextEdit*>(area)) continue;
      for (QScrollBar* bar : {area->verticalScrollBar(), area->horizontalScrollBar()}) {
        if (!held) break;
        if (!bar || bar->maximum() <= bar->minimum()) continue;
        const int was = bar->value();
        for (int v = bar->minimum(); ; v = std::min(bar->maximum(), v + std::max(1, bar->pageStep() * 3 / 4))) {
          bar->setValue(v);
          settle(screen, QRect(area->mapTo(screen, QPoint(0, 0)), area->size()));
          pass(screen, states);
          if (!held || v >= bar->maximum()) break;
        }
        if (held) bar->setValue(was);
      }
    }
    for (QWidget* w : screen->findChildren<QWidget*>())
      if (w->isVisible() && !_seen.contains(w) && !seen_rect(screen, w).isEmpty() && has_text(w))
        unreached << QStringLiteral("%1: %2 never wholly in view").arg(_where, who(w));
    if (fx) fx->setEnabled(fx_on);
  }

  // Waits (within a deadline) until `screen`'s entrances and eases are over (no animation of
  // a set length runs in it) and `r` of it draws the same three times in a row. A region that
  // never rests (a spinner) is read as it is then.
  static void settle(QWidget* screen, const QRect& r, int limit_ms = 4000) {
    // A bound on a screen that never rests, stretched like every wait on a busy machine.
    const int deadline = ostrel::test::deadline_ms(limit_ms);
    QElapsedTimer t;
    t.start();
    auto easing = [screen] { return ostrel::test::animating(screen); };
    QImage last = render_part(screen, r, QImage());
    int same = 0;
    while (t.elapsed() < deadline && (same < 3 || easing())) {
      QTest::qWait(12);
      QImage now = render_part(screen, r, QImage());
      if (now == last) {
        ++same;
      } else {
        same = 0;
        last = std::move(now);
      }
    }
  }

 private:
  QString _where;
  QList<Ground> _grounds;
  QSet<const void*> _seen, _hover_seen, _pressed_seen, _checked_seen, _reveal_seen, _focus_seen, _selected_seen, _disabled_seen;
  std::unique_ptr<QWidget> _away;

  static QString shown(const QString& text) {
    QString t = text.simplified();
    if (Qt::mightBeRichText(t)) {
      QTextDocument d;
      d.setHtml(t);
      t = d.toPlainText().simplified();
    }
    return t.size() > 48 ? t.left(45) + QStringLiteral("...") : t;
  }
  // Whether a style sheet that reaches `w` (its own or an ancestor's) gives a widget of its kind
  // a :disabled look.
  static bool declares_disabled_look(const QWidget* w) {
    QStringList kinds{QStringLiteral("QWidget"), QStringLiteral("*")};
    for (const QMetaObject* m = w->metaObject(); m; m = m->superClass()) kinds << QString::fromLatin1(m->className());
    if (!w->objectName().isEmpty()) kinds << QLatin1Char('#') + w->objectName();
    for (const QWidget* p = w; p; p = p->parentWidget()) {
      const QString sheet = p->styleSheet();
      for (int at = sheet.indexOf(QLatin1String(":disabled")); at >= 0; at = sheet.indexOf(QLatin1String(":disabled"), at + 1)) {
        // The selector the pseudo-state belongs to: back to the previous rule's end or a comma.
        int from = at;
        while (from > 0 && sheet.at(from - 1) != QLatin1Char('}') && sheet.at(from - 1) != QLatin1Char(',')) --from;
        const QString selector = sheet.mid(from, at - from).trimmed();
        if (selector.isEmpty()) return true;  // ":disabled { ... }" reaches every widget
        for (const QString& k : kinds)
          if (selector.contains(k)) return true;
      }
      if (p->isWindow()) break;
    }
    return false;
  }

  // The words a control a user works shows (a button's, a field's, a drop-down's), if any.
  static std::optional<QString> words_of(QWidget* w) {
    QString t;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) t = b->text();
    else if (auto* e = qobject_cast<QLineEdit*>(w)) t = e->text().isEmpty() ? e->placeholderText() : e->text();
    else if (auto* c = qobject_cast<QComboBox*>(w)) t = c->currentText();
    if (t.trimmed().isEmpty()) return std::nullopt;
    return t;
  }
  static bool has_text(QWidget* w) {
    if (auto* l = qobject_cast<QLabel*>(w)) return !l->text().trimmed().isEmpty();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return !b->text().trimmed().isEmpty();
    return false;
  }
  static QString who(QWidget* w) {
    QString n = QString::fromLatin1(w->metaObject()->className());
    if (!w->objectName().isEmpty()) n += QLatin1Char('#') + w->objectName();
    return n;
  }
  static QRect seen_rect(QWidget* screen, QWidget* w) {
    const QRect vis = w->visibleRegion().boundingRect();
    if (vis.isEmpty()) return {};
    return QRect(w->mapTo(screen, vis.topLeft()), vis.size()).intersected(screen->rect());
  }

  // With OSTREL_TEXT_WALK_TRACE set, every reading is printed as it is made.
  void trace(const QString& ground, const QString& what, const TextRead& tr) const {
    static const bool on = qEnvironmentVariableIsSet("OSTREL_TEXT_WALK_TRACE");
    if (on)
      qInfo().noquote() << QStringLiteral("read: %1 [%2] %3: %4:1 (%5 on %6, %7 pixels)")
                               .arg(_where, ground, what)
                               .arg(tr.ratio, 0, 'f', 2)
                               .arg(tr.ink.name(), tr.under.name())
                               .arg(tr.pixels);
  }

  // Reads one text of `screen` inside `r`: rendered with it, then after `take` and before
  // `give` without it.
  void read(QWidget* screen, const QRect& r, const QString& what, const QFont& font, const QString& text,
            const std::function<void()>& take, const std::function<void()>& give) {
    read_shown(screen, r, what, text_need(font, text), {}, take, give);
  }
  // The same, the text first put as it is read by `show` (when given): a run of a rich text
  // alone in its colour. A run that `show` leaves with no pixel of its own is listed.
  void read_shown(QWidget* screen, const QRect& r, const QString& what, double need, const std::function<void()>& show,
                  const std::function<void()>& take, const std::function<void()>& give) {
    if (r.isEmpty()) return;
    if (show) show();
    QList<QImage> with;
    for (const Ground& g : _grounds) with << render_part(screen, r, g.picture);
    take();
    QList<QImage> without;
    for (const Ground& g : _grounds) without << render_part(screen, r, g.picture);
    give();
    for (int i = 0; i < _grounds.size(); ++i) {
      const TextRead tr = read_taken_away(with[i], without[i]);
      ++readings;
      trace(_grounds[i].name, what, tr);
      if (tr.pixels == 0 && show) {
        unreached << QStringLiteral("%1 [%2] %3: painted no pixel of its own").arg(_where, _grounds[i].name, what);
        continue;
      }
      if (tr.pixels == 0) {
        // Nothing went with the text: painted from a copy the widget keeps, or drawn in
        // the colour of its ground. Read by the box instead.
        const double c = ink_contrast(with[i], with[i].rect());
        if (c < need)
          failures << QStringLiteral("%1 [%2] %3: %4:1 < %5 (read by its box; the text did not go when emptied)")
                          .arg(_where, _grounds[i].name, what)
                          .arg(c, 0, 'f', 2)
                          .arg(need);
        continue;
      }
      if (tr.ratio < need)
        failures << QStringLiteral("%1 [%2] %3: %4:1 < %5 (%6 on %7)")
                        .arg(_where, _grounds[i].name, what)
                        .arg(tr.ratio, 0, 'f', 2)
                        .arg(need)
                        .arg(tr.ink.name(), tr.under.name());
    }
  }

  void read_widget(QWidget* screen, QWidget* w, const QString& state) {
    const QRect r = seen_rect(screen, w);
    if (r.isEmpty()) return;
    const QString tail = state.isEmpty() ? QString() : QLatin1Char(' ') + state;
    if (auto* l = qobject_cast<QLabel*>(w)) {
      const QString t = l->text();
      if (t.trimmed().isEmpty()) return;
      if (l->textFormat() == Qt::RichText || (l->textFormat() == Qt::AutoText && Qt::mightBeRichText(t))) {
        read_rich_label(screen, r, l, tail);
        return;
      }
      read(screen, r, QStringLiteral("label \"%1\" (%2)%3").arg(shown(t), who(w), tail), l->font(), t,
           [l] { l->setText(QString()); }, [l, t] { l->setText(t); });
      return;
    }
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
      const QString t = b->text();
      if (t.trimmed().isEmpty()) return;
      read(screen, r, QStringLiteral("button \"%1\" (%2)%3").arg(shown(t), who(w), tail), b->font(), t,
           [b] { QSignalBlocker s(b); b->setText(QString()); }, [b, t] { QSignalBlocker s(b); b->setText(t); });
      return;
    }
    if (auto* e = qobject_cast<QLineEdit*>(w)) {
      // A field holding the focus draws its cursor where its text ends, and an emptied one where
      // it starts: the cursor is hidden while it is read (a field that cannot be typed in draws
      // none; nothing here styles one apart).
      const bool cursor = e->hasFocus() && !e->isReadOnly();
      if (cursor) e->setReadOnly(true);
      struct Give {
        QPointer<QLineEdit> e;
        bool on;
        ~Give() { if (on && e) e->setReadOnly(false); }
      } give_cursor{e, cursor};
      const QString t = e->text();
      const QString ph = e->placeholderText();
      if (!t.isEmpty())
        read(screen, r, QStringLiteral("field \"%1\" (%2)%3").arg(shown(t), who(w), tail), e->font(), t,
             // The placeholder would show where the text went: it goes too.
             [e] { QSignalBlocker s(e); e->setPlaceholderText(QString()); e->setText(QString()); },
             [e, t, ph] { QSignalBlocker s(e); e->setText(t); e->setPlaceholderText(ph); });
      if (!t.isEmpty() && !ph.isEmpty()) {
        // A field that holds a text at rest shows its placeholder once the user empties it: read
        // so too (its owner is not told; the text is put back after).
        {
          QSignalBlocker s(e);
          e->setText(QString());
        }
        read(screen, r, QStringLiteral("placeholder \"%1\" (%2), field emptied%3").arg(shown(ph), who(w), tail), e->font(),
             ph, [e] { e->setPlaceholderText(QString()); }, [e, ph] { e->setPlaceholderText(ph); });
        QSignalBlocker s(e);
        e->setText(t);
      } else if (t.isEmpty() && !ph.isEmpty()) {
        // A centred field hides its placeholder while it holds the focus (Qt's own rule), and
        // whether it holds it yet depends on when the window became active: it is read as it
        // shows once the focus leaves.
        const bool refocus = e->hasFocus() && (e->alignment() & Qt::AlignHCenter);
        if (refocus) e->clearFocus();
        read(screen, r, QStringLiteral("placeholder \"%1\" (%2)%3").arg(shown(ph), who(w), tail), e->font(), ph,
             [e] { e->setPlaceholderText(QString()); }, [e, ph] { e->setPlaceholderText(ph); });
        if (refocus) e->setFocus();
      }
      return;
    }
    if (auto* c = qobject_cast<QComboBox*>(w)) {
      const int i = c->currentIndex();
      const QString t = c->currentText();
      if (i < 0 || t.trimmed().isEmpty()) return;
      auto set = [c, i](const QString& s) {
        QSignalBlocker b1(c), b2(c->model());
        c->setItemText(i, s);
      };
      read(screen, r, QStringLiteral("choice \"%1\" (%2)%3").arg(shown(t), who(w), tail), c->font(), t,
           [set] { set(QString()); }, [set, t] { set(t); });
      return;
    }
    if (auto* tb = qobject_cast<QTabBar*>(w)) {
      for (int i = 0; i < tb->count(); ++i) {
        const QString t = tb->tabText(i);
        if (t.trimmed().isEmpty()) continue;
        const QRect tr(tb->mapTo(screen, tb->tabRect(i).topLeft()), tb->tabRect(i).size());
        read(screen, tr.intersected(r), QStringLiteral("tab \"%1\" (%2)%3").arg(shown(t), who(w), tail), tb->font(),
             t, [tb, i] { tb->setTabText(i, QString()); }, [tb, i, t] { tb->setTabText(i, t); });
      }
      return;
    }
    if (auto* te = qobject_cast<QTextEdit*>(w)) {
      read_document(screen, r, te, te->document(), te->placeholderText(), tail,
                    [te](QTextDocument* d) { te->setDocument(d); });
      return;
    }
    if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) {
      read_document(screen, r, pe, pe->document(), pe->placeholderText(), tail,
                    [pe](QTextDocument* d) { pe->setDocument(d); });
      return;
    }
    if (auto* lw = qobject_cast<QListWidget*>(w)) {
      for (int i = 0; i < lw->count(); ++i) read_list_row(screen, lw, lw->item(i), tail);
      return;
    }
    if (auto* tw = qobject_cast<QTreeWidget*>(w)) {
      for (QTreeWidgetItemIterator it(tw); *it; ++it) read_tree_row(screen, tw, *it, tail);
      return;
    }
    // A view's rows other than a list's or a tree's: their texts are painted by the view on
    // its viewport, read there by their boxes.
    if (QWidget* parent = w->parentWidget()) {
      auto* area = qobject_cast<QAbstractScrollArea*>(parent);
      if (area && area->viewport() == w &&
          (qobject_cast<QListWidget*>(area) || qobject_cast<QTreeWidget*>(area) || qobject_cast<QTextEdit*>(area) ||
           qobject_cast<QPlainTextEdit*>(area)))
        return;
    }
    // Text the widget paints by itself.
    for (const TextSpyDevice::Item& item : own_painted_texts(w)) {
      const QRect box = QRect(w->mapTo(screen, item.box.topLeft()), item.box.size()).intersected(r);
      if (box.isEmpty()) continue;
      for (const Ground& g : _grounds) {
        const QImage img = render_part(screen, box, g.picture);
        const double c = ink_contrast(img, img.rect());
        ++readings;
        const double need = text_need(item.font, item.text);
        if (c < need)
          failures << QStringLiteral("%1 [%2] painted \"%3\" (%4)%5: %6:1 < %7 (on %8)")
                          .arg(_where, g.name, shown(item.text), who(w), tail)
                          .arg(c, 0, 'f', 2)
                          .arg(need)
                          .arg(ground(img, img.rect()).name());
      }
    }
  }

  void read_list_row(QWidget* screen, QListWidget* lw, QListWidgetItem* item, const QString& tail) {
    const QString t = item->text();
    if (item->isHidden() || t.trimmed().isEmpty() || lw->itemWidget(item)) return;
    const QRect port(lw->viewport()->mapTo(screen, QPoint(0, 0)), lw->viewport()->size());
    const QRect ir = lw->visualItemRect(item);
    const QRect at = QRect(lw->viewport()->mapTo(screen, ir.topLeft()), ir.size()).intersected(port);
    if (at.height() < ir.height() / 2) return;
    QAbstractItemModel* m = lw->model();
    read(screen, at, QStringLiteral("row \"%1\" (%2)%3").arg(shown(t), who(lw), tail), item->font(), t,
         [m, item] { QSignalBlocker s(m); item->setText(QString()); },
         [m, item, t] { QSignalBlocker s(m); item->setText(t); });
  }
  void read_tree_row(QWidget* screen, QTreeWidget* tw, QTreeWidgetItem* item, const QString& tail) {
    const QRect port(tw->viewport()->mapTo(screen, QPoint(0, 0)), tw->viewport()->size());
    for (int col = 0; col < tw->columnCount(); ++col) {
      const QString t = item->text(col);
      if (item->isHidden() || t.trimmed().isEmpty()) continue;
      const QRect ir = tw->visualItemRect(item);
      const QRect at = QRect(tw->viewport()->mapTo(screen, ir.topLeft()), ir.size()).intersected(port);
      if (at.height() < ir.height() / 2) continue;
      QAbstractItemModel* m = tw->model();
      read(screen, at, QStringLiteral("row \"%1\" (%2)%3").arg(shown(t), who(tw), tail), item->font(col), t,
           [m, item, col] { QSignalBlocker s(m); item->setText(col, QString()); },
           [m, item, col, t] { QSignalBlocker s(m); item->setText(col, t); });
    }
  }

  // A rich text is read run by run: each colour it paints in (its spans', its links', its own)
  // alone, the rest of it made transparent where it stands, so that a weak link or span is not
  // passed on the strength of the text around it. Runs of one colour and one size are read
  // together.
  void read_rich_label(QWidget* screen, const QRect& r, QLabel* l, const QString& tail) {
    const QString t = l->text();
    QTextDocument doc;
    doc.setDefaultFont(l->font());
    doc.setHtml(t);
    struct Run {
      QString key, text;
      double need = 4.5;
      QList<QPair<int, int>> spans;  // position, length
    };
    QList<Run> runs;
    QList<QPair<int, int>> all;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
      for (QTextBlock::iterator it = b.begin(); !it.atEnd(); ++it) {
        const QTextFragment f = it.fragment();
        const QTextCharFormat cf = f.charFormat();
        all << qMakePair(f.position(), f.length());
        if (f.text().trimmed().isEmpty() || cf.isImageFormat()) continue;
        // No colour of its own: the label's, as its palette and style sheet give it.
        const QString ink = cf.hasProperty(QTextFormat::ForegroundBrush) ? cf.foreground().color().name(QColor::HexArgb)
                                                                          : QStringLiteral("its own colour");
        const double need = text_need(cf.font().resolve(l->font()), f.text());
        const QString key = ink + QLatin1Char('/') + QString::number(need);
        auto run = std::find_if(runs.begin(), runs.end(), [&](const Run& x) { return x.key == key; });
        if (run == runs.end()) {
          runs.push_back({key, QString(), need, {}});
          run = runs.end() - 1;
        }
        run->text += (run->text.isEmpty() ? QString() : QStringLiteral(" ")) + f.text();
        run->spans << qMakePair(f.position(), f.length());
      }
    }
    // `doc` with every fragment but `keep`'s made transparent, as the label's text.
    auto html_with = [&doc](const QList<QPair<int, int>>& keep, const QList<QPair<int, int>>& fragments) {
      std::unique_ptr<QTextDocument> d(doc.clone());
      d->setDefaultFont(doc.defaultFont());
      QTextCharFormat clear;
      clear.setForeground(QColor(0, 0, 0, 0));
      for (const auto& span : fragments) {
        if (keep.contains(span)) continue;
        QTextCursor c(d.get());
        c.setPosition(span.first);
        c.setPosition(span.first + span.second, QTextCursor::KeepAnchor);
        c.mergeCharFormat(clear);
      }
      return d->toHtml();
    };
    const QString none = html_with({}, all);
    for (const Run& run : runs) {
      const QString alone = html_with(run.spans, all);
      const QString ink = run.key.section(QLatin1Char('/'), 0, 0);
      read_shown(screen, r, QStringLiteral("label \"%1\" (%2, run \"%3\" in %4)%5").arg(shown(t), who(l), shown(run.text), ink, tail),
                 run.need, [l, alone] { l->setText(alone); }, [l, none] { l->setText(none); }, [l, t] { l->setText(t); });
    }
  }

  void read_document(QWidget* screen, const QRect& r, QWidget* w, QTextDocument* doc, const QString& placeholder,
                     const QString& tail, const std::function<void(QTextDocument*)>& set) {
    // The cursor of a box holding the focus moves when its text goes: hidden while it is read.
    auto* te_ro = qobject_cast<QTextEdit*>(w);
    auto* pe_ro = qobject_cast<QPlainTextEdit*>(w);
    const bool cursor = w->hasFocus() && ((te_ro && !te_ro->isReadOnly()) || (pe_ro && !pe_ro->isReadOnly()));
    auto read_only = [te_ro, pe_ro](bool on) {
      if (te_ro) te_ro->setReadOnly(on);
      if (pe_ro) pe_ro->setReadOnly(on);
    };
    if (cursor) read_only(true);
    struct Give {
      std::function<void()> back;
      ~Give() { if (back) back(); }
    } give_cursor{cursor ? std::function<void()>([=, held = QPointer<QWidget>(w)] { if (held) read_only(false); }) : nullptr};
    const QString plain = doc->toPlainText();
    const QString t = plain.trimmed().isEmpty() ? placeholder : plain;
    if (t.trimmed().isEmpty()) return;
    QObject* owner = doc->parent();
    auto empty = std::make_shared<QTextDocument>();
    if (qobject_cast<QPlainTextEdit*>(w)) empty->setDocumentLayout(new QPlainTextDocumentLayout(empty.get()));
    empty->setDefaultFont(doc->defaultFont());
    empty->setDocumentMargin(doc->documentMargin());
    read(screen, r, QStringLiteral("text box \"%1\" (%2)%3").arg(shown(t), who(w), tail), w->font(), t,
         [=] {
           if (!plain.trimmed().isEmpty()) {
             // The placeholder would show where the text went: it goes too.
             if (auto* te = qobject_cast<QTextEdit*>(w)) te->setPlaceholderText(QString());
             if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) pe->setPlaceholderText(QString());
             doc->setParent(nullptr);
             set(empty.get());
           } else if (auto* te = qobject_cast<QTextEdit*>(w)) {
             te->setPlaceholderText(QString());
           } else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) {
             pe->setPlaceholderText(QString());
           }
         },
         [=] {
           if (!plain.trimmed().isEmpty()) {
             set(doc);
             doc->setParent(owner);
             if (auto* te = qobject_cast<QTextEdit*>(w)) te->setPlaceholderText(placeholder);
             if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) pe->setPlaceholderText(placeholder);
           } else if (auto* te = qobject_cast<QTextEdit*>(w)) {
             te->setPlaceholderText(placeholder);
           } else if (auto* pe = qobject_cast<QPlainTextEdit*>(w)) {
             pe->setPlaceholderText(placeholder);
           }
         });
  }

  // Whether all of `w` shows: a widget cut by the edge of the scroll area it sits in is read
  // once the walk has scrolled it into view.
  static bool whole(QWidget* screen, QWidget* w) {
    for (QWidget* p = w->parentWidget(); p && p != screen; p = p->parentWidget()) {
      if (qobject_cast<QAbstractScrollArea*>(p->parentWidget()) &&
          static_cast<QAbstractScrollArea*>(p->parentWidget())->viewport() == p) {
        const QRect in_port(w->mapTo(p, QPoint(0, 0)), w->size());
        if (!p->rect().contains(in_port)) return false;
      }
    }
    return true;
  }

  // The pointer as the user moves it: through the window system, so that the window's own
  // account of what lies under it is kept (a style sheet's :hover rules, the enter and leave of
  // every widget on the way in and out). Setting a widget's under-the-mouse flag by hand moves
  // none of that: a rule that colours a text on hover was never drawn. The move goes to the
  // widget's own window (setting the cursor's place lets the platform pick a window, not always
  // the one on top), and a step beside the point first: a move to where the pointer already is
  // goes unseen.
  static void point_at(QWidget* w, const QPoint& at) {
    QWindow* win = w->window()->windowHandle();
    if (!win) return;
    const QPoint p = w->mapTo(w->window(), at);
    QTest::mouseMove(win, p + QPoint(1, 1));
    QTest::mouseMove(win, p);
  }
  // The pointer taken off the screen's window: onto a small window of the walk's own, out of the
  // way, that never takes the focus, so the screen's widgets see the pointer leave as they do
  // when it goes to another window.
  void point_away() {
    if (!_away) {
      _away.reset(new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus));
      _away->setAttribute(Qt::WA_ShowWithoutActivating);
      _away->setGeometry(-400, -400, 8, 8);
      _away->show();
      (void)QTest::qWaitForWindowExposed(_away.get(), 2000);
    }
    if (QWindow* win = _away->windowHandle()) {
      QTest::mouseMove(win, QPoint(3, 3));
      QTest::mouseMove(win, QPoint(4, 4));
    }
  }

  // A widget that shows it answers the pointer: a button, a pointing hand, a widget that asks
  // to hear of the pointer's moves or of its entering and leaving.
  static bool answers_pointer(QWidget* w) {
    if (qobject_cast<QAbstractButton*>(w)) return true;
    if (w->testAttribute(Qt::WA_SetCursor) && w->cursor().shape() == Qt::PointingHandCursor) return true;
    return w->hasMouseTracking() || w->testAttribute(Qt::WA_Hover);
  }

  // Everything `w` shows in `state`: its texts and marks, and those of the widgets it holds.
  void read_all(QWidget* screen, QWidget* w, const QString& state) {
    if (!w->isVisible()) return;
    read_widget(screen, w, state);
    read_marks(screen, w, state);
    for (QWidget* inner : w->findChildren<QWidget*>())
      if (inner->isVisible() && !inner->isWindow()) {
        read_widget(screen, inner, state);
        read_marks(screen, inner, state);
      }
  }

  void pass(QWidget* screen, bool states) {
    // The screen's own painting as well as what it holds.
    QList<QWidget*> all = screen->findChildren<QWidget*>();
    all.prepend(screen);
    for (QWidget* w : all) {
      if (!w->isVisible() || _seen.contains(w) || seen_rect(screen, w).isEmpty() || !whole(screen, w)) continue;
      _seen.insert(w);
      read_widget(screen, w, QString());
      read_marks(screen, w, QString());
    }
    if (!states) return;
    // Each settle runs the event loop, where the screen may delete what it made (a toast, a
    // rebuilt row): only widgets still alive.
    const QList<QPointer<QWidget>> alive(all.begin(), all.end());
    auto ready = [&](QWidget* w) {
      return w && w->isVisible() && w->isEnabled() && !seen_rect(screen, w).isEmpty() && whole(screen, w);
    };
    // Under the pointer: each widget that answers it, with the texts it holds.
    for (const QPointer<QWidget>& held : alive) {
      QWidget* w = held.data();
      if (!ready(w) || !answers_pointer(w) || _hover_seen.contains(w)) continue;
      _hover_seen.insert(w);
      point_at(w, w->rect().center());
      settle(screen, seen_rect(screen, w), 1500);
      if (held) read_all(screen, w, QStringLiteral("under the pointer"));
    }
    // Pressed: each button held down under the pointer, as between a press and its release
    // (no click follows); read again where holding it down changes how it looks. A button that
    // repeats while held is left alone.
    for (const QPointer<QWidget>& held : alive) {
      auto* b = qobject_cast<QAbstractButton*>(held.data());
      if (!ready(b) || b->isDown() || b->autoRepeat() || _pressed_seen.contains(b)) continue;
      _pressed_seen.insert(b);
      point_at(b, b->rect().center());
      QCoreApplication::processEvents();
      if (!held) continue;
      const QRect r = seen_rect(screen, b);
      const QImage up = render_part(screen, r, QImage());
      b->setDown(true);
      QCoreApplication::processEvents();
      if (!held) continue;
      if (render_part(screen, r, QImage()) != up || animating(screen)) {
        settle(screen, r, 1500);
        if (!held) continue;
        read_all(screen, b, QStringLiteral("pressed"));
      }
      b->setDown(false);
    }
    // Checked and unchecked: each button that keeps a state shown in the state it is not in,
    // as its look gives it (its owner is not told; the state is put back after).
    for (const QPointer<QWidget>& held : alive) {
      auto* b = qobject_cast<QAbstractButton*>(held.data());
      if (!ready(b) || !b->isCheckable() || _checked_seen.contains(b)) continue;
      QButtonGroup* group = b->group();
      if (!group && b->autoExclusive()) continue;
      _checked_seen.insert(b);
      QAbstractButton* before = group ? group->checkedButton() : nullptr;
      const bool was = b->isChecked();
      if (was && group && group->exclusive()) continue;  // unchecked only by checking another: read there
      {
        QSignalBlocker sb(b), sg(group), sp(before);
        b->setChecked(!was);
      }
      point_away();
      settle(screen, seen_rect(screen, b), 1500);
      if (!held) continue;
      read_all(screen, b, was ? QStringLiteral("unchecked") : QStringLiteral("checked"));
      QSignalBlocker sb(b), sg(group), sp(before);
      if (before && before != b) before->setChecked(true);
      else b->setChecked(was);
    }
    // Focused: each widget the keyboard reaches, holding the focus (a field's :focus rule, a
    // button's ring), read where holding it changes its look; the focus goes back after. Only a
    // window in use shows a focus: the screen's is made the active one first.
    if (QWidget* top = screen->window(); !top->isActiveWindow()) {
      top->activateWindow();
      QApplication::setActiveWindow(top);
      (void)wait_until([top] { return top->isActiveWindow(); }, 2000);
    }
    for (const QPointer<QWidget>& held : alive) {
      QWidget* w = held.data();
      if (!ready(w) || !(w->focusPolicy() & Qt::TabFocus) || w->hasFocus() || _focus_seen.contains(w)) continue;
      _focus_seen.insert(w);
      QPointer<QWidget> before = QApplication::focusWidget();
      const QRect r = seen_rect(screen, w);
      const QImage blurred = render_part(screen, r, QImage());
      // As a click gives it: a tab into a field would choose all its text, another state.
      w->setFocus(Qt::MouseFocusReason);
      QCoreApplication::processEvents();
      if (!held) continue;
      if (w->hasFocus() && (render_part(screen, r, QImage()) != blurred || animating(screen))) {
        settle(screen, r, 1500);
        if (held) read_all(screen, w, QStringLiteral("focused"));
      }
      if (before) before->setFocus(Qt::OtherFocusReason);
      else if (held) w->clearFocus();
    }
    // Disabled: each control a user works (a button, a field, a list to pick from, a number box)
    // shown disabled, as the screen disables it while it waits or cannot act, and read again
    // where that changes its look; it is enabled again after. A control's disabled look is a
    // state of its own (a :disabled rule, the palette's disabled group) that rest never shows.
    // A control given a disabled look of its own (a :disabled rule) must show it: one that looks
    // just as it does enabled tells a user nothing (a rule that names the enabled ink again, as
    // GRAY does where it is the same black as WHITE).
    auto works = [](QWidget* w) {
      return qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) ||
             qobject_cast<QAbstractSpinBox*>(w);
    };
    for (const QPointer<QWidget>& held : alive) {
      QWidget* w = held.data();
      if (!ready(w) || _disabled_seen.contains(w) || !works(w)) continue;
      _disabled_seen.insert(w);
      point_away();
      const QRect r = seen_rect(screen, w);
      const QImage on = render_part(screen, r, QImage());
      w->setEnabled(false);
      QCoreApplication::processEvents();
      if (!held) continue;
      if (render_part(screen, r, QImage()) != on || animating(screen)) {
        settle(screen, r, 1500);
        if (held) read_all(screen, w, QStringLiteral("disabled"));
      } else if (held && words_of(w) && declares_disabled_look(w)) {
        failures << QStringLiteral("%1 %2 \"%3\": looks the same disabled as enabled")
                        .arg(_where, who(w), shown(*words_of(w)));
      }
      if (held) w->setEnabled(true);
    }
    // The same of a control the screen shows disabled: enabled a moment, it must look otherwise.
    for (const QPointer<QWidget>& held : alive) {
      QWidget* w = held.data();
      if (!w || !w->isVisible() || w->isEnabled() || !works(w) || !words_of(w) || _disabled_seen.contains(w) ||
          seen_rect(screen, w).isEmpty() || !whole(screen, w))
        continue;
      _disabled_seen.insert(w);
      point_away();
      const QRect r = seen_rect(screen, w);
      const QImage off = render_part(screen, r, QImage());
      w->setEnabled(true);
      QCoreApplication::processEvents();
      if (!held) continue;
      const bool same = render_part(screen, r, QImage()) == off && !animating(screen);
      if (same)
        failures << QStringLiteral("%1 %2 \"%3\": shown disabled, looks the same as enabled")
                        .arg(_where, who(w), shown(*words_of(w)));
      w->setEnabled(false);
      QCoreApplication::processEvents();
    }
    // Selected: each row of a list or a tree that can be chosen, chosen (alone; the view's owner
    // is not told; the choice is put back after).
    for (const QPointer<QWidget>& held : alive) {
      auto* view = qobject_cast<QAbstractItemView*>(held.data());
      if (!ready(view) || !view->selectionModel() || view->selectionMode() == QAbstractItemView::NoSelection ||
          _selected_seen.contains(view))
        continue;
      _selected_seen.insert(view);
      QItemSelectionModel* sel = view->selectionModel();
      const QItemSelection was = sel->selection();
      const QModelIndex current = sel->currentIndex();
      auto choose = [&](const QItemSelection& s, const QModelIndex& at) {
        QSignalBlocker bs(sel), bv(view);
        sel->setCurrentIndex(at, QItemSelectionModel::NoUpdate);
        sel->select(s, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        view->viewport()->update();
      };
      if (auto* lw = qobject_cast<QListWidget*>(view)) {
        for (int i = 0; i < lw->count() && held; ++i) {
          QListWidgetItem* item = lw->item(i);
          if (item->isHidden() || !(item->flags() & Qt::ItemIsSelectable) || !(item->flags() & Qt::ItemIsEnabled)) continue;
          const QModelIndex at = lw->model()->index(i, 0);
          if (sel->isSelected(at) && sel->selectedIndexes().size() == 1) continue;  // read as it rests
          choose(QItemSelection(at, at), at);
          read_list_row(screen, lw, item, QStringLiteral(" selected"));
        }
      } else if (auto* tw = qobject_cast<QTreeWidget*>(view)) {
        for (QTreeWidgetItemIterator it(tw); *it && held; ++it) {
          QTreeWidgetItem* item = *it;
          if (item->isHidden() || !(item->flags() & Qt::ItemIsSelectable) || !(item->flags() & Qt::ItemIsEnabled)) continue;
          if (item->isSelected() && tw->selectedItems().size() == 1) continue;  // read as it rests
          {
            QSignalBlocker bs(sel), bv(tw);
            sel->clearSelection();
            item->setSelected(true);
          }
          read_tree_row(screen, tw, item, QStringLiteral(" selected"));
        }
      }
      if (held) choose(was, current);
    }
    reveal(screen, alive);
    point_away();
  }

  // Parts a widget shows only while the pointer is over it (a card's panel with its action,
  // sliding in): each widget that holds a hidden part is pointed at, and whatever came out
  // is read, at rest and under the pointer in turn.
  void reveal(QWidget* screen, const QList<QPointer<QWidget>>& alive) {
    auto shown_in = [](QWidget* w) {
      QSet<QWidget*> out;
      for (QWidget* c : w->findChildren<QWidget*>())
        if (c->isVisible() && !c->isWindow()) out.insert(c);
      return out;
    };
    for (const QPointer<QWidget>& held : alive) {
      QWidget* w = held.data();
      if (!w || !w->isVisible() || seen_rect(screen, w).isEmpty() || !whole(screen, w) || _reveal_seen.contains(w))
        continue;
      bool holds_hidden = false;
      for (QWidget* c : w->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        holds_hidden = holds_hidden || (!c->isWindow() && c->isHidden());
      if (!holds_hidden) continue;
      _reveal_seen.insert(w);
      const QSet<QWidget*> before = shown_in(w);
      point_at(w, w->rect().center());
      QCoreApplication::processEvents();
      if (!held) continue;
      QList<QPointer<QWidget>> out;
      for (QWidget* c : shown_in(w))
        if (!before.contains(c)) out << c;
      if (out.isEmpty()) continue;
      settle(screen, seen_rect(screen, w), 1500);
      for (const QPointer<QWidget>& c : out)
        if (c && c->isVisible()) {
          read_widget(screen, c, QStringLiteral("shown under the pointer"));
          read_marks(screen, c, QStringLiteral("shown under the pointer"));
        }
      for (const QPointer<QWidget>& c : out) {
        if (!c || !c->isVisible() || !c->isEnabled() || !answers_pointer(c)) continue;
        point_at(c, c->rect().center());
        settle(screen, seen_rect(screen, c), 1500);
        if (c) read_all(screen, c, QStringLiteral("under the pointer"));
      }
      point_away();
      settle(screen, seen_rect(screen, w), 1500);
    }
  }

  // The graphics `w` names as carrying meaning (ui/meaningful_marks.h), each read against what
  // is drawn under it at 3:1: taken away (the whole widget faded out for the moment, or its
  // named marks left out of its painting), and the pixels that changed read against the same
  // pixels without them. A mark that changes no pixel is listed, never passed.
  void read_marks(QWidget* screen, QWidget* w, const QString& state) {
    const QRect r = seen_rect(screen, w);
    if (r.isEmpty()) return;
    const QString tail = state.isEmpty() ? QString() : QLatin1Char(' ') + state;
    const QString meaning = _meaning_of(w);
    if (!meaning.isEmpty()) {
      const QString what = QStringLiteral("mark \"%1\" (%2)%3").arg(meaning, who(w), tail);
      if (w->graphicsEffect()) {
        unreached << QStringLiteral("%1: %2 has an effect of its own").arg(_where, what);
      } else {
        QList<QImage> with, without;
        for (const Ground& g : _grounds) with << render_part(screen, r, g.picture);
        auto* fx = new QGraphicsOpacityEffect(w);
        fx->setOpacity(0.0);
        w->setGraphicsEffect(fx);
        for (const Ground& g : _grounds) without << render_part(screen, r, g.picture);
        w->setGraphicsEffect(nullptr);
        for (int i = 0; i < _grounds.size(); ++i) judge_mark(what, i, with[i], without[i]);
      }
    }
    QList<QImage> with;
    for (const Ground& g : _grounds) with << render_part(screen, r, g.picture);
    // As painted just now.
    const QList<MeaningfulMark> marks = _declared_marks(w);
    if (marks.isEmpty()) return;
    _set_marks_hidden(w, true);
    QList<QImage> without;
    for (const Ground& g : _grounds) without << render_part(screen, r, g.picture);
    _set_marks_hidden(w, false);
    for (const MeaningfulMark& m : marks) {
      const QRect box = QRect(w->mapTo(screen, m.box.topLeft()), m.box.size()).intersected(r).translated(-r.topLeft());
      if (box.isEmpty()) continue;
      const QString what = QStringLiteral("mark \"%1\" (%2)%3").arg(m.what, who(w), tail);
      for (int i = 0; i < _grounds.size(); ++i) judge_mark(what, i, with[i].copy(box), without[i].copy(box));
    }
  }
  void judge_mark(const QString& what, int ground, const QImage& with, const QImage& without) {
    const TextRead tr = read_taken_away(with, without);
    ++readings;
    trace(_grounds[ground].name, what, tr);
    if (tr.pixels == 0) {
      unreached << QStringLiteral("%1 [%2] %3: changed no pixel when taken away").arg(_where, _grounds[ground].name, what);
      return;
    }
    if (tr.ratio < kMarkContrast)
      failures << QStringLiteral("%1 [%2] %3: %4:1 < %5 (%6 on %7)")
                      .arg(_where, _grounds[ground].name, what)
                      .arg(tr.ratio, 0, 'f', 2)
                      .arg(kMarkContrast)
                      .arg(tr.ink.name(), tr.under.name());
  }
};

}  // namespace ostrel::test
