// The runtime configuration builder: turns the subscription profile plus the user's local
// settings (mode, TUN, router ports, custom rules, landing nodes, DNS mode, tag stripping)
// into the configuration the core loads, and answers inventory questions about a profile
// (nodes, groups, the main group, TCP endpoints).
//
// The profile is handled as a YAML tree typed the way the core reads it (platform/yaml);
// `Build` rewrites that tree in a fixed order of steps and writes it out again. Nothing here
// reads or writes files (what the machine is comes in the options); nothing keeps state between
// calls. Malformed entries of a profile are skipped, never reported; only the profile as a
// whole and the user's settings can make Build fail. The steps themselves are declared in
// detail.h, for the module and its tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/yaml/yaml.h"

namespace tavo::patch {

// A custom routing rule, merged into the profile's rules on every build.
struct Rule {
  std::string Type;     // upper case, one of RuleTypes()
  std::string Payload;  // domain, CIDR, keyword, port, process name ...
  std::string Target;   // a node, a group, or a built-in policy (DIRECT, REJECT ...)
  bool Front = false;   // ahead of every subscription rule, else just before the catch-all

  // Type + "," + Payload + "," + Target, nothing trimmed or added.
  std::string Line() const;
};

// A node of the user's own, added to the subscription's nodes, optionally dialled through a
// subscription node (the relay).
struct Landing {
  std::string Name;
  std::string RawYAML;   // one proxy mapping; its own "name" is ignored
  std::string Relay;     // subscription node to dial through; empty: directly
  std::string Position;  // "" (end of lists), "top" or "after"
  std::string After;     // with "after": the subscription node to follow
};

// The member names of a proxy group, read-only. A profile often has many groups that list
// the same nodes (every node, in a dozen groups): such groups share one list, so that the
// names of a large profile are held once rather than once per group. It reads as a
// std::vector<std::string>.
class NameList {
 public:
  NameList() = default;
  NameList(std::vector<std::string> names)  // NOLINT(google-explicit-constructor): a list is a list
      : names_(std::make_shared<const std::vector<std::string>>(std::move(names))) {}
  NameList(std::initializer_list<std::string> names) : NameList(std::vector<std::string>(names)) {}

  const std::vector<std::string>& get() const { return names_ != nullptr ? *names_ : none(); }
  operator const std::vector<std::string>&() const { return get(); }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const std::string& operator[](std::size_t i) const { return get()[i]; }
  std::vector<std::string>::const_iterator begin() const { return get().begin(); }
  std::vector<std::string>::const_iterator end() const { return get().end(); }

  friend bool operator==(const NameList& a, const NameList& b) { return a.get() == b.get(); }
  friend bool operator==(const NameList& a, const std::vector<std::string>& b) { return a.get() == b; }

 private:
  static const std::vector<std::string>& none() {
    static const std::vector<std::string> kNone;
    return kNone;
  }
  std::shared_ptr<const std::vector<std::string>> names_;
};

// The nodes tag stripping renamed, each with the name the subscription gave it, in profile order,
// held in one block of text (a profile of thousands of tagged nodes renames them all).
class Renames {
 public:
  Renames() = default;
  // (new name, the name as given) pairs.
  Renames(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    for (const auto& [now, was] : pairs) add(now, was);
  }
  void add(std::string_view now, std::string_view was);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::string_view now(std::size_t i) const { return view(entries_[i].nowAt, entries_[i].nowLen); }
  std::string_view was(std::size_t i) const { return view(entries_[i].wasAt, entries_[i].wasLen); }

 private:
  struct Entry {
    std::uint32_t wasAt, wasLen, nowAt, nowLen;
  };
  std::string_view view(std::uint32_t at, std::uint32_t len) const {
    return std::string_view(text_).substr(at, len);
  }
  std::string text_;
  std::vector<Entry> entries_;
};

// A proxy group as the runtime configuration holds it.
struct Group {
  std::string Name;
  std::string Type;  // "select" when the profile gives none
  NameList Proxies;
};

// Where a node can be reached for a TCP handshake test.
struct Endpoint {
  std::string Host;
  int Port = 0;
};

struct Options {
  std::string Profile;  // the raw subscription profile (may begin with the "# flag=tags" line)
  std::string Mode;     // empty: "rule"
  bool Tun = false;
  bool Transparent = false;  // router transparent mode (TUN with automatic redirect)
  int RedirPort = 0;         // 0: none
  std::string RedirListen;   // LAN address of a dedicated redirect listener; empty: plain port
  int TProxyPort = 0;        // 0: none
  bool RealIPDNS = false;
  std::string Stack;     // empty: DefaultStack(OpenWrt)
  bool OpenWrt = false;  // the machine runs OpenWrt (the caller's probe), whose TUN stack is "system"
  bool AllowLAN = false;
  std::string Secret;  // controller secret, required
  std::vector<Rule> Rules;
  std::vector<Landing> LandingNodes;
  std::string DNSMode;  // "auto" (empty), "custom" or "dnsmasq"
  std::vector<std::string> DNSServers;
  bool DNSNoHijack = false;  // TUN: "dns-hijack" empty; transparent mode hijacks LAN DNS anyway
  bool StripOperatorTags = false;
  bool NoIPv6 = false;  // TUN and transparent: leave IPv6 outside the core ("ipv6" false)
  // With AllowLAN: who may use the listeners besides loopback and the private and link-local
  // ranges (the prefixes of the machine's LAN interfaces, the user's own); CIDR texts.
  std::vector<std::string> LANAllowedIPs;
  // Transparent mode: the machine's own unique-local prefixes, kept out of the redirect so the
  // router stays reachable over IPv6.
  std::vector<std::string> LocalIPv6;
};

// The geodata a configuration makes the core load while it parses it (and download when the
// file is missing): for each file, what needs it ("GEOIP rules", "the DNS fallback filter" ...),
// empty when nothing does.
struct GeoUse {
  std::string GeoIP;  // the GeoIP database: GEOIP and SRC-GEOIP rules other than LAN, the DNS fallback filter
  std::string GeoSite;   // GeoSite.dat: GEOSITE rules, "geosite:" keys of the DNS nameserver policy
  std::string ASN;       // ASN.mmdb: IP-ASN and SRC-IP-ASN rules
  bool DatMode = false;  // "geodata-mode": the GeoIP database is GeoIP.dat rather than an mmdb file
  friend bool operator==(const GeoUse&, const GeoUse&) = default;
};

// One socket the core opens for the configuration: what it is for, where, and over which transport.
struct Listener {
  std::string Kind;     // "mixed", "redir", "tproxy", "DNS": how messages name the port
  std::string Network;  // "tcp" or "udp"
  std::string Address;  // the local address it binds: an IPv4 or IPv6 literal, 0.0.0.0 for all
  int Port = 0;
  friend bool operator==(const Listener&, const Listener&) = default;
};

struct Result {
  std::string YAML;                       // the runtime configuration (empty from inspection)
  GeoUse Geo;                             // the geodata the runtime configuration needs
  std::string MainGroup;                  // first select group, or "GLOBAL"
  std::vector<std::string> Options;       // the main group's entries, or every node name
  std::vector<std::string> Nodes;         // the subscription's own nodes, in profile order
  std::vector<std::string> LandingNames;  // landing nodes added, in the order given
  std::vector<Group> Groups;              // every proxy group of the runtime configuration
  Renames Renamed;                        // the nodes tag stripping renamed
  // The profile's proxies that are no servers (its direct, dns and reject outbounds): not
  // nodes, but names the profile uses.
  std::vector<std::string> Local;
  // Every socket the runtime configuration has the core open (empty from inspection).
  std::vector<Listener> Listeners;
};

// ---- Assembly -------------------------------------------------------------------------

// The core's mixed HTTP + SOCKS5 port and its controller address ("127.0.0.1:9688").
int MixedPort();
std::string ControllerAddress();

// The runtime configuration for the options; the first failing check ends it with its message.
tavo::Result<Result> Build(const Options& opts);
// The same for a profile given apart from the options (whose Profile is then not read): the
// caller that keeps the downloaded profile anyway need not copy it.
tavo::Result<Result> Build(const Options& opts, std::string_view profile);

bool ValidMode(std::string_view mode);     // rule, global, direct
bool ValidStack(std::string_view stack);   // gvisor, system
std::string DefaultStack(bool openWrt);    // "system" on OpenWrt, else "gvisor"
bool ValidDNSMode(std::string_view mode);  // auto, custom, dnsmasq
Status ValidDNSServer(std::string_view server);
Status ValidRedirListen(std::string_view address);
Status ValidRedirPort(std::int64_t port);
// An address prefix ("192.0.2.0/24", "2001:db8::/32") or a single address, as --lan-allow takes it.
Status ValidLANPrefix(std::string_view prefix);

// ---- Inventory ---------------------------------------------------------------------------

// The profile's nodes and groups once the landing nodes are in, without building a runtime
// configuration; strip: with operator tags stripped, as Build does with StripOperatorTags.
tavo::Result<Result> InspectWith(std::string_view profile, const std::vector<Landing>& landing, bool strip);
// "Fallback" if listed, else "Auto" if listed, else the first entry, else empty.
std::string AutoName(const std::vector<std::string>& names);
// Where each node and landing node can be reached over TCP (UDP-only protocols left out).
tavo::Result<std::map<std::string, Endpoint>> Endpoints(std::string_view profile,
                                                        const std::vector<Landing>& landing, bool strip);

// ---- Name matching -----------------------------------------------------------------------

// The candidate a typed node name means (exact, then without tags, then loosely), or empty
// when there is none or more than one.
std::string ResolveName(std::string_view typed, const std::vector<std::string>& candidates);
// The same, where a typed name that means no candidate may be the name the subscription gave a
// candidate before tag stripping renamed it (Result::Renamed).
std::string ResolveName(std::string_view typed, const std::vector<std::string>& candidates,
                        const Renames& renamed);
// The profile was downloaded with operator tags requested (it begins with "# flag=tags").
bool Tagged(std::string_view profile);

// ---- Custom rules and landing nodes ------------------------------------------------------

// The accepted rule types, in the order shown to users.
const std::vector<std::string>& RuleTypes();
// One proxy mapping (with type, server and port, without name or dialer-proxy).
tavo::Result<yaml::Node> ParseLanding(std::string_view rawYAML);
// The mapping's "type" as written, or empty when ParseLanding fails.
std::string LandingProtocol(std::string_view rawYAML);
bool ValidPosition(std::string_view position);  // end, top, after

}  // namespace tavo::patch
