// Scalar resolution as yaml.v3 does it (resolve.go), shared by the reader and the writer.
// Private to the yaml unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavo::yaml::detail {

enum class Plain : std::uint8_t { Null, Bool, Int, Float, Timestamp, Str };

struct Resolved {
  Plain kind = Plain::Str;
  bool boolean = false;
  bool isUnsigned = false;  // Int above the signed 64-bit range
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0;
};

// What yaml.v3's resolve makes of a scalar's text: the kind and value of a plain scalar, or,
// with allowTimestamp false, of one tagged !!bool, !!int, !!float or !!null (timestamps are
// recognised only untagged or tagged !!timestamp).
Resolved resolve(std::string_view in, bool allowTimestamp = true);

// The checks yaml.v3's encoder adds before writing a string plain.
bool isBase60Float(std::string_view s);
bool isOldBool(std::string_view s);

// Go's %v (and strconv.FormatFloat 'g', -1) of a float64: 1e+06, 123456, 0.0001, 1e-05,
// +Inf, NaN.
std::string formatFloat(double d);

// A spelling of d that yaml.v3 reads back as the same float: formatFloat with ".0" added
// where it would read as an integer, and .inf, -.inf, .nan for the special values.
std::string canonicalFloat(double d);

// The standard base64 alphabet with padding; line breaks are ignored (Go's StdEncoding).
std::optional<std::string> decodeBase64(std::string_view in);
std::string encodeBase64(std::string_view in);

}  // namespace tavo::yaml::detail
