/*
 * Lays out a one-row bar with a dot, a play icon, a progress label and a stop button, then
 * rewrites only the label as steps arrive, against a total fixed at construction.
 */
#include "macros/test_run_overlay.h"

#include "ui/fa_icon.h"
#include "ui/palette.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

namespace ostrel {

TestRunOverlay::TestRunOverlay(int total_steps, OverlayTimerFactory timers)
    : _FloatingOverlay(GREEN, 440, std::move(timers)), _total(total_steps) {
  QWidget* dot = make_dot(this, GREEN);
  auto* icon = new QLabel(this);
  icon->setFixedSize(16, 16);
  icon->setStyleSheet(QStringLiteral("background: transparent;"));
  icon->setPixmap(_fa(QStringLiteral("fa5s.play"), OVERLAY_TEXT).pixmap(14, 14));
  _label = make_title(this, QStringLiteral("Running...  step 0 / %1").arg(_total), OVERLAY_TEXT);
  _stop = make_stop_button();
  row()->addWidget(dot);
  row()->addWidget(icon);
  row()->addWidget(_label);
  // The stretch takes the spare width, so the stop button stays at the right edge.
  row()->addStretch();
  row()->addWidget(_stop);
}

void TestRunOverlay::update_step(int step_idx) {
  // With a total of 5, index 0 reads "step 1 / 5" and index 4 "step 5 / 5".
  _label->setText(QStringLiteral("Running...  step %1 / %2").arg(step_idx + 1).arg(_total));
}

QString TestRunOverlay::text() const { return _label->text(); }

}  // namespace ostrel
