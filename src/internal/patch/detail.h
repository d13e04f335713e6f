// The steps of Build and the helpers the units of the patch module share. Private to the
// module and its tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/patch/patch.h"
#include "platform/yaml/yaml.h"

namespace re2 {
class RE2;
}

namespace tavo::patch::detail {

// Hash sets of texts that can be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A map from texts (views, which must outlive it) to values, with open addressing in one
// block: thousands of names are added without an allocation each, and a lookup reads one
// place in that block rather than following a chain of nodes.
template <class V>
class ViewMap {
 public:
  explicit ViewMap(std::size_t expected = 0) { rehash(expected); }

  // The value of the key, made (value-initialized) when the key is new.
  V& operator[](std::string_view key) {
    if (2 * (count_ + 1) > slots_.size()) rehash(count_ + 1);
    Slot& s = slots_[place(key)];
    if (!s.used) {
      s.used = true;
      s.key = key;
      ++count_;
    }
    return s.value;
  }
  V* find(std::string_view key) {
    Slot& s = slots_[place(key)];
    return s.used ? &s.value : nullptr;
  }
  const V* find(std::string_view key) const { return const_cast<ViewMap*>(this)->find(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  struct Slot {
    std::string_view key;
    V value{};
    bool used = false;
  };

  // The slot of the key, or the free slot where it would go (there is always one: the map is
  // at most half full).
  std::size_t place(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = std::hash<std::string_view>{}(key)&mask;
    while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
    return i;
  }

  // Room for at least `keys` keys at no more than half full.
  void rehash(std::size_t keys) {
    std::size_t size = 8;
    while (size < 2 * keys) size *= 2;
    if (size <= slots_.size()) return;
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(size));
    for (Slot& s : old) {
      if (s.used) slots_[place(s.key)] = std::move(s);
    }
  }

  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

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

// The length of name without its operator tags: StripTag(name) is always its start.
std::size_t stripTagLength(std::string_view name);
// The same by the tag patterns alone, without the shortcuts for common names (tests).
std::size_t stripTagLengthByPattern(std::string_view name);

// The node names of the proxies, as views of the tree's texts (a name that is no text is kept
// in `owned`). The tree must outlive them and keep those texts where they are.
struct NameViews {
  std::vector<std::string_view> names;
  std::deque<std::string> owned;
};
NameViews proxyNameViews(const yaml::Node& cfg);

using patch::Renames;

// The names a typed name may mean (the subscription's nodes, say), with their comparison keys
// (without tags; loosely; loosely without tags), each made once, so that many typed names can
// be resolved against thousands of candidates. The names must outlive the index.
class NameIndex {
 public:
  explicit NameIndex(const std::vector<std::string>& names);
  explicit NameIndex(std::vector<std::string_view> names);
  // Its keys may be views of its own store.
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;

  // One more name (which must outlive the index too), as if it had been given last.
  void add(std::string_view name);

  // Whether the name is one of the names, exactly.
  bool contains(std::string_view name) const;

  // ResolveName(typed, names). With `within`, the candidates are only the names it accepts,
  // each counted once (a group's members, where a node listed twice is still one node).
  using Filter = std::function<bool(std::string_view)>;
  std::string resolve(std::string_view typed, const Filter* within = nullptr) const;

  // The names tag stripping changed, with the names the subscription gave them (which, like
  // the list, must outlive the index): a typed name that means none of the names, without being ambiguous, is
  // then looked for among the names as they were.
  void setOriginals(const Renames& renames);

 private:
  static constexpr int kKeys = 3;
  // Key k of a name; a key that is not a part of the name is kept in `store`, where it stays.
  static std::string_view keyOf(std::string_view name, int k, std::deque<std::string>& store);

  // Key k of every name, at the name's place.
  const std::vector<std::string_view>& keyRow(int k) const;
  // Every name by one of its keys, sorted by key: a key and the name it belongs to.
  using KeyIndex = std::vector<std::pair<std::string_view, std::string_view>>;
  const KeyIndex& byKey(int k) const;

  // The first few questions are answered by a scan of the names; a hash set pays for itself
  // only when more are asked of the same candidates. A scan of one key of every name, laid out
  // in a row, costs little next to sorting them, so the index by key waits for many more.
  static constexpr int kScans = 3;
  static constexpr int kKeyScans = 64;

  // resolve's first pass; `ambiguous` tells a name meant twice from none.
  std::string resolveHere(std::string_view typed, const Filter* within, bool& ambiguous) const;

  std::vector<std::string_view> names_;  // as given, a name listed twice twice
  // With setOriginals: the renames, and (made when first needed) the names as the subscription
  // gave them with each one's name now.
  const NameIndex& originals() const;
  const Renames* renames_ = nullptr;
  mutable std::unique_ptr<NameIndex> originals_;
  mutable std::unordered_map<std::string_view, std::string_view> current_;
  mutable std::deque<std::string> store_;
  mutable int asked_ = 0;
  mutable int resolved_ = 0;
  mutable ViewMap<bool> set_;
  mutable bool rowBuilt_[kKeys] = {false, false, false};
  mutable std::vector<std::string_view> rows_[kKeys];
  mutable bool built_[kKeys] = {false, false, false};
  mutable KeyIndex byKey_[kKeys];
};

// ---- Group members as the core computes them (groups.cpp) --------------------------------

// Time left for the backtracking pattern engine within one piece of work; once spent, its
// answers are unknown.
class MatchBudget {
 public:
  bool spent() const { return used_ > kLimit; }
  void charge(std::chrono::steady_clock::duration d) { used_ += d; }

 private:
  static constexpr std::chrono::milliseconds kLimit{250};
  std::chrono::steady_clock::duration used_{};
};

// One name pattern of the core (a group's or provider's filter, between backticks).
class NamePattern {
 public:
  explicit NamePattern(std::string_view pattern);
  // Whether the pattern matches somewhere in the name, or nothing when that cannot be told.
  std::optional<bool> match(std::string_view name, MatchBudget& budget) const;

 private:
  std::shared_ptr<re2::RE2> re2_;
  std::shared_ptr<std::regex> ecma_;
};

// The patterns of a filter, "a`b`c", in order.
class NameFilter {
 public:
  NameFilter() = default;
  explicit NameFilter(std::string_view spec);
  bool empty() const { return patterns_.empty(); }
  std::size_t size() const { return patterns_.size(); }
  const NamePattern& at(std::size_t i) const { return patterns_[i]; }
  // Whether any pattern matches; nothing when none does and one cannot be told.
  std::optional<bool> any(std::string_view name, MatchBudget& budget) const;

 private:
  std::vector<NamePattern> patterns_;
};

// The word the core reports as a proxy type ("ss" is "Shadowsocks"): what exclude-type names.
std::string_view proxyTypeWord(std::string_view yamlType);
// A proxy server, not one of the core's local outbounds (direct, dns, reject, pass).
bool isServerType(std::string_view yamlType);

// How a group picks its members.
struct GroupShape {
  explicit GroupShape(const yaml::Node& group);
  NameFilter filter, excludeFilter;
  std::vector<std::string> excludeTypes;
  bool includeProxies, includeProviders;
  std::vector<std::string> use;

  // Only its own "proxies", nothing picked or dropped.
  bool plain() const;
  bool excludedType(std::string_view word) const;
  // Whether the core drops a member of this name and type word.
  std::optional<bool> dropped(std::string_view name, std::string_view word, MatchBudget& budget) const;
};

// What the core knows by name when it makes the groups: proxies (with their type words), groups,
// built-ins, providers.
class CoreNames {
 public:
  explicit CoreNames(const yaml::Node& cfg);
  CoreNames(const CoreNames&) = delete;
  CoreNames& operator=(const CoreNames&) = delete;

  struct Entry {
    std::string word;
    bool server = false;
    bool proxy = false;  // one of "proxies"
  };
  const Entry* find(std::string_view name) const;
  // One of "proxies" that is no server (a direct, dns or reject outbound).
  bool isInlineNonServer(std::string_view name) const;

  struct Members {
    std::vector<std::string> names;  // as the core lists them ("all"), duplicates kept
    bool complete = true;            // false: providers or patterns this reader cannot see into
  };
  Members members(const yaml::Node& group, const GroupShape& shape);
  MatchBudget& budget() { return budget_; }

 private:
  struct ProviderProxy {
    std::string name, word;
    bool server = false;
  };
  struct Provider {
    std::string name;
    bool known = false;
    std::vector<ProviderProxy> proxies;
  };
  void readInline(const yaml::Node& spec, Provider& pd);

  std::unordered_map<std::string, Entry> words_;
  std::vector<std::string> sorted_;  // the proxies' names in byte order, as include-all lists them
  std::vector<Provider> providers_;  // by name
  MatchBudget budget_;
};

// ---- Building (build.cpp) -----------------------------------------------------------------

// The ranges --allow-lan always admits: loopback, RFC 1918, fc00::/7 and fe80::/10.
const std::vector<std::string>& LocalRanges();
// The largest runtime configuration Build writes for a profile of this size.
std::size_t maxRuntimeSize(std::size_t profileBytes);
// The folder under the core's home (the data directory) that holds every provider file.
inline constexpr std::string_view kProviderDir = "providers";
// Where a provider of a kind ("proxy" or "rule") keeps its file: a name of its own inside
// kProviderDir, whatever path the profile gave.
std::string providerPath(std::string_view kind, std::string_view name, std::string_view path);
// Removes what would reach beyond the core's own proxy: "authentication" (the user's own
// programs would be asked for a password), "iptables", the clock setting of "ntp"; and puts
// every provider "path" inside kProviderDir.
void confineProfile(yaml::Node& cfg);

// The mapping stored under key, made a new empty mapping when it is missing or not a mapping.
inline yaml::Node& mapAt(yaml::Node& parent, std::string_view key) {
  yaml::Node* n = parent.find(key);
  if (n != nullptr && n->isMap()) return *n;
  return parent.set(key, yaml::Node::map());
}

// ---- Geodata (geodata.cpp) ---------------------------------------------------------------

// What the configuration's rules (nested ones of AND, OR, NOT and SUB-RULE and the "sub-rules"
// included) and DNS section need. Rule providers are loaded after the start and do not count.
GeoUse UsedGeoData(const yaml::Node& cfg);

// ---- Decoding and inventory (inventory.cpp) -----------------------------------------------

// The profile as a configuration tree: a mapping with a "proxies" sequence.
tavo::Result<yaml::Node> decode(std::string_view profile);
// decode with the reader's limits; decodeBorrowed lets the tree's texts be views into the
// profile, for a tree that does not outlive the call that reads it.
tavo::Result<yaml::Node> decodeWith(std::string_view profile, const yaml::Limits& limits);
tavo::Result<yaml::Node> decodeBorrowed(std::string_view profile);
// The names of the profile's proxies (mappings with a non-empty name), duplicates kept.
std::vector<std::string> proxyNames(const yaml::Node& cfg);
// Adds the landing nodes and completes the select groups, in place; describes the result.
Result inject(yaml::Node& cfg, const std::vector<Landing>& landing);
// The steps of Build that match names, sharing one name index. With rules, the custom rules go
// in as well, resolved against the same names.
// renames: what tag stripping renamed, for names typed as the subscription gave them.
Result injectWith(yaml::Node& cfg, const std::vector<Landing>& landing, const std::vector<Rule>& rules = {},
                  Renames renames = {});
// InspectWith without landing nodes or tag stripping.
tavo::Result<Result> Inspect(std::string_view profile);
// The sequence under key read as texts, in place: non-empty text scalars, other scalars in
// their text form, the rest dropped (an empty sequence is made when there is none).
yaml::Node& textList(yaml::Node& parent, std::string_view key);

// ---- Operator tags and name matching (tags.cpp) -------------------------------------------

// The name without its trailing operator tags, or the name unchanged.
std::string StripTag(std::string_view name);
// Old node name -> new node name for every node whose base name is free and unambiguous.
std::map<std::string, std::string> tagRenames(const yaml::Node& cfg);
// Renames the nodes of tagRenames throughout the configuration (proxies, dialer-proxy,
// group members, rule targets).
void stripTags(yaml::Node& cfg);
// stripTags, telling what it renamed.
Renames stripTagsWith(yaml::Node& cfg);
// Letters, numbers and punctuation in simple lower case, other runs as one space.
std::string LooseKey(std::string_view text);

// ---- Custom rules (rules.cpp) -------------------------------------------------------------

bool ValidRuleType(std::string_view type);  // compared in upper case
// Merges custom rules into "rules": front rules first, back rules before the catch-all.
void injectRules(yaml::Node& cfg, const std::vector<Rule>& rules);
// The same, where the candidates are the names of the proxies as they stand.
void injectRulesWith(yaml::Node& cfg, const std::vector<Rule>& rules, const NameIndex& candidates);

// ---- Landing nodes (landing.cpp) ----------------------------------------------------------

// Appends the landing nodes to "proxies"; returns the names added.
std::vector<std::string> injectLanding(yaml::Node& cfg, const std::vector<std::string>& subscriptionNames,
                                       const std::vector<Landing>& landing);
std::vector<std::string> injectLandingWith(yaml::Node& cfg, const NameIndex& subscription,
                                           const std::vector<Landing>& landing);
// The member list of one select group with the landing nodes at their positions.
std::vector<std::string> placeLanding(const std::vector<std::string>& members,
                                      const std::unordered_set<std::string>& subscriptionNames,
                                      const std::vector<Landing>& placed, bool mainGroup);
// placeLanding on views: the positions in members of the placed list, or an empty list when
// the group holds none of the placed landing nodes (nothing moves).
std::vector<std::size_t> placeOrder(const std::vector<std::string_view>& members,
                                    const std::vector<const Landing*>& placed, bool mainGroup,
                                    const NameIndex& subscription);

// ---- DNS shaping (dns.cpp) ----------------------------------------------------------------

void patchDNS(yaml::Node& cfg, std::string_view mode, const std::vector<std::string>& servers);
void realIPDNS(yaml::Node& cfg);
void realIPForDirect(yaml::Node& cfg, const std::vector<Rule>& rules);
// Nameserver-policy keys of the domains the rules send DIRECT, "+.cn" last.
std::vector<std::string> directDomains(const yaml::Node& cfg);
// The upper-case target of the first DOMAIN / DOMAIN-SUFFIX rule matching the domain, or empty.
std::string ruleTarget(const yaml::Node& cfg, std::string_view domain);
// Puts rules that send DNS traffic to these resolvers DIRECT at the top of "rules".
void pinDirectDNS(yaml::Node& cfg, const std::vector<std::string>& resolvers);

// The text without one leading '.'.
inline std::string_view dropDot(std::string_view s) {
  if (!s.empty() && s[0] == '.') s.remove_prefix(1);
  return s;
}

}  // namespace tavo::patch::detail
