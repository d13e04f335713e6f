// `landing`: the user's own proxy servers, chained behind a subscription node or connecting
// directly, placed in the selection groups. Stored sealed; a change is applied to a running
// core and taken back if the core refuses it.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app.h"
#include "commands.h"
#include "internal/brand/brand.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

constexpr std::size_t kMaxLandingYAML = 65536;

bool hasBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// What the cached profile tells about names, when it can be inspected.
struct knownNames {
  bool known = false;
  std::vector<std::string> nodes;
  std::vector<std::string> groups;
  std::vector<std::string> local;  // the profile's direct, dns and reject outbounds
  patch::Renames renamed;          // by tag stripping
  bool isNode(const std::string& name) const {
    return std::find(nodes.begin(), nodes.end(), name) != nodes.end();
  }
  // An anchor as the build resolves it: loosely, or by the name the subscription gave.
  bool resolves(const std::string& name) const { return !patch::ResolveName(name, nodes, renamed).empty(); }
};

std::string describePosition(const store::Landing& l) {
  if (l.Position == "top") return "first (main list)";
  if (l.Position == "after") return "after " + l.After;
  return "";
}

// The proxy YAML of `landing add`: from the file or standard input (one of them), at most
// 64 KiB, trimmed, ending in one line feed.
Result<std::string> readLandingYAML(const std::string& file, bool fromStdin) {
  if (!file.empty() && fromStdin) return fail("use either --yaml-file or --yaml-stdin");
  std::string data;
  if (fromStdin) {
    auto in = readInput(kMaxLandingYAML + 1);
    if (!in) return fail(in.error());
    data = std::move(*in);
  } else if (file.empty()) {
    return fail("--yaml-file F or --yaml-stdin is required");
  } else {
    auto read = sys::readFile(file, kMaxLandingYAML, sys::Open::kAny);
    if (!read && read.error().is(sys::ErrTooLarge)) return fail("landing yaml too large (max 64 KiB)");
    if (!read) return fail(wrap("read landing yaml", read.error()));
    data = std::move(*read);
  }
  if (data.size() > kMaxLandingYAML) return fail("landing yaml too large (max 64 KiB)");
  const std::string_view trimmed = text::trimSpace(data);
  if (trimmed.empty()) return fail("landing yaml is empty");
  return std::string(trimmed) + "\n";
}

// The flags of `landing`. Each sub-command's flag set carries those of them that the command
// table gives it.
struct landingFlags {
  std::string name, relay, position, after, yamlFile;
  bool yamlStdin = false;

  void on(flags::FlagSet& fs) {
    fs.stringVar(&name, "name", "", "landing node name (unique; shown in node lists)");
    fs.stringVar(&relay, "relay", "", "relay node from the subscription (empty = connect directly)");
    fs.stringVar(
        &position, "position", "",
        "place in node lists: end (default) | top (main list only) | after (right after --after NODE)");
    fs.stringVar(&after, "after", "", "subscription node to follow with --position after");
    fs.stringVar(&yamlFile, "yaml-file", "",
                 "file with one mihomo proxy mapping (type/server/port/\u2026; no dialer-proxy)");
    fs.boolVar(&yamlStdin, "yaml-stdin", false, "read the proxy YAML from stdin");
  }
};

// What every sub-command starts from: the stored list (its secrets registered for redaction),
// a copy of it as the way back, and the names the cached profile gives.
struct landingData {
  std::vector<store::Landing> nodes;
  std::vector<store::Landing> previous;
  knownNames names;

  explicit landingData(app& a) : nodes(a.loadLanding()), previous(nodes) {
    registerLandingSecrets(nodes);
    if (auto inventory = a.inspectCached()) {
      names.known = true;
      names.nodes = inventory->Nodes;
      names.local = inventory->Local;
      names.renamed = inventory->Renamed;
      for (const auto& gr : inventory->Groups) names.groups.push_back(gr.Name);
    }
  }

  std::vector<store::Landing>::iterator find(const std::string& n) {
    return std::find_if(nodes.begin(), nodes.end(), [&](const store::Landing& l) { return l.Name == n; });
  }

  // The relay as given: refused with a line break, warned about when the subscription lacks it.
  Status checkRelay(const std::string& relay) const {
    if (hasBreak(relay)) return fail("--relay must not contain newlines");
    if (!relay.empty() && names.known && !names.isNode(relay)) {
      warnf("relay {} is not in the subscription; the landing node will connect directly until it is",
            text::quote(relay));
    }
    return {};
  }

  // Position and anchor as they are stored.
  Result<std::pair<std::string, std::string>> checkPosition(const landingFlags& f) const {
    const std::string pos(text::trimSpace(f.position));
    const std::string anchor(text::trimSpace(f.after));
    if (!pos.empty() && !patch::ValidPosition(pos)) {
      return fail(fmt::format("--position must be one of end, top, after (got {})", text::quote(pos)));
    }
    if (pos == "after") {
      if (anchor.empty() || hasBreak(anchor)) {
        return fail(fmt::format("--after NODE is required with --position after (see: {} node list)",
                                brand::CLIName));
      }
      if (names.known && !names.resolves(anchor)) {
        warnf("node {} is not in the subscription; the landing node goes to the end of the list until it is",
              text::quote(anchor));
      }
      return std::pair{pos, anchor};
    }
    return std::pair{pos == "top" ? pos : std::string(), std::string()};
  }

  // Stores the list and applies it, with the list as it was as the way back.
  Status commit(app& a) const {
    if (auto r = a.st->SaveLanding(nodes); !r) return r;
    return a.applyChange([&] { return a.st->SaveLanding(previous); });
  }
};

Error unknownLanding(const std::string& name) {
  return Error(
      fmt::format("unknown landing node {} (see: {} landing list)", text::quote(name), brand::CLIName));
}

Status listNodes(app& a, landingFlags&, const flags::FlagSet&) {
  const landingData d(a);

  if (a.g.json) {
    json::Value rows = json::Value::array();
    for (const auto& l : d.nodes) {
      json::Value v = json::Value::object();
      v.add("name", json::Value::string(l.Name));
      v.add("relay", json::Value::string(l.Relay));
      v.add("relay_ok", json::Value::boolean(l.Relay.empty() || !d.names.known || d.names.isNode(l.Relay)));
      v.add("protocol", json::Value::string(patch::LandingProtocol(l.RawYAML)));
      v.add("position", json::Value::string(l.Position.empty() ? "end" : l.Position));
      v.add("after", json::Value::string(l.After));
      rows.push(std::move(v));
    }
    json::Value relays = json::Value::array();
    for (const auto& n : d.names.nodes) relays.push(json::Value::string(n));
    json::Value v = json::Value::object();
    v.add("landing", std::move(rows));
    v.add("relays", std::move(relays));
    return printJSON(v);
  }
  if (d.nodes.empty()) infof("(no landing nodes)");
  for (const auto& l : d.nodes) {
    std::string how = l.Relay.empty() ? "direct" : "via " + l.Relay;
    if (!l.Relay.empty() && d.names.known && !d.names.isNode(l.Relay)) how += " (relay not in subscription)";
    if (const std::string where = describePosition(l); !where.empty()) how += "  @ " + where;
    infof("{}  [{}]  {}", l.Name, patch::LandingProtocol(l.RawYAML), how);
  }
  return {};
}

Status addNode(app& a, landingFlags& f, const flags::FlagSet&) {
  landingData d(a);

  const std::string n(text::trimSpace(f.name));
  if (n.empty() || hasBreak(n)) return fail("--name is required and must not contain newlines");
  if (d.find(n) != d.nodes.end()) return fail(fmt::format("landing node {} already exists", text::quote(n)));
  const auto& names = d.names;
  if (n == "DIRECT" || n == "REJECT" || n == "GLOBAL" || names.isNode(n) ||
      std::find(names.local.begin(), names.local.end(), n) != names.local.end() ||
      std::find(names.groups.begin(), names.groups.end(), n) != names.groups.end()) {
    return fail(fmt::format("name {} collides with a subscription node / group", text::quote(n)));
  }
  if (auto r = d.checkRelay(f.relay); !r) return r;
  auto yaml = readLandingYAML(f.yamlFile, f.yamlStdin);
  if (!yaml) return fail(yaml.error());
  if (auto parsed = patch::ParseLanding(*yaml); !parsed) return fail(parsed.error());
  auto placed = d.checkPosition(f);
  if (!placed) return fail(placed.error());
  store::Landing l{n, std::move(*yaml), f.relay, placed->first, placed->second};
  registerLandingSecrets({l});
  d.nodes.push_back(std::move(l));
  if (auto r = d.commit(a); !r) return r;
  infof("Landing node added: {} {}", n, a.deferredNote);
  return {};
}

Status setNode(app& a, landingFlags& f, const flags::FlagSet& fs) {
  landingData d(a);

  const std::string n(text::trimSpace(f.name));
  const auto it = n.empty() ? d.nodes.end() : d.find(n);
  if (it == d.nodes.end()) return fail(unknownLanding(n));
  const bool relaySet = fs.isSet("relay");
  const bool positionSet = fs.isSet("position");
  if (!relaySet && !positionSet)
    return fail("nothing to change: give --relay and / or --position (with --after)");
  std::vector<std::string> changes;
  if (relaySet) {
    if (auto r = d.checkRelay(f.relay); !r) return r;
    it->Relay = f.relay;
    changes.push_back("relay=" + (f.relay.empty() ? std::string("direct") : f.relay));
  }
  if (positionSet) {
    auto placed = d.checkPosition(f);
    if (!placed) return fail(placed.error());
    it->Position = placed->first;
    it->After = placed->second;
    const std::string where = describePosition(*it);
    changes.push_back("position=" + (where.empty() ? std::string("last") : where));
  }
  if (auto r = d.commit(a); !r) return r;
  std::string joined;
  for (const auto& c : changes) joined += (joined.empty() ? "" : ", ") + c;
  infof("Landing node {}: {} {}", n, joined, a.deferredNote);
  return {};
}

Status removeNode(app& a, landingFlags& f, const flags::FlagSet& fs) {
  landingData d(a);

  // Without --name the words after the sub-word are the name: `landing remove My Node`.
  const std::vector<std::string>& words = fs.args();
  std::string n(text::trimSpace(f.name));
  if (n.empty() && words.size() > 1) {
    for (std::size_t i = 1; i < words.size(); ++i) n += (i > 1 ? " " : "") + words[i];
  }
  const auto it = n.empty() ? d.nodes.end() : d.find(n);
  if (it == d.nodes.end()) return fail(unknownLanding(n));
  d.nodes.erase(it);
  if (auto r = d.commit(a); !r) return r;
  infof("Landing node removed: {} {}", n, a.deferredNote);
  return {};
}

Status unknownSub(app& a, landingFlags&, const flags::FlagSet& fs) {
  (void)landingData(a);
  return fail(
      fmt::format("unknown landing subcommand {} (list|add|set|remove)", text::quote(fs.args().front())));
}

// add, set and remove change the list as it is under the run lock (the command table's
// column), so that no other command's change made meanwhile is written over.
constexpr SubCommand<landingFlags> kSubCommands[] = {
    {"list", listNodes}, {"add", addNode}, {"set", setNode}, {"remove", removeNode}, {"", unknownSub},
};

}  // namespace

Status app::cmdLanding(const std::vector<std::string>& args) {
  return runSubCommand<landingFlags>(*this, "landing", args, kSubCommands);
}

}  // namespace tavo
