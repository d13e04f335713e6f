// Helpers shared by the units of the patch module. Private to the module.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::patch::detail {

// The text split at every ',' (Go's strings.Split), and joined back.
std::vector<std::string> splitComma(std::string_view s);
std::string joinComma(const std::vector<std::string>& parts);

// Go's strings.ToUpper and strings.ToLower (simple per-character mappings).
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// Go's strings.EqualFold for the ASCII words compared here (DIRECT, MATCH).
bool equalFold(std::string_view a, std::string_view b);

// The text without one leading '.'.
std::string_view dropDot(std::string_view s);

bool containsAny(std::string_view s, std::string_view chars);

// Go's net.SplitHostPort: the host part, or nothing when the text is not host:port.
std::optional<std::string> splitHost(std::string_view s);

enum class IPKind { None, V4, V6 };
// Go's net.ParseIP, with an IPv4-mapped IPv6 address counted as IPv4 (ip.To4() != nil).
IPKind parseIP(std::string_view s);
// The four bytes of an IPv4 address, or of an IPv4-mapped IPv6 address.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s);

}  // namespace tavo::patch::detail
