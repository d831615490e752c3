/*
 * Watches and steers one printer over HTTP; the constructor fixes the base address, which the
 * calls put in front of their request paths.
 */
#pragma once
#include "integrations/printers/printer_client.h"
#include "integrations/printers/printer_http.h"

namespace ostrel {

// Moonraker (Klipper) REST API, without authentication.
class MoonrakerClient : public PrinterClient {
 public:
  explicit MoonrakerClient(const QString& host);
  std::pair<bool, QString> check_connection() override;
  PrinterStatus get_status() override;
  void pause() override;
  void resume() override;
  QString base_url() const { return _base; }

 private:
  QString _base;
  PrinterHttp _http;
};

}  // namespace ostrel
