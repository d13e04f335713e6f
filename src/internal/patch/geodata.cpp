// Which geodata files a configuration makes the core load: the core reads them (and downloads
// a missing one) while it parses the rules and the DNS section, before it answers at all.
#include <string_view>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"

namespace tavo::patch {

namespace {

using yaml::Node;

// Notes what a rule of this type and payload needs.
void noteRule(std::string_view type, std::string_view payload, GeoUse& use) {
  const std::string t = text::toUpper(text::trimSpace(type));
  if (t == "GEOIP" || t == "SRC-GEOIP") {
    // LAN is the core's own list of private ranges.
    if (text::toLower(text::trimSpace(payload)) != "lan") use.GeoIP = "GEOIP rules";
  } else if (t == "GEOSITE") {
    use.GeoSite = "GEOSITE rules";
  } else if (t == "IP-ASN" || t == "SRC-IP-ASN") {
    use.ASN = "IP-ASN rules";
  }
}

// The rules inside a logical rule's payload, "((GEOIP,CN),(NETWORK,UDP))": every "(" that
// opens a rule is followed by its type and its payload.
void noteNested(std::string_view line, GeoUse& use) {
  for (std::size_t at = line.find('('); at != std::string_view::npos; at = line.find('(', at + 1)) {
    const std::string_view rest = line.substr(at + 1);
    const std::size_t typeEnd = rest.find_first_of(",()");
    if (typeEnd == std::string_view::npos || rest[typeEnd] != ',') continue;
    const std::string_view after = rest.substr(typeEnd + 1);
    noteRule(rest.substr(0, typeEnd), after.substr(0, after.find_first_of(",()")), use);
  }
}

void noteRules(const Node* rules, GeoUse& use) {
  detail::forEachText(rules, [&](std::string_view line) {
    const std::size_t comma = line.find(',');
    const std::string type = text::toUpper(text::trimSpace(line.substr(0, comma)));
    if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE") {
      noteNested(line, use);
      return;
    }
    if (comma == std::string_view::npos) return;
    const std::string_view rest = line.substr(comma + 1);
    noteRule(type, rest.substr(0, rest.find(',')), use);
  });
}

bool isTrue(const Node* n) {
  return n != nullptr && n->kind == yaml::Kind::Bool && yaml::textForm(*n) == "true";
}

}  // namespace

GeoUse detail::UsedGeoData(const Node& cfg) {
  GeoUse use;
  use.DatMode = isTrue(cfg.find("geodata-mode"));
  noteRules(cfg.find("rules"), use);
  if (const Node* sub = cfg.find("sub-rules"); sub != nullptr && sub->isMap()) {
    for (const auto& e : sub->entries) noteRules(&e.value, use);
  }

  const Node* dns = cfg.find("dns");
  if (dns == nullptr || !dns->isMap()) return use;
  // The fallback filter tests answers against the GeoIP database (geoip: true is the
  // default), but only when there are fallback servers at all.
  if (!yaml::texts(dns->find("fallback")).empty() && use.GeoIP.empty()) {
    const Node* filter = dns->find("fallback-filter");
    const Node* geoip = filter != nullptr && filter->isMap() ? filter->find("geoip") : nullptr;
    const Node* code = filter != nullptr && filter->isMap() ? filter->find("geoip-code") : nullptr;
    const bool off = geoip != nullptr && geoip->kind == yaml::Kind::Bool && yaml::textForm(*geoip) == "false";
    if (!off && (code == nullptr || text::toLower(yaml::textForm(*code)) != "lan")) {
      use.GeoIP = "the DNS fallback filter";
    }
  }
  if (const Node* policy = dns->find("nameserver-policy");
      policy != nullptr && policy->isMap() && use.GeoSite.empty()) {
    for (const auto& e : policy->entries) {
      if (text::toLower(std::string_view(e.key)).starts_with("geosite:")) {
        use.GeoSite = "geosite: keys of the DNS nameserver policy";
        break;
      }
    }
  }
  return use;
}

}  // namespace tavo::patch
