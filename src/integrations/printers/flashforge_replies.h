#pragma once
// A FlashForge printer's replies read into a status, without a connection; the client that
// asks for them is in flashforge_client.h.
#include "integrations/printers/printer_client.h"

#include <QString>

namespace ostrel {

// The printer's replies read into a status, in the order a poll asks for them: "~M119" (state,
// file), "~M105" (temperatures; raises PrinterError on a figure that is not a number, after
// filling what came before it) and "~M27" (progress).
void _flashforge_read_m119(PrinterStatus& st, const QString& m119);
void _flashforge_read_m105(PrinterStatus& st, const QString& m105);
void _flashforge_read_m27(PrinterStatus& st, const QString& m27);

}  // namespace ostrel
