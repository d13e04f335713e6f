// The redaction registry: every text printed by the program passes through Text, which
// replaces registered secrets and anything shaped like a token with "[redacted]".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::scrub {

inline constexpr std::string_view kMarker = "[redacted]";

// Adds secrets: each value is trimmed; values shorter than 8 bytes and duplicates are skipped.
void Register(const std::vector<std::string>& values);
inline void Register(std::string_view value) {
  Register(std::vector<std::string>{std::string(value)});
}

// Adds a URL and its secret-bearing parts: the whole URL, every decoded query value,
// the last path element, and every raw (still escaped) query value.
void RegisterURL(std::string_view url);

// How many secrets are registered.
std::size_t Count();

// The text with every registered secret and every token-shaped match redacted.
std::string Text(std::string_view text);

}  // namespace tavo::scrub
