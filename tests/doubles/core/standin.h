// The stand-in core: an executable named `mihomo` that behaves like the real core wherever the
// client can tell. It reads the runtime configuration (refusing what the real core refuses,
// with its texts), serves the REST controller with the real status codes and JSON shapes, and
// serves the mixed port as an HTTP proxy (plain requests and CONNECT, plus SOCKS5 CONNECT) that
// routes by mode and rules through the selected group members to DIRECT or to `http` nodes.
//
// Test-only behaviour is switched on by environment variables (see main.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace standin {

using tavo::Error;
using tavo::Result;
using tavo::Status;
using Clock = std::chrono::steady_clock;

// ---- Configuration ------------------------------------------------------------------------

struct NodeDef {
  std::string name, type;  // type as written in YAML (lower case)
  std::string apiType;     // the API's type word: Shadowsocks, Http, ...
  std::string server;
  int port = 0;
  bool udp = false;
  std::string dialerProxy;
  std::string username, password;
  std::string provider;  // the proxy provider it comes from, or ""
};

struct GroupDef {
  std::string name, type;            // select, url-test, fallback, load-balance, relay
  std::string apiType;               // Selector, URLTest, ...
  std::vector<std::string> members;  // as the core lists them ("all"): filters applied, providers expanded
  std::string url;
};

struct RuleDef {
  std::string line;
  std::string type;  // upper case
  std::string payload, target;
  bool noResolve = false;
};

// An entry of "listeners".
struct ListenerDef {
  std::string name, type, listen;
  int port = 0;
  bool udp = false;
};

struct Config {
  int mixedPort = 0;
  int redirPort = 0, tproxyPort = 0;  // the top-level ports
  std::vector<ListenerDef> listeners;
  bool dnsEnable = false;
  std::string dnsListen;  // host:port of the DNS server
  bool allowLan = false;
  std::string bindAddress = "*";
  std::string mode = "rule";
  std::string logLevel = "info";
  bool ipv6 = true;
  std::vector<std::string> lanAllowed, lanDisallowed;  // prefixes; with allow-lan, who may connect
  bool tun = false, autoRedirect = false;
  std::string controller;  // external-controller
  std::string secret;
  bool storeSelected = true;
  std::vector<NodeDef> proxies;          // file order
  std::vector<NodeDef> providerProxies;  // the proxies of the proxy providers
  std::vector<GroupDef> groups;          // file order
  std::vector<RuleDef> rules;
  int urlProviders = 0;  // rule and proxy providers fetched by URL
};

// The configuration as the real core parses it, from a file or from text (relative provider
// paths resolve against the home directory); the error text is the real core's.
Result<Config> loadConfig(const std::string& homeDir, const std::string& file);
Result<Config> parseConfig(const std::string& homeDir, std::string_view text);
// "rule", "global", "direct" from any case, or nothing.
std::optional<std::string> parseMode(std::string_view s);
std::optional<std::string> parseLogLevel(std::string_view s);

// ---- Logging (logrus text format on standard output) ---------------------------------------

void logLine(const std::string& level, const std::string& msg);

// ---- Test switches ------------------------------------------------------------------------

// The number in an environment variable, or 0.
int envInt(const char* name);
// Keeps a copy of a configuration read (in STANDIN_CONFIG_ARCHIVE, when set).
void archiveConfig(const std::string& text);

// The controller's type word of a rule ("DomainSuffix" for DOMAIN-SUFFIX), or "".
const char* ruleWord(const std::string& type);

// ---- Time, identifiers --------------------------------------------------------------------

std::string nowRFC3339Nano();
std::string newUUID();

// ---- The running state --------------------------------------------------------------------

struct HistoryEntry {
  std::string time;
  int delay = 0;
};

// One entry of /proxies: a node, a group or a built-in.
struct Outbound {
  std::string name;
  std::string apiType;  // Direct, Shadowsocks, Selector, URLTest, ...
  bool group = false;
  std::vector<std::string> all;
  std::string selected;  // Selector
  std::string fixed;     // URLTest, Fallback
  std::string testUrl;
  NodeDef node;  // nodes
  std::string id;
  bool udp = true;
  bool alive = true;
  std::vector<HistoryEntry> history;
  std::map<std::string, std::pair<bool, std::vector<HistoryEntry>>> extra;
};

// A routed connection, for /connections.
struct Tracker {
  std::string id;
  std::string type;  // HTTP, HTTPS, Socks5, Inner
  std::string sourceIP, sourcePort, destinationIP, destinationPort, host, remoteDestination;
  std::string inboundPort;
  std::string start;
  std::vector<std::string> chains;
  std::string rule, payload;
  std::atomic<std::int64_t> upload{0}, download{0};
  std::vector<int> fds;  // shut down to close it
  std::mutex mu;
  void close();
};

struct Route {
  std::string target;  // the rule's target, GLOBAL, or DIRECT
  std::string rule, payload;
  std::string resolvedIP;  // set when an IP rule resolved the host
};

class State {
 public:
  State(std::string homeDir, std::string configPath);

  // Installs a parsed configuration (first start or reload); selections saved for groups of the
  // same name are restored. The mixed listener is re-applied when `ports`.
  void apply(const Config& cfg, bool ports);

  // ---- read side, under the lock
  std::mutex mu;
  Config cfg;
  std::string mode;
  std::string logLevel;
  std::map<std::string, Outbound> outbounds;
  bool ready = false;  // /proxies is filled (false during the start-up window)
  int mixedListening = 0;
  std::map<std::string, std::string> saved;  // group -> member (cache.db)

  // Member in use, or "" (LoadBalance has none). Caller holds mu.
  std::string now(const Outbound& o) const;
  // The chain from the leaf to `name`, leaf first. Caller holds mu.
  std::vector<std::string> chain(const std::string& name) const;
  // The route of a request. Caller holds mu.
  Route route(const std::string& host, int port) const;

  void saveSelections();  // caller holds mu

  // ---- connections
  std::mutex connMu;
  std::map<std::string, std::shared_ptr<Tracker>> conns;
  std::vector<std::string> connOrder;
  std::atomic<std::int64_t> uploadTotal{0}, downloadTotal{0};
  void track(const std::shared_ptr<Tracker>& t);
  void untrack(const std::string& id);

  const std::string homeDir;
  const std::string configPath;
  std::string lastConfigText;  // what -f held at start, for SIGHUP and an empty PUT

  // ---- test statistics (STANDIN_STATS)
  std::mutex statsMu;
  int delayInFlight = 0, maxDelayInFlight = 0;
  std::vector<std::string> delayNames;
  int selectRequests = 0;
  // Counts a selection (PUT /proxies/<name>); the status it is to be refused with while
  // STANDIN_SELECT_REFUSE says so, else 0.
  int selectRefused();
  void writeStats();
};

State& state();
void makeState(const std::string& homeDir, const std::string& configPath);

// ---- Outbound connections ------------------------------------------------------------------

// A connected socket to host:port through the named proxy or group (resolved to its leaf),
// or the failure. Inner hops through a dialer-proxy are tracked as "Inner" connections; their
// trackers are added to `inner` and must be removed by the caller.
Result<int> dialVia(const std::string& name, const std::string& host, int port, Clock::time_point deadline,
                    std::vector<std::shared_ptr<Tracker>>& inner, std::string* remote = nullptr);

// The delay test of a proxy or group, as the controller's delay route runs it.
struct DelayResult {
  int status = 200;  // 200, 503, 504
  int delay = 0;
};
DelayResult probeDelay(const std::string& name, const std::string& url, int timeoutMs);
// Notes a test's outcome in the object's history (alive, delay, per-URL history).
void recordDelay(const std::string& name, const std::string& url, const DelayResult& r);
// The health check of the url-test and fallback groups that the core runs once they are made:
// every member tested with its group's URL (not counted in the statistics), so that `now` is
// the fastest member, not the first.
void healthCheck();

// ---- Servers ------------------------------------------------------------------------------

// Starts (or moves) the mixed listener; returns the port it listens on, or 0.
int startMixed(int port, bool allowLan, const std::string& bindAddress);
// A LAN peer the core's lan-allowed-ips / lan-disallowed-ips let use the mixed port.
bool lanPeerAllowed(const Config& cfg, const std::string& peer);

// TUN and transparent mode as the real core sets them up in the kernel (STANDIN_NETSETUP=1, as
// root in a private network namespace): the "Meta" TUN device held open, the policy rules of
// table 2022, and in transparent mode the nftables table "inet mihomo". Removed again on a
// clean shutdown; a killed process leaves the rules and the table, as the real core does.
void setUpNetwork(const Config& cfg);
void tearDownNetwork();
void stopMixed();
// The other listeners (the top-level redir and tproxy ports, the "listeners" entries, the DNS
// server's UDP and TCP sockets) as the core keeps them: one it already holds stays, one no
// longer asked for is closed, and one it does not hold is opened (again); one it cannot open
// is logged in the core's words and skipped.
void applyListeners(const Config& cfg);

// Serves the controller on host:port in a thread of its own. False when it cannot bind.
bool startController(const std::string& address);

}  // namespace standin
