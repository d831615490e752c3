#pragma once
#include "integrations/printers/flashforge_replies.h"
#include "integrations/printers/printer_client.h"

#include <functional>
#include <memory>

namespace ostrel {

class HttpClient;

// FlashForge: G-code-like commands on a TCP port (8899 unless the host says otherwise), one
// connection per command, plus one HTTP call for the layers on port 8898.
class FlashForgeClient : public PrinterClient {
 public:
  static constexpr int DEFAULT_PORT = 8899;
  static constexpr int DETAIL_PORT = 8898;
  static constexpr int CHUNK = 4096;
  static constexpr int MAX_REPLY_BYTES = 256 * 1024;

  // `host` is an address, optionally followed by ":" and a port.
  explicit FlashForgeClient(const QString& host);
  ~FlashForgeClient() override;

  std::pair<bool, QString> check_connection() override;
  PrinterStatus get_status() override;
  void pause() override;
  void resume() override;

  QString address() const { return _address; }
  int port() const { return _port; }

  // One command exchange; raises PrinterError on any failure.
  QString _send_cmd(const QString& command);

  // Seconds of a monotonic clock; tests replace it.
  std::function<double()> clock;
  // Per connect/send/receive; tests shorten it.
  int timeout_ms = 5000;
  // Whole exchange, so a printer dribbling bytes cannot hold a poll for ever.
  int deadline_ms = 15000;
  int detail_port = DETAIL_PORT;

 private:
  Json detail();

  QString _address;
  int _port = DEFAULT_PORT;
  // Progress measurement, written only by get_status (the feed thread).
  bool _measuring = false;
  double _measure_start = 0;
  int _measure_pct = 0;
  std::unique_ptr<HttpClient> _http;
};

}  // namespace ostrel
