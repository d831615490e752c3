#pragma once
// Text rules of the device link shared by the reader, the parser and the transfer owners.
#include "core/whole_characters.h"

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


// The most characters of a label the deck is sent (a slider's, a macro button's, a profile's
// name in its list): its tiles show far fewer, and a longer one only holds the link and the
// deck's line reader (a line too long for the link writer would not be sent at all).
inline constexpr int kDeckLabelChars = 64;
// The most characters of an icon field: the longest file name the deck's drive holds.
inline constexpr int kDeckIconChars = 255;
// `text` cut to its first `max_chars` characters. A cut is logged, naming `what` ("the label
// of macro button 3"), once for each text and length cut (a boot sync at every reconnection
// does not repeat it).
QString _deck_text_cut(const QString& text, int max_chars, const QString& what);

// How a profile name appears in the deck's profile list ("PC_PROFILES"): a comma would shift
// every later name into the wrong field and a line break would end the line, so each becomes
// a blank (a carriage return goes), and it is cut to kDeckLabelChars. The deck selects a
// profile by this text.
QString _deck_profile_name(const QString& name);
// The deck's profile list holds this many names at most.
constexpr int kDeckProfileNames = 16;

}  // namespace ostrel
