#pragma once
// The one watched 3D printer: a status record every client fills the same way, and the
// interface of the five printer types.
#include "core/json_fwd.h"

#include <initializer_list>

#include <QString>

#include <optional>
#include <stdexcept>
#include <utility>

namespace ostrel {

// What every get_status() returns. Numbers are the printer's values truncated toward zero.
// The two layer fields may be absent (the Bambu clients before their first report); readers
// take an absent field as 0.
struct PrinterStatus {
  QString filename;
  int progress = 0;
  QString status = QStringLiteral("idle");  // printing, paused, error, complete, idle
  int hotend_temp = 0;
  int hotend_target = 0;
  int bed_temp = 0;
  int bed_target = 0;
  int elapsed = 0;  // seconds
  int eta = 0;      // seconds still needed
  std::optional<int> current_layer = 0;
  std::optional<int> total_layers = 0;

  // The key-to-value map, without the layer keys when they are absent.
  Json to_json() const;
};

// A failure a client lets reach its caller (FlashForge exchanges, unreadable Bambu reports).
class PrinterError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PrinterClient {
 public:
  virtual ~PrinterClient() = default;
  // (true, "") or (false, text for the user).
  virtual std::pair<bool, QString> check_connection() = 0;
  virtual PrinterStatus get_status() = 0;
  virtual void stop() {}
  virtual void pause() {}
  virtual void resume() {}
};

// H:MM:SS from one hour up, else M:SS; fractions truncated, negatives count as 0.
QString _format_seconds(double seconds);

// Whole number from a JSON value, truncated toward zero: numbers, booleans and numeric text;
// null or missing gives 0. Anything else raises PrinterError.
int _printer_int(const Json& v);
// The same, with 0 where _printer_int raises: for fields a status may lack.
int _printer_int_or_zero(const Json& v);

// The value at a path of object members, or null when any step is missing or not an object.
const Json& _printer_at(const Json& j, std::initializer_list<const char*> path);

// OctoPrint and Moonraker: trailing "/" removed, "http://" put in front unless the text
// already begins with "http".
QString _printer_base_url(const QString& host);

}  // namespace ostrel
