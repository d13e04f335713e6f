// The DNS section of the runtime configuration: the listener and upstreams of each DNS mode,
// real-IP resolution (nameserver policy for domestic and foreign domains, the sniffer), fake-IP
// exemptions for domains the user's rules send DIRECT, and DIRECT rules for the resolvers.
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/brand/brand.h"
#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::patch::detail {

using yaml::Node;

namespace {

// patchDNS sets this address in every mode, over whatever the profile had; realIPDNS uses it only
// when it has to make the section itself.
constexpr std::string_view kDNSListen = "127.0.0.1:1053";
constexpr std::string_view kDnsmasqUpstream = "127.0.0.1:53";
// These are plain IP addresses, so using them needs no earlier lookup.
const std::vector<std::string> kDomesticResolvers = {"223.5.5.5", "119.29.29.29"};

// Blanks around the parts are trimmed and empty parts dropped: "a, ,b" gives "a" and "b".
std::vector<std::string> listSetting(std::string_view value) {
  std::vector<std::string> out;
  for (const std::string_view part : text::split(value, ',')) {
    std::string_view t = text::trimSpace(part);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

const std::vector<std::string>& overseasResolvers() {
  static const std::vector<std::string> v = listSetting(brand::config::kOverseasDNS);
  return v;
}

const std::vector<std::string>& foreignDomains() {
  static const std::vector<std::string> v = listSetting(brand::config::kForeignDomains);
  return v;
}

// Only a real YAML boolean counts. A missing node or the text "true" gives false for either value,
// so isBoolean(n, false) is not the opposite of isBoolean(n, true).
bool isBoolean(const Node* n, bool value) {
  return n != nullptr && n->kind == yaml::Kind::Bool && yaml::textForm(n) == (value ? "true" : "false");
}

}  // namespace

// A mode other than "custom" and "dnsmasq" changes only the listen address and leaves the
// upstreams as they are. An existing section keeps its own "enable".
void patchDNS(Node& cfg, std::string_view mode, const std::vector<std::string>& servers) {
  Node* dns = cfg.find("dns");
  if (dns == nullptr || !dns->isMap()) {
    Node fresh = Node::map();
    fresh.set("enable", Node::boolean(true));
    dns = &cfg.set("dns", std::move(fresh));
  }
  dns->set("listen", Node::string(std::string(kDNSListen)));
  if (mode == "custom") {
    dns->set("nameserver", Node::strings(servers));
    // Custom servers may be given by host name, and the core looks those names up through
    // default-nameserver. The profile's own list stays when it has one.
    if (yaml::texts(dns->find("default-nameserver")).empty()) {
      dns->set("default-nameserver", Node::strings(kDomesticResolvers));
    }
  } else if (mode == "dnsmasq") {
    dns->set("nameserver", Node::strings({std::string(kDnsmasqUpstream)}));
  }
}

// Keys come in rule order, each once: "DOMAIN,A.cn,DIRECT" gives "a.cn" and
// "DOMAIN-SUFFIX,.b.cn,DIRECT" gives "+.b.cn".
std::vector<std::string> directDomains(const Node& cfg) {
  std::vector<std::string> keys;
  TextSet seen;
  std::vector<std::string_view> f;
  forEachText(cfg.find("rules"), [&](std::string_view line) {
    text::split(line, ',', f);
    if (f.size() < 3 || !text::equalFold(text::trimSpace(f[2]), "DIRECT")) return;
    const std::string payload = text::toLower(text::trimSpace(f[1]));
    // Such a payload is no plain domain, and a colon could make the core read the key as a
    // prefixed one, like "geosite:".
    if (payload.empty() || text::containsAny(payload, " *:/")) return;
    const std::string type = text::toUpper(text::trimSpace(f[0]));
    std::string key;
    if (type == "DOMAIN") {
      key = payload;
    } else if (type == "DOMAIN-SUFFIX") {
      key = "+." + std::string(dropDot(payload));
    } else {
      return;
    }
    if (seen.insert(key).second) keys.push_back(std::move(key));
  });
  // When a rule has already given "+.cn", it keeps that rule's place instead of moving to the end.
  if (!seen.contains("+.cn")) keys.push_back("+.cn");
  return keys;
}

// Rules of other types are passed over even when they stand earlier, so this is not the full
// routing decision of the core.
std::string ruleTarget(const Node& cfg, std::string_view domain) {
  const std::string d = text::toLower(domain);
  std::string target;
  bool done = false;
  std::vector<std::string_view> f;
  forEachText(cfg.find("rules"), [&](std::string_view line) {
    // forEachText cannot be stopped early; the flag keeps later lines from replacing the first
    // match.
    if (done) return;
    text::split(line, ',', f);
    if (f.size() < 3) return;
    const std::string type = text::toUpper(text::trimSpace(f[0]));
    if (type != "DOMAIN" && type != "DOMAIN-SUFFIX") return;
    const std::string payload = text::toLower(dropDot(text::trimSpace(f[1])));
    // The added dot holds the suffix to whole labels: "b.cn" matches "b.cn" and "a.b.cn", but not
    // "ab.cn".
    const bool match = payload == d || (type == "DOMAIN-SUFFIX" && d.ends_with("." + payload));
    if (!match) return;
    target = text::toUpper(text::trimSpace(f[2]));
    done = true;
  });
  return target;
}

// Each resolver is cut down to its host: "Dns.Example:853/q" loses the path, then the port, and
// becomes "DOMAIN,dns.example,DIRECT".
void pinDirectDNS(Node& cfg, const std::vector<std::string>& resolvers) {
  std::vector<std::string> existing = yaml::texts(cfg.find("rules"));
  std::unordered_set<std::string> known(existing.begin(), existing.end());
  std::vector<std::string> pinned;
  for (const std::string& resolver : resolvers) {
    std::string_view rest = resolver;
    if (const auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
    if (const auto p = rest.find_first_of("/?#"); p != std::string_view::npos) rest = rest.substr(0, p);
    std::string host(rest);
    if (auto hostPort = url::splitHostPort(rest)) host = std::move(hostPort->host);
    // The host goes into the rule as it stands, so brackets left around an IPv6 address must come
    // off. A host of nothing but brackets becomes empty and is skipped.
    const auto first = host.find_first_not_of("[]");
    host = first == std::string::npos ? std::string()
                                      : host.substr(first, host.find_last_not_of("[]") - first + 1);
    if (host.empty()) continue;
    std::string rule;
    if (const std::optional<url::IP> ip = url::parseIP(host); !ip) {
      rule = "DOMAIN," + text::toLower(host) + ",DIRECT";
    } else if (ip->isV4()) {
      // The /32, like the /128 below, covers this one address. These rules stand first, so without
      // no-resolve the core would look up domain names just to test them.
      rule = "IP-CIDR," + host + "/32,DIRECT,no-resolve";
    } else {
      rule = "IP-CIDR6," + host + "/128,DIRECT,no-resolve";
    }
    // The set starts with the existing rules, so a repeated resolver is pinned once and a rule
    // already present, letter for letter, stays where it is.
    if (known.insert(rule).second) pinned.push_back(std::move(rule));
  }
  if (pinned.empty()) return;
  pinned.insert(pinned.end(), std::make_move_iterator(existing.begin()),
                std::make_move_iterator(existing.end()));
  cfg.set("rules", Node::strings(pinned));
}

void realIPDNS(Node& cfg) {
  Node dns;
  if (Node* current = cfg.find("dns"); current != nullptr && current->isMap()) {
    // The section is worked on outside cfg until it is set back below; in between, nothing may
    // read "dns" from cfg.
    dns = std::move(*current);
  } else {
    dns = Node::map();
    dns.set("enable", Node::boolean(true));
    dns.set("listen", Node::string(std::string(kDNSListen)));
  }
  dns.set("enhanced-mode", Node::string("redir-host"));
  dns.erase("fake-ip-range");
  dns.erase("fake-ip-filter");

  // This must be read before "nameserver" is overwritten below. The profile's direct resolvers
  // come first, then its general ones; if neither is set, or the list equals the overseas one, the
  // domestic resolvers are used.
  std::vector<std::string> direct = yaml::texts(dns.find("direct-nameserver"));
  if (direct.empty()) direct = yaml::texts(dns.find("nameserver"));
  if (direct.empty() || direct == overseasResolvers()) direct = kDomesticResolvers;

  dns.set("nameserver", Node::strings(overseasResolvers()));
  dns.set("respect-rules", Node::boolean(true));
  // With respect-rules, DNS queries follow the rules and may go through a proxy. Proxy server
  // names need resolvers of their own, or finding a proxy would already require one.
  for (const char* key : {"proxy-server-nameserver", "direct-nameserver"}) {
    if (yaml::texts(dns.find(key)).empty()) dns.set(key, Node::strings(direct));
  }
  dns.erase("fallback");
  dns.erase("fallback-filter");

  Node& policy = mapAt(dns, "nameserver-policy");
  // Keys the profile already has keep their servers, here and in the additions below.
  for (const std::string& key : directDomains(cfg)) {
    if (policy.find(key) == nullptr) policy.set(key, Node::strings(direct));
  }
  for (const std::string& domain : foreignDomains()) {
    const std::string key = "+." + domain;
    // A domain no rule matches has an empty target and so gets the overseas resolvers too; one
    // that the rules send DIRECT does not.
    if (ruleTarget(cfg, domain) != "DIRECT" && policy.find(key) == nullptr) {
      policy.set(key, Node::strings(overseasResolvers()));
    }
  }

  Node& providers = mapAt(cfg, "rule-providers");
  // The policy key "rule-set:cn-domain" refers to this provider by name, so it has to exist. A
  // profile's own provider of that name is kept.
  if (providers.find("cn-domain") == nullptr) {
    Node provider = Node::map();
    provider.set("type", Node::string("http"));
    provider.set("behavior", Node::string("domain"));
    provider.set("format", Node::string("mrs"));
    provider.set("url", Node::string(brand::config::kCNRuleSetURL));
    provider.set("path", Node::string("./ruleset/cn-domain.mrs"));
    provider.set("interval", Node::integer(86400));
    providers.set("cn-domain", std::move(provider));
  }

  if (policy.find("rule-set:cn-domain") == nullptr) policy.set("rule-set:cn-domain", Node::strings(direct));
  cfg.set("dns", std::move(dns));
  // Pinning waits until directDomains has read the rules; a DOMAIN rule pinned earlier would come
  // back as a policy key.
  pinDirectDNS(cfg, direct);

  // The sniffer reads host names from the traffic, so domain rules can still match connections
  // made to real addresses. It replaces the profile's whole "sniffer" section.
  Node sniffer = Node::map();
  sniffer.set("enable", Node::boolean(true));
  sniffer.set("force-dns-mapping", Node::boolean(true));
  sniffer.set("parse-pure-ip", Node::boolean(true));
  Node sniff = Node::map();
  auto ports = [](std::initializer_list<Node> values) {
    Node list = Node::seq();
    for (const Node& v : values) list.push(v);
    return list;
  };
  Node http = Node::map();
  http.set("ports", ports({Node::integer(80), Node::string("8080-8880")}));
  http.set("override-destination", Node::boolean(true));
  sniff.set("HTTP", std::move(http));
  Node tls = Node::map();
  tls.set("ports", ports({Node::integer(443), Node::integer(8443)}));
  sniff.set("TLS", std::move(tls));
  Node quic = Node::map();
  quic.set("ports", ports({Node::integer(443), Node::integer(8443)}));
  sniff.set("QUIC", std::move(quic));
  sniffer.set("sniff", std::move(sniff));
  cfg.set("sniffer", std::move(sniffer));
}

void realIPForDirect(Node& cfg, const std::vector<Rule>& rules) {
  Node* dnsAt = cfg.find("dns");
  // A missing "enable" does not count as off; only an explicit false does.
  if (dnsAt == nullptr || !dnsAt->isMap() || isBoolean(dnsAt->find("enable"), false)) return;
  if (yaml::textForm(dnsAt->find("enhanced-mode")) != "fake-ip") return;
  const std::string filterMode = text::toLower(yaml::textForm(dnsAt->find("fake-ip-filter-mode")));
  // In "whitelist" mode the listed names are the ones that get fake addresses, so adding entries
  // would do the opposite.
  if (!filterMode.empty() && filterMode != "blacklist") return;

  std::vector<std::string> filter = yaml::texts(dnsAt->find("fake-ip-filter"));
  std::unordered_set<std::string> present(filter.begin(), filter.end());
  std::vector<std::string> collected;
  for (const Rule& r : rules) {
    if (!text::equalFold(text::trimSpace(r.Target), "DIRECT")) continue;
    const std::string domain = text::toLower(dropDot(text::trimSpace(r.Payload)));
    if (domain.empty() || text::containsAny(domain, " *+:/,")) continue;
    // The merged list decides: a back rule shadowed by a subscription rule is left out.
    if (ruleTarget(cfg, domain) != "DIRECT") continue;
    const std::string type = text::toUpper(text::trimSpace(r.Type));
    std::string entry;
    if (type == "DOMAIN") {
      entry = domain;
    } else if (type == "DOMAIN-SUFFIX") {
      entry = "+." + domain;
    } else {
      continue;
    }
    // An entry the filter already had is not collected, so it gets no policy key below either.
    if (present.insert(entry).second) collected.push_back(std::move(entry));
  }
  if (collected.empty()) return;

  Node& dns = *dnsAt;
  filter.insert(filter.end(), collected.begin(), collected.end());
  dns.set("fake-ip-filter", Node::strings(filter));
  const std::vector<std::string> directNS = yaml::texts(dns.find("direct-nameserver"));
  // Without direct resolvers the filter entries are the whole change.
  if (directNS.empty()) return;
  Node& policy = mapAt(dns, "nameserver-policy");
  for (const std::string& entry : collected) {
    if (policy.find(entry) == nullptr) policy.set(entry, Node::strings(directNS));
  }
  // DNS queries go through the rules only with respect-rules, so only then do the resolvers need
  // DIRECT rules.
  if (isBoolean(dns.find("respect-rules"), true)) pinDirectDNS(cfg, directNS);
}

}  // namespace tavo::patch::detail
