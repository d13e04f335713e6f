/*
 * Decodes, trims, escapes, case-maps and splits UTF-8 text and converts numbers from and to
 * decimal text. The rune-aware work runs through decodeRune: its width tells trimSpace, fields,
 * mapRunes and appendEscaped how far to step, and kRuneError with width 1 marks a byte that is not
 * UTF-8. quote and visible share appendEscaped; parseInt and parseUint share parseUintErr and turn
 * its NumErr into an empty result and a message. No state is kept between calls. Functions that
 * return string_view hand out parts of the caller's buffer, which must outlive them.
 */
#include "platform/text/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tavo::text {

// The lead byte picks the length and the following bytes are checked before their low six bits are
// joined: E2 82 AC gives (2 << 12) | (2 << 6) | 0x2C = U+20AC. A correctly encoded U+FFFD also
// returns kRuneError, but with width 3, so callers must test the width as well to recognise bad
// input.
Decoded decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // Gives the six payload bits of byte i, or -1 when the text ends before it or it is not a
  // continuation byte (10xxxxxx).
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they end at the
  // last return, as do stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 2) return {kRuneError, 1};
    const auto b1 = static_cast<unsigned char>(s[1]);
    // The second byte's range is narrower after two lead bytes: below A0, E0 would encode a value
    // that fits in two bytes, and above 9F, ED would encode a surrogate (U+D800 to U+DFFF). The
    // range lies within 80 to BF, so it doubles as the continuation test.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi) return {kRuneError, 1};
    const int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | c2), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (s.size() < 2) return {kRuneError, 1};
    const auto b1 = static_cast<unsigned char>(s[1]);
    // Same idea for four bytes: F0 needs at least 90 to rule out overlong forms, and F4 at most 8F
    // to stay within U+10FFFF.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi) return {kRuneError, 1};
    const int c2 = cont(2);
    if (c2 < 0) return {kRuneError, 1};
    const int c3 = cont(3);
    if (c3 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((b1 & 0x3F) << 12) | (c2 << 6) | c3), 4};
  }
  return {kRuneError, 1};
}

void appendRune(std::string& out, char32_t r) {
  // Must come before the length is chosen, so that a surrogate or an out-of-range value is written
  // as the three bytes of U+FFFD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isPrint(char32_t r) {
  // ASCII is settled without a table lookup. The space must be accepted here, since the category
  // list below has no separators; U+00A0 and U+3000 are therefore not printable although isSpace
  // accepts them.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest `digits` nibbles, highest first, padded with zeros; higher nibbles are
// dropped, so the caller must choose a width that holds v. With 0x1B and 2 digits it appends "1b".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(v >> (4 * i)) & 0xF]);
}
}  // namespace

namespace {

// Go's strconv.Quote without the quotes around it; `quoteChars` escapes '"' and '\\' too.
void appendEscaped(std::string& out, std::string_view s, bool quoteChars) {
  while (!s.empty()) {
    const Decoded d = decodeRune(s);
    // The width test keeps a real U+FFFD in the text out of this branch; that one is printable and
    // is copied as it stands.
    if (d.rune == kRuneError && d.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    // Has to precede the isPrint test, which would let both characters through unescaped.
    if (quoteChars && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  appendEscaped(out, s, true);
  out.push_back('"');
  return out;
}

std::string visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendEscaped(out, s, false);
  return out;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const Decoded d = decodeRune(s);
    // A byte that does not decode counts as text and ends the trimming.
    if (d.rune == kRuneError && d.width == 1) break;
    if (!isSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  // Walk backwards over whole runes: find the start of the last sequence.
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    // Steps back over at most three continuation bytes, as a sequence has at most four bytes. For
    // 61 E3 80 80 ("a" and U+3000) it stops at E3, whose width of 3 reaches the end, so the space
    // is cut.
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Decoded d = decodeRune(s.substr(start));
    // The decoded rune must end exactly at the end of s. If it falls short, the tail holds stray
    // continuation bytes, and removing d.width bytes would cut the wrong ones.
    if (start + d.width != s.size() || (d.rune == kRuneError && d.width == 1) || !isSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no word is open; otherwise this is the offset of the current word's first
  // byte.
  std::size_t wordStart = std::string_view::npos;
  while (i < s.size()) {
    const Decoded d = decodeRune(s.substr(i));
    const bool space = !(d.rune == kRuneError && d.width == 1) && isSpace(d.rune);
    if (space) {
      if (wordStart != std::string_view::npos) {
        out.push_back(s.substr(wordStart, i - wordStart));
        wordStart = std::string_view::npos;
      }
    } else if (wordStart == std::string_view::npos) {
      wordStart = i;
    }
    // The width is at least 1 here because i < s.size(), so the loop advances on invalid bytes
    // too.
    i += d.width;
  }
  // A word that runs to the end of the text has no space after it to close it.
  if (wordStart != std::string_view::npos) out.push_back(s.substr(wordStart));
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The size test must come first: this form of std::equal takes b's length on trust and would
  // read past a shorter b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// Rebuilds the text with f applied to the code points. The result can differ in length from s, as
// a mapped character may need more or fewer bytes, so the reserved size is just a starting point.
template <class Map>
std::string mapRunes(std::string_view s, Map f) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(f(c)));
      s.remove_prefix(1);
      continue;
    }
    const auto d = decodeRune(s);
    // A properly encoded U+FFFD has width 3 and goes through f like other characters.
    if (d.rune == kRuneError && d.width <= 1) {
      out.push_back(s[0]);  // an invalid byte stays as it is
    } else {
      appendRune(out, static_cast<char32_t>(f(static_cast<utf8proc_int32_t>(d.rune))));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

std::string toUpper(std::string_view s) {
  return mapRunes(s, [](utf8proc_int32_t r) { return utf8proc_toupper(r); });
}

std::string toLower(std::string_view s) {
  return mapRunes(s, [](utf8proc_int32_t r) { return utf8proc_tolower(r); });
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  split(s, sep, out);
  return out;
}

void split(std::string_view s, char sep, std::vector<std::string_view>& out) {
  // clear() empties the vector but keeps its capacity, so a caller's loop can avoid reallocating.
  // Parts from the previous call are gone afterwards.
  out.clear();
  for (std::size_t start = 0;;) {
    const std::size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest after the last separator is a part even when empty: "a,b," split at ',' gives
      // "a", "b" and "".
      out.push_back(s.substr(start));
      return;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool containsAny(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

std::optional<std::int64_t> atoi(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Rejects a sign with nothing after it as well as empty text. A second sign fails in the digit
  // loop.
  if (s.empty()) return std::nullopt;
  // Gathered as a negative number, whose range holds the most negative value too.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. The division rounds toward
    // zero, which makes the limit exact: with v at -922337203685477580, a digit 8 passes and gives
    // kMin, while a 9 is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // kMin has no positive counterpart, so "9223372036854775808" without a minus is out of range
    // and must not be negated.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

namespace {

// Setting this bit lower-cases ASCII letters. It alters other characters too, but none of them
// lands in 'a' to 'z', so comparing the result with letters is sound.
char lowerBit(char c) {
  return static_cast<char>(c | 0x20);
}

// Go's strconv underscoreOK: underscores only between digits (or after a base prefix).
bool underscoreOK(std::string_view s) {
  // Remembers the kind of the previous character: '^' at the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else. "0x_1" passes because the prefix counts
  // as a digit; "_1", "1__2" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerBit(s[1]) == 'b' || lowerBit(s[1]) == 'o' || lowerBit(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerBit(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lowerBit(c) >= 'a' && lowerBit(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class NumErr { None, Syntax, Range };

// Go's strconv.ParseUint(s, 0, 64).
NumErr parseUintErr(std::string_view s, std::uint64_t* out) {
  if (s.empty()) return NumErr::Syntax;
  // The unstripped text is kept for underscoreOK, which needs to see the base prefix.
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix needs at least one character after it. A bare "0x" falls to the octal branch, where
    // 'x' is no valid digit, and a lone "0" leaves an empty rest and gives 0.
    if (s.size() >= 3 && lowerBit(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerBit(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lowerBit(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t maxVal = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits; for base 16 that is 2^60.
  const std::uint64_t cutoff = maxVal / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lowerBit(c) >= 'a' && lowerBit(c) <= 'z') {
      d = static_cast<unsigned>(lowerBit(c) - 'a' + 10);
    } else {
      return NumErr::Syntax;
    }
    if (d >= base) return NumErr::Syntax;
    if (n >= cutoff) return NumErr::Range;
    n *= base;
    const std::uint64_t n1 = n + d;
    // The product fits, but adding the digit may still wrap, which shows as a smaller sum. In base
    // 10, 18446744073709551615 passes and 18446744073709551616 wraps to 0.
    if (n1 < n) return NumErr::Range;
    n = n1;
  }
  // The loop skips underscores wherever they stand, so their placement is judged here. *out is
  // written on success alone.
  if (underscores && !underscoreOK(s0)) return NumErr::Syntax;
  *out = n;
  return NumErr::None;
}

}  // namespace

std::optional<std::int64_t> parseInt(std::string_view s, std::string* err) {
  // err may be null. It is set on failure and left untouched on success, so the returned optional
  // is what tells the two apart.
  auto failWith = [&](NumErr e) -> std::optional<std::int64_t> {
    if (err != nullptr) *err = e == NumErr::Range ? "value out of range" : "parse error";
    return std::nullopt;
  };
  if (s.empty()) return failWith(NumErr::Syntax);
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  if (const NumErr e = parseUintErr(s, &un); e != NumErr::None) return failWith(e);
  // 2^63 is one more than the largest int64_t, yet it is the magnitude of the smallest, hence the
  // different comparisons for the two signs.
  const std::uint64_t cutoff = std::uint64_t{1} << 63;
  if (!neg && un >= cutoff) return failWith(NumErr::Range);
  if (neg && un > cutoff) return failWith(NumErr::Range);
  // The magnitude 2^63 gets its own case because negating it as an int64_t would overflow.
  if (neg) return un == cutoff ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(un);
  return static_cast<std::int64_t>(un);
}

// Takes no sign: '+' and '-' are not digits to parseUintErr and give "parse error".
std::optional<std::uint64_t> parseUint(std::string_view s, std::string* err) {
  std::uint64_t n = 0;
  if (const NumErr e = parseUintErr(s, &n); e != NumErr::None) {
    if (err != nullptr) *err = e == NumErr::Range ? "value out of range" : "parse error";
    return std::nullopt;
  }
  return n;
}

// fmt's default form of a double is the shortest one that reads back ("1234.5", "0.001",
// "1e+300"), the same digits as std::to_chars's; reading the digits off it spares static builds
// libstdc++'s own float printer and its tables.
ShortestDecimal shortestDecimal(double d) {
  // Zero, negative zero included, has no nonzero digit for the search below to find, so it is
  // answered first.
  if (d == 0) return {"0", 0};
  const std::string s = fmt::format("{}", std::fabs(d));
  const std::size_t e = s.find('e');
  int exp10 = 0;
  if (e != std::string::npos) {
    const char* p = s.data() + e + 1;
    // std::from_chars accepts a minus but not a plus, so the plus is skipped.
    if (*p == '+') ++p;
    std::from_chars(p, s.data() + s.size(), exp10);
  }
  // Without an exponent e is npos, and substr then takes the whole text.
  const std::string_view mantissa = std::string_view(s).substr(0, e);
  const std::size_t dot = mantissa.find('.');
  const auto intLen = static_cast<int>(dot == std::string_view::npos ? mantissa.size() : dot);
  ShortestDecimal out;
  for (const char c : mantissa) {
    if (c != '.') out.digits.push_back(c);
  }
  const std::size_t lead = out.digits.find_first_not_of('0');
  out.digits.erase(0, lead);
  out.digits.erase(out.digits.find_last_not_of('0') + 1);
  // Places the first nonzero digit relative to the decimal point. "0.001" has intLen 1 and digits
  // "0001" with lead 3, giving 1 - 1 - 3 = -3; "1234.5" gives 4 - 1 - 0 = 3. Dropping trailing
  // zeros does not move that digit, so they play no part here.
  out.exponent = intLen - 1 - static_cast<int>(lead) + exp10;
  return out;
}

}  // namespace tavo::text
