/*
 * Checks the JSON writer and reader against files produced by Go and against tables of expected
 * texts, so that output and error wording stay byte for byte the same. Case strings stored as hex
 * are wrapped into trees, put into Go's key order and compared as indented text; the resulting
 * golden file is then parsed back and compared with the case strings after invalid bytes are
 * replaced. Key reordering is used just for trees compared with golden files, because the
 * remaining tests rely on members keeping their order and their duplicates. The shortest decimal
 * digits are checked separately against std::to_chars.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "testkit/testkit.h"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using tavo::json::Kind;
using tavo::json::Value;

// A file that can't be read marks the running test as failed but yields "", so the caller goes on
// and has to cope with empty content.
std::string fixture(const std::string& name) {
  const std::string path = std::string(TAVO_SOURCE_DIR) + "/tests/fixtures/json/" + name;
  auto content = tavo::testkit::readFile(path);
  // The ASSERT_ macros return without a value and so can't be used in a function returning a
  // string; ADD_FAILURE records the failure and carries on.
  if (!content) ADD_FAILURE() << "missing fixture " << path;
  return content.value_or("");
}

// Takes two digits per byte: "61ff" gives 'a' followed by 0xFF. An unpaired last character is
// dropped, and a pair that doesn't start with a number makes std::stoi throw.
std::string unhex(std::string_view hex) {
  std::string out;
  // Testing i + 1 < size() rather than i < size() - 1 keeps the unsigned arithmetic from wrapping
  // when the text is empty.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Go decodes objects into maps and writes map keys sorted by their bytes, with the last of
// duplicate keys kept. The golden files come from Go, so trees are put in that order first.
void goMapOrder(Value& v) {
  // Runs before the kind check so that objects held inside arrays are reordered too.
  for (Value& item : v.items) goMapOrder(item);
  if (v.kind != Kind::Object) return;
  // std::string compares its chars as unsigned bytes, so a key starting with 0xC3 sorts after "z",
  // as it does in Go.
  std::map<std::string, Value> sorted;
  for (auto& [key, member] : v.members) {
    goMapOrder(member);
    // insert_or_assign lets a later duplicate replace an earlier one, where emplace would keep the
    // first: {"b":1,"a":2,"b":3} ends up as {"a":2,"b":3}.
    sorted.insert_or_assign(key, std::move(member));
  }
  // The old members hold moved-from values by now, so they are dropped before the sorted ones go
  // in.
  v.members.clear();
  for (auto& [key, member] : sorted) v.members.emplace_back(key, std::move(member));
}

// The string as Go's decoder gives it back: every invalid UTF-8 byte as U+FFFD.
std::string validUtf8(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const auto d = tavo::text::decodeRune(s);
    tavo::text::appendRune(out, d.rune);
    // The loop ends only because decodeRune reports a width of at least one for non-empty input,
    // also at an invalid byte.
    s.remove_prefix(d.width);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writer

// The value the Go oracle builds for each case string s (see tests/fixtures/json/README.md).
Value oracleItem(const std::string& s) {
  // 9007199254740993 is 2^53 + 1, which no double can hold, so it is given as text; going through
  // a double would change its last digit.
  Value nested = Value::array()
                     .push(Value::numberText("9007199254740993"))
                     .push(Value::boolean(true))
                     .push(Value::null())
                     .push(Value::string(s));
  // The case string serves as a value at two depths and also as a key, so keys go through the same
  // escaping as values. It is added last: if it equals one of the fixed keys, its false is what
  // goMapOrder keeps.
  Value item = Value::object()
                   .add("a_str", Value::string(s))
                   .add("b_num", Value::numberText("12.9"))
                   .add("c_arr", Value::array())
                   .add("d_obj", Value::object())
                   .add("e_nested", Value::object().add("x", std::move(nested)))
                   .add(s, Value::boolean(false));
  // Sorting happens on the raw key bytes, before the writer replaces invalid ones.
  goMapOrder(item);
  return item;
}

std::vector<std::string> oracleCases() {
  std::vector<std::string> cases;
  std::istringstream lines(fixture("encode_cases.hex"));
  // An empty line counts as a case, the empty string, while the newline ending the last line adds
  // none.
  for (std::string line; std::getline(lines, line);) cases.push_back(unhex(line));
  return cases;
}

TEST(JsonWriter, MatchesGoEncoderGolden) {
  Value all = Value::array();
  for (const std::string& s : oracleCases()) all.push(oracleItem(s));
  // Stops when the case file gave no lines, so the comparison below covers at least one string.
  ASSERT_GT(all.items.size(), 0u);
  // Compared without adding a newline, unlike the decode golden files further down, which end in
  // one.
  EXPECT_EQ(tavo::json::marshalIndent(all), fixture("encode.golden.json"));
}

// The reader undoes every escape the writer makes; invalid bytes come back as U+FFFD.
TEST(JsonWriter, GoldenReadsBackAsTheCaseStrings) {
  auto parsed = tavo::json::parse(fixture("encode.golden.json"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  const std::vector<std::string> cases = oracleCases();
  // Cases and parsed items are paired by index, so equal counts are needed before items[i] is
  // used.
  ASSERT_EQ(parsed->items.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Value& item = parsed->items[i];
    // The writer turned invalid bytes into U+FFFD, so the raw case string would match neither the
    // value nor the key; the repaired form is used for both.
    const std::string want = validUtf8(cases[i]);
    ASSERT_NE(item.find("a_str"), nullptr);
    EXPECT_EQ(item.find("a_str")->text, want) << "case " << i;
    const Value* key = item.find(want);
    ASSERT_NE(key, nullptr) << "case " << i;
    EXPECT_EQ(*key, Value::boolean(false));
  }
}

TEST(JsonWriter, CompactAndIndentedLayout) {
  struct Case {
    Value v;
    std::string_view compact;
    std::string_view indented;
  };
  const Case cases[] = {
      {Value::null(), "null", "null"},
      {Value::array(), "[]", "[]"},
      {Value::object(), "{}", "{}"},
      {Value::string("a<b"), R"("a\u003cb")", R"("a\u003cb")"},
      {Value::array().push(Value::array()).push(Value::object()).push(Value::null()), "[[],{},null]",
       "[\n  [],\n  {},\n  null\n]"},
      {Value::object()
           .add("name", Value::string("x"))
           .add("list", Value::array().push(Value::number(1)).push(Value::boolean(false)))
           .add("obj", Value::object().add("k\"ey", Value::object().add("d", Value::null()))),
       R"({"name":"x","list":[1,false],"obj":{"k\"ey":{"d":null}}})",
       "{\n  \"name\": \"x\",\n  \"list\": [\n    1,\n    false\n  ],\n  \"obj\": {\n    \"k\\\"ey\": {\n"
       "      \"d\": null\n    }\n  }\n}"},
      // Members are written in the order they were added, duplicates included.
      {Value::object().add("b", Value::number(1)).add("a", Value::number(2)).add("b", Value::number(3)),
       R"({"b":1,"a":2,"b":3})", "{\n  \"b\": 1,\n  \"a\": 2,\n  \"b\": 3\n}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tavo::json::marshal(c.v), c.compact);
    EXPECT_EQ(tavo::json::marshalIndent(c.v), c.indented);
  }
}

TEST(JsonWriter, AppendQuotedAppendsWithoutTouchingWhatIsThere) {
  std::string out = "prefix ";
  tavo::json::appendQuoted(out, "a\xff\xe2\x80\xa9&\x1f\b");
  EXPECT_EQ(out, R"(prefix "a\ufffd\u2029\u0026\u001f\b")");
}

// Expected texts are what Go's json.Marshal writes for the same float64.
TEST(JsonWriter, FloatsAsGoWritesThem) {
  // The rows sit on both sides of the switch to exponent form: 1e-6 and 1e20 are written out in
  // full, while 9.99999e-7 and 1e21 get an exponent. Negative exponents carry no leading zero
  // (1e-7, not 1e-07), and negative zero keeps its sign.
  const struct {
    double d;
    std::string_view text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {12.9, "12.9"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {100.0, "100"},
      {3e-5, "0.00003"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {9.99999e-7, "9.99999e-7"},
      {-1.5e-10, "-1.5e-10"},
      {1e20, "100000000000000000000"},
      {6.729229025487775e17, "672922902548777500"},  // shortest digits, then zeros
      {9007199254740994.0, "9007199254740994"},
      {1e21, "1e+21"},
      {1.5e25, "1.5e+25"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavo::json::marshal(Value::number(c.d)), c.text) << c.d;
}

// The shortest digits that the JSON and YAML writers build on, against the standard library's
// shortest scientific form: edge values, then random bit patterns over the whole range.
TEST(ShortestDecimal, MatchesToChars) {
  // Splits the library's text into digits and exponent: 1234.5 prints as "1.2345e+03" and gives
  // digits "12345" with exponent 3. The sign is removed first because the digits carry none; zero
  // gives "0" with exponent 0.
  const auto viaToChars = [](double d) {
    std::array<char, 40> buf{};
    const auto res =
        std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(d), std::chars_format::scientific);
    // to_chars writes no terminating NUL, so the view has to end at res.ptr.
    const std::string_view sci(buf.data(), res.ptr);
    const std::size_t e = sci.find('e');
    tavo::text::ShortestDecimal out;
    for (const char c : sci.substr(0, e)) {
      if (c != '.') out.digits.push_back(c);
    }
    // std::stoi accepts the leading sign and zeros, so "+03" reads as 3 and "-07" as -7.
    out.exponent = std::stoi(std::string(sci.substr(e + 1)));
    return out;
  };
  // Includes the smallest subnormal, the smallest normal and the largest double. 1e22 is the
  // largest power of ten a double holds exactly, so 1e23 is already rounded, and
  // 9007199254740993.0 lies halfway between two doubles and rounds to 9007199254740992.
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                0.1,
                                0.001,
                                100.0,
                                120.0,
                                1234.5,
                                1e-7,
                                1e21,
                                1e22,
                                1e23,
                                9007199254740993.0,
                                6.729229025487775e17,
                                5e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                -2.5,
                                1.0 / 3.0,
                                123456789012345680.0};
  // The fixed start value makes each run test the same numbers. It must not be zero, since
  // xorshift maps zero to itself.
  std::uint64_t x = 0x9E3779B97F4A7C15u;
  // Each pass adds a plain decimal and, if the bit pattern is finite, that double too, so the loop
  // always advances and may overshoot by one. The divisor of the plain decimal lies between 1 and
  // 100000 and can't be zero.
  while (values.size() < 200000) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;  // xorshift64
    double d;
    // Copying the bytes reinterprets the bits as a double without breaking the aliasing rules.
    std::memcpy(&d, &x, sizeof d);
    // Infinities and NaN are left out because their text has no exponent, and std::stoi in
    // viaToChars would throw on it.
    if (std::isfinite(d)) values.push_back(d);
    // and plain decimals such as configurations carry
    values.push_back(static_cast<double>(x % 10000000) / static_cast<double>(1 + (x >> 40) % 100000));
  }
  int mismatches = 0;
  for (const double d : values) {
    const auto got = tavo::text::shortestDecimal(d);
    const auto want = viaToChars(d);
    if (got.digits != want.digits || got.exponent != want.exponent) {
      // Counts each mismatch but prints only the first five, so a broken algorithm doesn't flood
      // the log with up to 200000 lines.
      if (++mismatches <= 5) {
        ADD_FAILURE() << d << ": " << got.digits << "e" << got.exponent << ", want " << want.digits << "e"
                      << want.exponent;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(JsonWriter, IntegersOverTheirWholeRange) {
  // These limits pass only if integers never go through a double: the largest unsigned value would
  // round to 2^64 and come out as 18446744073709552000.
  EXPECT_EQ(tavo::json::marshal(Value::number(std::numeric_limits<std::int64_t>::min())),
            "-9223372036854775808");
  EXPECT_EQ(tavo::json::marshal(Value::number(std::numeric_limits<std::uint64_t>::max())),
            "18446744073709551615");
  EXPECT_EQ(tavo::json::marshal(Value::number(-42)), "-42");
}

TEST(JsonWriter, RefusesNumbersGoCannotWrite) {
  // Such values can be built without complaint; the refusal comes when they are written.
  // Non-finite doubles are reported by name, number texts that break the JSON grammar are quoted
  // in the message.
  const struct {
    Value v;
    std::string_view error;
  } cases[] = {
      {Value::number(std::nan("")), "json: unsupported value: NaN"},
      {Value::number(std::numeric_limits<double>::infinity()), "json: unsupported value: +Inf"},
      {Value::number(-std::numeric_limits<double>::infinity()), "json: unsupported value: -Inf"},
      {Value::numberText("01"), R"(json: invalid number literal "01")"},
      {Value::numberText("1."), R"(json: invalid number literal "1.")"},
      {Value::numberText("1.e5"), R"(json: invalid number literal "1.e5")"},
      {Value::numberText("+1"), R"(json: invalid number literal "+1")"},
      {Value::numberText(".5"), R"(json: invalid number literal ".5")"},
      {Value::numberText("1e"), R"(json: invalid number literal "1e")"},
      {Value::numberText(" 1"), R"(json: invalid number literal " 1")"},
      {Value::numberText("0x1F"), R"(json: invalid number literal "0x1F")"},
      {Value::numberText("-"), R"(json: invalid number literal "-")"},
  };
  for (const auto& c : cases) {
    // Deep inside a tree the whole document fails, as Go's Marshal does.
    const Value doc = Value::object().add("a", Value::array().push(Value::number(1)).push(c.v));
    auto indented = tavo::json::tryMarshalIndent(doc);
    ASSERT_FALSE(indented.has_value()) << c.v.text;
    EXPECT_EQ(indented.error().text(), c.error);
    auto compact = tavo::json::tryMarshal(doc);
    ASSERT_FALSE(compact.has_value()) << c.v.text;
    EXPECT_EQ(compact.error().text(), c.error);
    // The plain functions return no error, only an empty string, so a caller that needs the reason
    // has to use the try forms.
    EXPECT_EQ(tavo::json::marshalIndent(doc), "");
    EXPECT_EQ(tavo::json::marshal(doc), "");
  }
  // Go writes its zero json.Number ("") as 0.
  EXPECT_EQ(tavo::json::marshal(Value::numberText("")), "0");
  // Valid number texts are written as they are.
  for (const char* text : {"-0", "1E+2", "0.1e-7", "1e400", "123456789012345678901234567890"}) {
    // 1e400 is beyond the range of a double and the 30-digit integer beyond its precision, so both
    // survive only because the text is copied and not converted.
    EXPECT_EQ(tavo::json::marshal(Value::numberText(text)), text);
  }
}

// ---------------------------------------------------------------------------------------------
// Reader

// Each decode/NAME.json read by Go's decoder (numbers kept as text) and written back with
// MarshalIndent gives decode/NAME.golden.json.
TEST(JsonReader, MatchesGoDecoderGolden) {
  // Declaring name as std::string converts the literals, which the concatenation with "decode/"
  // needs.
  for (const std::string name : {"numbers", "strings", "nested"}) {
    SCOPED_TRACE(name);
    auto parsed = tavo::json::parse(fixture("decode/" + name + ".json"));
    // A failed parse ends the whole test, so the fixtures after it aren't tried; the trace above
    // tells which one it was.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    goMapOrder(*parsed);
    // marshalIndent ends without a newline but these golden files have one, so it is added here.
    EXPECT_EQ(tavo::json::marshalIndent(*parsed) + "\n", fixture("decode/" + name + ".golden.json"));
  }
}

TEST(JsonReader, KeepsOrderDuplicatesAndNumberText) {
  auto parsed =
      tavo::json::parse(R"( {"b": 1, "a": [-0, 1e400, 9007199254740993, 0.1e-7], "b": {"c": "d"}} )");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // The second "b" stays a separate member in its place, and numbers keep their spelling: -0 keeps
  // its sign and 1e400 isn't turned into infinity.
  const Value want = Value::object()
                         .add("b", Value::number(1))
                         .add("a", Value::array()
                                       .push(Value::numberText("-0"))
                                       .push(Value::numberText("1e400"))
                                       .push(Value::numberText("9007199254740993"))
                                       .push(Value::numberText("0.1e-7")))
                         .add("b", Value::object().add("c", Value::string("d")));
  EXPECT_EQ(*parsed, want);
  ASSERT_NE(parsed->find("b"), nullptr);
  // With duplicate keys find gives the last one, here the object and not the 1, which matches what
  // Go's maps keep.
  EXPECT_EQ(*parsed->find("b"), Value::object().add("c", Value::string("d")));
  EXPECT_EQ(parsed->find("missing"), nullptr);
  // Looking up a key in something other than an object gives a null pointer, as a missing key
  // does.
  EXPECT_EQ(Value::array().find("b"), nullptr);
}

TEST(JsonReader, ScalarsAtTopLevel) {
  // Whitespace around the value is skipped, and -12.5e+3 stays as written instead of becoming
  // -12500. The last expected string needs the s suffix, because a plain literal would be cut at
  // its NUL and leave "nul ".
  const struct {
    std::string_view in;
    Value want;
  } cases[] = {
      {"null", Value::null()},
      {" true ", Value::boolean(true)},
      {"\tfalse\r\n", Value::boolean(false)},
      {"-12.5e+3", Value::numberText("-12.5e+3")},
      {"0", Value::numberText("0")},
      {R"("")", Value::string("")},
      {"\"nul \\u0000 inside\"", Value::string("nul \0 inside"s)},
  };
  for (const auto& c : cases) {
    auto parsed = tavo::json::parse(c.in);
    ASSERT_TRUE(parsed.has_value()) << c.in << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.want) << c.in;
  }
}

// Expected texts are what Go's json.Unmarshal reports for the same input.
TEST(JsonReader, SyntaxErrorsAsGoReportsThem) {
  // The offending byte is quoted as the code point of the same value, not decoded as UTF-8: 0xFF
  // shows as U+00FF, whose own encoding is C3 BF, and a byte order mark is reported by its first
  // byte 0xEF. The inputs containing NUL use the sv suffix so that their length includes it.
  const struct {
    std::string_view in;
    std::string_view error;
  } cases[] = {
      // Input ends where more must follow; inside a token Go reports the token as if a
      // space followed.
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"{\"a\":{\"b\":1}", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      // Values.
      {"x", "invalid character 'x' looking for beginning of value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[,1]", "invalid character ',' looking for beginning of value"},
      {"{\"a\":[}", "invalid character '}' looking for beginning of value"},
      // Numbers: a leading zero ends the number, so the next digit is out of place.
      {"01", "invalid character '1' after top-level value"},
      {"-01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"0x10", "invalid character 'x' after top-level value"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"-Infinity", "invalid character 'I' in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1.5e-x", "invalid character 'x' in exponent of numeric literal"},
      // Literals.
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"falze", "invalid character 'z' in literal false (expecting 's')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      // Containers.
      {"1 2", "invalid character '2' after top-level value"},
      {"[1]]", "invalid character ']' after top-level value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      // Strings.
      {"\"a\x01z\"", "invalid character '\\x01' in string literal"},
      {"\"tab\there\"", "invalid character '\\t' in string literal"},
      {"[\"line\nbreak\"]", "invalid character '\\n' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\U0041\"", "invalid character 'U' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      // How the offending byte is quoted.
      {"\x00"sv, "invalid character '\\x00' looking for beginning of value"},
      {"1\x00"sv, "invalid character '\\x00' after top-level value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},            // 'ÿ'
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},  // BOM: 'ï'
  };
  for (const auto& c : cases) {
    auto parsed = tavo::json::parse(c.in);
    // Inputs hold control characters and invalid bytes, so they are quoted to keep the failure
    // message readable.
    ASSERT_FALSE(parsed.has_value()) << tavo::text::quote(c.in);
    EXPECT_EQ(parsed.error().text(), c.error) << tavo::text::quote(c.in);
  }
}

TEST(JsonReader, NestingLimitIsGos) {
  const std::size_t limit = tavo::json::kMaxDepth;
  // Pins the value itself, since the checks below are built from kMaxDepth and would follow along
  // if it changed.
  ASSERT_EQ(limit, 10000u);
  // At the limit: arrays and objects alternate, and the tree writes back as it was read.
  std::string deep;
  // Even levels open an array and odd ones an object, starting with [{"k":[{"k": and so on. The
  // innermost level, 9999, is odd, so the 7 added below becomes the value of a "k".
  for (std::size_t i = 0; i < limit; ++i) deep += i % 2 == 0 ? "[" : "{\"k\":";
  std::string closing;
  // Closes from the innermost level outwards. The decrement inside the condition lets the unsigned
  // counter reach 0 without wrapping.
  for (std::size_t i = limit; i-- > 0;) closing += i % 2 == 0 ? "]" : "}";
  deep += "7" + closing;
  auto parsed = tavo::json::parse(deep);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
  // Also shows that the writer copes with a tree of this depth.
  EXPECT_EQ(tavo::json::marshal(*parsed), deep);

  // One more level fails, also when the innermost container is empty.
  const std::string tooDeep = std::string(limit + 1, '[') + std::string(limit + 1, ']');
  auto failed = tavo::json::parse(tooDeep);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "invalid character '[' exceeded max depth");
  // The arrays alone use up the limit, so the empty object is level 10001 and the error names '{'
  // instead of '['.
  auto failedObject = tavo::json::parse(std::string(limit, '[') + "{}" + std::string(limit, ']'));
  ASSERT_FALSE(failedObject.has_value());
  EXPECT_EQ(failedObject.error().text(), "invalid character '{' exceeded max depth");
}

}  // namespace
