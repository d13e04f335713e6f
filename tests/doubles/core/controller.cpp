// The REST controller, with the real core's routes, authentication, status codes and JSON
// shapes (Go maps written with sorted keys, Go structs in declaration order, a final newline).
#include <httplib.h>
#include <sys/socket.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/text/text.h"
#include "platform/url/url.h"
#include "standin.h"

namespace standin {
namespace {

using tavo::json::Value;

// Reported by GET /version and, behind "clash.meta/", as global-ua in GET /configs.
constexpr const char* kVersion = "v1.19.2";

// startController writes it before the server thread exists, which is why authorized() can read it
// without a lock.
std::string controllerSecret;  // fixed at start: a reload never changes it

void sendJSON(httplib::Response& res, int status, const Value& v) {
  res.status = status;
  res.set_content(tavo::json::marshal(v) + "\n", "application/json");
}

void sendMessage(httplib::Response& res, int status, const std::string& message) {
  Value v = Value::object();
  v.add("message", Value::string(message));
  sendJSON(res, status, v);
}

void noContent(httplib::Response& res) {
  res.status = 204;
}

void notFoundPage(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// The map iterates in key order and the object keeps the order of its add calls, so filling a map
// in whatever order and passing it through here yields the sorted keys of a Go map. Taken by value
// so that callers can move their map in.
Value sorted(std::map<std::string, Value> m) {
  Value v = Value::object();
  for (auto& [k, x] : m) v.add(k, std::move(x));
  return v;
}

// An outbound without history gives an empty array, not null.
Value historyJSON(const std::vector<HistoryEntry>& h) {
  Value a = Value::array();
  for (const auto& e : h) {
    Value item = Value::object();
    item.add("time", Value::string(e.time));
    item.add("delay", Value::number(e.delay));
    a.push(std::move(item));
  }
  return a;
}

Value strings(const std::vector<std::string>& list) {
  Value a = Value::array();
  for (const auto& s : list) a.push(Value::string(s));
  return a;
}

// One entry of /proxies. Caller holds the state lock.
Value outboundJSON(const State& st, const Outbound& o) {
  std::map<std::string, Value> m;
  m["name"] = Value::string(o.name);
  m["type"] = Value::string(o.apiType);
  m["alive"] = Value::boolean(o.alive);
  m["history"] = historyJSON(o.history);
  std::map<std::string, Value> extra;
  // Keyed by test URL; the pair holds the alive flag first and the history for that URL second.
  for (const auto& [url, e] : o.extra) {
    Value x = Value::object();
    x.add("alive", Value::boolean(e.first));
    x.add("history", historyJSON(e.second));
    extra[url] = std::move(x);
  }
  m["extra"] = sorted(std::move(extra));
  bool udp = o.udp;
  // A group's own udp flag is not reported. The chain starts with the leaf, the outbound the group
  // finally resolves to, and that one's flag counts. An empty chain or a leaf that is not among
  // the outbounds gives false.
  if (o.group) {
    const auto c = st.chain(o.name);
    auto leaf = c.empty() ? st.outbounds.end() : st.outbounds.find(c.front());
    udp = leaf != st.outbounds.end() && leaf->second.udp;
  }
  m["udp"] = Value::boolean(udp);
  for (const char* k : {"uot", "xudp", "tfo", "mptcp", "smux"}) m[k] = Value::boolean(false);
  m["interface"] = Value::string("");
  m["routing-mark"] = Value::number(0);
  m["dialer-proxy"] = Value::string(o.node.dialerProxy);
  if (!o.group) {
    m["id"] = Value::string(o.id);
  } else {
    // A group without members is shown with the single member COMPATIBLE, so "all" is never an
    // empty array.
    m["all"] = strings(o.all.empty() ? std::vector<std::string>{"COMPATIBLE"} : o.all);
    m["hidden"] = Value::boolean(false);
    m["icon"] = Value::string("");
    // The keys depend on the group type: a Selector has "now" but no "testUrl" or "fixed", a
    // LoadBalance has "testUrl" but no "now", and URLTest and Fallback have all three.
    if (o.apiType != "LoadBalance" && o.apiType != "Relay") m["now"] = Value::string(st.now(o));
    if (o.apiType == "URLTest" || o.apiType == "Fallback" || o.apiType == "LoadBalance") {
      m["testUrl"] = Value::string(o.testUrl);
      m["expectedStatus"] = Value::string("*");
    }
    if (o.apiType == "URLTest" || o.apiType == "Fallback") m["fixed"] = Value::string(o.fixed);
  }
  return sorted(std::move(m));
}

// Caller holds the state lock. The add calls stand in the order in which the keys appear in the
// answer, so moving one changes the output.
Value configsJSON(const State& st) {
  Value v = Value::object();
  // The port really listened on, not the configured one: it is 0 until the state is ready, and
  // after a PATCH it is what startMixed returned.
  const int mixed = st.ready ? st.mixedListening : 0;
  for (const char* k : {"port", "socks-port", "redir-port", "tproxy-port"}) v.add(k, Value::number(0));
  v.add("mixed-port", Value::number(mixed));
  Value tun = Value::object();
  tun.add("enable", Value::boolean(false));
  tun.add("device", Value::string(""));
  tun.add("stack", Value::string("gVisor"));
  tun.add("dns-hijack", strings({"0.0.0.0:53"}));
  tun.add("auto-route", Value::boolean(true));
  tun.add("auto-detect-interface", Value::boolean(true));
  tun.add("file-descriptor", Value::number(0));
  v.add("tun", std::move(tun));
  Value tuic = Value::object();
  tuic.add("enable", Value::boolean(false));
  for (const char* k : {"listen", "certificate", "private-key"}) tuic.add(k, Value::string(""));
  v.add("tuic-server", std::move(tuic));
  v.add("ss-config", Value::string(""));
  v.add("vmess-config", Value::string(""));
  v.add("authentication", Value::null());
  v.add("skip-auth-prefixes", Value::null());
  v.add("lan-allowed-ips", strings({"0.0.0.0/0", "::/0"}));
  v.add("lan-disallowed-ips", Value::null());
  v.add("allow-lan", Value::boolean(st.cfg.allowLan));
  v.add("bind-address", Value::string(st.cfg.bindAddress));
  v.add("inbound-tfo", Value::boolean(false));
  v.add("inbound-mptcp", Value::boolean(false));
  // Mode and log level come from the state and not from st.cfg, because PATCH changes only the
  // copies in the state.
  v.add("mode", Value::string(st.mode));
  v.add("unified-delay", Value::boolean(false));
  v.add("log-level", Value::string(st.logLevel));
  v.add("ipv6", Value::boolean(st.cfg.ipv6));
  v.add("interface-name", Value::string(""));
  v.add("routing-mark", Value::number(0));
  Value geox = Value::object();
  const std::string base = "https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/";
  geox.add("geo-ip", Value::string(base + "geoip.dat"));
  geox.add("mmdb", Value::string(base + "geoip.metadb"));
  geox.add("asn", Value::string(base + "GeoLite2-ASN.mmdb"));
  geox.add("geo-site", Value::string(base + "geosite.dat"));
  v.add("geox-url", std::move(geox));
  v.add("geo-auto-update", Value::boolean(false));
  v.add("geo-update-interval", Value::number(24));
  v.add("geodata-mode", Value::boolean(false));
  v.add("geodata-loader", Value::string("memconservative"));
  v.add("geosite-matcher", Value::string("succinct"));
  v.add("tcp-concurrent", Value::boolean(false));
  v.add("find-process-mode", Value::string("strict"));
  v.add("sniffing", Value::boolean(false));
  v.add("global-client-fingerprint", Value::string(""));
  v.add("global-ua", Value::string(std::string("clash.meta/") + kVersion));
  v.add("etag-support", Value::boolean(true));
  v.add("keep-alive-idle", Value::number(0));
  v.add("keep-alive-interval", Value::number(0));
  v.add("disable-keep-alive", Value::boolean(false));
  return v;
}

Value connectionJSON(const Tracker& t) {
  Value md = Value::object();
  md.add("network", Value::string("tcp"));
  md.add("type", Value::string(t.type));
  md.add("sourceIP", Value::string(t.sourceIP));
  md.add("destinationIP", Value::string(t.destinationIP));
  md.add("sourceGeoIP", Value::null());
  md.add("destinationGeoIP", Value::null());
  md.add("sourceIPASN", Value::string(""));
  md.add("destinationIPASN", Value::string(""));
  // Ports are strings in this object, so an unknown source port becomes "0" rather than an empty
  // string.
  md.add("sourcePort", Value::string(t.sourcePort.empty() ? "0" : t.sourcePort));
  md.add("destinationPort", Value::string(t.destinationPort));
  // A connection of type Inner did not come in through a listener, so its inbound fields are blank
  // and its port is "0".
  md.add("inboundIP", Value::string(t.type == "Inner" ? "" : "127.0.0.1"));
  md.add("inboundPort", Value::string(t.type == "Inner" ? "0" : t.inboundPort));
  md.add("inboundName", Value::string(t.type == "Inner" ? "" : "DEFAULT-MIXED"));
  md.add("inboundUser", Value::string(""));
  md.add("host", Value::string(t.host));
  md.add("dnsMode", Value::string("normal"));
  md.add("uid", Value::number(0));
  md.add("process", Value::string(""));
  md.add("processPath", Value::string(""));
  md.add("specialProxy", Value::string(""));
  md.add("specialRules", Value::string(""));
  md.add("remoteDestination", Value::string(t.remoteDestination));
  md.add("dscp", Value::number(0));
  md.add("sniffHost", Value::string(""));
  Value c = Value::object();
  c.add("id", Value::string(t.id));
  c.add("metadata", std::move(md));
  // The counters are loaded one after the other while traffic may still flow, so upload and
  // download need not belong to the same instant.
  c.add("upload", Value::number(static_cast<std::int64_t>(t.upload.load())));
  c.add("download", Value::number(static_cast<std::int64_t>(t.download.load())));
  c.add("start", Value::string(t.start));
  c.add("chains", strings(t.chains));  // leaf first, the outermost group last
  c.add("rule", Value::string(t.rule));
  c.add("rulePayload", Value::string(t.payload));
  return c;
}

// The bearer check of the controller: "Bearer" exactly, one space, the secret.
bool authorized(const httplib::Request& req) {
  // Without a configured secret every request passes, whatever headers it carries.
  if (controllerSecret.empty()) return true;
  // A websocket request with a non-empty token is decided by the token alone; its Authorization
  // header is not looked at. With an empty token it falls through to the header check.
  if (tavo::text::asciiLower(req.get_header_value("Upgrade")) == "websocket" && req.has_param("token") &&
      !req.get_param_value("token").empty()) {
    return req.get_param_value("token") == controllerSecret;
  }
  const std::string h = req.get_header_value("Authorization");
  // Split at the first space only, and everything after it must equal the secret: for the secret
  // "abc", "Bearer  abc" with two spaces compares " abc" and fails, as does "bearer abc".
  const auto sp = h.find(' ');
  return sp != std::string::npos && h.substr(0, sp) == "Bearer" && h.substr(sp + 1) == controllerSecret;
}

// The path split into segments the way the core's router sees it: Go keeps the path as written
// (RawPath) only when it differs from the default encoding of the decoded path, and chi routes
// on RawPath when there is one, else on the decoded path. Nothing when the path does not parse,
// which Go's server answers with 400 before any route.
std::optional<std::vector<std::string>> segments(const std::string& target) {
  // The query is cut off first, and the made-up scheme and host give the parser a complete URL.
  auto u = tavo::url::parse("http://core" + target.substr(0, target.find('?')));
  if (!u) return std::nullopt;
  // With the raw path an encoded slash does not split a name: "/proxies/a%2Fb" gives "proxies" and
  // "a%2Fb", which nameParam later turns into "a/b".
  const std::string path = u->rawPath.empty() ? u->path : u->rawPath;
  std::vector<std::string> out;
  // Starts behind the leading slash. The <= in the loop lets "/" yield one empty segment, which
  // route() takes as the root, and lets "/proxies/" yield a trailing empty one that is dropped
  // below.
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  while (!out.empty() && out.back().empty() && out.size() > 1) out.pop_back();  // "/proxies/" is "/proxies"
  return out;
}

// A name taken from the path as the core takes it: unescaped once more, "" when that fails.
std::string nameParam(const std::string& segment) {
  return tavo::url::pathUnescape(segment).value_or("");
}

// Only tells whether the body parses; callers check the type. They let null through as if it were
// an object without fields, as Go's decoder does.
std::optional<Value> jsonBody(const httplib::Request& req) {
  auto v = tavo::json::parse(req.body);
  if (!v) return std::nullopt;
  return *v;
}

std::optional<long long> parseInt(const std::string& s, long long min, long long max) {
  std::string_view v = s;
  // Go accepts a leading plus sign but from_chars does not, so it is removed first.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  long long out = 0;
  const auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be consumed and both bounds are inclusive: with 0 to 65535, "65535"
  // passes, while "65536", "80x" and "+" are refused. Overflow of long long shows up in r.ec.
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || out < min || out > max)
    return std::nullopt;
  return out;
}

Value delayBody(int delay) {
  Value v = Value::object();
  v.add("delay", Value::number(delay));
  return v;
}

// Besides 200 and 504, every status of a probe is answered as 503, so a new status needs its own
// line here.
void sendDelay(httplib::Response& res, const DelayResult& r) {
  if (r.status == 200) return sendJSON(res, 200, delayBody(r.delay));
  if (r.status == 504) return sendMessage(res, 504, "Timeout");
  sendMessage(res, 503, "An error occurred in the delay test");
}

// ---- routes ---------------------------------------------------------------------------------

void configs(const httplib::Request& req, httplib::Response& res) {
  State& st = state();
  if (req.method == "GET") {
    std::lock_guard lk(st.mu);
    return sendJSON(res, 200, configsJSON(st));
  }
  if (req.method == "PATCH") {
    auto body = jsonBody(req);
    if (!body || !(body->isObject() || body->isNull())) return sendMessage(res, 400, "Body invalid");
    // All fields are checked into these optionals before one of them is applied, so a bad
    // log-level also leaves a valid mode in the same body without effect. A field that is null
    // counts as absent.
    std::optional<std::string> mode, level;
    std::optional<int> mixed;
    if (body->isObject()) {
      if (const Value* m = body->find("mode"); m != nullptr && !m->isNull()) {
        if (!m->isString() || !(mode = parseMode(m->text))) return sendMessage(res, 400, "Body invalid");
      }
      if (const Value* l = body->find("log-level"); l != nullptr && !l->isNull()) {
        if (!l->isString() || !(level = parseLogLevel(l->text))) return sendMessage(res, 400, "Body invalid");
      }
      if (const Value* p = body->find("mixed-port"); p != nullptr && !p->isNull()) {
        auto n = p->isNumber() ? parseInt(p->text, 0, 65535) : std::nullopt;
        if (!n) return sendMessage(res, 400, "Body invalid");
        mixed = static_cast<int>(*n);
      }
    }
    // The listener is moved after the lock is released, so the values startMixed needs are copied
    // out here while it is held.
    bool move = false;
    bool allowLan = false;
    std::string bind;
    {
      std::lock_guard lk(st.mu);
      if (mode) st.mode = *mode;
      if (level) st.logLevel = *level;
      // Compared with the port in use: while 7890 is listening, a PATCH with 7890 leaves the
      // listener alone and one with 7891 restarts it.
      if (mixed && *mixed != st.mixedListening) {
        move = true;
        st.cfg.mixedPort = *mixed;
      }
      allowLan = st.cfg.allowLan;
      bind = st.cfg.bindAddress;
    }
    if (move) {
      const int got = startMixed(*mixed, allowLan, bind);
      std::lock_guard lk(st.mu);
      // Stores what startMixed reports rather than the port asked for, since GET /configs shows
      // this value.
      st.mixedListening = got;
    }
    return noContent(res);
  }
  if (req.method == "PUT") {
    auto body = jsonBody(req);
    if (!body || !(body->isObject() || body->isNull())) return sendMessage(res, 400, "Body invalid");
    std::string path, payload;
    if (body->isObject()) {
      // Both fields are checked for type even though only one is used: a non-empty payload wins
      // over path, and when both are empty the file in st.configPath is loaded again.
      const Value* p = body->find("path");
      const Value* y = body->find("payload");
      if ((p != nullptr && !p->isNull() && !p->isString()) ||
          (y != nullptr && !y->isNull() && !y->isString())) {
        return sendMessage(res, 400, "Body invalid");
      }
      if (p != nullptr && p->isString()) path = p->text;
      if (y != nullptr && y->isString()) payload = y->text;
    }
    const bool force = req.has_param("force") && req.get_param_value("force") == "true";
    // As in the real core, the new configuration is parsed (and its geodata fetched) outside the
    // lock that applies it: reloads are not served one at a time, and the one that finishes last
    // is in force. Each is answered once its configuration is in place.
    if (const int hold = envInt("STANDIN_RELOAD_HOLD_MS"); hold > 0) {
      // The pause lies before both the parse and the applying lock, so several reloads can wait
      // here at the same time and overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    }
    // Only a placeholder; both branches below assign the real result.
    Result<Config> cfg = tavo::fail(Error(""));
    std::string text = payload;
    if (!payload.empty()) {
      cfg = parseConfig(st.homeDir, payload);
    } else {
      if (!path.empty() && path.front() != '/') return sendMessage(res, 400, "path is not a absolute path");
      const std::string file = path.empty() ? st.configPath : path;
      // Read here for the text that is archived later, and so that a file that cannot be opened is
      // answered before the loader is started.
      std::ifstream in(file, std::ios::binary);
      if (!in) return sendMessage(res, 400, "open " + file + ": no such file or directory");
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      cfg = loadConfig(st.homeDir, file);
    }
    if (!cfg) {
      logLine("error", "Parse config error: " + cfg.error().text());
      return sendMessage(res, 400, cfg.error().text());
    }
    // Reached only by a configuration that was accepted; a refused one has returned above with its
    // error logged.
    archiveConfig(text);
    // Static, so all requests share it. It is held until the answer is set, which means apply
    // never runs twice at once from here and the last request to get the lock determines the
    // configuration in force.
    static std::mutex applying;
    std::lock_guard serial(applying);
    st.apply(*cfg, force);
    // Detached so that the answer does not wait for the probes.
    std::thread(healthCheck).detach();
    return noContent(res);
  }
  res.status = 405;
}

void proxies(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
  State& st = state();
  if (seg.size() == 1) {
    if (req.method != "GET") {
      res.status = 405;
      return;
    }
    std::lock_guard lk(st.mu);
    std::map<std::string, Value> all;
    // Before the state is ready the answer is still 200, with an empty "proxies" object.
    if (st.ready) {
      for (const auto& [name, o] : st.outbounds) all[name] = outboundJSON(st, o);
    }
    Value v = Value::object();
    v.add("proxies", sorted(std::move(all)));
    return sendJSON(res, 200, v);
  }
  const std::string name = nameParam(seg[1]);
  {
    // The lock covers only this lookup, because the delay test below can take as long as its
    // timeout and must not block other requests. An unknown name is therefore a 404 before the
    // method or the rest of the path is looked at.
    std::lock_guard lk(st.mu);
    if (!st.ready || !st.outbounds.contains(name)) return sendMessage(res, 404, "Resource not found");
  }
  if (seg.size() == 3 && seg[2] == "delay") {
    if (req.method != "GET") {
      res.status = 405;
      return;
    }
    // The bounds are those of a 16-bit integer: 5000 passes, 40000 is a 400, and so is a missing
    // timeout.
    const auto timeout =
        req.has_param("timeout") ? parseInt(req.get_param_value("timeout"), -32768, 32767) : std::nullopt;
    if (!timeout) return sendMessage(res, 400, "Body invalid");
    // Only the characters are checked: "200/204-299" passes and "2xx" is refused. The value is not
    // handed on to probeDelay.
    if (req.has_param("expected")) {
      const std::string e = req.get_param_value("expected");
      if (e.find_first_not_of("0123456789-/") != std::string::npos)
        return sendMessage(res, 400, "Body invalid");
    }
    return sendDelay(res, probeDelay(name, req.get_param_value("url"), static_cast<int>(*timeout)));
  }
  if (seg.size() != 2) return notFoundPage(res);
  // From here to the end the lock is held, because o refers into the outbounds map and the changes
  // below are made in place.
  std::lock_guard lk(st.mu);
  Outbound& o = st.outbounds.at(name);
  if (req.method == "GET") return sendJSON(res, 200, outboundJSON(st, o));
  const bool selectable = o.apiType == "Selector" || o.apiType == "URLTest" || o.apiType == "Fallback";
  if (req.method == "PUT") {
    // Asked before the body is read, so a refusal takes precedence over a malformed body. Zero
    // means the selection may go on.
    if (const int refused = st.selectRefused(); refused != 0) {
      return sendMessage(res, refused, refused == 404 ? "Resource not found" : "Selector update error");
    }
    auto body = jsonBody(req);
    if (!body || !(body->isObject() || body->isNull())) return sendMessage(res, 400, "Body invalid");
    std::string member;
    if (body->isObject()) {
      const Value* n = body->find("name");
      if (n != nullptr && !n->isNull() && !n->isString()) return sendMessage(res, 400, "Body invalid");
      if (n != nullptr && n->isString()) member = n->text;
    }
    // The order of the checks decides which message a client sees: a bad body first, then a group
    // of the wrong type, then an unknown member. A missing or null name leaves member empty and
    // normally ends at the last one.
    if (!selectable) return sendMessage(res, 400, "Must be a Selector");
    if (std::find(o.all.begin(), o.all.end(), member) == o.all.end()) {
      return sendMessage(res, 400, "Selector update error: proxy not exist");
    }
    // A Selector stores its choice in selected. URLTest and Fallback choose by themselves, so
    // there the name goes to fixed as a pin.
    if (o.apiType == "Selector")
      o.selected = member;
    else
      o.fixed = member;
    // Written while the lock is held, so the saved map cannot change during the save.
    if (st.cfg.storeSelected) {
      st.saved[name] = member;
      st.saveSelections();
    }
    return noContent(res);
  }
  if (req.method == "DELETE") {
    // DELETE removes the pin that PUT sets on a URLTest or Fallback. A Selector has no pin and
    // gets a 400.
    if (o.apiType != "URLTest" && o.apiType != "Fallback") return sendMessage(res, 400, "Body invalid");
    o.fixed.clear();
    return noContent(res);
  }
  res.status = 405;
}

void groups(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
  State& st = state();
  if (req.method != "GET") {
    res.status = 405;
    return;
  }
  // A unique_lock, because the delay branch has to release it before the probes start.
  std::unique_lock lk(st.mu);
  if (seg.size() == 1) {
    // Unlike GET /proxies, the groups are listed as an array under "proxies", not as an object
    // keyed by name.
    Value list = Value::array();
    if (st.ready) {
      for (const auto& [name, o] : st.outbounds) {
        if (o.group) list.push(outboundJSON(st, o));
      }
    }
    Value v = Value::object();
    v.add("proxies", std::move(list));
    return sendJSON(res, 200, v);
  }
  const std::string name = nameParam(seg[1]);
  auto it = st.outbounds.find(name);
  // A plain proxy is a 404 here even though /proxies knows it.
  if (!st.ready || it == st.outbounds.end() || !it->second.group)
    return sendMessage(res, 404, "Resource not found");
  if (seg.size() == 2) return sendJSON(res, 200, outboundJSON(st, it->second));
  if (seg.size() != 3 || seg[2] != "delay") return notFoundPage(res);
  // The range is that of a 32-bit integer, wider than for a single proxy. Larger values are
  // accepted but cut to 32767 when passed to probeDelay, so 60000 works here and is refused there.
  const auto timeout = req.has_param("timeout")
                           ? parseInt(req.get_param_value("timeout"), -2147483648LL, 2147483647LL)
                           : std::nullopt;
  if (!timeout) return sendMessage(res, 400, "Body invalid");
  // Testing a group drops its pin, before the probes run and whatever their outcome.
  it->second.fixed.clear();
  // Copied because the iterator must not be used once the lock is released: a reload may change
  // the outbounds while the probes run.
  const std::vector<std::string> members = it->second.all;
  // A URLTest group is probed with its own URL and the one in the request is ignored; other groups
  // use the request's.
  const std::string url = it->second.apiType == "URLTest" ? it->second.testUrl : req.get_param_value("url");
  lk.unlock();
  // Sized before the threads start, so each worker writes only its own element and needs no lock.
  // The workers refer to locals of this function, so all must be joined before it returns.
  std::vector<DelayResult> results(members.size());
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < members.size(); ++i) {
    workers.emplace_back(
        [&, i] { results[i] = probeDelay(members[i], url, static_cast<int>(std::min(*timeout, 32767LL))); });
  }
  for (auto& w : workers) w.join();
  std::map<std::string, Value> ok;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Failed members are left out: with 200, 504 and 200 the answer has two entries and status
    // 200. Only when no member succeeds is it a 504.
    if (results[i].status == 200) ok[members[i]] = Value::number(results[i].delay);
  }
  if (ok.empty()) return sendMessage(res, 504, "get delay: all proxies timeout");
  sendJSON(res, 200, sorted(std::move(ok)));
}

void connections(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& seg) {
  State& st = state();
  if (seg.size() == 1 && req.method == "GET") {
    Value list = Value::array();
    {
      // Connections have their own lock, separate from st.mu. Each id in connOrder must also be a
      // key of conns, otherwise at() throws.
      std::lock_guard lk(st.connMu);
      for (const auto& id : st.connOrder) list.push(connectionJSON(*st.conns.at(id)));
    }
    Value v = Value::object();
    v.add("downloadTotal", Value::number(static_cast<std::int64_t>(st.downloadTotal.load())));
    v.add("uploadTotal", Value::number(static_cast<std::int64_t>(st.uploadTotal.load())));
    // No connections are written as null, the way Go writes a nil slice, not as [].
    v.add("connections", list.items.empty() ? Value::null() : std::move(list));
    v.add("memory", Value::number(0));
    return sendJSON(res, 200, v);
  }
  if (req.method == "DELETE" && seg.size() <= 2) {
    // Collected under the lock and closed after it is released. The shared pointers keep a tracker
    // alive even if another thread removes it meanwhile. An unknown id collects nothing and is
    // still answered with 204.
    std::vector<std::shared_ptr<Tracker>> closing;
    {
      std::lock_guard lk(st.connMu);
      for (const auto& [id, t] : st.conns) {
        if (seg.size() == 1 || id == seg[1]) closing.push_back(t);
      }
    }
    for (const auto& t : closing) {
      t->close();
      st.untrack(t->id);  // gone from the next snapshot at once
    }
    return noContent(res);
  }
  if (seg.size() > 2) return notFoundPage(res);
  res.status = 405;
}

void route(const httplib::Request& req, httplib::Response& res) {
  // Works on the raw request target, because the library's req.path is already decoded and would
  // have lost the difference between "/" and "%2F".
  const auto parsed = segments(req.target);
  if (!parsed) {
    res.status = 400;
    res.set_header("Connection", "close");
    res.set_content("400 Bad Request", "text/plain; charset=utf-8");
    return;
  }
  const auto& seg = *parsed;
  const std::string& top = seg.empty() ? std::string() : seg[0];
  // Also holds names with no handler below. They matter for the order of the answers: without the
  // secret "/dns" gives 401, while an unknown "/foo" gives 404 with no check at all.
  static const std::set<std::string> mounted = {"",        "version",     "configs",   "proxies", "group",
                                                "rules",   "connections", "providers", "cache",   "dns",
                                                "restart", "upgrade",     "traffic",   "memory",  "logs"};
  // Both root routes take no further segments, so "/version/x" is a 404 even before the secret is
  // checked.
  const bool root = seg.size() == 1 && (top.empty() || top == "version");
  if (!mounted.contains(top) || (top.empty() && seg.size() > 1) || (top == "version" && seg.size() > 1)) {
    return notFoundPage(res);
  }
  if (!authorized(req)) return sendMessage(res, 401, "Unauthorized");
  if (root) {
    if (req.method != "GET") {
      res.status = 405;
      return;
    }
    Value v = Value::object();
    if (top.empty()) {
      v.add("hello", Value::string("mihomo"));
    } else {
      v.add("meta", Value::boolean(true));
      v.add("version", Value::string(kVersion));
    }
    return sendJSON(res, 200, v);
  }
  if (top == "configs") {
    // Accepted without doing anything; every other path below /configs is a 404.
    if (seg.size() == 2 && seg[1] == "geo" && req.method == "POST") return noContent(res);
    if (seg.size() != 1) return notFoundPage(res);
    return configs(req, res);
  }
  if (top == "rules" && seg.size() == 1 && req.method == "GET") {
    // The rules in force, as GET /rules lists them.
    State& st = state();
    Value list = Value::array();
    {
      std::lock_guard lk(st.mu);
      for (const auto& r : st.cfg.rules) {
        Value item = Value::object();
        item.add("type", Value::string(ruleWord(r.type)));
        // MATCH applies to all traffic, so whatever payload the rule holds is shown as empty.
        item.add("payload", Value::string(r.type == "MATCH" ? "" : r.payload));
        item.add("proxy", Value::string(r.target));
        item.add("size", Value::number(-1));
        list.push(std::move(item));
      }
    }
    Value v = Value::object();
    v.add("rules", std::move(list));
    return sendJSON(res, 200, v);
  }
  if (top == "proxies") return proxies(req, res, seg);
  if (top == "group") return groups(req, res, seg);
  if (top == "connections") return connections(req, res, seg);
  // Reached by mounted names without a handler and by /rules with another method or a longer path.
  notFoundPage(res);
}

// At namespace scope so that the thread's lambda in startController can use it without a capture.
httplib::Server* server = nullptr;

}  // namespace

bool startController(const std::string& address) {
  {
    // Has to happen before the server accepts requests, since authorized() compares with this
    // copy.
    std::lock_guard lk(state().mu);
    controllerSecret = state().cfg.secret;
  }
  // The last colon separates the port, so IPv6 works: "[::1]:9090" splits at 5, the brackets are
  // removed, and "::1" and 9090 remain. ":9090" has an empty host and listens on all IPv4
  // addresses.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    logLine("error",
            "External controller listen error: listen tcp: address " + address + ": missing port in address");
    return false;
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  const int port = std::atoi(address.c_str() + colon + 1);

  server = new httplib::Server();  // lives as long as the process
  // Every request on its own thread, as the real server runs each on its own goroutine.
  server->new_task_queue = [] { return new httplib::ThreadPool(64); };
  static int listenFd = -1;
  // This replaces the library's own socket options. It is also the only place that sees the
  // descriptor, which is kept for the listen call after binding.
  server->set_socket_options([](int fd) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    listenFd = fd;
  });
  server->set_keep_alive_timeout(60);
  // One pattern for each method sends everything to route(), so the 404, 405 and 401 answers come
  // from there and not from the library.
  server->Get(".*", route);
  server->Post(".*", route);
  server->Put(".*", route);
  server->Patch(".*", route);
  server->Delete(".*", route);
  server->Options(".*", route);
  // Binding is done here, apart from the accept loop, so that a port in use can be returned to the
  // caller as false.
  if (!server->bind_to_port(host, port)) {
    logLine("error",
            "External controller listen error: listen tcp " + address + ": bind: address already in use");
    return false;
  }
  ::listen(listenFd, 1024);  // the library's backlog of 5 would drop parallel probes
  // The accept loop blocks and so gets its own thread. The socket is already listening by now, so
  // clients that connect right after the return are queued, not refused.
  std::thread([] { server->listen_after_bind(); }).detach();
  logLine("info", "RESTful API listening at: " + address);
  return true;
}

}  // namespace standin
