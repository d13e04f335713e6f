// Landing nodes: the user's own proxy mappings checked, added to the proxies (dialled through a
// relay when one is named) and placed inside the select groups at the position asked for.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"

namespace tavo::patch {

tavo::Result<yaml::Node> ParseLanding(std::string_view rawYAML) {
  auto doc = yaml::parse(rawYAML);
  if (!doc) return fail(wrap("landing yaml", doc.error()));
  if (!doc->isMap()) return fail("landing yaml must be a single proxy mapping (type / server / port \u2026)");
  for (const char* key : {"type", "server", "port"}) {
    if (yaml::textForm(doc->find(key)).empty()) return fail("landing yaml is missing " + text::quote(key));
  }
  if (doc->find("dialer-proxy") != nullptr)
    return fail("landing yaml must not contain dialer-proxy (use --relay)");
  doc->erase("name");
  return std::move(*doc);
}

std::string LandingProtocol(std::string_view rawYAML) {
  auto m = ParseLanding(rawYAML);
  return m ? yaml::textForm(m->find("type")) : std::string();
}

bool ValidPosition(std::string_view position) {
  return position == "end" || position == "top" || position == "after";
}

std::vector<std::string> detail::injectLanding(yaml::Node& cfg,
                                               const std::vector<std::string>& subscriptionNames,
                                               const std::vector<Landing>& landing) {
  const NameIndex subscription(subscriptionNames);
  return injectLandingWith(cfg, subscription, landing);
}

std::vector<std::string> detail::injectLandingWith(yaml::Node& cfg, const NameIndex& subscription,
                                                   const std::vector<Landing>& landing) {
  std::vector<std::string> added;
  if (landing.empty()) return added;
  yaml::Node* proxies = cfg.find("proxies");
  if (proxies == nullptr || !proxies->isSeq()) proxies = &cfg.set("proxies", yaml::Node::seq());
  auto taken = [&](const std::string& name) {
    return subscription.contains(name) || std::find(added.begin(), added.end(), name) != added.end();
  };
  for (const Landing& l : landing) {
    if (l.Name.empty() || taken(l.Name)) continue;
    auto node = ParseLanding(l.RawYAML);
    if (!node) continue;
    // The name goes first, where a reader of the runtime file looks for it.
    node->entries.insert(node->entries.begin(), yaml::Entry{"name", yaml::Node::string(l.Name), false});
    if (!l.Relay.empty()) {
      if (std::string relay = subscription.resolve(l.Relay); !relay.empty()) {
        node->set("dialer-proxy", yaml::Node::string(std::move(relay)));
      }
    }
    proxies->push(std::move(*node));
    added.push_back(l.Name);
  }
  return added;
}

std::vector<std::size_t> detail::placeOrder(const std::vector<std::string_view>& members,
                                            const std::vector<const Landing*>& placed, bool mainGroup,
                                            const NameIndex& subscription) {
  // Where each landing node stands in the list (first occurrence), and the rest of the list.
  // There are few landing nodes and thousands of members: a plain scan of the names is cheaper
  // than hashing every member.
  std::vector<std::string_view> names;
  std::vector<std::size_t> at;
  for (const Landing* l : placed) {
    names.push_back(l->Name);
    at.push_back(members.size());
  }
  std::vector<std::size_t> rest;
  rest.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::size_t k = 0;
    while (k < names.size() && names[k] != members[i]) ++k;
    if (k == names.size()) {
      rest.push_back(i);
    } else if (at[k] == members.size()) {
      at[k] = i;
    }
  }
  std::vector<const Landing*> here;
  std::vector<std::size_t> hereAt;
  std::unordered_set<std::string_view> taken;
  for (std::size_t k = 0; k < placed.size(); ++k) {
    if (at[k] == members.size() || !taken.insert(names[k]).second) continue;  // absent, or seen
    here.push_back(placed[k]);
    hereAt.push_back(at[k]);
  }
  if (here.empty()) return {};

  // The subscription nodes of this group are the anchors a landing node may follow. The first
  // few names asked about are looked for by a scan of the group; after that (an anchor typed so
  // loosely that thousands of names match it) by a set of the group's members.
  constexpr std::size_t kGroupScans = 8;
  std::size_t asked = 0;
  ViewMap<bool> inRest;
  const NameIndex::Filter inGroup = [&](std::string_view name) {
    if (!subscription.contains(name)) return false;
    if (++asked <= kGroupScans) {
      return std::any_of(rest.begin(), rest.end(), [&](std::size_t i) { return members[i] == name; });
    }
    if (inRest.empty()) {
      inRest = ViewMap<bool>(rest.size());
      for (std::size_t i : rest) inRest[members[i]] = true;
    }
    return inRest.contains(name);
  };

  std::vector<std::size_t> top, end;
  std::unordered_map<std::size_t, std::vector<std::size_t>> attached;  // anchor index -> landing indexes
  for (std::size_t h = 0; h < here.size(); ++h) {
    const Landing* l = here[h];
    const std::size_t self = hereAt[h];
    if (l->Position == "top" && mainGroup) {
      top.push_back(self);
      continue;
    }
    if (l->Position == "after" && !l->After.empty()) {
      if (std::string anchor = subscription.resolve(l->After, &inGroup); !anchor.empty()) {
        for (std::size_t i : rest) {
          if (members[i] == anchor) {
            attached[i].push_back(self);
            break;
          }
        }
        continue;
      }
    }
    end.push_back(self);
  }

  std::vector<std::size_t> out;
  out.reserve(members.size());
  out.insert(out.end(), top.begin(), top.end());
  for (std::size_t i : rest) {
    out.push_back(i);
    // Attached names follow the first occurrence of their anchor only.
    if (auto it = attached.find(i); it != attached.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  }
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

std::vector<std::string> detail::placeLanding(const std::vector<std::string>& members,
                                              const std::unordered_set<std::string>& subscriptionNames,
                                              const std::vector<Landing>& placed, bool mainGroup) {
  const std::vector<std::string_view> views(members.begin(), members.end());
  std::vector<const Landing*> records;
  for (const Landing& l : placed) records.push_back(&l);
  const NameIndex index(std::vector<std::string_view>(subscriptionNames.begin(), subscriptionNames.end()));
  const auto order = placeOrder(views, records, mainGroup, index);
  if (order.empty()) return members;
  std::vector<std::string> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.push_back(members[i]);
  return out;
}

}  // namespace tavo::patch
