// The running state: proxies and groups with their selections and delay history, the routing
// of a request, the tracked connections, and the small utilities (log, time, ids).
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/text/text.h"
#include "standin.h"

namespace standin {
namespace {

constexpr const char* kDefaultTestURL = "https://www.gstatic.com/generate_204";

std::mutex logMu;

// An IPv4 address fills just the first 4 bytes of out, so callers must compare families before
// they compare bytes.
bool parseIP(const std::string& s, unsigned char out[16], int& family) {
  if (::inet_pton(AF_INET, s.c_str(), out) == 1) {
    family = AF_INET;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out) == 1) {
    family = AF_INET6;
    return true;
  }
  return false;
}

bool inCIDR(const std::string& ip, const std::string& cidr) {
  const auto slash = cidr.find('/');
  unsigned char a[16], n[16];
  int fa = 0, fn = 0;
  if (!parseIP(ip, a, fa) || !parseIP(cidr.substr(0, slash), n, fn) || fa != fn) return false;
  int bits = std::atoi(cidr.c_str() + slash + 1);
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // Whole bytes are compared until fewer than 8 bits are left. For /20, bits runs 20, 12, 4: two
    // full bytes, then the mask 0xF0 on the third. A length of 0 skips the loop and matches any
    // address of the same family.
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (n[i] & mask)) return false;
  }
  return true;
}

// Gives the first address the system resolver returns, of either family, as text, or "" when the
// lookup fails. route() reads "" as no match.
std::string resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (res->ai_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, buf, sizeof buf);
  }
  ::freeaddrinfo(res);
  return buf;
}

bool hasSuffixFold(const std::string& host, const std::string& suffix) {
  const std::string h = tavo::text::asciiLower(host), s = tavo::text::asciiLower(suffix);
  return h == s || (h.size() > s.size() && tavo::text::endsWith(h, s) && h[h.size() - s.size() - 1] == '.');
}

void writeAtomically(const std::string& path, const std::string& content) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  // The inner block has closed the stream, so its buffer is flushed before the rename. The
  // temporary file lies in the same directory, which lets the rename replace the old file in one
  // step.
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

// ---- utilities ------------------------------------------------------------------------------

const char* ruleWord(const std::string& type) {
  static const std::map<std::string, const char*> words = {
      {"DOMAIN", "Domain"},
      {"DOMAIN-SUFFIX", "DomainSuffix"},
      {"DOMAIN-KEYWORD", "DomainKeyword"},
      {"IP-CIDR", "IPCIDR"},
      {"IP-CIDR6", "IPCIDR"},
      {"MATCH", "Match"},
      {"GEOIP", "GeoIP"},
      {"GEOSITE", "GeoSite"},
      {"RULE-SET", "RuleSet"},
  };
  auto it = words.find(type);
  return it == words.end() ? "" : it->second;
}

void logLine(const std::string& level, const std::string& msg) {
  const std::string line =
      "time=\"" + nowRFC3339Nano() + "\" level=" + level + " msg=" + tavo::text::quote(msg) + "\n";
  // Held for the whole loop, because write may take only part of the line and another thread's
  // line must not land in the middle. A write error drops the rest of the line.
  std::lock_guard lk(logMu);
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t n = ::write(1, line.data() + off, line.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

int envInt(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : 0;
}

void archiveConfig(const std::string& text) {
  const char* dir = std::getenv("STANDIN_CONFIG_ARCHIVE");
  if (dir == nullptr || *dir == '\0') return;
  // Sets apart two copies that this process makes at the same clock reading; the process id does
  // so between processes.
  static std::atomic<int> counter{0};
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const std::string name =
      fmt::format("{}/{}-{}-{}-{}.yaml", dir, ts.tv_sec, ts.tv_nsec, ::getpid(), counter++);
  writeAtomically(name, text);
}

std::string nowRFC3339Nano() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = date;
  if (ts.tv_nsec != 0) {
    // Padded to nine digits before the trailing zeros go, so 5000000 ns becomes ".005" and not
    // ".5". The test for zero above guarantees that a digit remains and the loop stops.
    std::string frac = fmt::format("{:09d}", ts.tv_nsec);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const long off = local.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is split off so that the divisions work on a positive number: -12600 seconds gives 3
  // hours and 30 minutes, written "-03:30".
  const long a = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

std::string newUUID() {
  // The generator is shared by all threads and is not thread-safe itself, so each draw happens
  // under this mutex.
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  // These masks make a version 4 UUID: the third group starts with 4, and the top two bits of lo
  // are 10, so the fourth group starts with 8, 9, a or b.
  const std::uint64_t hi = (rng() & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;
  const std::uint64_t lo = (rng() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", hi >> 32, (hi >> 16) & 0xFFFF, hi & 0xFFFF,
                     lo >> 48, lo & 0xFFFFFFFFFFFFull);
}

// Shuts the sockets down without closing them. A thread blocked on one wakes up, while the
// descriptor number stays taken and cannot be reused under that thread.
void Tracker::close() {
  std::lock_guard lk(mu);
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
}

// ---- State ----------------------------------------------------------------------------------

namespace {
std::unique_ptr<State> g_state;
}

void makeState(const std::string& homeDir, const std::string& configPath) {
  g_state = std::make_unique<State>(homeDir, configPath);
}

// makeState must have run before this. A second makeState destroys the old object, so references
// obtained earlier would dangle.
State& state() {
  return *g_state;
}

State::State(std::string home, std::string cfgPath)
    : homeDir(std::move(home)), configPath(std::move(cfgPath)) {
  std::ifstream in(homeDir + "/cache.db");
  std::stringstream ss;
  ss << in.rdbuf();
  // Members that are not strings are skipped. A file that is absent or does not hold a JSON object
  // is replaced by an empty object.
  if (auto v = tavo::json::parse(ss.str()); v && v->isObject()) {
    for (const auto& [k, m] : v->members) {
      if (m.isString()) saved[k] = m.text;
    }
  } else {
    writeAtomically(homeDir + "/cache.db", "{}");
  }
}

// Writes the whole map, including entries for groups the current configuration lacks, so a choice
// comes back when its group does.
void State::saveSelections() {
  tavo::json::Value v = tavo::json::Value::object();
  for (const auto& [k, m] : saved) v.add(k, tavo::json::Value::string(m));
  writeAtomically(homeDir + "/cache.db", tavo::json::marshal(v));
}

// The new table is built in a local map and swapped in under mu, so a reader holding mu sees the
// old set or the new one, not a mixture. Every outbound starts afresh, alive and without history;
// group choices carry over only through saved.
void State::apply(const Config& c, bool ports) {
  std::map<std::string, Outbound> next;
  auto add = [&](Outbound o) {
    // Nodes and built-ins get a fresh id on every apply, groups get none. The assignment below
    // replaces an entry of the same name, so a later addition wins.
    o.id = o.group ? "" : newUUID();
    next[o.name] = std::move(o);
  };
  for (const auto& [name, word] :
       std::initializer_list<std::pair<const char*, const char*>>{{"DIRECT", "Direct"},
                                                                  {"REJECT", "Reject"},
                                                                  {"REJECT-DROP", "RejectDrop"},
                                                                  {"PASS", "Pass"},
                                                                  {"COMPATIBLE", "Compatible"}}) {
    Outbound o;
    o.name = name;
    o.apiType = word;
    o.node.type = tavo::text::asciiLower(word);
    add(std::move(o));
  }
  for (const auto& n : c.proxies) {
    Outbound o;
    o.name = n.name;
    o.apiType = n.apiType;
    o.node = n;
    o.udp = n.udp;
    add(std::move(o));
  }
  for (const auto& n : c.providerProxies) {
    if (next.contains(n.name)) continue;  // one entry per name here; an inline proxy wins
    Outbound o;
    o.name = n.name;
    o.apiType = n.apiType;
    o.node = n;
    o.udp = n.udp;
    add(std::move(o));
  }
  bool ownGlobal = false;
  for (const auto& g : c.groups) {
    Outbound o;
    o.name = g.name;
    o.apiType = g.apiType;
    o.group = true;
    o.all = g.members;
    o.testUrl = g.url.empty() ? kDefaultTestURL : g.url;
    ownGlobal = ownGlobal || g.name == "GLOBAL";
    add(std::move(o));
  }
  // route() sends everything to GLOBAL in global mode, so the group has to exist even when the
  // configuration does not define it. Provider proxies are not among its members.
  if (!ownGlobal) {
    Outbound o;
    o.name = "GLOBAL";
    o.apiType = "Selector";
    o.group = true;
    o.all = {"DIRECT", "REJECT"};
    for (const auto& n : c.proxies) o.all.push_back(n.name);
    for (const auto& g : c.groups) o.all.push_back(g.name);
    add(std::move(o));
  }
  if (c.storeSelected) {
    for (const auto& [group, member] : saved) {
      auto it = next.find(group);
      if (it == next.end()) continue;
      Outbound& o = it->second;
      // A saved member that the group no longer lists is ignored here but stays in saved, so it
      // applies again if a later configuration brings it back.
      const bool known = std::find(o.all.begin(), o.all.end(), member) != o.all.end();
      if (o.apiType == "Selector" && known) o.selected = member;
      if ((o.apiType == "URLTest" || o.apiType == "Fallback") && known) o.fixed = member;
    }
  }
  // -1 means leave the mixed listener alone; it is distinct from 0, which is a configured value
  // and is passed on to startMixed.
  int listenPort = -1;
  bool listeners = false;
  {
    std::lock_guard lk(mu);
    // Has to be worked out before cfg is overwritten below, since it compares the new port with
    // the old. mixedListening at 0 counts as a change, so a reload with the same port tries again
    // to listen.
    const bool portChanged = !ready || c.mixedPort != cfg.mixedPort || mixedListening == 0;
    outbounds = std::move(next);
    mode = c.mode;
    logLevel = c.logLevel;
    const std::string ctl = cfg.controller, sec = cfg.secret;
    const bool keepController = ready;
    cfg = c;
    if (keepController) {  // the controller itself never changes on a reload
      cfg.controller = ctl;
      cfg.secret = sec;
    }
    if (ports && ready && portChanged) listenPort = c.mixedPort;
    listeners = ports && ready;
  }
  // The sockets are handled after mu is released, so readers of the state do not wait for them.
  // The lock is taken again only to store the resulting port.
  if (listeners) applyListeners(c);
  if (listenPort >= 0) {
    const int got = startMixed(listenPort, c.allowLan, c.bindAddress);
    std::lock_guard lk(mu);
    mixedListening = got;
  }
}

// Goes one step down, not to the leaf: the result may itself be a group, and chain() repeats the
// call.
std::string State::now(const Outbound& o) const {
  if (!o.group || o.all.empty()) return "";
  auto alive = [&](const std::string& m) {
    auto it = outbounds.find(m);
    return it != outbounds.end() && it->second.alive;
  };
  auto member = [&](const std::string& m) { return std::find(o.all.begin(), o.all.end(), m) != o.all.end(); };
  // An empty or outdated selection is not a member, so it falls back to the first one.
  if (o.apiType == "Selector") return member(o.selected) ? o.selected : o.all.front();
  if (o.apiType == "URLTest") {
    if (!o.fixed.empty() && alive(o.fixed)) return o.fixed;
    std::string best;
    int bestDelay = 0;
    for (const auto& m : o.all) {
      auto it = outbounds.find(m);
      if (it == outbounds.end() || !it->second.alive || it->second.history.empty()) continue;
      const int d = it->second.history.back().delay;
      // Only the latest measurement counts, and a delay of 0 is passed over. The strict comparison
      // keeps the earlier member on a tie: latest delays of 120, 80 and 80 pick the second. With
      // nothing measured the first member is used.
      if (d > 0 && (best.empty() || d < bestDelay)) {
        best = m;
        bestDelay = d;
      }
    }
    return best.empty() ? o.all.front() : best;
  }
  if (o.apiType == "Fallback") {
    if (!o.fixed.empty()) return o.fixed;
    for (const auto& m : o.all) {
      if (alive(m)) return m;
    }
    return o.all.front();
  }
  if (o.apiType == "LoadBalance") return "";
  return o.all.front();
}

std::vector<std::string> State::chain(const std::string& name) const {
  std::vector<std::string> out;
  std::string cur = name;
  // The limit ends the walk when groups refer to each other in a circle. An unknown name ends it
  // as well, so the result is empty if the starting name is unknown.
  for (int depth = 0; depth < 64; ++depth) {
    auto it = outbounds.find(cur);
    if (it == outbounds.end()) break;
    out.push_back(cur);
    if (!it->second.group) break;
    if (it->second.all.empty()) {  // only provider members, none of them known here
      // COMPATIBLE is a built-in and not a group, so the next round adds it and stops.
      cur = "COMPATIBLE";
      continue;
    }
    std::string next = now(it->second);
    if (next.empty()) {  // a load balancer: the first member that is alive
      next = it->second.all.front();
      for (const auto& m : it->second.all) {
        if (auto mi = outbounds.find(m); mi != outbounds.end() && mi->second.alive) {
          next = m;
          break;
        }
      }
    }
    cur = next;
  }
  // The walk went from the name down to the leaf. If A uses B and B uses node N, out is A, B, N
  // and the result is N, B, A.
  return {out.rbegin(), out.rend()};
}

// The first rule that matches and has a usable target decides. The modes direct and global skip
// the rules, and an unmatched request goes DIRECT with an empty rule.
Route State::route(const std::string& host, int port) const {
  (void)port;
  if (mode == "direct") return {"DIRECT", "", "", ""};
  if (mode == "global") return {"GLOBAL", "", "", ""};
  unsigned char buf[16];
  int family = 0;
  const bool isIP = parseIP(host, buf, family);
  std::string resolved;
  for (const auto& r : cfg.rules) {
    bool match = false;
    if (r.type == "DOMAIN") {
      match = !isIP && tavo::text::asciiLower(host) == tavo::text::asciiLower(r.payload);
    } else if (r.type == "DOMAIN-SUFFIX") {
      match = !isIP && hasSuffixFold(host, r.payload);
    } else if (r.type == "DOMAIN-KEYWORD") {
      match =
          !isIP && tavo::text::asciiLower(host).find(tavo::text::asciiLower(r.payload)) != std::string::npos;
    } else if (r.type == "IP-CIDR" || r.type == "IP-CIDR6") {
      if (isIP) {
        match = inCIDR(host, r.payload);
      } else if (!r.noResolve) {
        // Looked up only when an IP rule without no-resolve is reached, so a domain rule placed
        // earlier avoids the lookup. Later IP rules reuse the address, and it is returned with the
        // route even if another kind of rule matches.
        if (resolved.empty()) resolved = resolve(host);
        match = !resolved.empty() && inCIDR(resolved, r.payload);
      }
    } else if (r.type == "MATCH") {
      match = true;
    }
    if (!match) continue;
    const auto c = chain(r.target);
    // The front is the leaf. A target that is unknown or ends in PASS counts as no match, and the
    // search goes on with the next rule.
    if (c.empty() || c.front() == "PASS") continue;
    return {r.target, ruleWord(r.type), r.type == "MATCH" ? "" : r.payload, resolved};
  }
  return {"DIRECT", "", "", resolved};
}

// The map finds a connection by id and connOrder keeps the order of arrival, so both change
// together under connMu.
void State::track(const std::shared_ptr<Tracker>& t) {
  std::lock_guard lk(connMu);
  conns[t->id] = t;
  connOrder.push_back(t->id);
}

void State::untrack(const std::string& id) {
  std::lock_guard lk(connMu);
  conns.erase(id);
  connOrder.erase(std::remove(connOrder.begin(), connOrder.end(), id), connOrder.end());
}

int State::selectRefused() {
  std::lock_guard lk(statsMu);
  ++selectRequests;
  writeStats();
  const char* refused = std::getenv("STANDIN_SELECT_REFUSE");
  // The request is counted before this test, so with STANDIN_SELECT_REFUSE=2 the first two
  // selections are refused and the third gets 0.
  if (refused == nullptr || selectRequests > std::atoi(refused)) return 0;
  const char* status = std::getenv("STANDIN_SELECT_REFUSE_STATUS");
  return status != nullptr ? std::atoi(status) : 404;
}

// Reads the counters without locking, so the caller holds statsMu. selectRefused already does, and
// taking the non-recursive mutex again here would deadlock.
void State::writeStats() {
  const char* path = std::getenv("STANDIN_STATS");
  if (path == nullptr || *path == '\0') return;
  tavo::json::Value v = tavo::json::Value::object();
  tavo::json::Value names = tavo::json::Value::array();
  for (const auto& n : delayNames) names.push(tavo::json::Value::string(n));
  v.add("delayRequests", tavo::json::Value::number(static_cast<std::int64_t>(delayNames.size())));
  v.add("maxDelayInFlight", tavo::json::Value::number(maxDelayInFlight));
  v.add("delayNames", std::move(names));
  v.add("selectRequests", tavo::json::Value::number(static_cast<std::int64_t>(selectRequests)));
  writeAtomically(path, tavo::json::marshal(v));
}

}  // namespace standin
