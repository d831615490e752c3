#pragma once
// What a Bambu Lab printer reports and is sent over MQTT, read and written without a
// connection: the held "print" object and the status made of it, and the request payloads.
// Shared by the LAN and cloud clients (bambu_client.h).
#include "core/json_fwd.h"
#include "integrations/printers/printer_client.h"

#include <QByteArray>
#include <QString>

namespace ostrel {

// Status from a held "print" object (shared by the LAN and cloud clients). An empty report
// gives the default record without layer fields. Raises PrinterError on a member that is not
// a number.
PrinterStatus _bambu_status_from_report(const Json& report);
// A report message from the printer's topic taken into the held report: its "print" object
// replaces the held one (`whole`) or is merged into it. False, and nothing held changes, for a
// message that is not JSON or has no non-empty "print" object.
bool _bambu_take_report(Json& held, const QByteArray& payload, bool whole);
// Payloads exactly as the printer expects them (", " and ": " separators, members in order).
QByteArray _bambu_print_command(const QString& command);
QByteArray _bambu_pushall_request();

}  // namespace ostrel
