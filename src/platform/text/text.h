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
Decoded decodeRune(std::string_view s);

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
// Whether the two are equal but for the case of ASCII letters (Go's strings.EqualFold for the
// ASCII words compared with it: rule targets, group types, JSON field names).
bool equalFold(std::string_view a, std::string_view b);
// Go's strings.ToUpper and strings.ToLower: every character's simple upper or lower case
// mapping as utf8proc gives it. Two differences from Go: a byte that is not UTF-8 stays as it is
// (Go writes U+FFFD), and ß upper-cases to ẞ (Go keeps ß).
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);

// Go's strings.Split with a one-byte separator: the texts between the separators, views of s;
// an empty text gives one empty part.
std::vector<std::string_view> split(std::string_view s, char sep);
// The same into `out`, whose room is reused (for loops over many lines).
void split(std::string_view s, char sep, std::vector<std::string_view>& out);

// Go's strings.ContainsAny: whether s holds any byte of chars.
bool containsAny(std::string_view s, std::string_view chars);

// Go's strconv.Atoi: an optional sign and decimal digits within 64 bits, or nothing.
std::optional<std::int64_t> atoi(std::string_view s);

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
