#include "internal/brand/brand.h"

#include <cstdio>
#include <cstdlib>

#include "platform/text/text.h"

namespace tavo::brand {

std::string Env(std::string_view suffix) {
  std::string out = EnvPrefix;
  out += '_';
  out += suffix;
  return out;
}

// "+80" and "0080" both give 80. "-5" is read as a number and then refused by the range test, as
// is "0".
std::optional<int> parsePort(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
    if (n > 1'000'000) return std::nullopt;  // far out of range already; avoid overflow
  }
  if (neg) n = -n;
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<int>(n);
}

// Returns only with a valid port; the message is flushed before the exit.
int port(std::string_view name, std::string_view text) {
  if (const auto p = parsePort(text)) return *p;
  const std::string msg = "brand." + std::string(name) + " is not a valid port: " + text::quote(text) + "\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
  std::exit(1);
}

int MixedPort() {
  return port("MixedPortS", MixedPortS);
}
int ControllerPort() {
  return port("ControllerPortS", ControllerPortS);
}

bool CarrierTags() {
  return StripTags == "1";
}

void validatePorts() {
  (void)MixedPort();
  (void)ControllerPort();
}

}  // namespace tavo::brand
