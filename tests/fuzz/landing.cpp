// The landing YAML a user pastes: ParseLanding and LandingProtocol on arbitrary text, and an
// accepted mapping carries type, server and port and no name or dialer-proxy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "internal/patch/patch.h"

using tavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto node = tavo::patch::ParseLanding(in);
  const std::string protocol = tavo::patch::LandingProtocol(in);
  if (!node) {
    check(protocol.empty(), "a refused landing mapping has a protocol");
    return 0;
  }
  check(node->isMap(), "an accepted landing node is not a mapping");
  for (const char* key : {"type", "server", "port"}) {
    check(node->find(key) != nullptr, "an accepted landing node lacks a required key", key);
  }
  for (const char* key : {"name", "dialer-proxy"}) {
    check(node->find(key) == nullptr, "an accepted landing node keeps a key it may not carry", key);
  }
  return 0;
}
