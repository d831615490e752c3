/*
 * Builds the button row at the foot of a dialog and plays a staggered entrance over a list of
 * widgets. The two row functions are tied together by object names: one names the buttons as it
 * builds, the other looks those names up later to place Forget. The row is returned without a
 * parent, so the caller has to put it in a widget or another layout.
 */
#include "ui/widget_helpers.h"

#include "core/log.h"
#include "ui/fa_icon.h"
#include "ui/palette.h"
#include "ui/primary_btn.h"
#include "ui/style_builders.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSequentialAnimationGroup>
#include <QTimer>

#include <algorithm>

namespace ostrel {

namespace {
// An empty function makes no connection here. The label is kept as a bare pointer until the click,
// so it must outlive the button, as a string literal does.
void wire(QPushButton* b, const std::function<void()>& slot, const char* what) {
  if (!slot) return;
  QObject::connect(b, &QPushButton::clicked, b, [slot, what] { run_contained(slot, QString::fromLatin1(what)); });
}
}  // namespace

namespace {
QPushButton* make_forget(const std::function<void()>& forget_slot) {
  auto* forget = new QPushButton(QStringLiteral("Forget"));
  forget->setObjectName(QStringLiteral("forget_btn"));
  forget->setFixedSize(90, 40);
  forget->setCursor(Qt::PointingHandCursor);
  // Buttons in a QDialog are auto-default unless told otherwise, and Enter could then trigger
  // Forget.
  forget->setAutoDefault(false);
  QFont f(FONT(), 11);
  f.setBold(true);
  forget->setFont(f);
  forget->setIcon(_fa(QStringLiteral("fa5s.trash-alt"), RED));
  forget->setStyleSheet(QStringLiteral(
                            "QPushButton { background: transparent; color: %1; border: 2px solid %1; "
                            "border-radius: 8px; }\n"
                            "QPushButton:hover { background: rgba(255,69,58,0.15); }")
                            .arg(RED));
  wire(forget, forget_slot, "forget");
  return forget;
}
}  // namespace

QHBoxLayout* _make_save_cancel_row(const std::function<void()>& save_slot,
                                   const std::function<void()>& cancel_slot, bool forget_cond,
                                   const std::function<void()>& forget_slot, int save_width) {
  auto* row = new QHBoxLayout;
  QPushButton* cancel = _ghost_btn(QStringLiteral("Cancel"));
  cancel->setObjectName(QStringLiteral("cancel_btn"));
  wire(cancel, cancel_slot, "cancel");
  row->addWidget(cancel);
  row->addStretch();
  if (forget_cond && forget_slot) {
    row->addWidget(make_forget(forget_slot));
    row->addSpacing(8);
  }
  auto* save = new PrimaryBtn(QStringLiteral("Save"), ACCENT);
  save->setObjectName(QStringLiteral("save_btn"));
  save->setFixedWidth(save_width);
  save->setFixedHeight(40);
  wire(save, save_slot, "save");
  row->addWidget(save);
  return row;
}

void _add_forget_button(QHBoxLayout* row, const std::function<void()>& forget_slot) {
  if (!row || !forget_slot) return;
  int save_at = -1;
  for (int i = 0; i < row->count(); ++i) {
    QWidget* w = row->itemAt(i)->widget();
    // Stretches and spacings are layout items without a widget.
    if (!w) continue;
    if (w->objectName() == QLatin1String("forget_btn")) return;
    if (w->objectName() == QLatin1String("save_btn")) save_at = i;
  }
  if (save_at < 0) return;
  // Both inserts use Save's index, so the later one lands in front: from Cancel 0, stretch 1, Save
  // 2 comes Forget 2, gap 3, Save 4.
  row->insertSpacing(save_at, 8);
  row->insertWidget(save_at, make_forget(forget_slot));
}

void _float_in_widgets(const QList<QWidget*>& widgets, int dur, int stagger, int dy) {
  // The floors can push the total past dur: 300 gives 96 + 204 ms, but 200 gives 90 + 160 = 250
  // ms.
  const int dip_ms = std::max(90, int(dur * 0.32));
  const int rise_ms = std::max(160, int(dur * 0.68));
  for (int i = 0; i < widgets.size(); ++i) {
    QWidget* w = widgets.at(i);
    if (!w) continue;
    QPointer<QWidget> guard(w);
    // The widget is the timer's context: a destroyed widget cancels its turn.
    QTimer::singleShot(i * stagger, w, [guard, dy, dip_ms, rise_ms] {
      QWidget* wd = guard.data();
      if (!wd || !wd->isVisible()) return;
      // Read when the widget's turn comes, not when it is scheduled, so a layout pass in between
      // is taken into account.
      const QPoint final_pos = wd->pos();
      const QPoint low = final_pos + QPoint(0, dy);
      // A finished group stays behind as a child under this name and is removed here; two running
      // groups would both drive pos.
      if (QObject* old = wd->findChild<QObject*>(QStringLiteral("_intro_anims"), Qt::FindDirectChildrenOnly)) {
        delete old;
      }
      auto* seq = new QSequentialAnimationGroup(wd);
      seq->setObjectName(QStringLiteral("_intro_anims"));
      auto* dip = new QPropertyAnimation(wd, "pos", seq);
      dip->setDuration(dip_ms);
      dip->setStartValue(final_pos);
      dip->setEndValue(low);
      dip->setEasingCurve(QEasingCurve::OutQuad);
      auto* rise = new QPropertyAnimation(wd, "pos", seq);
      rise->setDuration(rise_ms);
      rise->setStartValue(low);
      rise->setEndValue(final_pos);
      rise->setEasingCurve(QEasingCurve::OutBack);
      seq->addAnimation(dip);
      seq->addAnimation(rise);
      QObject::connect(seq, &QAbstractAnimation::finished, wd, [guard, final_pos] {
        if (guard) guard->move(final_pos);
      });
      seq->start();
    });
  }
}

}  // namespace ostrel
