/*
 * Reads JSON bytes into a value tree and writes such a tree as one fixed ASCII text, so that equal
 * trees give equal bytes. canon_parse checks the encoding before the recursive parser runs and
 * returns nothing on any error. canon_dump writes without spaces, sorts object keys by code point,
 * escapes all but printable ASCII and gives floats their shortest form. Integers stay text from
 * input to output, so their size is unlimited. A separate pair of functions writes texts and Json
 * values as Python-style literals and shares the float format.
 */
#include "plugins/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace ostrel {

namespace {

// A JSON number's text (already checked against the grammar) as a double, correctly rounded
// and the same whatever the process's C locale says a decimal point is. Beyond the range of a
// double it becomes an infinity or a zero of its sign, as the interpreter reads it.
double read_json_float(const std::string& text) {
  double d = 0.0;
  const char* first = text.data();
  const char* last = first + text.size();
  // A value out of range leaves `d` untouched and says nothing here of whether it was too large or
  // too small, so the text is examined below.
  const auto res = std::from_chars(first, last, d);
  if (res.ec != std::errc::result_out_of_range) return d;
  // value = 0.<significant digits> x 10^k: out of range, k > 0 is too large and k <= 0 too small.
  const bool negative = text[0] == '-';
  // For 1e400, k is 1 + 400 = 401, giving infinity; for 0.001e-400 it is -2 - 400 = -402, giving
  // zero.
  long long k = 0;
  bool significant = false;
  bool in_fraction = false;
  size_t i = negative ? 1 : 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      in_fraction = true;
    } else if (!in_fraction) {
      // Leading zeros before the point do not count; every digit from the first significant one
      // raises k.
      if (significant || c != '0') {
        significant = true;
        ++k;
      }
    } else if (!significant) {
      // Each zero between the point and the first significant digit lowers k by one.
      if (c == '0') --k;
      else significant = true;
    }
  }
  if (i < text.size()) {
    long long exp = 0;
    const bool exp_negative = text[++i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    // The cap after every digit keeps a very long exponent from overflowing while leaving it far
    // outside a double's range.
    for (; i < text.size(); ++i) exp = std::min<long long>(exp * 10 + (text[i] - '0'), 1LL << 40);
    k += exp_negative ? -exp : exp;
  }
  const double magnitude = k > 0 ? HUGE_VAL : 0.0;
  // The sign survives even for zero: -1e-400 gives -0.0.
  return negative ? -magnitude : magnitude;
}

// Strict UTF-8: no overlong forms, no encoded surrogates, nothing beyond U+10FFFF.
bool valid_utf8(const QByteArray& b) {
  const auto* s = reinterpret_cast<const unsigned char*>(b.constData());
  const int n = b.size();
  for (int i = 0; i < n;) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int len;
    unsigned cp;
    // C0 and C1 could only start overlong forms, and 80 to BF are continuation bytes, so neither
    // may begin a character.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes are read.
    if (i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // E0 80 80 would decode to 0, which needs one byte, so it is overlong; F4 90 80 80 would be
    // 0x110000, beyond the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

// Recursive descent over one shared index. A parse method that returns false may leave the index
// and the value half advanced, so a failure has to end the whole parse. The parser points into the
// byte array, which must outlive it.
class Parser {
 public:
  explicit Parser(const QByteArray& b) : s(b.constData()), n(b.size()) {}

  std::optional<CanonValue> document() {
    skip_ws();
    CanonValue v;
    if (!parse_value(v, 0)) return std::nullopt;
    skip_ws();
    // Anything but white space after the value refuses the document, as in "1 2".
    if (i != n) return std::nullopt;
    return v;
  }

 private:
  const char* s;
  int n;
  int i = 0;

  void skip_ws() {
    while (i < n && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  // Compares only the word's own length; in "nullx" the word matches and the caller then fails on
  // the x.
  bool parse_literal(const char* word) {
    const int len = static_cast<int>(std::strlen(word));
    if (n - i < len || std::memcmp(s + i, word, static_cast<size_t>(len)) != 0) return false;
    i += len;
    return true;
  }

  bool parse_value(CanonValue& v, int depth) {
    // The outermost value has depth 0 and 512 is the last accepted, which bounds the recursion on
    // the stack.
    if (depth > 512 || i >= n) return false;
    const char c = s[i];
    if (c == '{') return parse_object(v, depth);
    if (c == '[') return parse_array(v, depth);
    if (c == '"') {
      v.kind = CanonValue::Kind::String;
      return parse_string(v.text);
    }
    if (parse_literal("true")) {
      v.kind = CanonValue::Kind::True;
      return true;
    }
    if (parse_literal("false")) {
      v.kind = CanonValue::Kind::False;
      return true;
    }
    if (parse_literal("null")) {
      v.kind = CanonValue::Kind::Null;
      return true;
    }
    // NaN and the two infinities are not in the JSON grammar but are accepted here, matching what
    // _float_repr writes.
    if (parse_literal("NaN")) {
      v.kind = CanonValue::Kind::Float;
      v.number = std::nan("");
      return true;
    }
    if (parse_literal("Infinity")) {
      v.kind = CanonValue::Kind::Float;
      v.number = HUGE_VAL;
      return true;
    }
    if (parse_literal("-Infinity")) {
      v.kind = CanonValue::Kind::Float;
      v.number = -HUGE_VAL;
      return true;
    }
    return parse_number(v);
  }

  bool parse_number(CanonValue& v) {
    const int start = i;
    if (i < n && s[i] == '-') ++i;
    if (i >= n) return false;
    // A leading zero ends the integer part: "012" yields 0, and the remaining "12" fails in the
    // caller.
    if (s[i] == '0') {
      ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    } else {
      return false;
    }
    bool is_float = false;
    // A point without a digit after it is not consumed, so "1." leaves the point for the caller to
    // refuse.
    if (i + 1 < n && s[i] == '.' && s[i + 1] >= '0' && s[i + 1] <= '9') {
      is_float = true;
      ++i;
      while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    }
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
      // The look-ahead moves the real index only when a digit follows the exponent's sign.
      int j = i + 1;
      if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < n && s[j] >= '0' && s[j] <= '9') {
        is_float = true;
        i = j;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
      }
    }
    const std::string text(s + start, static_cast<size_t>(i - start));
    // A fraction or an exponent makes a float, so 1e2 is later written as 100.0 while 100 stays
    // 100.
    if (is_float) {
      v.kind = CanonValue::Kind::Float;
      v.number = read_json_float(text);
    } else {
      v.kind = CanonValue::Kind::Int;
      // Minus zero has no integer form of its own, so both spellings give the same output.
      v.int_text = text == "-0" ? "0" : text;
    }
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool u4(ushort& out) {
    if (n - i < 4) return false;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex(s[i + k]);
      if (h < 0) return false;
      v = v * 16 + static_cast<unsigned>(h);
    }
    i += 4;
    out = static_cast<ushort>(v);
    return true;
  }

  bool parse_string(QString& out) {
    ++i;  // opening quote
    // Bytes are gathered and decoded together, because a character may span several; each escape
    // flushes them first to keep the order.
    QByteArray raw;  // pending raw UTF-8 bytes
    auto flush = [&] {
      if (!raw.isEmpty()) out += QString::fromUtf8(raw);
      raw.clear();
    };
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        flush();
        return true;
      }
      // Raw control characters are refused; they may appear only as escapes.
      if (c < 0x20) return false;
      if (c != '\\') {
        raw += static_cast<char>(c);
        ++i;
        continue;
      }
      flush();
      if (++i >= n) return false;
      const char e = s[i++];
      switch (e) {
        case '"': out += QLatin1Char('"'); break;
        case '\\': out += QLatin1Char('\\'); break;
        case '/': out += QLatin1Char('/'); break;
        case 'b': out += QChar(0x08); break;
        case 'f': out += QChar(0x0C); break;
        case 'n': out += QChar(0x0A); break;
        case 'r': out += QChar(0x0D); break;
        case 't': out += QChar(0x09); break;
        case 'u': {
          ushort u = 0;
          if (!u4(u)) return false;
          // Adds one UTF-16 unit. Two escapes forming a surrogate pair become one character simply
          // by standing side by side, and a lone one is kept.
          out += QChar(u);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool parse_array(CanonValue& v, int depth) {
    v.kind = CanonValue::Kind::Array;
    ++i;
    skip_ws();
    // The empty array is handled before the loop, which demands a value after every comma and so
    // refuses "[1,]".
    if (i < n && s[i] == ']') {
      ++i;
      return true;
    }
    for (;;) {
      skip_ws();
      CanonValue item;
      if (!parse_value(item, depth + 1)) return false;
      v.items.push_back(std::move(item));
      skip_ws();
      if (i >= n) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == ']') {
        ++i;
        return true;
      }
      return false;
    }
  }

  bool parse_object(CanonValue& v, int depth) {
    v.kind = CanonValue::Kind::Object;
    ++i;
    skip_ws();
    if (i < n && s[i] == '}') {
      ++i;
      return true;
    }
    for (;;) {
      skip_ws();
      if (i >= n || s[i] != '"') return false;
      QString key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (i >= n || s[i] != ':') return false;
      ++i;
      skip_ws();
      CanonValue item;
      if (!parse_value(item, depth + 1)) return false;
      // A repeated key keeps its first place and takes the last value: a:1, b:2, a:3 gives a:3,
      // b:2.
      v.set_member(key, std::move(item));
      skip_ws();
      if (i >= n) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == '}') {
        ++i;
        return true;
      }
      return false;
    }
  }
};

// Code points of a text: surrogate pairs joined, lone surrogates as themselves.
std::vector<uint> code_points(const QString& t) {
  std::vector<uint> out;
  out.reserve(static_cast<size_t>(t.size()));
  for (int k = 0; k < t.size(); ++k) {
    const ushort u = t[k].unicode();
    if (QChar::isHighSurrogate(u) && k + 1 < t.size() && QChar::isLowSurrogate(t[k + 1].unicode())) {
      out.push_back(QChar::surrogateToUcs4(u, t[k + 1].unicode()));
      ++k;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

void dump_string(std::string& out, const QString& t) {
  static const char* digits = "0123456789abcdef";
  out += '"';
  for (const QChar ch : t) {
    const ushort u = ch.unicode();
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0D: out += "\\r"; break;
      case 0x09: out += "\\t"; break;
      default:
        // 7F is escaped as well, which leaves only printable ASCII unescaped.
        if (u < 0x20 || u >= 0x7F) {
          out += "\\u";
          out += digits[(u >> 12) & 0xF];
          out += digits[(u >> 8) & 0xF];
          out += digits[(u >> 4) & 0xF];
          out += digits[u & 0xF];
        } else {
          out += static_cast<char>(u);
        }
    }
  }
  out += '"';
}

void write_canonical(std::string& out, const CanonValue& v) {
  using K = CanonValue::Kind;
  switch (v.kind) {
    case K::Null: out += "null"; return;
    case K::True: out += "true"; return;
    case K::False: out += "false"; return;
    case K::Int: out += v.int_text; return;
    case K::Float: out += _float_repr(v.number); return;
    case K::String: dump_string(out, v.text); return;
    case K::Array: {
      out += '[';
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out += ',';
        write_canonical(out, v.items[k]);
      }
      out += ']';
      return;
    }
    case K::Object: {
      // Holds pointers to the members rather than copies, so the tree must not change while it is
      // written.
      std::vector<std::pair<std::vector<uint>, const std::pair<QString, CanonValue>*>> sorted;
      sorted.reserve(v.members.size());
      for (const auto& m : v.members) sorted.emplace_back(code_points(m.first), &m);
      // set_member keeps keys unique, so there are no ties whose order the sort could leave open.
      std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      bool first = true;
      for (const auto& [cp, m] : sorted) {
        if (!first) out += ',';
        first = false;
        dump_string(out, m->first);
        out += ':';
        write_canonical(out, m->second);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// The pointer refers into the member list and can dangle once a member is added.
const CanonValue* CanonValue::member(const QString& key) const {
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

// Replaces the value in place when the key exists, which keeps keys unique; the search is linear.
void CanonValue::set_member(const QString& key, CanonValue value) {
  for (auto& m : members) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  members.emplace_back(key, std::move(value));
}

std::optional<CanonValue> canon_parse(const QByteArray& utf8) {
  if (!valid_utf8(utf8)) return std::nullopt;
  // A byte order mark is valid UTF-8 and passes the check above, so it needs its own refusal.
  if (utf8.startsWith("\xEF\xBB\xBF")) return std::nullopt;
  return Parser(utf8).document();
}

std::string canon_dump(const CanonValue& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

// Writes the fewest digits that read back as the same double, always with a point or an exponent
// so that it stays a float.
std::string _float_repr(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.2345e+16"
  std::string sign;
  // The sign is taken off the text rather than tested on the number, so -0.0 keeps it.
  if (!sci.empty() && sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  const size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  const int exp10 = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const int decpt = exp10 + 1;  // value = 0.<digits> x 10^decpt
  std::string out = sign;
  // Very small and very large values use an exponent of at least two digits: 0.00001 gives 1e-05
  // and 10 to the 16th gives 1e+16, while 0.0001 stays plain.
  if (decpt <= -4 || decpt > 16) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', std::abs(exp10));
    out += eb;
  } else if (decpt <= 0) {
    // For 0.00015 the digits are 15 and decpt is -3, giving "0." + "000" + "15".
    out += "0." + std::string(static_cast<size_t>(-decpt), '0') + digits;
  } else if (static_cast<size_t>(decpt) >= digits.size()) {
    // For 1200 the digits are 12 and decpt is 4, so two zeros and ".0" are added.
    out += digits + std::string(static_cast<size_t>(decpt) - digits.size(), '0') + ".0";
  } else {
    // For 12.5 decpt is 2, which splits 125 after the second digit.
    out += digits.substr(0, static_cast<size_t>(decpt)) + "." + digits.substr(static_cast<size_t>(decpt));
  }
  return out;
}

QString _py_literal(const QString& t) {
  // Double quotes are used only when the text has a single quote and no double one, so it's needs
  // no escape; with both kinds, the single ones are escaped.
  const bool dq = t.contains(QLatin1Char('\'')) && !t.contains(QLatin1Char('"'));
  const QChar quote = dq ? QLatin1Char('"') : QLatin1Char('\'');
  QString out = quote;
  for (const QChar ch : t) {
    const ushort u = ch.unicode();
    if (ch == quote || u == '\\') {
      out += QLatin1Char('\\');
      out += ch;
    } else if (u == '\n') {
      out += QStringLiteral("\\n");
    } else if (u == '\r') {
      out += QStringLiteral("\\r");
    } else if (u == '\t') {
      out += QStringLiteral("\\t");
    } else if (u < 0x20 || (u >= 0x7F && u < 0xA0)) {
      out += QStringLiteral("\\x%1").arg(u, 2, 16, QLatin1Char('0'));
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

QString _py_literal(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return QStringLiteral("None");
    case Json::value_t::boolean: return v.get<bool>() ? QStringLiteral("True") : QStringLiteral("False");
    case Json::value_t::number_integer: return QString::number(v.get<long long>());
    // Read as unsigned, because a value above the signed range would otherwise turn negative.
    case Json::value_t::number_unsigned: return QString::number(v.get<unsigned long long>());
    case Json::value_t::number_float: return QString::fromStdString(_float_repr(v.get<double>()));
    case Json::value_t::string: return _py_literal(QString::fromStdString(v.get<std::string>()));
    case Json::value_t::array: {
      QStringList parts;
      for (const auto& e : v) parts << _py_literal(e);
      return QLatin1Char('[') + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
    }
    case Json::value_t::object: {
      QStringList parts;
      // Members follow the object's own iteration order; nothing is sorted here.
      for (auto it = v.begin(); it != v.end(); ++it)
        parts << _py_literal(QString::fromStdString(it.key())) + QStringLiteral(": ") + _py_literal(it.value());
      return QLatin1Char('{') + parts.join(QStringLiteral(", ")) + QLatin1Char('}');
    }
    // Takes the kinds without a literal, binary and discarded values.
    default:
      return QStringLiteral("None");
  }
}

}  // namespace ostrel
