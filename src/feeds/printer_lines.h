#pragma once
// The PRINTER widget's line and the printer's name on the deck: pure functions of a status;
// the poller and the pause and resume calls are in printer_feed.h.
#include "integrations/printers/printer_client.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace ostrel {

// None: the poll failed.
using PrinterReport = std::optional<PrinterStatus>;

// The name the deck shows for a `printer_type`, "" for an unknown type.
QString _printer_display_name(const QString& type);
// "MULTIPRINTERDATA=" and the 11 fields; the finish time from `now` (local time).
QString _multi_printer_line(const PrinterReport& status, const QDateTime& now);

}  // namespace ostrel
