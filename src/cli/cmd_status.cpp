// `status`: one screen (or one JSON object) on the core, the sign-in, mode, node, traffic, the
// local proxy, DNS and the data directory; and the inventory of the cached profile that the
// live commands fall back on.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app.h"
#include "internal/brand/brand.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

// What status reports, filled from the settings and then, when the core answers, from it.
struct statusJSON {
  bool Running = false;
  bool LoggedIn = false;
  std::string Mode;
  std::string Node;
  std::int64_t Up = 0;
  std::int64_t Down = 0;
  std::string DataDir;
  std::string DNSMode;
  std::vector<std::string> DNSServers;
  bool Hijack = true;
  std::string Host = "127.0.0.1";
  int Port = 0;
  bool LAN = false;
  std::optional<json::Value> LoginPending;

  json::Value toJSON() const {
    json::Value v = json::Value::object();
    v.add("running", json::Value::boolean(Running));
    v.add("loggedIn", json::Value::boolean(LoggedIn));
    v.add("mode", json::Value::string(Mode));
    v.add("node", json::Value::string(Node));
    json::Value traffic = json::Value::object();
    traffic.add("up", json::Value::number(Up));
    traffic.add("down", json::Value::number(Down));
    v.add("traffic", std::move(traffic));
    v.add("dataDir", json::Value::string(DataDir));
    json::Value dns = json::Value::object();
    dns.add("mode", json::Value::string(DNSMode));
    json::Value servers = json::Value::array();
    for (const auto& s : DNSServers) servers.push(json::Value::string(s));
    dns.add("servers", std::move(servers));
    dns.add("hijack", json::Value::boolean(Hijack));
    v.add("dns", std::move(dns));
    json::Value proxy = json::Value::object();
    proxy.add("host", json::Value::string(Host));
    proxy.add("port", json::Value::number(Port));
    proxy.add("lan", json::Value::boolean(LAN));
    v.add("proxy", std::move(proxy));
    if (LoginPending) v.add("loginPending", *LoginPending);
    return v;
  }

  std::string text() const {
    std::string dns = DNSMode;
    if (DNSMode == "custom" && !DNSServers.empty()) {
      std::string joined;
      for (const auto& s : DNSServers) joined += (joined.empty() ? "" : ", ") + s;
      dns += " (" + joined + ")";
    }
    return fmt::format(
        "Running:   {}\nLogged in: {}\nMode:      {}\nNode:      {}\nTraffic:   up {} / down {}\n"
        "Proxy:     {}:{} (HTTP + SOCKS5{})\nDNS:       {} hijack={}\nData dir:  {}\n",
        Running ? "yes" : "no", LoggedIn ? "yes" : "no", Mode, Node, humanBytes(Up), humanBytes(Down), Host,
        Port, LAN ? ", LAN allowed" : ", local only", dns, Hijack ? "yes" : "no", DataDir);
  }
};

}  // namespace

Status app::cmdStatus(const std::vector<std::string>& args) {
  auto fs = flagSet("status");
  if (auto r = begin(*fs, args); !r) return r;

  const store::State s = st->LoadState();
  statusJSON out;
  out.Mode = s.Mode;
  out.Node = s.Node.empty() ? "auto" : s.Node;
  out.DataDir = st->Dir;
  out.DNSMode = s.DNSMode;
  out.DNSServers = s.DNSServers;
  out.Hijack = !s.DNSNoHijack;
  out.Port = brand::MixedPort();
  out.LAN = s.AllowLAN;
  out.LoggedIn = st->LoadCredentials().has_value();
  if (!out.LoggedIn) {
    if (auto pending = st->LoadPendingLogin()) out.LoginPending = pendingJSON(*pending, false);
  }

  if (const std::string secret = runningSecret(); !secret.empty()) {
    out.Running = true;
    const ctl::Client c = ctl::New(secret);
    const auto deadline = ctl::Clock::now() + std::chrono::seconds(8);
    if (auto mode = c.Mode(deadline); mode && !mode->empty()) out.Mode = *mode;
    if (auto now = c.GetProxy(deadline, s.MainGroup.empty() ? "GLOBAL" : s.MainGroup);
        now && !now->Now.empty()) {
      out.Node = now->Now;
    }
    if (auto traffic = c.Traffic(deadline)) {
      out.Up = traffic->Upload;
      out.Down = traffic->Download;
    }
  } else {
    out.Running = recordedCore().has_value();
  }
  // A core nothing records is reported, and left to `down` (or the next start) to stop.
  for (const auto& core : unrecordedCores()) {
    out.Running = true;
    warnf("a core of this data directory runs without a pid file (pid {}); `{} down` stops it", core.pid,
          brand::CLIName);
  }
  out.Node = scrub::Text(out.Node);

  if (g.json) {
    auto text = json::tryMarshalIndent(out.toJSON());
    if (!text) return fail(text.error());
    writeOut(*text + "\n");
    return {};
  }
  out.Mode = text::visible(out.Mode);
  out.Node = text::visible(out.Node);
  writeOut(out.text());
  return {};
}

Result<patch::Result> app::inspectCached() {
  auto profile = st->LoadProfile();
  if (!profile) {
    if (!store::isNotExist(profile.error())) return fail(profile.error());
    if (!st->LoggedIn()) return fail(store::ErrNotLoggedIn);
    return fail(fmt::format("no subscription cached yet (run `{} refresh` or `{} up`)", brand::CLIName,
                            brand::CLIName));
  }
  const std::vector<patch::Landing> landing = patchLanding(loadLanding());
  const store::State s = st->LoadState();
  return patch::InspectWith(*profile, landing, brand::CarrierTags() && !s.Tags);
}

}  // namespace tavo
