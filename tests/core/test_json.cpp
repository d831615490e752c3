// The JSON readers every store and client shares: what each one takes, what falls back,
// and that no value of the wrong type throws.
#include "core/json.h"
#include "support/test_env.h"

#include <QtTest>

#include <climits>

using namespace ostrel;

namespace {

Json j(const char* text) { return Json::parse(text); }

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
