#pragma once
// Whether an address is one anybody on the internet could have: not this computer's
// (loopback, unspecified), not a private or shared network's (RFC 1918, carrier-grade NAT,
// IPv6 unique local), not link-local, multicast, broadcast or reserved. IPv4 addresses
// written as IPv6 (mapped, or behind the NAT64 prefix) are judged as IPv4.
#include <QHostAddress>

namespace ostrel {

bool _is_public_address(const QHostAddress& address);

}  // namespace ostrel
