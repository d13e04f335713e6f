// Text helpers with the semantics of the Go standard library, which the program's messages,
// trimming rules and UTF-8 handling follow (strconv.Quote, strings.TrimSpace, strings.Fields).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::text {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one UTF-8 sequence at the start of s. Invalid or truncated input yields
// kRuneError with width 1; an empty input yields kRuneError with width 0.
struct Decoded {
  char32_t rune;
  std::size_t width;
};
// Inline: the writer and the name matching decode every character of hundreds of thousands
// of names.
inline Decoded decodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](std::size_t i) -> int {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 < 0) return {kRuneError, 1};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (s.size() < 2) return {kRuneError, 1};
    const auto b1 = static_cast<unsigned char>(s[1]);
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

// Appends the UTF-8 encoding of r (invalid code points become U+FFFD).
void appendRune(std::string& out, char32_t r);

// White space as Go's unicode.IsSpace defines it.
bool isSpace(char32_t r);

// Printable as Go's strconv.IsPrint / unicode.IsPrint: letters, marks, numbers,
// punctuation, symbols and the ASCII space.
bool isPrint(char32_t r);

// Go's strconv.Quote: double quotes, escapes for quote, backslash and controls,
// \xNN for invalid bytes, printable characters (emoji and CJK included) as they are.
std::string quote(std::string_view s);

// The text for a terminal: what quote escapes (controls, line breaks, bidirectional
// overrides and other characters that are not printable, invalid bytes) escaped the same
// way, without surrounding quotes; quotes and backslashes stay as they are.
std::string visible(std::string_view s);

// Go's strings.TrimSpace.
std::string_view trimSpace(std::string_view s);

// Go's strings.Fields: the words between runs of white space.
std::vector<std::string_view> fields(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// ASCII lower or upper case of every byte (for case-insensitive comparison of ASCII words,
// and for words such as rule types and network names that are shown upper case).
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);

// Go's strconv.ParseInt(s, 0, 64) and ParseUint(s, 0, 64): base prefixes 0x, 0o, 0b and a
// leading 0 for octal, underscores between digits; the error is "parse error" or
// "value out of range".
std::optional<std::int64_t> parseInt(std::string_view s, std::string* err);
std::optional<std::uint64_t> parseUint(std::string_view s, std::string* err);

// The shortest decimal digits that read back as the same double (the sign of d ignored), with
// the decimal exponent of the first digit: 1234.5 gives {"12345", 3}, 0.001 gives {"1", -3},
// zero gives {"0", 0}. d is finite.
struct ShortestDecimal {
  std::string digits;
  int exponent = 0;
};
ShortestDecimal shortestDecimal(double d);

}  // namespace tavo::text
