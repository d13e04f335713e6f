/*
 * Works out what type a plain YAML scalar stands for, and turns floats and binary data into text
 * and back. The resolver looks at the first byte, tries the fixed words, then timestamps, integers
 * and floats, and falls back to a default result that means a string. Each step is stricter than
 * the text it is given, so a failed parse moves on to the next step instead of raising an error.
 * The base-60 and old boolean checks, the float formatters and the base64 pair stand apart from
 * that path, and no state is shared between calls.
 */
#include "platform/yaml/scalar.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include "platform/text/text.h"

namespace tavo::yaml::detail {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool yamlStyleFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    // A lone "." or "-." has no digit and fails here, while "1." passes in the other branch
    // because its digits come before the dot.
    if (i == start) return false;
  } else {
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    // An exponent needs a digit, so "1e" and "1e+" are no floats.
    if (i == start) return false;
  }
  return i == s.size();
}

// strconv.ParseFloat(s, 64) for the decimal shapes that reach it here: an overflow fails,
// an underflow gives zero (or a subnormal), as in Go.
std::optional<double> parseFloat(std::string_view s) {
  bool neg = false;
  // from_chars takes no leading '+', so the sign is cut off here and put back at the end. Both
  // callers have checked the shape with yamlStyleFloat, so a second sign cannot follow.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // This can run before ec is looked at: on a range error ptr still points past the whole number.
  // Empty text gets through, as ptr then equals the end, and fails on ec below.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way; strtod tells an overflow (inf) from an underflow.
    const std::string copy(s);
    // 1e400 becomes infinity here and is refused; 1e-400 becomes zero and is kept.
    const double t = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(t)) return std::nullopt;
    v = t;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return neg ? -v : v;
}

// Go's strconv underscoreOK: every '_' sits between two digits.
bool underscoresOK(std::string_view s) {
  // Holds the class of the previous byte: '^' at the start, '0' for a digit, '_' for an
  // underscore, '!' for anything else. ".1_5" passes, but "._5" fails because '!' comes before the
  // underscore.
  char saw = '^';
  for (char c : s) {
    if (isDigit(c)) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

// A float that starts with '.', read with strconv.ParseFloat on the text as written.
std::optional<double> parseDotFloat(std::string_view s) {
  if (!underscoresOK(s)) return std::nullopt;
  std::string plain;
  for (char c : s) {
    if (c != '_') plain.push_back(c);
  }
  // Only .digits[e[+-]digits] is a decimal float here; ParseFloat's words (inf, nan) and hex
  // forms cannot start with a dot.
  if (!yamlStyleFloat(plain)) return std::nullopt;
  return parseFloat(plain);
}

// 2000 is a leap year through the 400 rule; 1900 is not.
bool leapYear(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table; isTimestamp checks it before calling.
int daysIn(int month, int year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leapYear(year)) return 29;
  return kDays[month - 1];
}

// Go's getnum(s, false): one or two digits.
bool getnum(std::string_view s, std::size_t& i, int& out) {
  // On failure i stays where it was. A third digit is left unread, so "123" gives 12 and the
  // caller trips over the 3 when it expects a separator.
  if (i >= s.size() || !isDigit(s[i])) return false;
  out = s[i] - '0';
  ++i;
  if (i < s.size() && isDigit(s[i])) {
    out = out * 10 + (s[i] - '0');
    ++i;
  }
  return true;
}

// yaml.v3's parseTimestamp: time.Parse with the layouts "2006-1-2T15:4:5.999999999Z07:00"
// (also with a lower-case t), "2006-1-2 15:4:5.999999999" and "2006-1-2".
bool isTimestamp(std::string_view s) {
  if (s.size() < 5) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!isDigit(s[k])) return false;
  }
  if (s[4] != '-') return false;
  const int year = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  std::size_t i = 5;
  int month = 0, day = 0;
  if (!getnum(s, i, month) || month < 1 || month > 12) return false;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  // The day is checked against the real calendar: 2024-2-29 passes and 2023-2-29 does not.
  if (!getnum(s, i, day) || day < 1 || day > daysIn(month, year)) return false;
  if (i == s.size()) return true;
  const char sep = s[i];
  if (sep != 'T' && sep != 't' && sep != ' ') return false;
  ++i;
  int hour = 0, minute = 0, second = 0;
  if (!getnum(s, i, hour) || hour > 23) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!getnum(s, i, minute) || minute > 59) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!getnum(s, i, second) || second > 59) return false;
  // A fraction is skipped only when a digit follows the mark. Otherwise i stays on the mark and
  // the end checks below fail.
  if (i + 1 < s.size() && (s[i] == '.' || s[i] == ',') && isDigit(s[i + 1])) {
    i += 2;
    while (i < s.size() && isDigit(s[i])) ++i;
  }
  // The form with a space takes no zone, whereas the forms with T or t must have one.
  if (sep == ' ') return i == s.size();
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  // A numeric offset is exactly six bytes, such as +02:00, which also makes the indexing below
  // stay in range. i never passes s.size(), so the subtraction cannot wrap.
  if (s.size() - i != 6) return false;
  return (s[i] == '+' || s[i] == '-') && isDigit(s[i + 1]) && isDigit(s[i + 2]) && s[i + 3] == ':' &&
         isDigit(s[i + 4]) && isDigit(s[i + 5]);
}

Resolved intResult(std::int64_t v) {
  Resolved r;
  r.kind = Plain::Int;
  r.i = v;
  return r;
}

Resolved floatResult(double v) {
  Resolved r;
  r.kind = Plain::Float;
  r.f = v;
  return r;
}

// The words that yaml.v3 looks up in its table.
std::optional<Resolved> lookupWord(std::string_view in) {
  // Every word is empty or of 1, 4 or 5 bytes: most scalars are none of those lengths.
  if (in.size() > 5 || in.size() == 2 || in.size() == 3) return std::nullopt;
  Resolved r;
  if (in == "true" || in == "True" || in == "TRUE") {
    r.kind = Plain::Bool;
    r.boolean = true;
    return r;
  }
  if (in == "false" || in == "False" || in == "FALSE") {
    r.kind = Plain::Bool;
    return r;
  }
  if (in.empty() || in == "~" || in == "null" || in == "Null" || in == "NULL") {
    r.kind = Plain::Null;
    return r;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN")
    return floatResult(std::numeric_limits<double>::quiet_NaN());
  if (in == ".inf" || in == ".Inf" || in == ".INF" || in == "+.inf" || in == "+.Inf" || in == "+.INF") {
    return floatResult(std::numeric_limits<double>::infinity());
  }
  if (in == "-.inf" || in == "-.Inf" || in == "-.INF")
    return floatResult(-std::numeric_limits<double>::infinity());
  // No value means "not a word", which differs from a result whose kind is Null.
  return std::nullopt;
}

}  // namespace

Resolved resolve(std::string_view in, bool allowTimestamp) {
  // The first byte hints at what the scalar may be; anything else is a string at once.
  char hint = 'N';
  if (!in.empty()) {
    const char c = in[0];
    if (c == '+' || c == '-') {
      hint = 'S';
    } else if (isDigit(c)) {
      hint = 'D';
    } else if (c == '.') {
      hint = '.';
    } else if (std::string_view("yYnNtTfFoO~").find(c) != std::string_view::npos) {
      // The set is wider than the word table: "yes" gets this hint, is not found by lookupWord and
      // ends as a string.
      hint = 'M';
    } else {
      return Resolved{};
    }
  }
  // Must come before the switch, which would turn "true" and the empty scalar into strings and
  // refuse ".inf".
  if (auto word = lookupWord(in)) return *word;
  switch (hint) {
    case 'M':
    case 'N':
      return Resolved{};
    case '.':
      // Underscore rules differ by path: here each must sit between digits, while the path for
      // digits and signs drops them all, so "1__0" is read as 10.
      if (auto f = parseDotFloat(in)) return floatResult(*f);
      return Resolved{};
    default:
      break;
  }
  if (allowTimestamp && isTimestamp(in)) {
    Resolved r;
    r.kind = Plain::Timestamp;
    return r;
  }
  // Underscores are dropped first; most scalars have none and are read as they are.
  std::string withoutUnderscores;
  // May end up viewing withoutUnderscores, so that string has to live as long as this view.
  std::string_view plain = in;
  if (in.find('_') != std::string_view::npos) {
    withoutUnderscores.reserve(in.size());
    for (char c : in) {
      if (c != '_') withoutUnderscores.push_back(c);
    }
    plain = withoutUnderscores;
  }
  if (auto i = text::parseInt(plain, nullptr)) return intResult(*i);
  // Reached only by text the signed read refused, such as 18446744073709551615, which does not fit
  // in int64_t. Users of the result must check isUnsigned to choose between i and u.
  if (auto u = text::parseUint(plain, nullptr)) {
    Resolved r;
    r.kind = Plain::Int;
    r.isUnsigned = true;
    r.u = *u;
    return r;
  }
  // The shape check keeps out words that from_chars would accept, such as "-inf". A well-formed
  // float that overflows, such as 1e400, ends as a string.
  if (yamlStyleFloat(plain)) {
    if (auto f = parseFloat(plain)) return floatResult(*f);
  }
  return Resolved{};
}

bool isBase60Float(std::string_view s) {
  // ^[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+(?:\.[0-9_]*)?$
  if (s.empty()) return false;
  const char c0 = s[0];
  if (!(c0 == '+' || c0 == '-' || isDigit(c0)) || s.find(':') == std::string_view::npos) return false;
  std::size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  if (i >= s.size() || !isDigit(s[i])) return false;
  ++i;
  while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < s.size() && s[i] == ':') {
    ++i;
    // [0-5]?[0-9]: one digit, or two with the first in 0..5.
    if (i < s.size() && isDigit(s[i])) {
      // In "1:75" the 7 is above 5, so it is taken alone; the 5 is left over and the final end
      // check fails.
      if (i + 1 < s.size() && isDigit(s[i + 1]) && s[i] <= '5') {
        // Two digits are taken when they fit; a third digit would fail the pattern anyway.
        i += 2;
      } else {
        i += 1;
      }
    } else {
      return false;
    }
    ++groups;
  }
  if (groups == 0) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == s.size();
}

// Exact spellings only: "yEs" does not match. The true and false words are not here, as lookupWord
// handles them.
bool isOldBool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y", "Y", "yes", "Yes", "YES", "on",  "On",  "ON",
                                                "n", "N", "no",  "No",  "NO",  "off", "Off", "OFF"};
  for (std::string_view w : kWords) {
    if (s == w) return true;
  }
  return false;
}

std::string formatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  std::string out = std::signbit(d) ? "-" : "";
  // The digits carry no dot; exp is the power of ten of the first one. 12.5 is "125" with exp 1.
  const auto [digits, exp] = text::shortestDecimal(d);
  // Plain notation covers exponents -4 to 5: 100000 stays as it is, while 1000000 becomes 1e+06.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00015 the digits are "15" and exp is -4, so three zeros go after the point.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const std::size_t intDigits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    // Zeros fill the places up to the units: 1500 is "15" with exp 3, so two are added.
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out.push_back('.');
    out.append(digits, intDigits);
  }
  return out;
}

std::string canonicalFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = formatFloat(d);
  // Without the suffix 3.0 would be written as "3" and resolve would read it back as an integer.
  // The special values above use spellings that lookupWord knows, for the same round trip.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::optional<std::string> decodeBase64(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Counted after line breaks are gone. Other white space is kept and fails in value(). Empty
  // input passes and gives an empty string, not a failure.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = clean[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != clean.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // Once padding has begun no data may follow, so "AB=C" is refused.
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values make 24 bits: "TWFu" is 19, 22, 5, 46 and gives "Man". Each '=' drops one
    // output byte below, so "TQ==" gives just "M".
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::string encodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts to unsigned char matter: where char is signed, a byte of 0x80 or above would
    // extend its sign over the other bits.
    const unsigned b = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(b >> 18) & 63]);
    out.push_back(kAlphabet[(b >> 12) & 63]);
    out.push_back(kAlphabet[(b >> 6) & 63]);
    out.push_back(kAlphabet[b & 63]);
  }
  // One or two bytes remain, and the missing low bits count as zero: "M" becomes "TQ==" and "Ma"
  // becomes "TWE=".
  if (i < in.size()) {
    unsigned b = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) b |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(b >> 18) & 63]);
    out.push_back(kAlphabet[(b >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(b >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace tavo::yaml::detail
