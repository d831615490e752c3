// The JSON readers every store and client shares: what each one takes, what falls back,
// and that no value of the wrong type throws.
#include "core/json.h"
#include "support/test_env.h"

#include <QtTest>

#include <climits>
#include <string>

using namespace ostrel;

namespace {

Json j(const char* text) { return Json::parse(text); }

// An object of `n` keys as the stores write theirs: indent 2, keys like the slider store's.
std::string object_text(size_t n) {
  std::string text = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ",";
    text += "\n  \"plugin_sample_key_" + std::to_string(i) + "\": \"value " + std::to_string(i) + "\"";
  }
  return text + "\n}";
}

std::string repeated(const std::string& item, size_t n, const char* open = "[", const char* close = "]") {
  std::string text = open;
  text.reserve(item.size() * n + n + 2);
  for (size_t i = 0; i < n; ++i) {
    if (i) text += ',';
    text += item;
  }
  return text + close;
}

Json parse_limited(const std::string& text, const JsonLimits& limits, bool* ok, std::string* why,
                   JsonParseReport* report) {
  return json_parse_limited(text.data(), text.data() + text.size(), limits, ok, why, report);
}

QString show(const std::optional<double>& d) { return d ? QString::number(*d, 'g', 17) : QStringLiteral("none"); }
QString show(const std::optional<long long>& n) { return n ? QString::number(*n) : QStringLiteral("none"); }

}  // namespace

class TestJson : public QObject {
  Q_OBJECT
 private slots:
  void text_members() {
    const Json obj = j(R"({"s": "abc", "n": 7, "f": 21.0, "b": true, "z": null, "o": {"k": 1}, "a": [1, "x"],)"
                       R"( "e": ""})");
    const QString def = QStringLiteral("<def>");
    struct Row {
      const char* key;
      QString text, string;
    } rows[] = {
        {"s", "abc", "abc"},       {"n", "7", def},    {"f", "21.0", def},         {"b", "true", def},
        {"z", def, def},           {"o", R"({"k":1})", def}, {"a", R"([1,"x"])", def}, {"e", "", ""},
        {"missing", def, def},
    };
    for (const Row& r : rows) {
      QVERIFY2(json_text(obj, r.key, def) == r.text, r.key);
      QVERIFY2(json_string(obj, r.key, def) == r.string, r.key);
    }
    // A container that is not an object has no members, whatever it holds.
    for (const Json& not_obj : {j(R"(["s"])"), j("null"), j(R"("s")"), j("3")}) {
      QCOMPARE(json_member(not_obj, "s"), nullptr);
      QCOMPARE(json_text(not_obj, "s", def), def);
      QCOMPARE(json_int(not_obj, "s", 9), 9);
      QCOMPARE(json_bool(not_obj, "s", true), true);
    }
    QCOMPARE(json_to_qstring(j("null")), QString());
    QCOMPARE(json_string_value(j("12"), def), def);
    QCOMPARE(json_string_value(j(R"("12")"), def), QString("12"));
  }

  void bool_members_take_only_true_and_false() {
    const Json obj = j(R"({"t": true, "f": false, "one": 1, "text": "true", "z": null})");
    QCOMPARE(json_bool(obj, "t"), true);
    QCOMPARE(json_bool(obj, "f", true), false);
    for (const char* key : {"one", "text", "z", "missing"}) {
      QVERIFY2(json_bool(obj, key) == false, key);
      QVERIFY2(json_bool(obj, key, true) == true, key);
    }
  }

  void numbers_by_level() {
    using N = JsonNumber;
    struct Row {
      const char* value;
      N level;
      std::optional<double> expected;
    } rows[] = {
        {"5", N::Integer, 5},           {"-5", N::Integer, -5},        {"5.0", N::Integer, std::nullopt},
        {"5.5", N::Number, 5.5},        {R"("5")", N::Number, std::nullopt},
        {R"(" 3.5 ")", N::Text, 3.5},   {R"("1e3")", N::Text, 1000},   {R"("-0.25")", N::Text, -0.25},
        {R"("12abc")", N::Text, std::nullopt}, {R"("")", N::Text, std::nullopt},
        {R"("inf")", N::Text, std::nullopt},   {R"("nan")", N::Text, std::nullopt},
        {"true", N::Text, std::nullopt},       {"true", N::TextOrBool, 1}, {"false", N::TextOrBool, 0},
        {"null", N::TextOrBool, std::nullopt}, {"[1]", N::TextOrBool, std::nullopt},
        {R"({"a":1})", N::TextOrBool, std::nullopt},
    };
    for (const Row& r : rows) {
      const auto got = json_to_number(j(r.value), r.level);
      QVERIFY2(got == r.expected,
               qPrintable(QStringLiteral("%1 at level %2: %3").arg(r.value).arg(int(r.level)).arg(show(got))));
    }
    // Built in code, a value can be infinite; it is no number for any reader.
    QCOMPARE(json_to_number(Json(std::numeric_limits<double>::infinity()), N::TextOrBool), std::nullopt);
  }

  void whole_numbers_cut_toward_zero_and_hold_their_range() {
    using N = JsonNumber;
    struct Row {
      const char* value;
      std::optional<long long> int64;
      int as_int;  // with -1 as the fallback
    } rows[] = {
        {"3.9", 3, 3},
        {"-3.9", -3, -3},
        {R"(" 42 ")", 42, 42},
        {R"("7.99")", 7, 7},
        {"1e12", 1000000000000LL, INT_MAX},
        {"-1e12", -1000000000000LL, INT_MIN},
        {"18446744073709551615", LLONG_MAX, INT_MAX},
        {"-9223372036854775808", LLONG_MIN, INT_MIN},
        {"1e300", LLONG_MAX, INT_MAX},
        // Text keeps every digit a double would lose.
        {R"("9007199254740993")", 9007199254740993LL, INT_MAX},
        {R"("x")", std::nullopt, -1},
        {"null", std::nullopt, -1},
        {"true", std::nullopt, -1},
    };
    for (const Row& r : rows) {
      const auto got = json_to_int64(j(r.value), N::Text);
      QVERIFY2(got == r.int64, qPrintable(QStringLiteral("%1: %2").arg(r.value, show(got))));
      QVERIFY2(json_to_int(j(r.value), -1, N::Text) == r.as_int, r.value);
    }
    QCOMPARE(json_to_int(j("true"), -1, N::TextOrBool), 1);
    QCOMPARE(json_to_int(j("2.5"), -1, N::Integer), -1);
    QCOMPARE(json_to_int(j(R"("2")"), -1, N::Number), -1);

    const Json obj = j(R"({"n": 12, "s": "13", "f": 1.5, "z": null})");
    QCOMPARE(json_int(obj, "n", -1), 12);
    QCOMPARE(json_int(obj, "s", -1), 13);
    QCOMPARE(json_int(obj, "s", -1, N::Number), -1);
    QCOMPARE(json_int(obj, "z", -1), -1);
    QCOMPARE(json_int(obj, "missing", -1), -1);
    QCOMPARE(json_int64(obj, "f", -1, N::Integer), -1LL);
    QCOMPARE(json_int64(obj, "f", -1, N::Number), 1LL);
    QCOMPARE(json_number(obj, "missing"), std::nullopt);
    QCOMPARE(json_number(obj, "s"), std::optional<double>(13));
  }

  // A text nested deeper than the bound is refused with its own message, however deep and
  // whatever it nests; brackets inside strings are text, not levels; the bound itself parses
  // and its document copies and writes out like any other.
  void nesting_is_bounded() {
    const int max = kJsonMaxDepth;
    auto nest = [](int n, const std::string& open, const std::string& inner, const std::string& close) {
      std::string s;
      for (int i = 0; i < n; ++i) s += open;
      s += inner;
      for (int i = 0; i < n; ++i) s += close;
      return s;
    };
    const std::string depth_error = json_depth_error();
    struct Row {
      const char* name;
      std::string text;
      bool ok;
    } rows[] = {
        {"arrays 1,000,000 deep", nest(1000000, "[", "", "]"), false},
        {"objects 1,000,000 deep", nest(1000000, "{\"a\":", "1", "}"), false},
        {"objects and arrays", nest(500000, "{\"k\":[", "2", "]}"), false},
        {"never closed", std::string(1000000, '['), false},
        {"deep inside a member", "{\"name\": \"x\", \"more\": " + nest(1000000, "[", "", "]") + "}", false},
        {"one past the bound", nest(max + 1, "[", "", "]"), false},
        {"the bound", nest(max, "[", "7", "]"), true},
        {"the bound in objects", nest(max, "{\"a\":", "null", "}"), true},
        {"brackets in a string", "[\"" + std::string(100000, '[') + "\"]", true},
        {"an escaped quote keeps the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", true},
        {"an escaped backslash ends it", "[\"\\\\\", " + nest(max, "[", "", "]") + "]", false},
    };
    for (const Row& r : rows) {
      bool ok = !r.ok;
      std::string why = "unset";
      const Json doc = json_parse(r.text, &ok, &why);
      QVERIFY2(ok == r.ok, r.name);
      if (!r.ok) {
        QVERIFY2(why == depth_error, r.name);
        QVERIFY2(doc.is_null(), r.name);
        // Without the message asked for, the same answer.
        bool ok2 = true;
        QVERIFY2(json_parse(r.text, &ok2).is_null() && !ok2, r.name);
      } else {
        QVERIFY2(why.empty(), r.name);
        const Json copy = doc;
        QVERIFY2(copy == doc && !json_dump_pretty(copy).empty(), r.name);
      }
    }
    QCOMPARE(QString::fromStdString(depth_error), QString("JSON nested deeper than 512 levels"));

    // A text that is not JSON keeps the parser's own message.
    bool ok = true;
    std::string why;
    QVERIFY(json_parse("[1,]", &ok, &why).is_null());
    QVERIFY(!ok);
    QVERIFY2(why.find("parse error") != std::string::npos, why.c_str());

    // Text that holds a deep document is read as text, not as a list.
    const std::string deep = nest(1000000, "[", "", "]");
    QCOMPARE(json_to_qstring_list(Json(deep)), QStringList{QString::fromStdString(deep)});
  }

  // An object of n keys is read, built and its members found in steps in proportion to n: the
  // members and index slots looked at stay a few a key, at the sizes of a store a user may
  // hand-edit and ten times beyond. Every way of finding a member takes the index, an erase in
  // the middle leaves every other member found at its place, and an object keeps everything
  // the stores rely on.
  void objects_read_in_steps_linear_in_their_keys() {
    for (size_t n : {size_t(100000), size_t(1000000)}) {
      const std::string text = object_text(n);
      JsonLimits limits;
      limits.max_values = 2 * n;
      limits.max_bytes = size_t(1) << 40;
      JsonParseReport report;
      bool ok = false;
      Json doc = parse_limited(text, limits, &ok, nullptr, &report);
      const QString row = QStringLiteral("%1 keys: %2 probes").arg(n).arg(report.key_probes);
      QVERIFY2(ok && doc.size() == n, qPrintable(row));
      QVERIFY2(report.key_probes <= 4 * n, qPrintable(row));
      QCOMPARE(doc.begin().key(), std::string("plugin_sample_key_0"));
      QCOMPARE((--doc.end()).key(), "plugin_sample_key_" + std::to_string(n - 1));

      // Every reader of a member, on keys near the end (the farthest from the start).
      const unsigned long long before = json_key_probes();
      const size_t lookups = 1000;
      for (size_t i = n - lookups; i < n; ++i) {
        const std::string key = "plugin_sample_key_" + std::to_string(i);
        const std::string value = "value " + std::to_string(i);
        QVERIFY2(doc.find(key) != doc.end() && doc.contains(key) && doc.count(key) == 1, key.c_str());
        QVERIFY2(doc.at(key) == value && doc[key] == value && json_string(doc, key.c_str()) == to_q(value), key.c_str());
      }
      QVERIFY(!doc.contains("plugin_sample_key_x"));
      const unsigned long long per_lookup = (json_key_probes() - before) / (lookups * 7 + 1);
      QVERIFY2(per_lookup <= 4, qPrintable(QStringLiteral("%1 keys: %2 probes a lookup").arg(n).arg(per_lookup)));

      // An erase in the middle: the rest keep their order and are found where they are.
      const std::string middle = "plugin_sample_key_" + std::to_string(n / 2);
      QCOMPARE(doc.erase(middle), size_t(1));
      QCOMPARE(doc.erase(middle), size_t(0));
      QCOMPARE(doc.size(), n - 1);
      const std::string after = "plugin_sample_key_" + std::to_string(n / 2 + 1);
      QCOMPARE(doc.at(after), Json("value " + std::to_string(n / 2 + 1)));
      QCOMPARE(std::next(doc.begin(), static_cast<long>(n / 2)).key(), after);
      doc[middle] = 7;  // added again: at the end
      QCOMPARE((--doc.end()).key(), middle);
      QCOMPARE(doc.at(middle), Json(7));
    }

    // What the stores rely on holds on either side of the size where the index begins:
    // members in the order first set (an existing key keeps its place, a key set again after
    // an erase goes last), equality in that order, copies and moves that find their members,
    // indent-2 text with non-ASCII as itself, 21.0 apart from 21.
    for (int n : {3, 8, 9, 40, 5000}) {
      const unsigned long long probes = json_key_probes();
      Json obj = Json::object();
      for (int i = n - 1; i >= 0; --i) obj["k" + std::to_string(i)] = i;
      QVERIFY2(json_key_probes() - probes <= 8 * static_cast<unsigned long long>(n) + 64, qPrintable(QString::number(n)));
      obj["k" + std::to_string(n - 1)] = "Müsik ✓";
      obj["float"] = 21.0;
      obj["int"] = 21;
      obj.erase("k0");
      obj["k0"] = 0;
      std::vector<std::string> keys;
      for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
      std::vector<std::string> expected;
      for (int i = n - 1; i >= 1; --i) expected.push_back("k" + std::to_string(i));
      expected.insert(expected.end(), {"float", "int", "k0"});
      QVERIFY2(keys == expected, qPrintable(QString::number(n)));
      const std::string text = json_dump_pretty(obj);
      QVERIFY2(text.find("\n  \"k" + std::to_string(n - 1) + "\": \"Müsik ✓\",\n  ") != std::string::npos, text.c_str());
      QVERIFY2(text.find("\"float\": 21.0,\n  \"int\": 21,") != std::string::npos, text.c_str());
      const Json reread = json_parse(text);
      QVERIFY(reread == obj && json_dump_pretty(reread) == text);
      Json copy = obj;
      Json moved = std::move(copy);
      for (const std::string& k : expected) QVERIFY2(moved.contains(k) && reread.contains(k), k.c_str());
      Json other = Json::object();
      for (auto it = obj.rbegin(); it != obj.rend(); ++it) other[it.key()] = it.value();
      QVERIFY2(other != obj, "equal members in another order are another object");
      swap(other, moved);
      QVERIFY(other == obj && other.at("k0") == 0);
    }
  }

  // A parse keeps what the text expands to within its budget, by its own accounting: a text
  // of millions of empty objects (16 MB, over 300 MB once built) is refused with the budget's
  // message before it takes more than the budget; one within it is kept whole and counted.
  void what_a_parse_expands_to_is_bounded() {
    struct Row {
      const char* name;
      std::string text;
      bool ok;
    } rows[] = {
        {"5.6 million empty objects", repeated("{}", 5600000), false},
        {"empty objects in a member", "{\"current\": {\"temperature_2m\": 1}, \"x\": " + repeated("{}", 5600000) + "}",
         false},
        {"four million short texts", repeated("\"ab\"", 4000000), false},
        {"a million and one nulls", repeated("null", 1000001), false},
        {"a million values in all", repeated("1", 999999), true},
        {"long texts within the bytes", repeated("\"" + std::string(1000, 'x') + "\"", 20000), true},
        {"long texts beyond the bytes", repeated("\"" + std::string(1000, 'x') + "\"", 70000), false},
    };
    for (const Row& r : rows) {
      JsonParseReport report;
      bool ok = !r.ok;
      std::string why;
      const Json doc = parse_limited(r.text, JsonLimits(), &ok, &why, &report);
      QVERIFY2(ok == r.ok, r.name);
      QVERIFY2(report.values <= kJsonMaxValues && report.bytes <= kJsonMaxBytes + (kJsonMaxBytes >> 1), r.name);
      if (!r.ok) {
        QVERIFY2(doc.is_null() && why == json_budget_error(JsonLimits()), r.name);
        bool ok2 = true;
        QVERIFY2(json_parse(r.text, &ok2).is_null() && !ok2, r.name);
      } else {
        QVERIFY2(why.empty() && doc.size() + 1 == report.values, r.name);
      }
    }
    QCOMPARE(QString::fromStdString(json_budget_error(JsonLimits())),
             QString("JSON expands beyond 1000000 values or 64 MiB"));
  }

  // Only what a shape names is kept, and a list keeps the count it is bounded to: the rest is
  // read past (counted as left out), whatever it holds. A value of another kind than its shape
  // names is not kept: a member goes, an item of a list becomes null and the items after it
  // keep their places.
  void a_parse_keeps_only_what_its_shape_names() {
    const JsonKeep series = JsonKeep::array(4, JsonKeep::scalar());
    const JsonKeep keep = JsonKeep::object({{"current", JsonKeep::object({{"t", JsonKeep::scalar()}})},
                                            {"hourly", JsonKeep::object({{"time", series}, {"temp", series}})}});
    const std::string wide = repeated("{}", 3000000);
    const std::string text = "{\"junk\": " + wide + ", \"current\": {\"t\": 21.0, \"extra\": " + wide +
                             "}, \"hourly\": {\"time\": [\"a\", \"b\", {}, \"d\", \"e\", " + wide +
                             "], \"temp\": " + wide + ", \"more\": [1]}, \"t\": 5}";
    JsonLimits limits;
    limits.keep = &keep;
    JsonParseReport report;
    bool ok = false;
    std::string why;
    const Json doc = parse_limited(text, limits, &ok, &why, &report);
    QVERIFY2(ok, why.c_str());
    const Json expected = Json::parse(R"({"current": {"t": 21.0}, "hourly": {"time": ["a", "b", null, "d"],)"
                                      R"( "temp": [null, null, null, null]}})");
    QVERIFY2(doc == expected, doc.dump().c_str());
    QVERIFY2(report.values == 14 && report.bytes < 4096,
             qPrintable(QStringLiteral("%1 values, %2 bytes").arg(report.values).arg(report.bytes)));
    QCOMPARE(report.left_out, size_t(2 + 3000000 - 4));

    // A shape's bound counts members too, and a shape on the top level tells what it left out.
    const JsonKeep first_two = JsonKeep::any(2);
    limits.keep = &first_two;
    const Json cut = parse_limited(R"({"a": [1, 2, 3], "b": {"x": 1}, "c": 3, "a": 9})", limits, &ok, &why, &report);
    QVERIFY2(ok && cut == Json::parse(R"({"a": 9, "b": {"x": 1}})"), cut.dump().c_str());
    QCOMPARE(report.top_left_out, size_t(1));
    const Json items = parse_limited("[[1, 2, 3], 4, 5, 6]", limits, &ok, &why, &report);
    QVERIFY2(ok && items == Json::parse("[[1, 2, 3], 4]"), items.dump().c_str());
    QCOMPARE(report.top_left_out, size_t(2));
  }

  // A store keeps the items of its top level that fit its budget: an item that does not is
  // left out whole (what it used given back) and the items after it are still read.
  void a_store_keeps_the_items_that_fit() {
    JsonLimits limits;
    limits.max_values = 10;
    limits.drop_what_does_not_fit = true;
    struct Row {
      const char* name;
      std::string text;
      const char* expected;
      size_t left_out;
    } rows[] = {
        {"a list", "[{\"name\": \"a\"}, {\"name\": \"b\", \"apps\": " + repeated("\"x\"", 100) +
                       "}, {\"name\": \"c\"}, 4]",
         R"([{"name": "a"}, {"name": "c"}, 4])", 1},
        {"an object", "{\"a\": 1, \"b\": " + repeated("[[]]", 50) + ", \"c\": [1, 2], \"d\": \"x\"}",
         R"({"a": 1, "c": [1, 2], "d": "x"})", 1},
        {"past the budget", repeated("[1, 2]", 6), "[[1, 2], [1, 2], [1, 2]]", 3},
        {"scalars past the budget", repeated("7", 12), "[7, 7, 7, 7, 7, 7, 7, 7, 7]", 3},
    };
    for (const Row& r : rows) {
      JsonParseReport report;
      bool ok = false;
      std::string why;
      const Json doc = parse_limited(r.text, limits, &ok, &why, &report);
      QVERIFY2(ok && doc == Json::parse(r.expected), qPrintable(QStringLiteral("%1: %2").arg(r.name, to_q(doc.dump()))));
      QVERIFY2(report.top_left_out == r.left_out && report.values <= 10, r.name);
    }
  }

  // Items a store's budget leaves out cost what keeping them would: past a full budget, each
  // new member of the top object that does not fit is taken off again without the index being
  // made again, and a key given once more that does not fit (the earlier member goes with it)
  // is taken out in one pass at the end. The work stays linear in the members.
  void a_store_leaves_items_out_in_linear_work() {
    // Members of eight values (a list of seven) fill the budget of values but for seven: each
    // member past them is placed and then left out at its last item.
    const std::string eight = "[1, 2, 3, 4, 5, 6, 7]";
    const size_t kKept = (kJsonMaxValues - 1) / 8;
    constexpr size_t kOver = 20000;
    std::string base;
    base.reserve((kKept + kOver) * 40);
    for (size_t i = 0; i < kKept + kOver; ++i) {
      if (i) base += ",\n  ";
      base += "\"plugin_sample_key_" + std::to_string(i) + "\": " + eight;
    }
    std::string again;  // the first 20,000 keys given once more, each too big to fit
    for (size_t i = 0; i < kOver; ++i) again += ",\n  \"plugin_sample_key_" + std::to_string(i) + "\": " + eight;
    struct Row {
      const char* name;
      std::string text;
      size_t kept;
      size_t left_out;
    } rows[] = {
        {"new members past the budget", "{" + base + "}", kKept, kOver},
        {"earlier keys given again past the budget", "{" + base + again + "}", kKept - kOver, 2 * kOver},
    };
    JsonLimits limits;  // the budget every store is read within
    limits.drop_what_does_not_fit = true;
    for (const Row& r : rows) {
      JsonParseReport report;
      bool ok = false;
      std::string why;
      const unsigned long long work = json_index_work();
      const Json doc = parse_limited(r.text, limits, &ok, &why, &report);
      const unsigned long long spent = json_index_work() - work;
      QVERIFY2(ok, why.c_str());
      QVERIFY2(doc.size() == r.kept && report.top_left_out == r.left_out,
               qPrintable(QStringLiteral("%1: %2 kept, %3 left out").arg(r.name).arg(doc.size()).arg(report.top_left_out)));
      QVERIFY2(report.values <= limits.max_values, r.name);
      // The index of n members grows by doubling (a rebuild of each size once, some sixteen
      // slots a member in all) plus a few slots for each member added or taken off: a small
      // multiple of the members read. A rebuild for each member left out would be billions.
      const size_t members = kKept + kOver + (r.kept < kKept ? kOver : 0);
      QVERIFY2(spent <= 32 * members, qPrintable(QStringLiteral("%1: %2 index slots").arg(r.name).arg(spent)));
      // What is kept reads as the members it holds: the last kept, and a key given again
      // not at all.
      QVERIFY2(doc.contains("plugin_sample_key_" + std::to_string(kKept - 1)), r.name);
      QCOMPARE(doc.contains("plugin_sample_key_0"), r.kept == kKept);
      QVERIFY2(!doc.contains("plugin_sample_key_" + std::to_string(kKept)), r.name);
    }
  }

  // What a writer counts for a document before writing it is what the parse of its text counts:
  // a document held within the limits by its cost is read back whole.
  void a_document_costs_what_its_parse_counts() {
    Json big = Json::object();
    for (int i = 0; i < 1000; ++i) big["plugin_key_" + std::to_string(i)] = "a value long enough to have its own block";
    Json mixed = Json::array();
    for (int i = 0; i < 37; ++i) mixed.push_back(Json{{"name", "P" + std::to_string(i)}, {"n", i}, {"f", 1.5}});
    std::string deep_text;
    for (int i = 0; i < kJsonMaxDepth; ++i) deep_text += "[";
    for (int i = 0; i < kJsonMaxDepth; ++i) deep_text += "]";
    struct Row {
      const char* name;
      Json doc;
    } rows[] = {
        {"a scalar", Json(5)},
        {"a short text", Json("x")},
        {"a long text", Json(std::string(100, 'y'))},
        {"an empty object", Json::object()},
        {"a store of 1,000 keys", big},
        {"a list of records", mixed},
        {"nested lists and objects", j(R"({"a": [[], {}, [1, [2, {"b": null, "c": true}]]], "d": {"e": {"f": "g"}}})")},
        {"as deep as is read", j(deep_text.c_str())},
    };
    for (const Row& r : rows) {
      const std::string text = json_dump_pretty(r.doc);
      JsonParseReport report;
      bool ok = false;
      std::string why;
      parse_limited(text, JsonLimits(), &ok, &why, &report);
      QVERIFY2(ok, r.name);
      const JsonCost cost = json_cost(r.doc);
      QVERIFY2(cost.values == report.values && cost.bytes == report.bytes,
               qPrintable(QStringLiteral("%1: cost %2 values %3 bytes, parse %4 values %5 bytes")
                              .arg(r.name)
                              .arg(cost.values)
                              .arg(cost.bytes)
                              .arg(report.values)
                              .arg(report.bytes)));
      QVERIFY2(cost.within(JsonLimits()), r.name);
      if (r.doc.is_object()) {
        // The same, member by member, as a store adds it up.
        JsonCost sum = json_object_frame_cost(r.doc.size());
        for (auto it = r.doc.begin(); it != r.doc.end(); ++it) {
          const JsonCost m = json_member_cost(it.key(), it.value());
          sum.values += m.values;
          sum.bytes += m.bytes;
        }
        QVERIFY2(sum.values == cost.values && sum.bytes == cost.bytes, r.name);
      }
    }
    // One level deeper is one the parse refuses, and the cost says so.
    Json deeper = Json::array();
    deeper.push_back(j(deep_text.c_str()));
    QVERIFY(!json_cost(deeper).within(JsonLimits()));
  }

  void stored_lists() {
    struct Row {
      Json value;
      QStringList expected;
    } rows[] = {
        {j(R"(["a", 1, null, {"k": 2}])"), {"a", "1", "null", R"({"k":2})"}},
        {Json::array(), {}},
        {Json(), {}},
        {Json(""), {}},
        {Json(R"(["x", "y"])"), {"x", "y"}},
        {Json("Discord.exe"), {"Discord.exe"}},
        // Valid JSON that is not an array stays the text it was.
        {Json("5"), {"5"}},
        {Json(R"({"a":1})"), {R"({"a":1})"}},
        {Json(5), {"5"}},
        {Json(true), {"true"}},
    };
    for (const Row& r : rows) {
      const QStringList got = json_to_qstring_list(r.value);
      QVERIFY2(got == r.expected, qPrintable(QStringLiteral("%1: [%2]").arg(to_q(r.value.dump()), got.join("|"))));
    }
  }
};

OSTREL_QTEST_CORE_MAIN(TestJson)
#include "test_json.moc"
