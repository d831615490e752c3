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

// The bytes of one line to the deck, "\n" at the end. A line break or any other control
// character the deck's line reader would act on (everything below U+0020 and DEL) becomes a
// blank, so no text inside a line, wherever it came from, can end it early or start a command
// of its own. U+001F stays: it is the field separator inside the lyrics line. A caller's
// closing "\n" is the line's own end; one is added when it is missing.
QByteArray _deck_line_bytes(const QString& line);
// The same line as text, without its "\n".
QString _deck_line_text(const QString& line);

// U+001F, the separator of the lyrics line ("SPOTIFYLYRICS=<index>" U+001F "<text>") and the
// one control character the writer lets through. Text from outside (a lyric, a title, a name)
// never brings it into a line: the field cleaners take it out, as they take out their lines'
// own separators.
inline constexpr char16_t kDeckUnitSeparator = 0x1F;
QString _without_unit_separator(QString text);

// Texts are cut by characters (code points), never between the two halves of a surrogate
// pair: a half alone reaches the deck as a broken glyph.
int _code_point_count(const QString& s);
// The first `n` characters of `s`.
QString _first_code_points(const QString& s, int n);
// The last `n` characters of `s`.
QString _last_code_points(const QString& s, int n);

// How a profile name appears in the deck's profile list ("PC_PROFILES"): a comma would shift
// every later name into the wrong field and a line break would end the line, so each becomes
// a blank (a carriage return goes). The deck selects a profile by this text.
QString _deck_profile_name(const QString& name);
// The deck's profile list holds this many names at most.
constexpr int kDeckProfileNames = 16;

}  // namespace ostrel
