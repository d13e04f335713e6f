// Custom rules: the accepted types, and their merge into the profile's rule list (front rules
// first, back rules just before the catch-all), targets resolved against the node names.
#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"

namespace tavo::patch {

std::string Rule::Line() const {
  return Type + "," + Payload + "," + Target;
}

const std::vector<std::string>& RuleTypes() {
  static const std::vector<std::string> kTypes = {
      "DOMAIN", "DOMAIN-SUFFIX", "DOMAIN-KEYWORD", "DOMAIN-REGEX", "IP-CIDR",  "IP-CIDR6",
      "GEOIP",  "GEOSITE",       "SRC-IP-CIDR",    "DST-PORT",     "SRC-PORT", "PROCESS-NAME",
  };
  return kTypes;
}

bool detail::ValidRuleType(std::string_view type) {
  const std::string u = text::toUpper(type);
  const auto& types = RuleTypes();
  return std::find(types.begin(), types.end(), u) != types.end();
}

void detail::injectRules(yaml::Node& cfg, const std::vector<Rule>& rules) {
  const NameViews names = proxyNameViews(cfg);
  const NameIndex candidates(names.names);
  injectRulesWith(cfg, rules, candidates);
}

void detail::injectRulesWith(yaml::Node& cfg, const std::vector<Rule>& rules, const NameIndex& candidates) {
  if (rules.empty()) return;
  // The profile's rules read as texts, where they are: the custom rules go in among them.
  yaml::List<yaml::Node>& existing = textList(cfg, "rules").items;
  std::vector<std::string> groupNames;
  if (const yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
    for (const yaml::Node& g : groups->items) {
      if (g.isMap()) groupNames.push_back(yaml::textForm(g.find("name")));
    }
  }
  auto known = [&](std::string_view name) {
    return candidates.contains(name) ||
           std::find(groupNames.begin(), groupNames.end(), name) != groupNames.end();
  };

  std::vector<yaml::Node> front, back;
  for (const Rule& r : rules) {
    if (r.Type.empty() || r.Payload.empty() || r.Target.empty()) continue;
    Rule resolved = r;
    if (!known(r.Target)) {
      // Groups are not candidates; an unresolved target (DIRECT, REJECT ...) stays as written.
      if (std::string node = candidates.resolve(r.Target); !node.empty()) resolved.Target = std::move(node);
    }
    (r.Front ? front : back).push_back(yaml::Node::string(resolved.Line()));
  }

  std::size_t catchAll = existing.size();
  for (std::size_t i = 0; i < existing.size(); ++i) {
    std::string_view line = existing[i].text;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (text::toUpper(line.substr(0, 6)) == "MATCH,") {
      catchAll = i;
      break;
    }
  }

  // The back rules first, so that the catch-all's place still holds.
  existing.insert(existing.begin() + catchAll, std::make_move_iterator(back.begin()),
                  std::make_move_iterator(back.end()));
  existing.insert(existing.begin(), std::make_move_iterator(front.begin()),
                  std::make_move_iterator(front.end()));
}

}  // namespace tavo::patch
