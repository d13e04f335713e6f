// `group` lists the proxy groups and selects inside a select group; `conns` shows and closes
// the running core's live connections.
#include "cmd_group.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app.h"
#include "commands.h"
#include "internal/brand/brand.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

// The group whose selection is stored in the settings; without a stored name it is GLOBAL.
// setGroup compares the requested group with it to decide whether the running core's new node is
// also saved.
std::string mainGroupName(const store::State& s) {
  return s.MainGroup.empty() ? "GLOBAL" : s.MainGroup;
}

json::Value stringList(const std::vector<std::string>& values) {
  json::Value list = json::Value::array();
  for (const auto& v : values) list.push(json::Value::string(v));
  return list;
}

// Go's %-*s: the text padded with spaces to `width` characters (runes, not bytes).
std::string padRight(const std::string& s, std::size_t width) {
  std::size_t runes = 0;
  // In UTF-8 a continuation byte has the top bits 10, so only the first byte of each character
  // counts: "é" is C3 A9, where C3 adds 1 and A9 adds 0.
  for (unsigned char ch : s) runes += (ch & 0xC0) != 0x80;
  // Text that already fills the column comes back whole, never cut. The test also keeps the
  // unsigned subtraction from wrapping round when runes exceeds width.
  return runes >= width ? s : s + std::string(width - runes, ' ');
}

}  // namespace

// Brings the different spellings of a group type to one form, so that listings agree and setGroup
// can compare with "select" alone: "Selector" and "select" both give "select".
std::string groupType(std::string_view type) {
  const std::string t = text::asciiLower(type);
  if (t == "select" || t == "selector") return "select";
  if (t == "urltest" || t == "url-test") return "url-test";
  if (t == "loadbalance" || t == "load-balance") return "load-balance";
  return t;  // "fallback", "relay" and anything else, in lower case
}

namespace {

// A proxy group as `group list` shows it.
struct groupJSON {
  std::string Name;
  std::string Type;
  std::string Now;  // the current selection; empty when unknown
  std::vector<std::string> All;
};

// Every proxy group: the cached profile's, with the live type, selection and entries of the
// running core where it reports them.
Result<std::vector<groupJSON>> groupList(app& a, const store::State&, const std::string& secret) {
  // A failed read of the cached profile is not an error yet: with a running core the list can be
  // built from live data alone. Only the path without a core, at the end, returns this error.
  auto cached = a.inspectCached();
  std::vector<groupJSON> out;
  // An empty secret stands for a core that is not running; the same test chooses the path in
  // setGroup and cmdConns.
  if (!secret.empty()) {
    auto live = ctl::New(secret).Proxies(ctl::Clock::now() + std::chrono::seconds(8));
    if (!live) return fail(live.error());
    if (!cached) {
      // std::map: already in byte order of the names.
      for (const auto& [name, p] : *live) {
        // The live map also holds entries without members, which are not groups and are skipped;
        // GLOBAL is left out as well.
        if (p.All.empty() || name == "GLOBAL") continue;
        out.push_back({name, groupType(p.Type), p.Now, p.All});
      }
      return out;
    }
    // With a profile, its groups decide which names appear and in what order; a live group that
    // the profile lacks is not listed.
    for (const auto& group : cached->Groups) {
      if (auto it = live->find(group.Name); it != live->end() && !it->second.All.empty()) {
        out.push_back({group.Name, groupType(it->second.Type), it->second.Now, it->second.All});
      } else {
        // The core does not report this group, or reports it without entries, so the profile's
        // type and entries stand in and the selection stays empty, meaning unknown.
        out.push_back({group.Name, group.Type, "", group.Proxies});
      }
    }
    return out;
  }
  if (!cached) return fail(cached.error());
  for (const auto& group : cached->Groups) out.push_back({group.Name, group.Type, "", group.Proxies});
  return out;
}

// The flags of `group`. Each sub-command's flag set carries those of them that the command
// table gives it.
struct groupFlags {
  std::string group, node;

  void on(flags::FlagSet& fs) {
    fs.stringVar(&group, "group", "", "proxy group name (must be a select group)");
    fs.stringVar(&node, "node", "", "entry to select inside the group");
  }
};

Status listGroups(app& a, groupFlags&, const flags::FlagSet&) {
  store::State s = a.st->LoadState();
  const std::string secret = a.runningSecret();

  auto groups = groupList(a, s, secret);
  if (!groups) return fail(groups.error());
  if (a.g.json) {
    json::Value list = json::Value::array();
    for (const auto& gr : *groups) {
      json::Value v = json::Value::object();
      v.add("name", json::Value::string(gr.Name));
      v.add("type", json::Value::string(gr.Type));
      // An unknown selection stays an empty string in JSON, while the text listing below shows it
      // as "-".
      v.add("now", json::Value::string(gr.Now));
      v.add("all", stringList(gr.All));
      list.push(std::move(v));
    }
    json::Value v = json::Value::object();
    v.add("groups", std::move(list));
    return printJSON(v);
  }
  for (const auto& gr : *groups) {
    infof("{} [{}] now={} ({} entries)", gr.Name, gr.Type, gr.Now.empty() ? "-" : gr.Now, gr.All.size());
  }
  return {};
}

// With a running core the selection is made in any select group through its controller. Without
// one, only the main group can be set, by storing the node for the next start.
Status setGroup(app& a, groupFlags& f, const flags::FlagSet&) {
  store::State s = a.st->LoadState();
  const std::string secret = a.runningSecret();

  const std::string group(text::trimSpace(f.group));
  const std::string wanted(text::trimSpace(f.node));
  if (group.empty() || wanted.empty()) return fail("usage: group set --group G --node N");
  if (!secret.empty()) {
    const ctl::Client c = ctl::New(secret);
    // One point in time shared by all the controller calls below, so together they get ten
    // seconds, not ten seconds each.
    const auto deadline = ctl::Clock::now() + std::chrono::seconds(10);
    auto p = c.GetProxy(deadline, group);
    if (!p) return fail(wrap("group " + text::quote(group), p.error()));
    if (p->All.empty()) return fail(text::quote(group) + " is not a proxy group");
    const std::string type = groupType(p->Type);
    if (type != "select") {
      return fail(fmt::format("group {} is {}; only select groups can be set", text::quote(group), type));
    }
    // ResolveName may turn what the user typed into an entry's full name. When it finds nothing,
    // the typed text goes on to the membership check, which then names it in the error.
    std::string name = patch::ResolveName(wanted, p->All);
    if (name.empty()) name = wanted;
    if (std::find(p->All.begin(), p->All.end(), name) == p->All.end()) {
      return fail(fmt::format("{} is not in group {} (see: {} group list)", text::quote(name),
                              text::quote(group), brand::CLIName));
    }
    // The main group goes through switchNode and its node is saved for later starts. Any other
    // group is only selected in the running core, and nothing is stored for it here.
    if (group == mainGroupName(s)) {
      if (auto r = a.switchNode(deadline, c, group, name); !r) return fail(wrap("select", r.error()));
      s.Node = name;
      (void)a.st->SaveState(s);
    } else {
      if (auto r = c.Select(deadline, group, name); !r) return fail(wrap("select", r.error()));
      // p was read before the selection, so p->Now is the old entry. Choosing the same entry again
      // leaves the group's connections open.
      if (name != p->Now) closeVia(deadline, c, {group});
    }
    infof("{}: {}", group, name);
    return {};
  }
  auto inventory = a.inspectCached();
  if (!inventory) return fail(inventory.error());
  if (group != inventory->MainGroup) {
    return fail(fmt::format(
        "core is not running (group selection needs a running core); start it with `{} up`", brand::CLIName));
  }
  // The names come from the cached profile here, and its Renamed data is passed too, which the
  // live path does not have.
  std::string name = patch::ResolveName(wanted, inventory->Options, inventory->Renamed);
  if (name.empty()) name = wanted;
  if (std::find(inventory->Options.begin(), inventory->Options.end(), name) == inventory->Options.end()) {
    return fail(fmt::format("{} is not in group {}", text::quote(name), text::quote(group)));
  }
  s.Node = name;
  // Saving is the whole effect of this path, so a failure here fails the command.
  if (auto r = a.st->SaveState(s); !r) return r;
  infof("{}: {} (takes effect on next {} up)", group, name, brand::CLIName);
  return {};
}

Status unknownSub(app& a, groupFlags&, const flags::FlagSet& fs) {
  (void)a.st->LoadState();
  (void)a.runningSecret();
  // front() needs at least one word in the arguments, so this handler must not be reached with an
  // empty list.
  return fail(fmt::format("unknown group subcommand {} (list|set)", text::quote(fs.args().front())));
}

// `set` of the main group stores the node: the settings are read and written under the run
// lock (the command table's column).
constexpr SubCommand<groupFlags> kSubCommands[] = {
    {"list", listGroups},
    {"set", setGroup},
    {"", unknownSub},
};

}  // namespace

Status app::cmdGroup(const std::vector<std::string>& args) {
  return runSubCommand<groupFlags>(*this, "group", args, kSubCommands);
}

Status app::cmdConns(const std::vector<std::string>& args) {
  auto fs = flagSet("conns");
  std::string close;
  std::int64_t limit = 300;
  fs->stringVar(&close, "close", "", "close one connection by id, or all");
  fs->intVar(&limit, "limit", 300, "max connections listed (newest first)");
  if (auto r = begin(*fs, args); !r) return r;
  const std::string secret = runningSecret();
  if (secret.empty()) return fail(fmt::format("not running; start the core with `{} up`", brand::CLIName));
  const ctl::Client c = ctl::New(secret);
  const auto deadline = ctl::Clock::now() + std::chrono::seconds(8);

  // The word "all" is passed to the controller as an empty id. Closing ends the command here, so
  // --limit and --json play no part in it.
  if (!close.empty()) return c.CloseConnection(deadline, close == "all" ? std::string() : close);

  auto live = c.GetConnections(deadline);
  if (!live) return fail(live.error());
  std::vector<ctl::Conn>& conns = live->conns;
  // Start is compared as text, in descending order, to put the newest first; connections with
  // equal start texts keep the order in which the core sent them.
  std::stable_sort(conns.begin(), conns.end(),
                   [](const ctl::Conn& a, const ctl::Conn& b) { return a.Start > b.Start; });

  json::Value rows = json::Value::array();
  std::string lines;
  std::int64_t made = 0;
  for (const ctl::Conn& conn : conns) {
    // A limit of zero or less lists everything. The limit cuts only the rows: with 450 connections
    // and the default 300, 300 rows are shown but the count still says 450.
    if (limit > 0 && made >= limit) break;
    ++made;
    const ctl::Metadata& m = conn.Meta;
    // The destination is the host name if known, then the sniffed name, then the address; the port
    // is appended when there is one, as in example.com:443.
    std::string host = !m.Host.empty() ? m.Host : !m.Sniff.empty() ? m.Sniff : m.DstIP;
    if (!m.DstPort.empty()) host += ":" + m.DstPort;
    std::string rule = conn.Rule;
    if (!conn.Payload.empty()) rule += "," + conn.Payload;
    // The chain is reversed for display: {"node", "group"} is shown as "group -> node".
    std::vector<std::string> chains(conn.Chains.rbegin(), conn.Chains.rend());
    // Scrubbing comes before the split into JSON and text, so both forms show the same host, rule
    // and chain.
    host = scrub::Text(host);
    rule = scrub::Text(rule);
    for (auto& hop : chains) hop = scrub::Text(hop);
    const std::string network = text::asciiUpper(m.Network);

    if (g.json) {
      json::Value v = json::Value::object();
      v.add("id", json::Value::string(conn.ID));
      v.add("host", json::Value::string(host));
      v.add("network", json::Value::string(network));
      v.add("source", json::Value::string(m.SourceIP));
      if (!m.Process.empty()) v.add("process", json::Value::string(m.Process));
      v.add("rule", json::Value::string(rule));
      v.add("chains", stringList(chains));
      v.add("upload", json::Value::number(conn.Upload));
      v.add("download", json::Value::number(conn.Download));
      v.add("start", json::Value::string(conn.Start));
      rows.push(std::move(v));
    } else {
      std::string path;
      for (const auto& hop : chains) path += (path.empty() ? "" : " -> ") + text::visible(hop);
      // Each value goes through text::visible before it is padded, so the width is counted on what
      // is printed. A value longer than its column pushes the rest of its row to the right.
      lines += padRight(text::visible(network), 5) + " " + padRight(text::visible(host), 40) + " " +
               padRight(text::visible(rule), 24) + " " + path + "\n";
    }
  }

  if (g.json) {
    json::Value v = json::Value::object();
    v.add("count", json::Value::number(static_cast<std::int64_t>(conns.size())));
    v.add("upload", json::Value::number(live->totals.Upload));
    v.add("download", json::Value::number(live->totals.Download));
    v.add("connections", std::move(rows));
    // The text is built in full before anything is written, so a failure here leaves no partial
    // JSON on the output.
    auto text = json::tryMarshalIndent(v);
    if (!text) return fail(text.error());
    writeOut(*text + "\n");
    return {};
  }
  writeOut(fmt::format("Connections: {}   up {} / down {}\n", conns.size(), humanBytes(live->totals.Upload),
                       humanBytes(live->totals.Download)) +
           lines);
  return {};
}

}  // namespace tavo
