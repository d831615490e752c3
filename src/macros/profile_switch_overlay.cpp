/*
 * Fills a floating bar with a dot and a title and ties a timer's timeout to hiding the bar again.
 */
#include "macros/profile_switch_overlay.h"

#include "ui/palette.h"

#include <QHBoxLayout>
#include <QLabel>

namespace ostrel {

ProfileSwitchOverlay::ProfileSwitchOverlay(OverlayTimerFactory timers)
    : _FloatingOverlay(ACCENT, 380, std::move(timers)) {
  QWidget* dot = make_dot(this, ACCENT);
  _label = make_title(this, QStringLiteral("Switched to Profile"), QStringLiteral("#ffffff"));
  row()->addWidget(dot);
  row()->addWidget(_label);
  row()->addStretch();
  _hide_timer = make_timer(true);
  connect(_hide_timer, &OverlayTimer::timeout, this, &ProfileSwitchOverlay::stop_display);
}

void ProfileSwitchOverlay::show_switch(const QString& name, int duration_ms) {
  _label->setText(QStringLiteral("Switched to ") + name);
  // Drops what is left of an earlier notice's time: a second switch 1500 ms into a 2000 ms notice
  // keeps the bar up 2000 ms more, not 500.
  _hide_timer->stop();
  start_display();
  _hide_timer->start(duration_ms);
}

QString ProfileSwitchOverlay::text() const { return _label->text(); }

}  // namespace ostrel
