// Reading the runtime configuration as the real core reads it, with its refusals and texts.
#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "platform/text/text.h"
#include "platform/yaml/yaml.h"
#include "standin.h"

namespace standin {
namespace {

using tavo::fail;
using tavo::yaml::Kind;
using tavo::yaml::Node;

const std::set<std::string> kProxyTypes = {"ss",        "ssr",       "socks5", "http",   "vmess", "vless",
                                           "snell",     "trojan",    "hysteria", "hysteria2", "wireguard",
                                           "tuic",      "direct",    "reject", "dns",    "ssh",   "mieru"};
const std::set<std::string> kGroupTypes = {"select", "url-test", "fallback", "load-balance", "relay"};
const std::set<std::string> kRuleTypes = {
    "DOMAIN",      "DOMAIN-SUFFIX", "DOMAIN-KEYWORD",     "DOMAIN-REGEX",       "GEOSITE",   "GEOIP",   "SRC-GEOIP",
    "IP-ASN",      "SRC-IP-ASN",    "IP-CIDR",            "IP-CIDR6",           "SRC-IP-CIDR", "IP-SUFFIX", "SRC-IP-SUFFIX",
    "SRC-PORT",    "DST-PORT",      "IN-PORT",            "DSCP",               "IN-TYPE",   "IN-USER", "IN-NAME",
    "PROCESS-NAME", "PROCESS-PATH", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX", "UID",       "NETWORK", "RULE-SET",
    "SUB-RULE",    "AND",           "OR",                 "NOT",                "MATCH"};
// Rules whose target is the last field, the payload everything between.
const std::set<std::string> kTargetLast = {"NOT", "OR", "AND", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX",
                                           "PROCESS-PATH-REGEX"};
const char* const kBuiltins[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};

std::string str(const Node* n) { return tavo::yaml::textForm(n); }

int integer(const Node* n) {
  if (n == nullptr) return 0;
  if (auto v = tavo::yaml::intValue(*n)) return static_cast<int>(*v);
  try {
    return std::stoi(str(n));
  } catch (...) {
    return 0;
  }
}

bool boolean(const Node* n, bool dflt) {
  if (n == nullptr || n->isNull()) return dflt;
  return str(n) == "true";
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(' ');
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

bool validCIDR(const std::string& s) {
  const auto slash = s.find('/');
  if (slash == std::string::npos) return false;
  const std::string bits = s.substr(slash + 1);
  if (bits.empty() || bits.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string addr = s.substr(0, slash);
  const int max = addr.find(':') != std::string::npos ? 128 : 32;
  if (std::stoi(bits.substr(0, 4)) > max) return false;
  return addr.find_first_not_of("0123456789abcdefABCDEF.:") == std::string::npos && !addr.empty();
}

// Orders the groups so that every group comes after the groups it contains, the way the real
// core does (groups nothing refers to end up last); a loop is an error.
Result<std::vector<const Node*>> dagSort(const std::vector<const Node*>& groups) {
  struct G {
    int indegree = 0;
    const Node* data = nullptr;
    std::vector<std::string> members;
  };
  std::map<std::string, G> graph;
  std::vector<std::string> order;  // names in the order first seen, for a stable queue
  auto touch = [&](const std::string& n) -> G& {
    if (!graph.contains(n)) order.push_back(n);
    return graph[n];
  };
  for (const Node* g : groups) {
    const std::string name = str(g->find("name"));
    G& node = touch(name);
    if (node.data != nullptr) return fail(Error("ProxyGroup " + name + ": duplicate group name"));
    node.data = g;
    node.members = tavo::yaml::texts(g->find("proxies"));
    for (const auto& m : node.members) {
      if (m == name) continue;
      touch(m).indegree++;
    }
  }
  std::vector<const Node*> sorted(groups.size());
  std::size_t index = 0;
  std::deque<std::string> queue;
  for (const auto& n : order) {
    if (graph[n].indegree == 0) queue.push_back(n);
  }
  std::set<std::string> done;
  while (!queue.empty()) {
    const std::string name = queue.front();
    queue.pop_front();
    G& node = graph[name];
    done.insert(name);
    if (node.data == nullptr) continue;
    ++index;
    sorted[groups.size() - index] = node.data;
    for (const auto& m : node.members) {
      if (--graph[m].indegree == 0) queue.push_back(m);
    }
  }
  if (index == groups.size()) return sorted;
  std::vector<std::string> loop;
  for (const auto& n : order) {
    if (!done.contains(n) && graph[n].data != nullptr) loop.push_back(n);
  }
  std::string list;
  for (const auto& n : loop) list += (list.empty() ? "" : " ") + n;
  return fail(Error("loop is detected in ProxyGroup, please check following ProxyGroups: [" + list + "]"));
}

}  // namespace

std::optional<std::string> parseMode(std::string_view s) {
  const std::string m = tavo::text::asciiLower(s);
  if (m == "rule" || m == "global" || m == "direct") return m;
  return std::nullopt;
}

std::optional<std::string> parseLogLevel(std::string_view s) {
  const std::string m = tavo::text::asciiLower(s);
  if (m == "debug" || m == "info" || m == "warning" || m == "error" || m == "silent") return m;
  return std::nullopt;
}

Result<Config> parseConfig(std::string_view text) {
  auto doc = tavo::yaml::parse(text);
  if (!doc) return fail(doc.error());
  Config c;
  if (doc->isNull()) return c;
  if (!doc->isMap()) {
    return fail(Error("yaml: unmarshal errors:\n  line 1: cannot unmarshal !!" +
                      std::string(doc->isSeq() ? "seq" : "str") + " into config.RawConfig"));
  }
  const Node& root = *doc;
  c.mixedPort = integer(root.find("mixed-port"));
  c.allowLan = boolean(root.find("allow-lan"), false);
  if (const Node* b = root.find("bind-address"); b != nullptr && !b->isNull()) c.bindAddress = str(b);
  c.ipv6 = boolean(root.find("ipv6"), true);
  if (const Node* m = root.find("mode"); m != nullptr && !m->isNull()) {
    auto mode = parseMode(str(m));
    if (!mode) return fail(Error("invalid mode"));
    c.mode = *mode;
  }
  if (const Node* l = root.find("log-level"); l != nullptr && !l->isNull()) {
    auto level = parseLogLevel(str(l));
    if (!level) return fail(Error("invalid mode"));
    c.logLevel = *level;
  }
  c.controller = str(root.find("external-controller"));
  c.secret = str(root.find("secret"));
  if (const Node* p = root.find("profile"); p != nullptr && p->isMap()) {
    c.storeSelected = boolean(p->find("store-selected"), true);
  }

  // Proxies, after the built-ins.
  std::set<std::string> names(std::begin(kBuiltins), std::end(kBuiltins));
  if (const Node* ps = root.find("proxies"); ps != nullptr && ps->isSeq()) {
    for (std::size_t i = 0; i < ps->items.size(); ++i) {
      const Node& m = ps->items[i];
      const Node* type = m.find("type");
      if (type == nullptr || !type->isText()) return fail(Error(fmt::format("proxy {}: missing type", i)));
      if (!kProxyTypes.contains(type->text)) {
        return fail(Error(fmt::format("proxy {}: unsupport proxy type: {}", i, type->text)));
      }
      NodeDef n;
      n.name = str(m.find("name"));
      n.type = type->text;
      n.server = str(m.find("server"));
      n.port = integer(m.find("port"));
      n.udp = boolean(m.find("udp"), false);
      n.dialerProxy = str(m.find("dialer-proxy"));
      n.username = str(m.find("username"));
      n.password = str(m.find("password"));
      if (!names.insert(n.name).second) return fail(Error("proxy " + n.name + " is the duplicate name"));
      c.proxies.push_back(std::move(n));
    }
  }

  std::set<std::string> proxyProviders;
  if (const Node* pp = root.find("proxy-providers"); pp != nullptr && pp->isMap()) {
    for (const auto& e : pp->entries) proxyProviders.insert(e.key);
  }

  // Groups, in dependency order.
  std::vector<const Node*> groupNodes;
  if (const Node* gs = root.find("proxy-groups"); gs != nullptr && gs->isSeq()) {
    for (const auto& g : gs->items) groupNodes.push_back(&g);
  }
  auto sorted = dagSort(groupNodes);
  if (!sorted) return fail(sorted.error());
  std::map<std::string, GroupDef> parsed;
  for (std::size_t i = 0; i < sorted->size(); ++i) {
    const Node& g = *(*sorted)[i];
    GroupDef def;
    def.name = str(g.find("name"));
    def.type = str(g.find("type"));
    if (def.name.empty() || def.type.empty()) return fail(Error(fmt::format("proxy group[{}]: format error", i)));
    def.members = tavo::yaml::texts(g.find("proxies"));
    const auto use = tavo::yaml::texts(g.find("use"));
    if (def.members.empty() && use.empty()) {
      return fail(Error(fmt::format("proxy group[{}]: {}: `use` or `proxies` missing", i, def.name)));
    }
    for (const auto& m : def.members) {
      if (!names.contains(m) && !parsed.contains(m)) {
        return fail(Error(fmt::format("proxy group[{}]: {}: '{}' not found", i, def.name, m)));
      }
    }
    // Provider nodes are not fetched here: a known provider contributes no members.
    for (const auto& u : use) {
      if (!proxyProviders.contains(u)) return fail(Error(fmt::format("proxy group[{}]: {}: '{}' not found", i, def.name, u)));
    }
    if (!kGroupTypes.contains(def.type)) return fail(Error(fmt::format("proxy group[{}]: unsupported type: {}", i, def.type)));
    def.url = str(g.find("url"));
    if (names.contains(def.name)) return fail(Error("proxy group " + def.name + ": the duplicate name"));
    parsed[def.name] = def;
  }
  for (const Node* g : groupNodes) c.groups.push_back(parsed.at(str(g->find("name"))));
  for (const auto& [name, _] : parsed) names.insert(name);
  names.insert("GLOBAL");

  // Rule providers and rules.
  std::set<std::string> providers;
  if (const Node* rp = root.find("rule-providers"); rp != nullptr && rp->isMap()) {
    for (const auto& e : rp->entries) providers.insert(e.key);
  }
  const auto lines = tavo::yaml::texts(root.find("rules"));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    auto fail_ = [&](const std::string& why) { return fail(Error(fmt::format("rules[{}] [{}] error: {}", i, line, why))); };
    std::vector<std::string> f = split(line, ',');
    for (auto& x : f) x = trim(x);
    RuleDef r;
    r.line = line;
    r.type = f[0];
    for (char& ch : r.type) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::vector<std::string> params;
    std::size_t l = f.size();
    if (kTargetLast.contains(r.type)) {
      r.target = f[l - 1];
      for (std::size_t k = 1; k + 1 < l; ++k) r.payload += (k > 1 ? "," : "") + f[k];
    } else {
      if (l < 2) return fail_("format invalid");
      while (f.size() < 4) f.emplace_back();
      if (r.type == "MATCH") l = 2;
      if (l >= 3) {
        l = 3;
        r.payload = f[1];
      }
      r.target = f[l - 1];
      params.assign(f.begin() + static_cast<long>(l), f.end());
    }
    if (!names.contains(r.target) && r.type != "SUB-RULE") return fail_("proxy [" + r.target + "] not found");
    if (!kRuleTypes.contains(r.type)) return fail_("unsupported rule type " + r.type);
    if (r.type == "RULE-SET" && !providers.contains(r.payload)) return fail_("rule set [" + r.payload + "] not found");
    if ((r.type == "IP-CIDR" || r.type == "IP-CIDR6" || r.type == "SRC-IP-CIDR") && !validCIDR(r.payload)) {
      return fail_("payloadRule error");
    }
    for (const auto& p : params) r.noResolve = r.noResolve || p == "no-resolve" || p == "src";
    c.rules.push_back(std::move(r));
  }
  return c;
}

}  // namespace standin
