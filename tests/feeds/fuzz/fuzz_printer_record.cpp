// libFuzzer target: what a printer on the LAN reports, through each client's status reading
// and the PRINTER widget's deck line. Beyond "no crash": the line is one line with the
// widget's fixed count of fields, whatever the file name, state and figures.
//
// Input: one byte picks the printer, the rest is split at NUL bytes. Bambu Lab: report
// messages as they come off the MQTT topic (merged like the cloud client's partial reports);
// what is held keeps only the members the status reads, bounded.
// FlashForge: the replies to "~M119", "~M105" and "~M27".
#include "core/json.h"
#include "feeds/printer_lines.h"
#include "integrations/printers/bambu_report.h"
#include "integrations/printers/flashforge_replies.h"

#include "support/fuzz_checks.h"

#include <QByteArray>
#include <QDateTime>

#include <cstddef>
#include <cstdint>
#include <iterator>

using namespace ostrel;
using ostrel::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QList<QByteArray> parts = QByteArray(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1)).split('\0');
  PrinterStatus st;
  try {
    if (data[0] & 1) {
      _flashforge_read_m119(st, QString::fromUtf8(parts.value(0)));
      _flashforge_read_m105(st, QString::fromUtf8(parts.value(1)));
      _flashforge_read_m27(st, QString::fromUtf8(parts.value(2)));
    } else {
      Json held = Json::object();
      for (const QByteArray& message : parts) _bambu_take_report(held, message, data[0] & 2);
      // What is held is the read members alone, bounded, however many messages came.
      require(held.size() <= std::size(kBambuReportFields), "a held report with members the status does not read");
      for (auto it = held.begin(); it != held.end(); ++it) {
        require(!it.value().is_string() || it.value().get_ref<const std::string&>().size() <= kBambuTextBytes,
                "a held text past its bound");
        require(!it.value().is_structured() || it.value().empty(), "a held member that nests");
      }
      st = _bambu_status_from_report(held);
    }
  } catch (const PrinterError&) {
  }
  static const QDateTime now = QDateTime(QDate(2026, 3, 29), QTime(1, 30), Qt::UTC);
  const QString line = _multi_printer_line(st, now);
  fuzz::require_one_line(line, "the printer record");
  require(line.count(QLatin1Char('|')) == 10, "a printer line with fields added or lost");
  return 0;
}
