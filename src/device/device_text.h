#pragma once
// Text rules of the device link shared by the reader, the parser and the transfer owners.
#include <QByteArray>
#include <QString>
#include <QStringView>
#include <optional>

namespace ostrel {

// Decodes UTF-8, dropping undecodable bytes instead of replacing them.
QString _decode_device_bytes(const QByteArray& bytes);

// A framed line: decoded and stripped of outer white space.
QString _frame_device_line(const QByteArray& bytes);

// A decimal integer with an optional sign and blanks around it that fits a signed 32-bit
// integer; anything else is no integer.
std::optional<int> _parse_device_int(QStringView text);

// How a profile name appears in the deck's profile list ("PC_PROFILES"): a comma would shift
// every later name into the wrong field and a line break would end the line, so each becomes
// a blank (a carriage return goes). The deck selects a profile by this text.
QString _deck_profile_name(const QString& name);
// The deck's profile list holds this many names at most.
constexpr int kDeckProfileNames = 16;

}  // namespace ostrel
