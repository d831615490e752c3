#pragma once
// The constants of each kind of exclusive byte transfer. Production values are the
// defaults; tests shorten the waits.

namespace ostrel {

struct TransferKind {
  double lock_wait = 6.0;       // seconds to wait for the transfer lock
  double settle = 0.010;        // seconds between pausing the reader and touching the port
  double ready_deadline = 2.0;  // seconds to wait for the ready answer (0: no ready step)
  double ready_poll = 0.010;
  int chunk_size = 8192;        // payload chunk in bytes
  bool governed = true;         // each chunk waits for the write governor first
  double chunk_gap = 0.0;       // seconds slept after each chunk
  double ok_deadline = 3.0;     // seconds to wait for the ok answer
  double ok_poll = 0.010;
  int attempts = 1;
  double retry_gap = 0.150;     // seconds between attempts

  static TransferKind album_art();
  static TransferKind widget_image();
  static TransferKind screenshot();
  static TransferKind file_stream();
  static TransferKind request(double timeout_s = 5.0);
  static TransferKind firmware();
};

// The kinds one reader uses; tests may replace them before a transfer starts.
struct TransferTimings {
  TransferKind album_art = TransferKind::album_art();
  TransferKind widget_image = TransferKind::widget_image();
  TransferKind screenshot = TransferKind::screenshot();
  TransferKind file_stream = TransferKind::file_stream();
  TransferKind request = TransferKind::request();
};

}  // namespace ostrel
