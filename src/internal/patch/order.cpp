// Ordering of rules and proxies: custom rules merged into the profile's rule list, landing
// nodes added to the proxies and placed inside the select groups.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"

namespace tavo::patch {

// Edits a decoded proxy configuration in three steps: nodes the user supplies are added to the
// proxies, moved inside a group's member list, and the user's rules are merged into the rule list.
// injectLanding parses each record with ParseLanding and returns the names it really added.
// placeLanding works on plain name lists and returns a new order without touching the tree.
// injectRules resolves targets against the proxies and groups the tree holds at that moment, so
// nodes that rules refer to must be added before it runs.
std::string Rule::Line() const { return Type + "," + Payload + "," + Target; }

const std::vector<std::string>& RuleTypes() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const std::vector<std::string> kTypes = {
      "DOMAIN",  "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "IP-CIDR",  "IP-CIDR6",
      "GEOIP",   "GEOSITE",       "SRC-IP-CIDR",    "DST-PORT",     "SRC-PORT", "PROCESS-NAME",
  };
  return kTypes;
}

// Letter case is ignored, so "domain-suffix" passes, but spaces are not trimmed and " DOMAIN"
// fails.
bool ValidRuleType(std::string_view type) {
  const std::string u = detail::upper(type);
  const auto& types = RuleTypes();
  return std::find(types.begin(), types.end(), u) != types.end();
}

// With no rules the tree is left untouched. Otherwise the whole list is rebuilt as text entries
// and replaces the old one.
void injectRules(yaml::Node& cfg, const std::vector<Rule>& rules) {
  if (rules.empty()) return;
  std::vector<std::string> existing = yaml::texts(cfg.find("rules"));
  const std::vector<std::string> names = proxyNames(cfg);
  // Exact names of proxies and groups. A target found here is written as given and skips
  // ResolveName, so a group name cannot be mistaken for a loosely typed node name.
  std::unordered_set<std::string> known(names.begin(), names.end());
  if (const yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
    for (const yaml::Node& g : groups->items) {
      if (g.isMap()) known.insert(yaml::textForm(g.find("name")));
    }
  }

  std::vector<std::string> front, back;
  for (const Rule& r : rules) {
    if (r.Type.empty() || r.Payload.empty() || r.Target.empty()) continue;
    Rule resolved = r;
    if (!known.contains(r.Target)) {
      // Groups are not candidates; an unresolved target (DIRECT, REJECT ...) stays as written.
      if (std::string node = ResolveName(r.Target, names); !node.empty()) resolved.Target = std::move(node);
    }
    (r.Front ? front : back).push_back(resolved.Line());
  }

  // Rules are tried from the top and MATCH accepts everything, so back rules must stand before it
  // to have any effect. With existing [A, MATCH,X], front [F] and back [B], catchAll is 1 and the
  // result is F, A, B, MATCH,X. Without a MATCH line it stays at the size, and back rules go last.
  std::size_t catchAll = existing.size();
  for (std::size_t i = 0; i < existing.size(); ++i) {
    std::string_view line = existing[i];
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (detail::upper(line).starts_with("MATCH,")) {
      catchAll = i;
      break;
    }
  }

  yaml::Node out = yaml::Node::seq();
  out.items.reserve(front.size() + existing.size() + back.size());
  auto add = [&](std::string s) { out.items.push_back(yaml::Node::string(std::move(s))); };
  for (auto& s : front) add(std::move(s));
  for (std::size_t i = 0; i < catchAll; ++i) add(std::move(existing[i]));
  for (auto& s : back) add(std::move(s));
  for (std::size_t i = catchAll; i < existing.size(); ++i) add(std::move(existing[i]));
  cfg.set("rules", std::move(out));
}

// Fails with a message on the first problem found. The mapping's own name is dropped because
// injectLanding writes the record's Name instead.
tavo::Result<yaml::Node> ParseLanding(std::string_view rawYAML) {
  auto doc = yaml::parse(rawYAML);
  if (!doc) return fail(wrap("landing yaml", doc.error()));
  if (!doc->isMap()) return fail("landing yaml must be a single proxy mapping (type / server / port \u2026)");
  for (const char* key : {"type", "server", "port"}) {
    if (yaml::textForm(doc->find(key)).empty()) return fail("landing yaml is missing " + text::quote(key));
  }
  // injectLanding sets this key from the record's Relay, so a value in the user's text would
  // compete with it.
  if (doc->find("dialer-proxy") != nullptr) return fail("landing yaml must not contain dialer-proxy (use --relay)");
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

std::vector<std::string> injectLanding(yaml::Node& cfg, const std::vector<std::string>& subscriptionNames,
                                       const std::vector<Landing>& landing) {
  std::vector<std::string> added;
  if (landing.empty()) return added;
  yaml::Node* proxies = cfg.find("proxies");
  if (proxies == nullptr || !proxies->isSeq()) proxies = &cfg.set("proxies", yaml::Node::seq());
  // Seeded with the subscription's names and extended with each added node, so a clash keeps the
  // earlier holder and skips the later record.
  std::unordered_set<std::string> taken(subscriptionNames.begin(), subscriptionNames.end());
  for (const Landing& l : landing) {
    if (l.Name.empty() || taken.contains(l.Name)) continue;
    auto node = ParseLanding(l.RawYAML);
    if (!node) continue;
    // The name goes first, where a reader of the runtime file looks for it.
    node->entries.insert(node->entries.begin(), yaml::Entry{"name", yaml::Node::string(l.Name), false});
    if (!l.Relay.empty()) {
      // Candidates are subscription names alone, so one landing node cannot be the relay of
      // another. A relay that resolves to nothing leaves the node without dialer-proxy.
      if (std::string relay = ResolveName(l.Relay, subscriptionNames); !relay.empty()) {
        node->set("dialer-proxy", yaml::Node::string(std::move(relay)));
      }
    }
    proxies->push(std::move(*node));
    taken.insert(l.Name);
    added.push_back(l.Name);
  }
  return added;
}

// Takes the landing names out of the list, then writes the others back with each landing name at
// its place. In the main group, [A, L1, B, L2] with L1 at "top" and L2 "after" A becomes [L1, A,
// L2, B].
std::vector<std::string> placeLanding(const std::vector<std::string>& members,
                                      const std::unordered_set<std::string>& subscriptionNames,
                                      const std::vector<Landing>& placed, bool mainGroup) {
  const std::unordered_set<std::string> memberSet(members.begin(), members.end());
  std::vector<const Landing*> here;
  std::unordered_set<std::string> hereNames;
  for (const Landing& l : placed) {
    // Records absent from the list are passed over, and the first record of a name wins. The order
    // of placed is kept among nodes that share a position.
    if (memberSet.contains(l.Name) && hereNames.insert(l.Name).second) here.push_back(&l);
  }
  if (here.empty()) return members;

  std::vector<std::string> rest;
  std::vector<std::string> anchors;
  std::unordered_set<std::string> anchorSet;
  for (const std::string& m : members) {
    // Drops every occurrence of a landing name; it is written back once, so the result can be
    // shorter than members.
    if (hereNames.contains(m)) continue;
    rest.push_back(m);
    // A member listed twice is one anchor, so that it does not look ambiguous.
    if (subscriptionNames.contains(m) && anchorSet.insert(m).second) anchors.push_back(m);
  }

  std::vector<std::string> top, end;
  std::unordered_map<std::string, std::vector<std::string>> attached;
  for (const Landing* l : here) {
    // In other groups "top" falls through to the end, as does "after" with an empty or unresolved
    // anchor.
    if (l->Position == "top" && mainGroup) {
      top.push_back(l->Name);
      continue;
    }
    if (l->Position == "after" && !l->After.empty()) {
      // Anchors are taken from rest, so the loop that writes rest meets the chosen one; a name
      // from outside this list would lose the node.
      if (std::string anchor = ResolveName(l->After, anchors); !anchor.empty()) {
        attached[anchor].push_back(l->Name);
        continue;
      }
    }
    end.push_back(l->Name);
  }

  std::vector<std::string> out;
  out.reserve(members.size());
  out.insert(out.end(), top.begin(), top.end());
  for (const std::string& m : rest) {
    out.push_back(m);
    // Attached names follow the first occurrence of their anchor only.
    if (auto it = attached.find(m); it != attached.end()) {
      out.insert(out.end(), it->second.begin(), it->second.end());
      attached.erase(it);
    }
  }
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

}  // namespace tavo::patch
