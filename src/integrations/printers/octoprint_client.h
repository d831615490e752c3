#pragma once
#include "integrations/printers/printer_client.h"
#include "integrations/printers/printer_http.h"

namespace ostrel {

// OctoPrint's REST API; every call carries the X-Api-Key header.
class OctoPrintClient : public PrinterClient {
 public:
  OctoPrintClient(const QString& host, const QString& api_key);
  std::pair<bool, QString> check_connection() override;
  PrinterStatus get_status() override;
  void pause() override;
  void resume() override;
  QString base_url() const { return _base; }

  // "printing", "paused", "error", "complete" or "idle" from OctoPrint's job state text.
  static QString map_state(const QString& state);

 private:
  QString _base;
  PrinterHttp _http;
};

}  // namespace ostrel
