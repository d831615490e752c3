#pragma once
// What a Bambu Lab printer reports and is sent over MQTT, read and written without a
// connection: the held "print" object and the status made of it, and the request payloads.
// Shared by the LAN and cloud clients (bambu_client.h).
#include "core/json_fwd.h"
#include "integrations/printers/printer_client.h"

#include <QByteArray>
#include <QString>

#include <cstddef>

namespace ostrel {

// Status from a held "print" object (shared by the LAN and cloud clients). An empty report
// gives the default record without layer fields. Raises PrinterError on a member that is not
// a number.
PrinterStatus _bambu_status_from_report(const Json& report);
// The members of a report's "print" object that the status reads: the held report keeps these
// and nothing else, each bounded (a text cut to kBambuTextBytes; a list or an object, which no
// reader takes as a number or a name, kept empty, so it still reads as what it is).
extern const char* const kBambuReportFields[11];
inline constexpr std::size_t kBambuTextBytes = 512;
// A report message from the printer's topic taken into the held report: the read members of
// its "print" object replace the held ones (`whole`: the held report is only what this message
// carries) or are merged into them. False, and nothing held changes, for a message that is not
// JSON or has no non-empty "print" object.
bool _bambu_take_report(Json& held, const QByteArray& payload, bool whole);
// Payloads exactly as the printer expects them (", " and ": " separators, members in order).
QByteArray _bambu_print_command(const QString& command);
QByteArray _bambu_pushall_request();

}  // namespace ostrel
