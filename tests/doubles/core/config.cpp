// Reading the configuration as the real core reads it. The reading itself is done by the Go
// program `mihomo-config` next to this executable (gopkg.in/yaml.v3, the core's own reader,
// and the core's checks and texts); this file runs it and takes over its JSON answer.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "standin.h"
#include "testkit/testkit.h"

namespace standin {
namespace {

using tavo::fail;
using tavo::json::Value;

// If the link cannot be read, self is empty and the result is the relative path "mihomo-config".
std::string loaderPath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (self.parent_path() / "mihomo-config").string();
}

// This and the next three readers turn a missing key or a value of another type into an empty
// result, so fromJSON needs no checks of its own.
std::string str(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->isString() ? m->text : "";
}

int integer(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  if (m == nullptr || !m->isNumber()) return 0;
  try {
    // A number too big for int makes stoi throw, so 99999999999 becomes 0.
    return std::stoi(m->text);
  } catch (...) {
    return 0;
  }
}

bool flag(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m != nullptr && m->isBool() && m->flag;
}

const std::vector<Value>& list(const Value& v, std::string_view key) {
  // The result is a reference, so the empty answer needs a vector that outlives the call; a list
  // that is found lives only as long as v.
  static const std::vector<Value> none;
  const Value* m = v.find(key);
  return m != nullptr && m->isArray() ? m->items : none;
}

NodeDef node(const Value& v) {
  NodeDef n;
  n.name = str(v, "name");
  n.type = str(v, "type");
  n.apiType = str(v, "api");
  n.server = str(v, "server");
  n.port = integer(v, "port");
  n.udp = flag(v, "udp");
  n.dialerProxy = str(v, "dialer-proxy");
  n.username = str(v, "username");
  n.password = str(v, "password");
  n.provider = str(v, "provider");
  return n;
}

// Absent keys overwrite the Config defaults with "", 0 or false. Only the tun and dns fields keep
// their defaults, when the whole section is absent.
Config fromJSON(const Value& v) {
  Config c;
  c.mixedPort = integer(v, "mixed-port");
  c.allowLan = flag(v, "allow-lan");
  c.bindAddress = str(v, "bind-address");
  c.mode = str(v, "mode");
  c.logLevel = str(v, "log-level");
  c.ipv6 = flag(v, "ipv6");
  for (const auto& p : list(v, "lan-allowed-ips")) c.lanAllowed.push_back(p.text);
  for (const auto& p : list(v, "lan-disallowed-ips")) c.lanDisallowed.push_back(p.text);
  if (const Value* t = v.find("tun")) {
    c.tun = flag(*t, "enable");
    c.autoRedirect = flag(*t, "auto-redirect");
  }
  c.controller = str(v, "external-controller");
  c.secret = str(v, "secret");
  c.storeSelected = flag(v, "store-selected");
  c.urlProviders = integer(v, "url-providers");
  c.redirPort = integer(v, "redir-port");
  c.tproxyPort = integer(v, "tproxy-port");
  for (const auto& l : list(v, "listeners")) {
    c.listeners.push_back(
        {str(l, "name"), str(l, "type"), str(l, "listen"), integer(l, "port"), flag(l, "udp")});
  }
  if (const Value* d = v.find("dns")) {
    c.dnsEnable = flag(*d, "enable");
    c.dnsListen = str(*d, "listen");
  }
  for (const auto& p : list(v, "proxies")) c.proxies.push_back(node(p));
  for (const auto& p : list(v, "provider-proxies")) c.providerProxies.push_back(node(p));
  for (const auto& g : list(v, "groups")) {
    GroupDef d;
    d.name = str(g, "name");
    d.type = str(g, "type");
    d.apiType = str(g, "api");
    d.url = str(g, "url");
    for (const auto& m : list(g, "members")) d.members.push_back(m.text);
    c.groups.push_back(std::move(d));
  }
  for (const auto& r : list(v, "rules")) {
    RuleDef d;
    d.line = str(r, "line");
    d.type = str(r, "type");
    d.payload = str(r, "payload");
    d.target = str(r, "target");
    d.noResolve = flag(r, "no-resolve");
    c.rules.push_back(std::move(d));
  }
  return c;
}

}  // namespace

// Returns the lower-case spelling, so callers store one form: "Rule" gives "rule", while "script"
// gives nothing.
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

// The exit status says what stdout holds: for 0 it is the configuration as JSON, for 1 the refusal
// text, which becomes the error unchanged. Other values mean that the loader itself failed.
Result<Config> loadConfig(const std::string& homeDir, const std::string& file) {
  const auto r = tavo::testkit::run({loaderPath(), homeDir, file});
  // This runs before the status is looked at, so warnings are logged for refused configurations
  // too. The min() covers a last line without a newline: "a\n\nb" logs "a", skips the empty line
  // at 2 and logs "b" from 3.
  for (std::size_t at = 0; at < r.err.size();) {  // what the core only logs, one line each
    const auto end = std::min(r.err.find('\n', at), r.err.size());
    if (end > at) logLine("warning", r.err.substr(at, end - at));
    at = end + 1;
  }
  if (r.code == 1) return fail(Error(r.out));
  if (r.code != 0)
    return fail(Error("the configuration loader failed (status " + std::to_string(r.code) + ")"));
  auto v = tavo::json::parse(r.out);
  if (!v || !v->isObject()) return fail(Error("the configuration loader answered no JSON"));
  return fromJSON(*v);
}

Result<Config> parseConfig(const std::string& homeDir, std::string_view text) {
  std::string path = (std::filesystem::temp_directory_path() / "mihomo-payload-XXXXXX").string();
  // mkstemp replaces the X's in place, so path holds the real name only after this call.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return fail(Error("cannot write the payload to a temporary file"));
  // Declared after mkstemp so that it copies the final name. Its destructor runs on each return
  // below, in the last one only after loadConfig is done with the file.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{path};
  std::size_t off = 0;
  // write may take fewer bytes than asked, so off advances by what was taken. An error leaves off
  // short, which the check after close reports. An empty text skips the loop and loads an empty
  // file.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (off != text.size()) return fail(Error("cannot write the payload to a temporary file"));
  return loadConfig(homeDir, path);
}

}  // namespace standin
