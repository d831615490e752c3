/*
 * Classifies an address by its leading bits. IPv4 goes through a table of reserved ranges. IPv6 is
 * first checked for a mapped or NAT64 IPv4 address, which goes through the same table, and is
 * otherwise matched against refused prefixes. A null address or another protocol is refused.
 */
#include "core/public_address.h"

namespace ostrel {

namespace {

bool in_v4(quint32 a, quint32 net, int bits) { return bits == 0 || (a >> (32 - bits)) == (net >> (32 - bits)); }

quint32 v4(int a, int b, int c, int d) {
  // Cast before shifting, since 224 << 24 does not fit a signed int.
  return (quint32(a) << 24) | (quint32(b) << 16) | (quint32(c) << 8) | quint32(d);
}

bool public_v4(quint32 a) {
  static const struct {
    quint32 net;
    int bits;
  } reserved[] = {
      {v4(0, 0, 0, 0), 8},        // "this network"
      {v4(10, 0, 0, 0), 8},       // private
      {v4(100, 64, 0, 0), 10},    // carrier-grade NAT
      {v4(127, 0, 0, 0), 8},      // loopback
      {v4(169, 254, 0, 0), 16},   // link-local
      {v4(172, 16, 0, 0), 12},    // private
      {v4(192, 0, 0, 0), 24},     // protocol assignments
      {v4(192, 0, 2, 0), 24},     // documentation
      {v4(192, 88, 99, 0), 24},   // 6to4 relay
      {v4(192, 168, 0, 0), 16},   // private
      {v4(198, 18, 0, 0), 15},    // benchmarking
      {v4(198, 51, 100, 0), 24},  // documentation
      {v4(203, 0, 113, 0), 24},   // documentation
      {v4(224, 0, 0, 0), 3},      // multicast, reserved, broadcast
  };
  for (const auto& r : reserved)
    if (in_v4(a, r.net, r.bits)) return false;
  return true;
}

}  // namespace

bool _is_public_address(const QHostAddress& address) {
  if (address.isNull()) return false;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) return public_v4(address.toIPv4Address());
  if (address.protocol() != QAbstractSocket::IPv6Protocol) return false;
  const Q_IPV6ADDR a = address.toIPv6Address();
  bool zero80 = true;  // the first 80 bits are zero
  for (int i = 0; i < 10; ++i) zero80 = zero80 && a[i] == 0;
  const quint32 tail = v4(a[12], a[13], a[14], a[15]);
  if (zero80 && a[10] == 0xff && a[11] == 0xff) return public_v4(tail);  // ::ffff:a.b.c.d
  if (zero80 && a[10] == 0 && a[11] == 0) return false;                  // ::, ::1, old compatible forms
  static const quint8 nat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  bool is_nat64 = true;
  for (int i = 0; i < 12; ++i) is_nat64 = is_nat64 && a[i] == nat64[i];
  if (is_nat64) return public_v4(tail);
  if ((a[0] & 0xfe) == 0xfc) return false;                   // unique local fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;   // link-local fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;   // site-local fec0::/10
  if (a[0] == 0xff) return false;                            // multicast
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0x0d && a[3] == 0xb8) return false;  // documentation
  // The top three bits must be 001, a first byte from 0x20 to 0x3f.
  return (a[0] & 0xe0) == 0x20;  // only global unicast 2000::/3 is handed out
}

}  // namespace ostrel
