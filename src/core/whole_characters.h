#pragma once
// Texts are cut by characters (code points) and only where one character a reader sees ends:
// never between the two halves of a surrogate pair (a half alone shows as a broken glyph), nor
// between a letter and its accents, an emoji and its skin tone or joined emoji, or the two
// halves of a flag (each would show as another character).
#include <QString>

namespace ostrel {

int _code_point_count(const QString& s);
// At most the first `n` characters of `s`, ending where a seen character ends. A first seen
// character longer than `n` on its own is cut by characters, so a text never loses all of it.
QString _first_code_points(const QString& s, int n);
// At most the last `n` characters of `s`, starting where a seen character starts (with the
// same exception).
QString _last_code_points(const QString& s, int n);
// `s` when it has at most `n` characters; else its first characters, blanks at their end
// dropped, and `mark`, the whole at most `n` characters long.
QString _shortened(const QString& s, int n, const QString& mark = QStringLiteral("\u2026"));

// A text from outside (a path, a token, an id, a name) can hold a word longer than any line is
// wide, which a label wraps nowhere and cuts without a mark. Every run of more than `run` seen
// characters without a blank gets a place to break (a zero-width space) before its next
// character, and again every `step` characters, never inside a seen character.
QString _breakable(const QString& text, int run = 32, int step = 24);

}  // namespace ostrel
