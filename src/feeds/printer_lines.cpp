/*
 * Builds the text the printer widget sends: a display name for a printer type, and a status line
 * of eleven fields joined by bars. Nothing is stored between calls, and the current time is passed
 * in, so equal inputs give equal lines and the caller can compare them to detect a change.
 */
#include "feeds/printer_lines.h"

#include "feeds/deck_time.h"
#include "feeds/weather_data.h"

#include <QStringList>

namespace ostrel {

QString _printer_display_name(const QString& type) {
  if (type == QLatin1String("octoprint")) return QStringLiteral("OctoPrint");
  if (type == QLatin1String("moonraker")) return QStringLiteral("Klipper");
  if (type == QLatin1String("flashforge")) return QStringLiteral("FlashForge");
  if (type == QLatin1String("bambu") || type == QLatin1String("bambu_cloud")) return QStringLiteral("Bambu Lab");
  return QString();
}

QString _multi_printer_line(const PrinterReport& status, const QDateTime& now) {
  // An empty report has the same eleven fields as a real one, with the text and times blank.
  if (!status) return QStringLiteral("MULTIPRINTERDATA=|0|idle|0|0|0|0|||0|0");
  const PrinterStatus& s = *status;
  QString finish;
  QString eta;
  // Remaining time wins over elapsed time. At 14:00 local with 5400 seconds left, the finish field
  // holds the clock time 15:30 and the eta field the formatted 5400 seconds. With only elapsed
  // time the eta field stays empty, and with neither both do.
  if (s.eta > 0) {
    finish = QStringLiteral("done@") + _clock_12(now.toLocalTime().addSecs(s.eta).time());
    eta = _format_seconds(s.eta);
  } else if (s.elapsed > 0) {
    finish = QStringLiteral("elapsed@") + _format_seconds(s.elapsed);
  }
  const QStringList fields = {_multi_field(s.filename),
                              QString::number(s.progress),
                              _multi_field(s.status),
                              QString::number(s.hotend_temp),
                              QString::number(s.hotend_target),
                              QString::number(s.bed_temp),
                              QString::number(s.bed_target),
                              finish,
                              eta,
                              QString::number(s.current_layer.value_or(0)),
                              QString::number(s.total_layers.value_or(0))};
  return QStringLiteral("MULTIPRINTERDATA=") + fields.join(QLatin1Char('|'));
}

}  // namespace ostrel
