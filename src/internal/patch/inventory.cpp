// Decoding of the profile and its inventory: the proxies that are nodes, the landing nodes
// added and the select groups completed as the core will list them, the main group and its
// choices, and the nodes' TCP endpoints.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"

namespace tavo::patch {

using yaml::Node;

namespace {

const std::unordered_set<std::string>& udpOnlyTypes() {
  static const std::unordered_set<std::string> s = {"hysteria", "hysteria2", "tuic", "wireguard"};
  return s;
}

}  // namespace

// ---- Decoding and inventory -----------------------------------------------------------------

tavo::Result<Node> detail::decode(std::string_view profile) {
  return decodeWith(profile, {});
}

tavo::Result<Node> detail::decodeBorrowed(std::string_view profile) {
  yaml::Limits limits;
  limits.borrow = true;
  return decodeWith(profile, limits);
}

tavo::Result<Node> detail::decodeWith(std::string_view profile, const yaml::Limits& limits) {
  auto doc = yaml::parse(profile, limits);
  if (!doc) return fail(wrap("parse subscription", doc.error()));
  if (!doc->isMap()) return fail("subscription content is not a valid clash config");
  const Node* proxies = doc->find("proxies");
  if (proxies == nullptr || !proxies->isSeq()) return fail("subscription content has no proxies list");
  return std::move(*doc);
}

std::vector<std::string> detail::proxyNames(const Node& cfg) {
  const NameViews views = proxyNameViews(cfg);
  return {views.names.begin(), views.names.end()};
}

detail::NameViews detail::proxyNameViews(const Node& cfg) {
  NameViews out;
  const Node* proxies = cfg.find("proxies");
  if (proxies == nullptr || !proxies->isSeq()) return out;
  out.names.reserve(proxies->items.size());
  for (const Node& p : proxies->items) {
    if (!p.isMap()) continue;
    const Node* name = p.find("name");
    if (name != nullptr && name->isText()) {
      if (!name->text.empty()) out.names.emplace_back(name->text);
      continue;
    }
    std::string text = yaml::textForm(name);
    if (!text.empty()) out.names.emplace_back(out.owned.emplace_back(std::move(text)));
  }
  return out;
}

namespace {

// items becomes the items at `order`, in that order. A permutation (the usual case: a landing
// node moved within a list of thousands) is applied in place, cycle by cycle, so that no second
// list is allocated; an order that drops items (a landing node listed twice) builds a new list.
// Up to this many names are looked for in a member list by scanning it.
constexpr std::size_t kScanNames = 8;

bool isPermutation(const std::vector<std::size_t>& order) {
  std::vector<bool> seen(order.size(), false);
  for (std::size_t i : order) {
    if (i >= order.size() || seen[i]) return false;
    seen[i] = true;
  }
  return true;
}

void reorder(yaml::List<Node>& items, const std::vector<std::size_t>& order) {
  if (order.size() == items.size() && isPermutation(order)) {
    std::vector<bool> done(items.size(), false);
    for (std::size_t start = 0; start < items.size(); ++start) {
      if (done[start] || order[start] == start) continue;
      Node held = std::move(items[start]);
      std::size_t at = start;
      for (;;) {
        done[at] = true;
        const std::size_t from = order[at];
        if (from == start) {
          items[at] = std::move(held);
          break;
        }
        items[at] = std::move(items[from]);
        at = from;
      }
    }
    return;
  }
  yaml::List<Node> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(std::move(items[i]));
  items = std::move(out);
}

}  // namespace

Node& detail::textList(Node& parent, std::string_view key) {
  Node* list = parent.find(key);
  if (list == nullptr || !list->isSeq()) return parent.set(key, Node::seq());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    Node& item = list->items[i];
    if (item.isText()) {
      item.timestamp = false;
    } else {
      item = Node::string(yaml::textForm(item));
    }
    if (item.text.empty()) continue;
    if (kept != i) list->items[kept] = std::move(item);
    ++kept;
  }
  list->items.resize(kept);
  return *list;
}

namespace {

// The groups' member lists read as texts (yaml::texts), where groups that list the same names
// share one list. Lists are told apart by a hash of their texts and compared in full only when
// the hashes agree, so a profile of many different groups costs one pass over each.
class MemberLists {
 public:
  NameList of(const Node* list) {
    std::size_t hash = 0;
    detail::forEachText(
        list, [&](std::string_view t) { hash = hash * 1099511628211ull + std::hash<std::string_view>{}(t); });
    const auto [first, last] = seen_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (same(list, it->second)) return it->second;
    }
    NameList made(yaml::texts(list));
    seen_.emplace(hash, made);
    return made;
  }

 private:
  static bool same(const Node* list, const std::vector<std::string>& names) {
    std::size_t k = 0;
    bool equal = true;
    detail::forEachText(list, [&](std::string_view t) {
      equal = equal && k < names.size() && names[k] == t;
      ++k;
    });
    return equal && k == names.size();
  }

  std::unordered_multimap<std::size_t, NameList> seen_;
};

}  // namespace

Result detail::inject(Node& cfg, const std::vector<Landing>& landing) {
  return injectWith(cfg, landing);
}

namespace {

// The entries a user chooses from in a group: what the core lists, each name once, without the
// local outbounds of "proxies" (direct, dns, reject ...) and without COMPATIBLE, which the core
// puts in a group that is left empty.
std::string_view nameOf(const std::string& s) {
  return s;
}
std::string_view nameOf(const Node& n) {
  return n.text;
}

template <class Names>
std::vector<std::string> choices(const Names& listed, const detail::TextSet& nonServers) {
  detail::ViewMap<bool> seen(listed.size());
  std::vector<std::string> out;
  out.reserve(listed.size());
  for (const auto& item : listed) {
    const std::string_view n = nameOf(item);
    if (n.empty() || n == "COMPATIBLE" || (!nonServers.empty() && nonServers.contains(n))) continue;
    bool& was = seen[n];
    if (was) continue;
    was = true;
    out.emplace_back(n);
  }
  return out;
}

}  // namespace

Result detail::injectWith(Node& cfg, const std::vector<Landing>& landing, const std::vector<Rule>& rules,
                          Renames renames) {
  Result r;
  r.Renamed = std::move(renames);
  // Every proxy can be named (a rule may send traffic to a direct outbound of the profile), but
  // only proxy servers are nodes.
  std::vector<std::string> others;  // the proxies that are no servers
  if (const Node* proxies = cfg.find("proxies"); proxies != nullptr && proxies->isSeq()) {
    r.Nodes.reserve(proxies->items.size());
    for (const Node& p : proxies->items) {
      if (!p.isMap()) continue;
      const Node* name = p.find("name");
      std::string n = name != nullptr && name->isText() ? std::string(name->text) : yaml::textForm(name);
      if (n.empty()) continue;
      const Node* type = p.find("type");
      const bool server = type != nullptr && type->isText() ? detail::isServerType(type->text)
                                                            : detail::isServerType(yaml::textForm(type));
      (server ? r.Nodes : others).push_back(std::move(n));
    }
  }
  const detail::TextSet nonServers(others.begin(), others.end());
  // Views of r.Nodes and of the others (and later of r.LandingNames), which do not change
  // while the index lives.
  std::vector<std::string_view> allNames(r.Nodes.begin(), r.Nodes.end());
  allNames.insert(allNames.end(), others.begin(), others.end());
  detail::NameIndex subscription(std::move(allNames));
  subscription.setOriginals(r.Renamed);
  r.LandingNames = injectLandingWith(cfg, subscription, landing);
  const std::vector<std::string>& landingNames = r.LandingNames;

  // The landing records that were added, each name once, in the order given.
  std::vector<const Landing*> placed;
  {
    detail::TextSet wanted(landingNames.begin(), landingNames.end());
    for (const Landing& l : landing) {
      if (wanted.erase(l.Name) != 0) placed.push_back(&l);
    }
  }
  std::vector<std::string_view> all(r.Nodes.begin(), r.Nodes.end());
  all.insert(all.end(), landingNames.begin(), landingNames.end());
  const std::vector<std::string_view> landingViews(landingNames.begin(), landingNames.end());

  r.MainGroup = "GLOBAL";

  // What the core knows by name, made when a group picks its members by pattern.
  std::unique_ptr<detail::CoreNames> core;
  auto coreNames = [&]() -> detail::CoreNames& {
    if (core == nullptr) core = std::make_unique<detail::CoreNames>(cfg);
    return *core;
  };

  bool sawSelect = false;
  Node* groups = cfg.find("proxy-groups");
  if (groups != nullptr && groups->isSeq()) {
    for (Node& g : groups->items) {
      if (!g.isMap() || yaml::textForm(g.find("type")) != "select") continue;
      const bool main = !sawSelect;
      sawSelect = true;
      Node& list = detail::textList(g, "proxies");
      const detail::GroupShape shape(g);
      // The main group lists every node of the subscription and every landing node; later
      // select groups gain the landing nodes only. A name the core lists already is not added
      // again, nor one the group's exclusions would drop, nor, in a group that takes the
      // profile's proxies by pattern, a subscription node the pattern leaves out.
      std::vector<std::string_view> missing;
      const std::vector<std::string_view>& names = main ? all : landingViews;
      if (shape.plain()) {
        // The names the list already starts with, in the same order (a main group that lists
        // every node), are there; only the others are looked for.
        std::size_t leading = 0;
        while (leading < names.size() && leading < list.items.size() &&
               list.items[leading].text == names[leading]) {
          ++leading;
        }
        const std::span<const std::string_view> wanted(names.begin() + static_cast<std::ptrdiff_t>(leading),
                                                       names.end());
        if (wanted.size() <= kScanNames) {
          // A few landing nodes against thousands of members: scanning beats hashing them all.
          for (const std::string_view name : wanted) {
            const auto listed = [&](const Node& item) { return item.text == name; };
            if (std::none_of(list.items.begin(), list.items.end(), listed) &&
                std::find(missing.begin(), missing.end(), name) == missing.end()) {
              missing.push_back(name);
            }
          }
        } else {
          std::unordered_set<std::string_view> present;
          present.reserve(list.items.size());
          for (const Node& item : list.items) present.insert(item.text);
          for (const std::string_view name : wanted) {
            if (present.insert(name).second) missing.push_back(name);
          }
        }
      } else if (!names.empty()) {
        detail::CoreNames& known = coreNames();
        const detail::CoreNames::Members listed = known.members(g, shape);
        detail::TextSet present(listed.names.begin(), listed.names.end());
        const detail::TextSet landed(landingNames.begin(), landingNames.end());
        for (const std::string_view name : names) {
          if (present.contains(name)) continue;
          if (shape.includeProxies && !landed.contains(name)) continue;
          const detail::CoreNames::Entry* e = known.find(name);
          if (shape
                  .dropped(name, e != nullptr ? std::string_view(e->word) : std::string_view(),
                           known.budget())
                  .value_or(false)) {
            continue;
          }
          present.emplace(name);
          missing.push_back(name);
        }
      }
      list.items.reserve(list.items.size() + missing.size());
      for (std::string_view name : missing) list.items.push_back(Node::string(std::string(name)));

      if (!placed.empty()) {
        std::vector<std::string_view> members;
        members.reserve(list.items.size());
        for (const Node& item : list.items) members.push_back(item.text);
        const auto order = detail::placeOrder(members, placed, main, subscription);
        if (!order.empty()) reorder(list.items, order);
      }
      if (main) {
        if (std::string name = yaml::textForm(g.find("name")); !name.empty()) r.MainGroup = std::move(name);
        if (shape.plain()) {
          r.Options = choices(list.items, nonServers);  // textList made every entry a non-empty text
        } else {
          r.Options = choices(coreNames().members(g, shape).names, nonServers);
        }
      }
    }
    MemberLists lists;
    for (const Node& g : groups->items) {
      if (!g.isMap()) continue;
      std::string name = yaml::textForm(g.find("name"));
      if (name.empty()) continue;
      std::string type = yaml::textForm(g.find("type"));
      r.Groups.push_back(
          Group{std::move(name), type.empty() ? "select" : std::move(type), lists.of(g.find("proxies"))});
    }
  }
  if (!sawSelect) r.Options.assign(all.begin(), all.end());
  // The rules' targets are resolved against every proxy the profile now holds: the landing
  // nodes were added after the subscription's.
  if (!rules.empty()) {
    for (const std::string& name : r.LandingNames) subscription.add(name);
    injectRulesWith(cfg, rules, subscription);
  }
  r.Local = std::move(others);  // the index that viewed them is done
  return r;
}

tavo::Result<Result> InspectWith(std::string_view profile, const std::vector<Landing>& landing, bool strip) {
  auto cfg = detail::decodeBorrowed(profile);
  if (!cfg) return fail(cfg.error());
  detail::Renames renames;
  if (strip) renames = detail::stripTagsWith(*cfg);
  return detail::injectWith(*cfg, landing, {}, std::move(renames));
}

tavo::Result<Result> detail::Inspect(std::string_view profile) {
  return InspectWith(profile, {}, false);
}

std::string AutoName(const std::vector<std::string>& names) {
  for (const char* preferred : {"Fallback", "Auto"}) {
    for (const std::string& n : names) {
      if (n == preferred) return n;
    }
  }
  return names.empty() ? std::string() : names.front();
}

tavo::Result<std::map<std::string, Endpoint>> Endpoints(std::string_view profile,
                                                        const std::vector<Landing>& landing, bool strip) {
  auto cfg = detail::decodeBorrowed(profile);
  if (!cfg) return fail(cfg.error());
  if (strip) detail::stripTags(*cfg);
  std::map<std::string, Endpoint> out;
  auto consider = [&](const std::string& name, const Node& proxy) {
    std::string host = yaml::textForm(proxy.find("server"));
    const std::int64_t port = text::atoi(yaml::textForm(proxy.find("port"))).value_or(0);
    if (name.empty() || host.empty() || port < 1 || port > 65535) return;
    if (udpOnlyTypes().contains(text::asciiLower(yaml::textForm(proxy.find("type"))))) return;
    out[name] = Endpoint{std::move(host), static_cast<int>(port)};
  };
  for (const Node& p : cfg->find("proxies")->items) {
    if (p.isMap()) consider(yaml::textForm(p.find("name")), p);
  }
  for (const Landing& l : landing) {
    if (auto parsed = ParseLanding(l.RawYAML)) consider(l.Name, *parsed);
  }
  return out;
}

}  // namespace tavo::patch
