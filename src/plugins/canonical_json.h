#pragma once
// The package digest's view of JSON: a strict reader that keeps whole numbers exactly as
// written, and the canonical text (members sorted by code point, no blanks, pure ASCII) that
// publishers sign. Also the literal form of values that manifest messages quote.
#include "core/json_fwd.h"

#include <QByteArray>
#include <QString>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

struct CanonValue {
  enum class Kind { Null, True, False, Int, Float, String, Array, Object };
  Kind kind = Kind::Null;
  std::string int_text;  // Int: the digits as written, with "-" when negative ("-0" is "0")
  double number = 0;     // Float
  QString text;          // String (UTF-16, lone surrogates kept)
  std::vector<CanonValue> items;                          // Array
  std::vector<std::pair<QString, CanonValue>> members;    // Object: a repeated key keeps its last value

  const CanonValue* member(const QString& key) const;
  void set_member(const QString& key, CanonValue value);
};

// Parses strict UTF-8 JSON (no byte-order mark; the literals NaN, Infinity and -Infinity are
// read as numbers). Nothing when the bytes are not such JSON.
std::optional<CanonValue> canon_parse(const QByteArray& utf8);

// The canonical text, pure ASCII.
std::string canon_dump(const CanonValue& value);

// The shortest decimal that reads back as `d`: plain with at least one digit after the point
// for decimal exponents -4 to 15, else "<digits>e<sign><at least two digits>".
std::string _float_repr(double d);

// A value as a literal in messages: text in single quotes (or double ones when it holds a
// single quote), numbers as written, None, True, False, lists and maps.
QString _py_literal(const Json& value);
QString _py_literal(const QString& text);

}  // namespace ostrel
