// The start road shared by `up` and `daemon`: start flags, validation into the run settings,
// the profile download with its cache, and the build of the runtime configuration.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "app.h"
#include "internal/brand/brand.h"
#include "internal/localnet/localnet.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo {

namespace {

// Go's context for a start's profile download: one deadline for gate, trust and download.
constexpr auto kFetchTimeout = std::chrono::seconds(90);
// Goes in front of a downloaded profile and is cached along with it. The line starts with "#", so
// a YAML parser skips it as a comment.
constexpr std::string_view kTagsMarker = "# flag=tags\n";

// A value outside int becomes -1 instead of being narrowed to some other port: with a 32-bit int,
// 4294974296 would otherwise wrap to 7000.
int asPort(std::int64_t v) {
  return v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max() ? -1
                                                                                    : static_cast<int>(v);
}

}  // namespace

// Joins the values with commas and no escaping, so "a" and "b" give "a,b" and an empty list gives
// an empty string.
std::string multiFlag::text() const {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i];
  }
  return out;
}

// Binds the flags to fields of o by address, so o must outlive the parsing of fs. Apart from the
// empty-value checks below, nothing is validated here: prepare checks values and combinations. An
// empty string or 0 stands for "not given" there.
void app::runFlags(flags::FlagSet& fs, runOpts& o) {
  fs.stringVar(&o.mode, "mode", "", "proxy mode rule|global|direct (persisted; default: last used)");
  fs.boolVar(&o.tun, "tun", false, "TUN mode: capture all traffic via virtual interface (needs root)");
  fs.boolVar(&o.transparent, "transparent", false,
             "router transparent proxy: TUN + auto-redirect (needs root)");
  fs.intVar(&o.tproxyPort, "tproxy-port", 0,
            "with --redir-port: also open mihomo tproxy-port on loopback for UDP (router adds TPROXY rules)");
  fs.boolVar(
      &o.realIPDNS, "real-ip-dns", false,
      "DNS answers real IPs (redir-host + sniffer) instead of fake-ip, so the router can bypass China IPs "
      "before the core");
  fs.stringVar(&o.redirListen, "redir-listen", "",
               "with --redir-port: listen on this LAN address instead of loopback (old kernels without "
               "route_localnet; the plugin uses REDIRECT)");
  fs.intVar(
      &o.redirPort, "redir-port", 0,
      "router transparent proxy without TUN: open mihomo redir-port on loopback (firewall rules are set by "
      "the caller, e.g. the Asus Merlin plugin)");
  fs.stringVar(&o.node, "node", "", "select node after start (name or auto)");
  fs.boolVar(&o.noProxy, "no-proxy", false, "do not touch the system proxy");
  fs.stringVar(&o.stack, "stack", "",
               "TUN stack gvisor|system (default: system on OpenWrt, gvisor elsewhere)");
  fs.boolVar(
      &o.allowLAN, "allow-lan", false,
      "allow LAN clients to use the mixed port: loopback, private and link-local ranges and the prefixes of "
      "the LAN interfaces (default off)");
  // The setter runs once per occurrence and appends, so repeats add up. It returns an error text,
  // or nullopt for success. Whether the value is a real address or prefix is checked later, in
  // prepare.
  fs.var(
      flags::Flag{.name = "lan-allow",
                  .usage = "with --allow-lan: also admit this address or prefix (repeatable, IPv4 or IPv6)",
                  .set = [lan = &o.lanAllow](std::string_view v) -> std::optional<std::string> {
                    const std::string_view t = text::trimSpace(v);
                    if (t.empty()) return std::string("empty value");
                    lan->values.emplace_back(t);
                    return std::nullopt;
                  }});
  fs.boolVar(&o.noIPv6, "no-ipv6", false,
             "with --tun / --transparent: leave IPv6 traffic outside the proxy (default: captured too)");
  fs.stringVar(&o.dnsMode, "dns-mode", "",
               "DNS upstream mode auto|custom|dnsmasq (persisted; default: auto)");
  multiFlag* servers = &o.dnsServers;
  fs.var(
      flags::Flag{.name = "dns-server",
                  .usage = "DNS upstream for --dns-mode custom (repeatable: IP, IP:port, tls://, https://)",
                  .set = [servers](std::string_view v) -> std::optional<std::string> {
                    const std::string_view t = text::trimSpace(v);
                    if (t.empty()) return std::string("empty value");
                    servers->values.emplace_back(t);
                    return std::nullopt;
                  }});
  // Two flags are needed because false in either one means "not given": with neither, the stored
  // choice stays as it is.
  fs.boolVar(&o.dnsHijack, "dns-hijack", false, "hijack LAN DNS queries in TUN mode (default on; persisted)");
  fs.boolVar(
      &o.noDNSHijack, "no-dns-hijack", false,
      "do not hijack DNS queries in TUN mode (refused with --transparent, whose redirect takes LAN DNS)");
}

// Lays the DNS flags over the stored settings; a flag that was not given leaves its setting alone.
// A failure can come after st has been partly changed, so the caller must drop st then, as prepare
// does by returning before anything is saved.
Status applyDNSFlags(store::State& st, const runOpts& o) {
  if (!o.dnsMode.empty()) {
    if (!patch::ValidDNSMode(o.dnsMode)) {
      return fail(fmt::format("invalid dns mode {} (auto|custom|dnsmasq)", text::quote(o.dnsMode)));
    }
    st.DNSMode = o.dnsMode;
  }
  // A given list replaces the stored one, it does not extend it. The servers are stored even when
  // the mode is not custom.
  if (!o.dnsServers.values.empty()) st.DNSServers = o.dnsServers.values;
  // Looks at the merged list, so --dns-mode custom alone passes when an earlier start stored
  // servers. A stored custom mode without servers is not refused here; effectiveDNS falls back to
  // auto for it.
  if (o.dnsMode == "custom" && st.DNSServers.empty()) {
    return fail("--dns-mode custom needs at least one --dns-server");
  }
  if (o.dnsHijack && o.noDNSHijack) return fail("--dns-hijack and --no-dns-hijack are mutually exclusive");
  if (o.noDNSHijack) {
    st.DNSNoHijack = true;
  } else if (o.dnsHijack) {
    st.DNSNoHijack = false;
  }
  return {};
}

// Works out the mode and servers for this run without touching st, so a fallback to auto does not
// overwrite the user's stored choice. Servers are returned for custom mode only. quiet silences
// the warnings and changes nothing in the result.
std::pair<std::string, std::vector<std::string>> effectiveDNS(const store::State& st, bool quiet) {
  if (st.DNSMode != "custom") return {st.DNSMode, {}};
  if (st.DNSServers.empty()) {
    if (!quiet) warnf("dns mode custom has no dns servers; using dns mode auto for this run");
    return {"auto", {}};
  }
  // One bad entry drops the whole list: two valid servers and one invalid one give auto with no
  // servers, not custom with two.
  for (const auto& server : st.DNSServers) {
    if (auto ok = patch::ValidDNSServer(server); !ok) {
      if (!quiet) warnf("{}; using dns mode auto for this run", ok.error().text());
      return {"auto", {}};
    }
  }
  return {"custom", st.DNSServers};
}

// Landing nodes that cannot be read count as none, with one warning per app object, so they do not
// stop a build. Rules that cannot be read are an error in buildOptions.
std::vector<store::Landing> app::loadLanding() {
  auto nodes = st->LoadLanding();
  if (nodes) return std::move(*nodes);
  if (!landingWarned) {
    landingWarned = true;
    warnf("{}", nodes.error().text());
  }
  return {};
}

// Registers the sensitive fields of the landing nodes with scrub. buildOptions calls it before the
// nodes go into a build, because the error text of a failed build may be printed. A node that does
// not parse is skipped.
void registerLandingSecrets(const std::vector<store::Landing>& nodes) {
  static constexpr std::string_view kSecretKeys[] = {
      "server", "password", "uuid", "private-key", "pre-shared-key", "psk", "auth", "auth-str", "token"};
  for (const auto& node : nodes) {
    const auto parsed = patch::ParseLanding(node.RawYAML);
    if (!parsed) continue;
    for (const std::string_view key : kSecretKeys) {
      const yaml::Node* v = parsed->find(key);
      // find gives null for an absent key, and a value that is not text, such as a mapping, has no
      // single string to register.
      if (v != nullptr && v->isText()) scrub::Register(v->text);
    }
  }
}

std::vector<patch::Landing> patchLanding(const std::vector<store::Landing>& nodes) {
  std::vector<patch::Landing> out;
  out.reserve(nodes.size());
  for (const auto& l : nodes) out.push_back({l.Name, l.RawYAML, l.Relay, l.Position, l.After});
  return out;
}

// Turns settings and custom data into the input of patch::Build. Besides its result it leaves
// hasCustom behind, which prepare reads to decide whether a second try without custom data makes
// sense. With noCustom set, neither rules nor landing nodes are loaded and hasCustom keeps its
// earlier value.
Result<patch::Options> app::buildOptions(const store::State& s, const std::string& secret) {
  patch::Options o;
  if (!noCustom) {
    auto rules = st->LoadRules();
    if (!rules) {
      // Unreadable rules count as custom data too. Without this line prepare would give up on the
      // start instead of trying again without them.
      hasCustom = true;
      return fail(rules.error());
    }
    const std::vector<store::Landing> landing = loadLanding();
    registerLandingSecrets(landing);
    hasCustom = !rules->empty() || !landing.empty();
    for (const auto& r : *rules) o.Rules.push_back({r.Type, r.Payload, r.Target, r.Front});
    o.LandingNodes = patchLanding(landing);
  }
  // The same settings give the same warning: once per invocation is enough.
  auto [mode, servers] = effectiveDNS(s, dnsWarned);
  // Set after the call, so the first build can warn and a second one in the same run stays quiet.
  dnsWarned = true;
  o.Mode = s.Mode;
  o.Tun = s.Tun;
  o.Transparent = s.Transparent;
  o.RedirPort = asPort(s.RedirPort);
  o.RedirListen = s.RedirListen;
  o.TProxyPort = asPort(s.TProxyPort);
  o.RealIPDNS = s.RealIPDNS;
  o.Stack = s.Stack;
  o.OpenWrt = api::isOpenWrtAt(root);
  o.AllowLAN = s.AllowLAN;
  o.DNSNoHijack = s.DNSNoHijack;
  o.Secret = secret;
  o.DNSMode = std::move(mode);
  o.DNSServers = std::move(servers);
  // Stripping needs both: a brand whose downloads carry tags and a user who has not turned tags
  // on.
  o.StripOperatorTags = brand::CarrierTags() && !s.Tags;
  o.NoIPv6 = s.NoIPv6;
  if (s.AllowLAN || s.Transparent) {
    const localnet::Networks nets = localnet::Read(root);
    if (s.AllowLAN) {
      o.LANAllowedIPs = nets.lan;
      // The user's --lan-allow entries are added to the detected LAN networks, they do not replace
      // them.
      o.LANAllowedIPs.insert(o.LANAllowedIPs.end(), s.LANAllow.begin(), s.LANAllow.end());
    }
    if (s.Transparent) o.LocalIPv6 = nets.uniqueLocal;
  }
  return o;
}

// Asks the gate, possibly trusts the device, then downloads. A failed gate does not stop the
// download; its error matters only when the download fails too and no cache is used. A cached
// profile is returned without setting profileFresh, so keepProfile does not write it back.
Result<std::string> app::fetchProfile(const store::Credentials& creds, bool allowCache) {
  const auto ctx = http::Context::background().withTimeout(kFetchTimeout);
  const Status gate = api->OpenSubscribe(ctx, creds.AuthData);
  bool trust = gate.has_value();
  if (!gate) {
    const api::Error* e = gate.error().as<api::Error>();
    // The device is still trusted when the gate failed with a status that does not reject the
    // session: 500 passes, while 401, 403, 0 and errors of another type do not.
    trust = e != nullptr && e->Status != 0 && e->Status != 401 && e->Status != 403;
  }
  if (trust) trustDeviceOnce(creds.AuthData, creds.Email);

  auto body = api->DownloadProfile(ctx, creds.SubscribeURL, brand::CarrierTags());
  if (!body) {
    const Error& dl = body.error();
    if (allowCache) {
      // An unreadable or empty cache is passed over, and the download error is reported instead.
      // This comes before the session check below, so an expired session can still start from the
      // cache.
      if (auto cached = st->readEncrypted(store::kProfileFile); cached && !cached->empty()) {
        warnf("subscription download failed ({}); using cached profile", dl.text());
        return std::move(*cached);
      }
    }
    // Wraps ErrNotLoggedIn so that a caller can tell an expired session from a plain download
    // failure, while the text names both causes.
    if (!gate && api::IsUnauthorized(gate.error())) {
      return fail(Error::wrapping(fmt::format("subscription download failed ({}); session expired: {}",
                                              dl.text(), store::ErrNotLoggedIn.text()),
                                  store::ErrNotLoggedIn));
    }
    return fail(wrap("subscription download failed", dl));
  }
  std::string profile = std::move(*body);
  // Added to a fresh download only: a cached text is returned as it was stored, so the marker is
  // not doubled.
  if (brand::CarrierTags()) profile.insert(0, kTagsMarker);
  profileFresh = true;
  return profile;
}

// Caches the profile if it came from a download in this run, and does nothing otherwise. built
// tells that the caller has already built a configuration from it; if not, a trial build must pass
// first, so a profile that cannot be built does not replace the cached one.
Status app::keepProfile(const store::State& settings, const std::string& profile, bool built) {
  if (!profileFresh) return {};
  if (!built) {
    // Only the profile is in question: the user's own rules and settings never make Build fail
    // on their own account, and the text made here is thrown away.
    patch::Options o;
    o.Secret = "unused";
    o.StripOperatorTags = brand::CarrierTags() && !settings.Tags;
    if (auto res = patch::Build(o, profile); !res) return fail(res.error());
  }
  if (auto saved = st->writeEncrypted(store::kProfileFile, profile); !saved) return fail(saved.error());
  // Cleared only after the write succeeded, so a later call can try again after a failure.
  profileFresh = false;
  return {};
}

// Passes built as true because prepare has already built from ses.raw. A failed save is only a
// warning: the next start merely lacks the newer cache.
void app::keepProfile(const session& ses) {
  if (auto kept = keepProfile(ses.state, ses.raw, true); !kept)
    warnf("save profile cache: {}", kept.error().text());
}

// Builds the configuration, settles the node, then writes the runtime file and the state, in that
// order. A failed build therefore leaves both files as they were. s is changed in place: Node may
// be renamed or cleared, and MainGroup is taken from the result.
Result<patch::Result> app::rebuild(store::State& s, const std::string& profile, const std::string& secret) {
  auto opts = buildOptions(s, secret);
  if (!opts) return fail(opts.error());
  auto res = patch::Build(*opts, profile);
  if (!res) return fail(res.error());
  // An exact match is kept. Otherwise ResolveName looks for the node under its current name, using
  // the renames of this build. An empty Node means auto and needs no lookup.
  if (!s.Node.empty() && std::find(res->Options.begin(), res->Options.end(), s.Node) == res->Options.end()) {
    const std::string match = patch::ResolveName(s.Node, res->Options, res->Renamed);
    if (!match.empty()) {
      s.Node = match;
    } else {
      warnf("node {} not found in subscription; using auto", text::quote(s.Node));
      // The cleared node is saved with the state below, so later starts use auto as well, even if
      // the node returns to the subscription.
      s.Node.clear();
    }
  }
  if (auto written = st->WriteRuntime(res->YAML); !written) return fail(written.error());
  // Stored because the mode and node commands address this group in the running core; they fall
  // back to GLOBAL when it is empty.
  s.MainGroup = res->MainGroup;
  if (auto saved = st->SaveState(s); !saved) return fail(saved.error());
  return res;
}

// Merges the flags into a copy of the stored settings, checks them, fetches the profile and
// builds. The checks come before the download, and the settings are first saved in rebuild, so a
// refused flag leaves the stored settings unchanged.
Result<session> app::prepare(const runOpts& o) {
  session ses;
  auto creds = st->LoadCredentials();
  if (!creds) return fail(creds.error());
  ses.creds = std::move(*creds);
  store::State& s = ses.state;
  s = st->LoadState();
  // Taken before any flag is applied, so the session keeps both the old and the new settings.
  ses.before = s;

  if (!o.mode.empty()) {
    if (!patch::ValidMode(o.mode))
      return fail(fmt::format("invalid mode {} (rule|global|direct)", text::quote(o.mode)));
    s.Mode = o.mode;
  }
  // auto is stored as an empty name, the form that rebuild and the node command expect.
  if (!o.node.empty()) s.Node = o.node == "auto" ? std::string() : o.node;
  const std::string stack = o.stack.empty() ? patch::DefaultStack(api::isOpenWrtAt(root)) : o.stack;
  if (!patch::ValidStack(stack)) {
    return fail(fmt::format("invalid tun stack {} (gvisor|system)", text::quote(stack)));
  }
  // Unlike mode and node, these come from the flags on each start: leaving out --tun turns TUN off
  // even if the last start had it on.
  s.Tun = o.tun;
  s.Transparent = o.transparent;
  if (o.redirPort != 0) {
    if (auto ok = patch::ValidRedirPort(o.redirPort); !ok) return fail(ok.error());
    if (o.tun || o.transparent) return fail("--redir-port cannot be combined with --tun / --transparent");
  }
  s.RedirPort = o.redirPort;
  if (!o.redirListen.empty()) {
    if (o.redirPort == 0) return fail("--redir-listen needs --redir-port");
    if (auto ok = patch::ValidRedirListen(o.redirListen); !ok) return fail(ok.error());
  }
  s.RedirListen = o.redirListen;
  if (o.tproxyPort != 0) {
    if (o.redirPort == 0) return fail("--tproxy-port needs --redir-port");
    // The tproxy port obeys the same rule as the redir port and must also differ from it: 7892 for
    // both is refused.
    if (!patch::ValidRedirPort(o.tproxyPort) || o.tproxyPort == o.redirPort) {
      return fail(fmt::format("invalid tproxy port {}", o.tproxyPort));
    }
  }
  s.TProxyPort = o.tproxyPort;
  s.RealIPDNS = o.realIPDNS;
  s.Stack = stack;
  s.AllowLAN = o.allowLAN;
  s.NoProxy = o.noProxy;
  // buildOptions reads the list only with AllowLAN set, so without this check the flag would
  // silently do nothing.
  if (!o.lanAllow.values.empty() && !o.allowLAN) return fail("--lan-allow needs --allow-lan");
  for (const auto& p : o.lanAllow.values) {
    if (auto ok = patch::ValidLANPrefix(p); !ok) return fail(ok.error());
  }
  s.LANAllow = o.lanAllow.values;
  s.NoIPv6 = o.noIPv6;
  if (auto ok = applyDNSFlags(s, o); !ok) return fail(ok.error());
  // Tests the merged mode, so a dnsmasq mode kept from an earlier start is checked too. The start
  // goes on after the warning.
  if (s.DNSMode == "dnsmasq") {
    if (const std::string conf = localnet::DnsmasqForwardingTo(root, "127.0.0.1#1053"); !conf.empty()) {
      warnf(
          "dns mode dnsmasq: {} makes dnsmasq forward to the core (127.0.0.1#1053) while the core asks "
          "dnsmasq "
          "(127.0.0.1:53), so queries loop; remove that server line so that dnsmasq asks its own upstreams, "
          "or "
          "use --dns-mode auto to keep dnsmasq forwarding to the core",
          conf);
    }
  }
  // The core's own firewall table redirects LAN DNS in transparent mode, whatever dns-hijack
  // says: a start that promises otherwise is refused rather than run against its word.
  if (s.Transparent && s.DNSNoHijack) {
    // The hijack setting may come from this command line or from the stored state, so the message
    // says which and how to undo a stored one.
    return fail(o.noDNSHijack
                    ? "--no-dns-hijack has no effect with --transparent: the core redirects LAN DNS itself"
                    : "--no-dns-hijack (kept from an earlier start) has no effect with --transparent: the "
                      "core redirects LAN DNS itself; give --dns-hijack");
  }
  // --no-tags wins when both are given; with neither, the stored choice stays.
  if (g.noTags) {
    s.Tags = false;
  } else if (g.tags) {
    s.Tags = true;
  }
  // Only a warning, since a core with CAP_NET_ADMIN can open the TUN device without root.
  if ((o.tun || o.transparent) && ::geteuid() != 0) {
    warnf("TUN mode normally requires root (or CAP_NET_ADMIN on the mihomo binary)");
  }

  auto profile = fetchProfile(ses.creds, true);
  if (!profile) return fail(profile.error());
  ses.raw = std::move(*profile);

  // Only made here: startCore stores it once the running core (which answers to the stored
  // secret) has been stopped.
  auto secret = store::Store::MakeControllerSecret();
  if (!secret) return fail(secret.error());
  ses.secret = std::move(*secret);
  scrub::Register(ses.secret);

  // The running core's configuration, for a start that its new core refuses.
  if (auto previous = sys::readFile(st->RuntimePath(), sys::kNoLimit, sys::Open::kOwn))
    ses.previousRuntime = std::move(*previous);
  // Overwrites the runtime file, so the previous configuration has to be read before this call.
  auto res = rebuild(s, ses.raw, ses.secret);
  // A second try helps only if custom data was part of the first: without any, the same build
  // would just fail again.
  if (!res && !noCustom && hasCustom) {
    // The custom data is blamed only when the build works without it.
    noCustom = true;
    auto plain = rebuild(s, ses.raw, ses.secret);
    // Reports the first error, since leaving out the custom data did not help. noCustom stays set
    // after a successful retry, so later builds by this app object leave the custom data out too.
    if (!plain) return fail(res.error());
    warnf("custom rules / landing nodes disabled for this start: {}", res.error().text());
    res = std::move(plain);
  }
  if (!res) return fail(res.error());
  // A fresh profile is cached only once the core serves it (startCore).
  ses.res = std::move(*res);
  return ses;
}

}  // namespace tavo
