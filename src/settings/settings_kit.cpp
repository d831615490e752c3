// The control kit every settings page is built from: flat rows on a transparent ground,
// monospaced captions, square switches, rounded buttons, and the two-column body that
// stacks on narrow panels.
#include "settings/settings_dialog.h"

#include "ui/elided_label.h"
#include "ui/fa_icon.h"
#include "ui/legible.h"
#include "ui/painted_surfaces.h"
#include "ui/palette.h"
#include "ui/s5_toggle.h"
#include "ui/style_builders.h"

#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

namespace ostrel {

namespace {

// Forwards a left click anywhere on a settings row to the row's chevron button.
class RowOpensChevron : public QObject {
 public:
  RowOpensChevron(QPushButton* chevron, QObject* parent) : QObject(parent), _chevron(chevron) {}

 protected:
  // The filter sits on the row, so it sees clicks on the row's bare ground and those its labels
  // let through, while the chevron handles its own. A click counts when press and release both
  // land within the row. In a double click Qt sends the second press as MouseButtonDblClick, which
  // is not handled here, so the release after it finds _pressed false and the chevron is clicked
  // once.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonRelease) {
      auto* me = static_cast<QMouseEvent*>(event);
      // Other buttons pass on untouched, so a right click still reaches whatever the row or its
      // parents do with it.
      if (me->button() != Qt::LeftButton) return false;
      if (event->type() == QEvent::MouseButtonPress) {
        _pressed = true;
        return true;
      }
      const bool inside = static_cast<QWidget*>(watched)->rect().contains(me->pos());
      if (_pressed && inside && _chevron && _chevron->isEnabled()) _chevron->click();
      _pressed = false;
      return true;
    }
    return false;
  }

 private:
  QPointer<QPushButton> _chevron;
  bool _pressed = false;
};

// Runs its function at each show of the widget it watches.
class OnShow : public QObject {
 public:
  OnShow(std::function<void()> fn, QObject* parent) : QObject(parent), _fn(std::move(fn)) {}

 protected:
  // Qt sends Show to a child also when an ancestor appears, which is how a page switch reaches a
  // control deep inside the page. Returning false lets the widget go on to handle its own show.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Show && _fn) _fn();
    return false;
  }

 private:
  std::function<void()> _fn;
};

// The spacing is in pixels added between letters, and 0 leaves the font's own spacing alone.
QFont mono_font(int pt, int spacing = 0, QFont::Weight weight = QFont::Normal) {
  QFont f(S5_MONO(), pt);
  f.setWeight(weight);
  if (spacing) f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
  return f;
}

QString transparent_css() { return QStringLiteral("background: transparent;"); }

// The body that swaps between side by side and stacked before its own resize handling runs.
// Side by side from 620 px, and only where half the width (each column gets half, whatever it
// holds) is enough for every row of both columns at its narrowest: a row squeezed below that
// cuts its texts and buttons. Rows that change (a port name in place of "Disconnected") ask
// again through the layout.
class TwoColumnBody : public QWidget {
 public:
  TwoColumnBody() {
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("background: transparent;"));
    _box = new QBoxLayout(QBoxLayout::LeftToRight, this);
    _box->setContentsMargins(0, 0, 0, 0);
    _box->setSpacing(kWideSpacing);
    for (QWidget*& col : _cols) {
      col = new QWidget(this);
      col->setStyleSheet(QStringLiteral("background: transparent;"));
      // Ignored keeps a column's width out of the box's sums. With equal stretch the two then
      // share the room evenly, and the body's own minimum stays small enough that it can shrink
      // below the two-column width and stack. With Preferred here, the columns' minimums would
      // hold the body too wide for that.
      col->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
      _box->addWidget(col, 1);
    }
  }
  QWidget* column(int i) const { return _cols[i]; }
  bool side_by_side() const { return _box->direction() == QBoxLayout::LeftToRight; }

 protected:
  bool event(QEvent* event) override {
    // A row whose text or control changes alters the columns' least width while the body keeps its
    // size, so resizeEvent would not notice. The layout request is the signal for that case.
    if (event->type() == QEvent::LayoutRequest) fit_direction();
    return QWidget::event(event);
  }
  void resizeEvent(QResizeEvent* event) override {
    fit_direction();
    QWidget::resizeEvent(event);
  }

 private:
  static constexpr int kWideFrom = 620;
  static constexpr int kWideSpacing = 28;

  // The threshold is the larger of 620 and twice the wider column minimum plus the gap. With a
  // minimum of 280 that sum is 588, so 620 decides; with 320 it is 668, and a body 650 wide stacks
  // although it is past 620.
  void fit_direction() {
    int narrowest = 0;
    for (QWidget* col : _cols) narrowest = std::max(narrowest, col->minimumSizeHint().width());
    const bool wide = width() >= std::max(kWideFrom, 2 * narrowest + kWideSpacing);
    // The box's direction is the one record of the present state. Leaving early matters: setting
    // direction, spacing and policies posts a new LayoutRequest, which comes back here through
    // event(), and without this check the body would keep laying itself out.
    if (wide == side_by_side()) return;
    _box->setDirection(wide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    _box->setSpacing(wide ? kWideSpacing : 10);
    // Stacked, each column has the full width to itself, so its hint and minimum may count again.
    // Going back to side by side must restore Ignored, or the body could no longer shrink far
    // enough to stack.
    for (QWidget* col : _cols) col->setSizePolicy(wide ? QSizePolicy::Ignored : QSizePolicy::Preferred,
                                                  QSizePolicy::Preferred);
  }

  QBoxLayout* _box;
  QWidget* _cols[2] = {nullptr, nullptr};
};

// A row's name or its line below: wrapped into whatever room the row's control leaves (it asks
// for none of its own, so the control keeps its width and the name takes the rest), but never
// narrower than its longest word, which a narrower room would cut. That least is the row's,
// and so the page column's, least.
class RowText : public QLabel {
 public:
  RowText(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
  }
  // Only the width is cut down; the height stays QLabel's. In _s5_row the text column has stretch
  // 1 and the control stretch 0, so the text grows from this least width into what is left and
  // wraps there.
  QSize sizeHint() const override { return {minimumSizeHint().width(), QLabel::sizeHint().height()}; }
};

// A heading that flips its target's visibility on a press anywhere on it.
class CollapseHeader : public QWidget {
 public:
  // The caret is made by the caller and must become a child of this header, since it is held by a
  // plain pointer. The target lives elsewhere on the page and may be deleted first, hence its
  // QPointer.
  CollapseHeader(QWidget* target, QLabel* caret) : _target(target), _caret(caret) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override {
    if (_target) {
      // isVisibleTo the parent reads the target's own hidden state, whatever its ancestors are
      // doing. isVisible would also be false when a parent is hidden, and the caret could then
      // disagree with the target.
      const bool show = !_target->isVisibleTo(_target->parentWidget());
      _target->setVisible(show);
      _caret->setText(show ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8"));
    }
    // Accepting the press keeps it from travelling on to the widgets the heading sits in.
    event->accept();
  }

 private:
  QPointer<QWidget> _target;
  QLabel* _caret;
};

// A stepper's value: wide enough for the widest value it can show in the font it ends up with
// (a style sheet may change the font when the label is polished).
class StepValueLabel : public QLabel {
 public:
  StepValueLabel(const QString& text, QStringList widest, QWidget* parent)
      : QLabel(text, parent), _widest(std::move(widest)) {
    fit();
  }

 protected:
  void changeEvent(QEvent* event) override {
    QLabel::changeEvent(event);
    // The constructor measures with the font of that moment, and _s5_stepper_over sets the real
    // one afterwards. Both that call and a style sheet arrive here, so the width follows the final
    // font. Setting the width changes no font, so this does not call itself again.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) fit();
  }

 private:
  void fit() {
    const QFontMetrics fm(font());
    int w = 0;
    for (const QString& t : _widest) w = std::max(w, fm.horizontalAdvance(t));
    // Ten pixels of slack are added, and 52 is the floor: a widest text of 30 px gives 52, one of
    // 60 px gives 70. The fixed width keeps the plus and minus buttons in place while the value
    // gains or loses digits.
    setFixedWidth(std::max(52, w + 10));
  }
  QStringList _widest;
};

}  // namespace

// The page comes back without a parent. The caller fills the layout, then hands the widget on, for
// instance to _s5_wrap, which puts it into a scroll area that takes ownership.
std::pair<QWidget*, QVBoxLayout*> SettingsDialog::_s5_page() {
  auto* page = new QWidget;
  page->setAttribute(Qt::WA_StyledBackground, true);
  page->setStyleSheet(transparent_css());
  auto* lay = new QVBoxLayout(page);
  lay->setContentsMargins(2, 0, 2, 8);
  lay->setSpacing(2);
  return {page, lay};
}

// The two layouts belong to the body's columns, so adding rows to them also feeds the column
// minimums from which TwoColumnBody picks its direction. The container has no parent until the
// caller places it.
SettingsDialog::TwoCol SettingsDialog::_s5_twocol() {
  auto* body = new TwoColumnBody;
  auto* left = new QVBoxLayout(body->column(0));
  auto* right = new QVBoxLayout(body->column(1));
  for (QVBoxLayout* l : {left, right}) {
    l->setContentsMargins(0, 0, 0, 0);
    l->setSpacing(2);
  }
  return {body, left, right};
}

QWidget* SettingsDialog::_s5_section(const QString& title, bool danger, const QString& right, QLabel** right_label) {
  auto* w = new QWidget;
  w->setStyleSheet(transparent_css());
  auto* lay = new QHBoxLayout(w);
  lay->setContentsMargins(2, 8, 2, 2);
  lay->setSpacing(9);
  auto* diamond = new QLabel(QStringLiteral("\u25C6"), w);
  diamond->setFont(mono_font(6));
  diamond->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(danger ? S5_RED_TEXT() : S5_GREY));
  lay->addWidget(diamond, 0, Qt::AlignVCenter);
  // A section may be named by a plugin: a long name is shortened, whole under the pointer.
  auto* caption = new ElidedLabel(title.toUpper(), w);
  caption->setObjectName(QStringLiteral("s5SectionCaption"));
  caption->setFont(mono_font(8, 2));
  caption->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(danger ? S5_RED_TEXT() : S5_DIM));
  lay->addWidget(caption, 0, Qt::AlignVCenter);
  auto* rule = new QFrame(w);
  rule->setFixedHeight(1);
  rule->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  rule->setStyleSheet(QStringLiteral("background: %1; border: none;")
                          .arg(danger ? QStringLiteral("rgba(255,82,71,0.30)") : S5_SEP));
  lay->addWidget(rule, 1, Qt::AlignVCenter);
  // Passing right_label asks for the label even when the text is still empty, so the caller can
  // fill it later. Text set that way is shown as given; the upper-casing here applies to the first
  // text.
  if (!right.isEmpty() || right_label) {
    auto* r = new QLabel(right.toUpper(), w);
    r->setTextFormat(Qt::PlainText);  // a section may be named by a plugin
    r->setObjectName(QStringLiteral("s5SectionRight"));
    r->setFont(mono_font(8, 1));
    r->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_DIM));
    lay->addWidget(r, 0, Qt::AlignVCenter);
    if (right_label) *right_label = r;
  }
  return w;
}

QWidget* SettingsDialog::_s5_collapse_header(const QString& title, QWidget* target, bool expanded) {
  // The caret has to exist before the header, whose constructor takes it, so it starts without a
  // parent and is handed over to the header further down.
  auto* caret = new QLabel(expanded ? QStringLiteral("\u25BE") : QStringLiteral("\u25B8"));
  auto* w = new CollapseHeader(target, caret);
  w->setObjectName(QStringLiteral("s5CollapseHeader"));
  w->setCursor(Qt::PointingHandCursor);
  w->setStyleSheet(transparent_css());
  auto* lay = new QHBoxLayout(w);
  lay->setContentsMargins(2, 8, 2, 2);
  lay->setSpacing(9);
  caret->setParent(w);
  caret->setObjectName(QStringLiteral("s5Caret"));
  caret->setFont(mono_font(9));
  caret->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_GREY));
  lay->addWidget(caret, 0, Qt::AlignVCenter);
  auto* caption = new QLabel(title.toUpper(), w);
  caption->setTextFormat(Qt::PlainText);  // a section may be named by a plugin
  caption->setFont(mono_font(8, 2));
  caption->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_DIM));
  lay->addWidget(caption, 0, Qt::AlignVCenter);
  auto* rule = new QFrame(w);
  rule->setFixedHeight(1);
  rule->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  rule->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(S5_SEP));
  lay->addWidget(rule, 1, Qt::AlignVCenter);
  // This brings the target in line with the first caret. A target to be shown expanded needs its
  // parent already, because Qt opens a parentless widget as a window of its own. The explicit hide
  // lasts when the page is shown later, until a press on the heading undoes it.
  if (target) target->setVisible(expanded);
  return w;
}

// The row takes over `right` through the layout and is itself returned without a parent. An empty
// `sub` adds no second line, and a null `right` leaves the text the whole width.
QFrame* SettingsDialog::_s5_row(const QString& label, const QString& sub, QWidget* right, bool danger) {
  auto* row = new QFrame;
  row->setObjectName(QStringLiteral("s5row"));
  row->setAttribute(Qt::WA_Hover, true);
  // The rules name QFrame#s5row so that they do not spill onto frames inside the row, such as a
  // status dot; renaming the row would lose its look. The transparent 2px left border holds the
  // place of the hover one, so the texts do not shift under the pointer.
  row->setStyleSheet(QStringLiteral(
      "QFrame#s5row { background: transparent; border: none; border-left: 2px solid transparent; "
      "border-top-right-radius: 8px; border-bottom-right-radius: 8px; }"
      "QFrame#s5row:hover { background: #131316; border-left: 2px solid rgba(242,242,243,0.35); }"));
  // The height is read once, at building. A later change of _s5_row_min has to be applied to the
  // existing rows through _s5_rows.
  row->setMinimumHeight(_s5_row_min);
  auto* lay = new QHBoxLayout(row);
  lay->setContentsMargins(10, 4, 8, 4);
  lay->setSpacing(10);
  auto* col = new QVBoxLayout;
  col->setSpacing(1);
  auto* l = new RowText(label, row);
  l->setObjectName(QStringLiteral("s5RowLabel"));
  QFont lf(S5_DISP(), 12);
  lf.setWeight(QFont::Medium);
  l->setFont(lf);
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(danger ? S5_RED_TEXT() : S5_WHITE));
  col->addWidget(l);
  if (!sub.isEmpty()) {
    auto* s = new RowText(sub, row);
    s->setObjectName(QStringLiteral("s5RowSub"));
    s->setFont(mono_font(8));
    s->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_DIM));
    col->addWidget(s);
  }
  lay->addLayout(col, 1);
  if (right) lay->addWidget(right, 0, Qt::AlignVCenter);
  // The cast gives null for a missing control or one that is no push button. The chevron must be
  // `right` itself: one wrapped by _s5_compose is not found here, and its row then opens from the
  // chevron alone.
  if (auto* chevron = qobject_cast<QPushButton*>(right); chevron && chevron->property("s5_chevron").toBool()) {
    // A row that opens something opens it from anywhere on the row, not only from its chevron.
    row->setCursor(Qt::PointingHandCursor);
    row->installEventFilter(new RowOpensChevron(chevron, row));
  }
  // The list holds QPointers, so the entry of a deleted row turns null and must be checked before
  // use. Nothing here takes entries out.
  _s5_rows.emplace_back(row);
  return row;
}

S5Toggle* SettingsDialog::_s5_toggle(bool checked, std::function<void(bool)> on_toggle) {
  auto* t = new S5Toggle(checked);
  if (on_toggle) connect(t, &S5Toggle::toggled, this, [on_toggle](bool on) { on_toggle(on); });
  return t;
}

S5Toggle* SettingsDialog::_s5_stored_toggle(std::function<bool()> stored, std::function<void(bool)> on_toggle) {
  S5Toggle* t = _s5_toggle(stored && stored(), std::move(on_toggle));
  if (stored) {
    QPointer<S5Toggle> guard(t);
    _s5_on_show(t, [guard, stored] {
      // When the two differ, the opposite of what is shown is what is stored: shown on and stored
      // off leads to show_state(false). When they agree the toggle is left alone.
      if (guard && guard->isChecked() != stored()) guard->show_state(!guard->isChecked());
    });
  }
  return t;
}

void SettingsDialog::_s5_on_show(QWidget* w, std::function<void()> refresh) {
  if (!w || !refresh) return;
  // The filter is a child of the widget, so the refresh lives as long as the widget does. Calls
  // add up instead of replacing one another, and Qt runs the filter installed last first.
  w->installEventFilter(new OnShow(std::move(refresh), w));
}

QPushButton* SettingsDialog::_s5_step_btn(const QString& glyph, std::function<void()> cb) {
  auto* b = new QPushButton(glyph);
  b->setFixedSize(34, 32);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  // Inside a QDialog push buttons are auto-default unless told otherwise, and Enter pressed
  // elsewhere in the view could then set one off.
  b->setAutoDefault(false);
  b->setFont(QFont(S5_DISP(), 16));
  b->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: rgba(255,255,255,0.08); border: none; "
                                  "border-radius: 9px; }"
                                  "QPushButton:hover { background: rgba(255,255,255,0.15); }"
                                  "QPushButton:pressed { background: rgba(255,255,255,0.22); }")
                       .arg(S5_WHITE));
  if (cb) connect(b, &QPushButton::clicked, this, [cb] { cb(); });
  return b;
}

QWidget* SettingsDialog::_s5_stepper(int value, std::function<void(int)> on_change, int minv, int maxv, int step,
                                     const QString& suffix) {
  // An empty `stored` means that the stepper does not read its value again when shown. The
  // starting value is taken as given; the range is applied from the first press on.
  return _s5_stepper_over(value, {}, std::move(on_change), minv, maxv, step, suffix);
}

QWidget* SettingsDialog::_s5_stored_stepper(std::function<int()> stored, std::function<void(int)> on_change, int minv,
                                     int maxv, int step, const QString& suffix) {
  // This must run before `stored` is moved away in the next statement. The clamp needs minv <=
  // maxv and touches only what is shown: a stored 0 in a range of 1 to 999 shows 1, while the
  // store keeps 0 until a press reports a new value.
  const int value = stored ? std::clamp(stored(), minv, maxv) : minv;
  return _s5_stepper_over(value, std::move(stored), std::move(on_change), minv, maxv, step, suffix);
}

QWidget* SettingsDialog::_s5_stepper_over(int value, std::function<int()> stored, std::function<void(int)> on_change,
                                          int minv, int maxv, int step, const QString& suffix) {
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("s5Stepper"));
  w->setStyleSheet(transparent_css());
  auto* lay = new QHBoxLayout(w);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(8);
  // Both ends are measured because a negative minimum can be longer than the maximum, as with -100
  // and 50. The suffix is part of each.
  auto* label = new StepValueLabel(QString::number(value) + suffix,
                                   {QString::number(maxv) + suffix, QString::number(minv) + suffix}, w);
  label->setObjectName(QStringLiteral("s5StepValue"));
  label->setFont(QFont(S5_MONO(), 12));
  label->setAlignment(Qt::AlignCenter);
  label->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(S5_WHITE));
  // Both buttons and the refresh on show hold copies of their lambdas, so the value sits behind a
  // shared pointer. A plain int captured by copy would give each button its own count.
  auto current = std::make_shared<int>(value);
  // Steps count from the current value, not from a grid: with step 10 and a maximum of 999, 995
  // goes up to 999 and then down to 989. At a limit a press still calls on_change, with the
  // unchanged value.
  auto press = [label, current, on_change, minv, maxv, suffix](int delta) {
    *current = std::clamp(*current + delta, minv, maxv);
    label->setText(QString::number(*current) + suffix);
    if (on_change) on_change(*current);
  };
  QPushButton* minus = _s5_step_btn(QStringLiteral("\u2212"), [press, step] { press(-step); });
  QPushButton* plus = _s5_step_btn(QStringLiteral("+"), [press, step] { press(step); });
  minus->setObjectName(QStringLiteral("s5StepMinus"));
  plus->setObjectName(QStringLiteral("s5StepPlus"));
  minus->setParent(w);
  plus->setParent(w);
  lay->addWidget(minus);
  lay->addWidget(label);
  lay->addWidget(plus);
  if (stored) {
    // The refresh replaces the shared value too, so the next press steps from what is stored now.
    // It does not call on_change, so merely showing the page writes nothing back.
    _s5_on_show(w, [label, current, stored, minv, maxv, suffix] {
      *current = std::clamp(stored(), minv, maxv);
      label->setText(QString::number(*current) + suffix);
    });
  }
  return w;
}

namespace {
// The red of a button that destroys something, on its own see-through red over the panel at
// its lightest (under the pointer, where the red fill is strongest): moved just far enough.
QString s5_danger_ink() {
  // Works out the colour the eye sees when the 0.20 red lies over the panel, channel by channel: a
  // panel red of 40 gives 255 * 0.20 + 40 * 0.80 = 83. The tint and alpha repeat the danger hover
  // fill in _s5_button, so the two must change together.
  const QColor panel(S5_PANEL_LIGHTEST);
  const double a = 0.20;
  const QColor tint(qRound(255 * a + panel.red() * (1 - a)), qRound(82 * a + panel.green() * (1 - a)),
                    qRound(71 * a + panel.blue() * (1 - a)));
  return _legible_on(QColor(S5_RED), tint).name();
}
}  // namespace

// The kinds with a look of their own are "pri", "danger" and "update"; any other string, a
// misspelt one included, gets the ghost look. An empty callback leaves the click unconnected, for
// the caller to wire.
QPushButton* SettingsDialog::_s5_button(const QString& text, const QString& kind, std::function<void()> cb) {
  auto* b = new QPushButton(text.toUpper());
  QFont f(S5_DISP(), 11);
  f.setWeight(QFont::DemiBold);
  b->setFont(f);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  b->setFixedHeight(34);
  QString fill, fg, hover;
  if (kind == QLatin1String("pri")) {
    fill = QStringLiteral("rgba(255,255,255,0.16)");
    fg = S5_WHITE;
    hover = QStringLiteral("rgba(255,255,255,0.24)");
  } else if (kind == QLatin1String("danger")) {
    fill = QStringLiteral("rgba(255,82,71,0.10)");
    fg = s5_danger_ink();
    hover = QStringLiteral("rgba(255,82,71,0.20)");
  } else if (kind == QLatin1String("update")) {
    fill = S5_ORANGE;
    fg = ON_ACCENT;
    hover = ACCENT_HOVER;
  } else {
    fill = QStringLiteral("rgba(255,255,255,0.08)");
    fg = S5_WHITE;
    hover = QStringLiteral("rgba(255,255,255,0.15)");
  }
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                                  "padding: 9px 16px; letter-spacing: 1px; }"
                                  "QPushButton:hover { background: %3; }")
                       .arg(fill, fg, hover));
  if (cb) connect(b, &QPushButton::clicked, this, [cb] { cb(); });
  return b;
}

// Changes the text and colours of a button already in place; its font, size and click handler
// stay. The looks are not those of _s5_button: "danger" is see-through at rest, and every other
// kind shares one card fill.
void SettingsDialog::_s5_restyle_button(QPushButton* btn, const QString& text, const QString& kind) {
  if (!btn) return;
  btn->setText(text.toUpper());
  const bool danger = kind == QLatin1String("danger");
  btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 8px; "
                                    "padding: 9px 16px; letter-spacing: 1px; }"
                                    "QPushButton:hover { background: %3; }")
                         .arg(danger ? QStringLiteral("transparent") : S5_CARD2, danger ? s5_danger_ink() : S5_WHITE,
                              danger ? QStringLiteral("rgba(255,82,71,0.12)") : QStringLiteral("#2a2a30")));
}

QWidget* SettingsDialog::_s5_status(const QString& text, const QString& color) {
  const QString c = color.isEmpty() ? S5_ORANGE : color;
  auto* w = new QWidget;
  w->setObjectName(QStringLiteral("s5Status"));
  w->setStyleSheet(transparent_css());
  auto* lay = new QHBoxLayout(w);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(8);
  auto* dot = new QFrame(w);
  dot->setObjectName(QStringLiteral("s5StatusDot"));
  dot->setFixedSize(8, 8);
  dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 4px; border: none;").arg(c));
  lay->addWidget(dot, 0, Qt::AlignVCenter);
  auto* l = new QLabel(text, w);
  l->setObjectName(QStringLiteral("s5StatusText"));
  l->setTextFormat(Qt::PlainText);
  l->setFont(mono_font(11));
  // The dot shows the colour as given, while the text takes a version adjusted to be readable on
  // the lightest panel, so the two may differ slightly.
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(_legible_on(c, S5_PANEL_LIGHTEST)));
  lay->addWidget(l, 0, Qt::AlignVCenter);
  return w;
}

QLabel* SettingsDialog::_s5_badge(const QString& text, bool alert) {
  auto* l = new QLabel(text.toUpper());
  l->setTextFormat(Qt::PlainText);
  l->setFont(mono_font(8, 1, QFont::DemiBold));
  l->setStyleSheet(QStringLiteral("color: %1; background: %2; padding: 4px 8px; border-radius: 5px;")
                       .arg(alert ? ON_ACCENT : S5_WHITE, alert ? S5_ORANGE : QStringLiteral("rgba(255,255,255,0.10)")));
  return l;
}

// Accent here means white instead of grey, not the orange used elsewhere.
QLabel* SettingsDialog::_s5_val(const QString& text, bool accent) {
  auto* l = new QLabel(text);
  l->setTextFormat(Qt::PlainText);
  l->setFont(mono_font(11));
  l->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(accent ? S5_WHITE : S5_GREY));
  return l;
}

QLabel* SettingsDialog::_s5_note(const QString& object_name) {
  auto* l = new QLabel;
  l->setObjectName(object_name);
  l->setTextFormat(Qt::PlainText);  // may quote a port's or a keyring's words
  l->setWordWrap(true);
  l->setMinimumWidth(0);
  l->setFont(mono_font(9));
  // Hidden explicitly, so showing the page does not bring up an empty line, and the layout gives
  // it no room until _s5_set_note puts text into it.
  l->hide();
  return l;
}

void SettingsDialog::_s5_set_note(QLabel* note, const QString& text, bool failure) {
  if (!note) return;
  const QString ink = _legible_on(failure ? S5_RED : S5_GREY, S5_PANEL_LIGHTEST);
  note->setStyleSheet(QStringLiteral("color: %1; background: transparent; padding: 2px 10px;").arg(ink));
  note->setText(text);
  // An empty text is the way to clear a note. The note should be in its page's layout before it
  // gets a text, since a parentless label made visible becomes a window.
  note->setVisible(!text.isEmpty());
}

QPushButton* SettingsDialog::_s5_chev_btn(std::function<void()> cb) {
  auto* b = new QPushButton;
  b->setObjectName(QStringLiteral("s5Chevron"));
  b->setProperty("s5_chevron", true);  // callers rename it; the row still knows it by this
  b->setFixedSize(24, 24);
  b->setIcon(_fa(QStringLiteral("fa5s.chevron-right"), S5_DIM));
  b->setIconSize(QSize(13, 13));
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoDefault(false);
  b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
  if (cb) connect(b, &QPushButton::clicked, this, [cb] { cb(); });
  return b;
}

QWidget* SettingsDialog::_s5_compose(const QList<QWidget*>& widgets, int spacing) {
  auto* w = new QWidget;
  w->setStyleSheet(transparent_css());
  auto* lay = new QHBoxLayout(w);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->setSpacing(spacing);
  for (QWidget* c : widgets) {
    // Null entries are skipped, so a caller can pass an optional control without checking. The
    // layout makes the others children of the new widget.
    if (c) lay->addWidget(c);
  }
  return w;
}

QScrollArea* SettingsDialog::_s5_wrap(QWidget* inner) {
  QScrollArea* area = _make_scroll_area();
  area->setObjectName(QStringLiteral("s5PageScroll"));
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Appended, not set, because _make_scroll_area may already have given the area a style sheet
  // that setStyleSheet would replace.
  area->setStyleSheet(area->styleSheet() + QStringLiteral("QScrollArea { background: transparent; }"));
  area->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
  // The page takes the viewport's width, which is what TwoColumnBody measures itself against. With
  // the horizontal bar off, anything wider than the viewport is cut, so the rows have to fit by
  // wrapping and stacking.
  area->setWidgetResizable(true);
  area->setWidget(inner);
  connect(area->verticalScrollBar(), &QScrollBar::valueChanged, this, &SettingsDialog::_s5_on_page_scroll);
  // A page that grows too short to scroll (a taller window, a folded section) brings the
  // tabs back.
  connect(area->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this, area](int, int) {
    // Pages that are not shown change their range too, for instance while they are built ahead.
    // Only the bar of the page on view may move the tabs.
    if (area->verticalScrollBar() == _current_page_bar()) _s5_nav_follow_page();
  });
  return area;
}

// A little past 4.5:1: a link is small text, drawn blended.
QString _link_on_panel() { return _legible_on(QColor(S5_ORANGE), _dark_glass_ceiling(), 4.8).name(); }

}  // namespace ostrel
