/*
 * Each factory starts from the defaults in the header and changes only the fields in which its
 * transfer differs.
 */
#include "device/transfer_kind.h"

namespace ostrel {

TransferKind TransferKind::album_art() {
  TransferKind k;
  k.attempts = 2;
  return k;
}

TransferKind TransferKind::widget_image() { return TransferKind(); }

TransferKind TransferKind::screenshot() {
  TransferKind k;
  k.attempts = 2;
  return k;
}

TransferKind TransferKind::file_stream() {
  TransferKind k;
  k.lock_wait = 10.0;
  k.settle = 0.050;
  k.ready_deadline = 10.0;
  k.ready_poll = 0.050;
  k.chunk_size = 4096;
  // Without the governor the gap alone sets the pace: 4096 bytes per 0.030 s is at most about 136
  // kB/s.
  k.governed = false;
  k.chunk_gap = 0.030;
  k.ok_deadline = 30.0;
  k.ok_poll = 0.050;
  return k;
}

TransferKind TransferKind::request(double timeout_s) {
  TransferKind k;
  k.lock_wait = 10.0;
  k.settle = 0.030;
  k.ready_deadline = 0.0;
  // A request is a single line with no payload to cut.
  k.chunk_size = 0;
  k.governed = false;
  k.ok_deadline = timeout_s;
  k.ok_poll = 0.020;
  return k;
}

TransferKind TransferKind::firmware() {
  TransferKind k;
  k.lock_wait = 10.0;
  k.settle = 0.050;
  return k;
}

}  // namespace ostrel
