/*
 * Picks the fields of a status out of the printer's text replies with regular expressions. The
 * three readers fill the same PrinterStatus in turn and leave a field alone when its pattern is
 * not found. Their order matters: the M27 reader corrects the status that the M119 reader has set.
 */
#include "integrations/printers/flashforge_replies.h"

#include "core/whole_number.h"

#include <QRegularExpression>

#include <cmath>

namespace ostrel {

namespace {
// A decimal number made of an optional minus, digits and dots ("1.2.3" is none).
int ff_number(const QString& text) {
  bool ok = false;
  const double d = text.toDouble(&ok);
  // Text such as "1.2.3" gets through the patterns below, so it is refused here and not read as 0.
  if (!ok || !std::isfinite(d)) throw PrinterError(("not a number: " + text).toStdString());
  return _trunc_to_int(d);
}
}  // namespace

void _flashforge_read_m119(PrinterStatus& st, const QString& m119) {
  static const QRegularExpression machine_re(QStringLiteral("MachineStatus:\\s*(\\S+)"));
  static const QRegularExpression file_re(QStringLiteral("CurrentFile:\\s*([^\\r\\n]*)"));
  static const QRegularExpression move_re(QStringLiteral("MoveMode:\\s*(\\S+)"));
  const auto mm = machine_re.match(m119);
  const QString machine = mm.hasMatch() ? mm.captured(1) : QString();
  const auto fm = file_re.match(m119);
  if (fm.hasMatch()) st.filename = fm.captured(1).trimmed();
  // A missing or unknown machine state falls through to "idle".
  if (machine == QLatin1String("BUILDING_FROM_SD")) st.status = QStringLiteral("printing");
  else if (machine == QLatin1String("BUILDING_COMPLETED")) st.status = QStringLiteral("complete");
  else if (machine == QLatin1String("PAUSED")) st.status = QStringLiteral("paused");
  else st.status = QStringLiteral("idle");
  const auto mv = move_re.match(m119);
  // The move mode can only turn "printing" into "paused"; a finished or idle printer keeps its
  // status.
  if (mv.hasMatch() && mv.captured(1) == QLatin1String("PAUSED") && st.status != QLatin1String("complete") &&
      st.status != QLatin1String("idle"))
    st.status = QStringLiteral("paused");
}

void _flashforge_read_m105(PrinterStatus& st, const QString& m105) {
  static const QRegularExpression t0_re(QStringLiteral("T0:\\s*(-?[\\d.]+)/(-?[\\d.]+)"));
  static const QRegularExpression bed_re(QStringLiteral("B:\\s*(-?[\\d.]+)/(-?[\\d.]+)"));
  const auto t0 = t0_re.match(m105);
  // "T0:210/220" gives 210 as the temperature and 220 as the target.
  if (t0.hasMatch()) {
    st.hotend_temp = ff_number(t0.captured(1));
    st.hotend_target = ff_number(t0.captured(2));
  }
  const auto bed = bed_re.match(m105);
  if (bed.hasMatch()) {
    st.bed_temp = ff_number(bed.captured(1));
    st.bed_target = ff_number(bed.captured(2));
  }
}

void _flashforge_read_m27(PrinterStatus& st, const QString& m27) {
  static const QRegularExpression sd_re(QStringLiteral("SD printing byte (\\d+)/(\\d+)"));
  const auto sd = sd_re.match(m27);
  if (sd.hasMatch()) {
    const double done = sd.captured(1).toDouble(), total = sd.captured(2).toDouble();
    // Worked in double, so large byte counts do not overflow when multiplied: 512 of 2048 gives
    // 25. A total of 0 leaves the progress as it was.
    if (total > 0) st.progress = _trunc_to_int(done * 100.0 / total);
  }
  // At 100 percent the job counts as complete even if M119 still said printing or paused; an idle
  // printer stays idle.
  if (st.progress >= 100 && (st.status == QLatin1String("printing") || st.status == QLatin1String("paused")))
    st.status = QStringLiteral("complete");
}

}  // namespace ostrel
