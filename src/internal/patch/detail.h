// Helpers shared by the units of the patch module. Private to the module.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/patch/patch.h"
#include "platform/yaml/yaml.h"

namespace tavo::patch::detail {

// Hash sets and maps of texts that can be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// The text split at every ',' (Go's strings.Split), and joined back.
std::vector<std::string> splitComma(std::string_view s);
// The same into views of s, reusing the vector's room.
void splitViews(std::string_view s, std::vector<std::string_view>& out);

// Calls f with the text form of every non-empty element of a sequence (the list read as
// texts), without copying texts that are already text scalars.
template <class F>
void forEachText(const yaml::Node* seq, F&& f) {
  if (seq == nullptr || !seq->isSeq()) return;
  for (const yaml::Node& item : seq->items) {
    if (item.isText()) {
      if (!item.text.empty()) f(std::string_view(item.text));
      continue;
    }
    const std::string t = yaml::textForm(item);
    if (!t.empty()) f(std::string_view(t));
  }
}

// Typed names matched against the same candidates many times (a group's members for each
// landing node, every node for each custom rule) keep their comparison keys here.
class NameKeys {
 public:
  // ResolveName over candidates, with the keys of each candidate computed once.
  std::string resolve(std::string_view typed, const std::vector<std::string_view>& candidates);

 private:
  struct Keys {
    std::string strip, loose, looseStrip;
  };
  const Keys& keysOf(std::string_view name);
  TextMap<Keys> cache_;
};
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

// placeLanding on views: the positions in members of the placed list, or an empty list when
// the group holds none of the placed landing nodes (nothing moves).
std::vector<std::size_t> placeOrder(const std::vector<std::string_view>& members, const TextSet& subscriptionNames,
                                    const std::vector<const Landing*>& placed, bool mainGroup, NameKeys& keys);

}  // namespace tavo::patch::detail
