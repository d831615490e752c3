#pragma once
// Turns one framed inbound device line into exactly one typed signal of the reader, into
// the "PONG" answer, or into nothing. Never throws.
#include <QString>

namespace ostrel {

class CDCReader;

// `line` is stripped, non-empty and not a screen-capture header.
void _parse_device_line(CDCReader& reader, const QString& line);

}  // namespace ostrel
