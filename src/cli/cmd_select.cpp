// `mode` and `node`: show or switch the proxy mode and the node of the main group. A choice is
// saved first, for the next start, then applied live when our core runs.
#include "cmd_select.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "app.h"
#include "commands.h"
#include "internal/brand/brand.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

const std::string& mainGroupOf(const store::State& s) {
  static const std::string global = "GLOBAL";
  return s.MainGroup.empty() ? global : s.MainGroup;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::string trimLower(std::string_view s) {
  return text::asciiLower(text::trimSpace(s));
}

// The entries of the live main group, or none when the controller call fails.
std::vector<std::string> liveOptions(ctl::Deadline deadline, const ctl::Client& c, const store::State& s) {
  auto group = c.GetProxy(deadline, mainGroupOf(s));
  if (!group) return {};
  return group->All;
}

// The main group's options and its current choice: from the running core when it answers
// with a non-empty group, else from the cached profile and the settings.
Result<std::pair<std::vector<std::string>, std::string>> nodeOptions(app& a, const store::State& s,
                                                                     const std::string& secret) {
  if (!secret.empty()) {
    auto group = ctl::New(secret).GetProxy(ctl::Clock::now() + std::chrono::seconds(8), mainGroupOf(s));
    if (group && !group->All.empty()) return std::pair{group->All, group->Now};
  }
  auto inventory = a.inspectCached();
  if (!inventory) return fail(inventory.error());
  std::string current = s.Node.empty() ? patch::AutoName(inventory->Options) : s.Node;
  return std::pair{std::move(inventory->Options), std::move(current)};
}

}  // namespace

std::string pickNode(const std::vector<std::string>& words, const std::vector<std::string>& options,
                     const patch::Renames& renamed) {
  if (words.empty()) return "";
  const std::string joined = joinWords(words);
  for (const auto& o : options) {
    if (o == joined) return o;
  }
  for (const auto& o : options) {
    if (o == words.front()) return o;
  }
  if (std::string loose = patch::ResolveName(joined, options, renamed); !loose.empty()) return loose;
  if (words.size() == 1) {
    std::string_view number = words.front();
    if (number.starts_with('#')) number.remove_prefix(1);
    bool digits = !number.empty();
    for (char c : number) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      // Leading zeros are allowed (03 is the third); more digits than any list has are not.
      while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
      if (number.size() <= 9) {
        const auto n = static_cast<std::size_t>(std::stoul(std::string(number)));
        if (n >= 1 && n <= options.size()) return options[n - 1];
      }
    }
  }
  return "";
}

Status app::cmdMode(const std::vector<std::string>& args) {
  auto fs = flagSet("mode");
  // A switch changes the stored settings: read, changed and written under the lock.
  if (auto r = begin(*fs, args); !r) return r;
  const auto& words = fs->args();
  store::State s = st->LoadState();
  const std::string secret = runningSecret();

  if (words.empty()) {
    std::string mode = s.Mode;
    if (!secret.empty()) {
      if (auto live = ctl::New(secret).Mode(ctl::Clock::now() + std::chrono::seconds(5));
          live && !live->empty()) {
        mode = *live;
      }
    }
    infof("{}", mode);
    return {};
  }

  const std::string m = trimLower(words.front());
  if (!patch::ValidMode(m))
    return fail(fmt::format("invalid mode {} (rule|global|direct)", text::quote(words.front())));
  s.Mode = m;
  if (auto r = st->SaveState(s); !r) return r;
  if (secret.empty()) {
    infof("Mode: {} (takes effect on next up)", m);
    return {};
  }
  const ctl::Client c = ctl::New(secret);
  const auto deadline = ctl::Clock::now() + std::chrono::seconds(10);
  if (auto r = c.SetMode(deadline, m); !r) return fail(wrap("switch mode", r.error()));
  if (m == "global") ensureGlobalOutbound(deadline, c, s.Node, liveOptions(deadline, c, s));
  infof("Mode: {}", m);
  return {};
}

Status app::switchNode(ctl::Deadline deadline, const ctl::Client& c, std::string group,
                       const std::string& node) {
  if (group.empty()) group = "GLOBAL";
  std::string before;
  if (auto was = c.GetProxy(deadline, group)) before = was->Now;
  if (auto r = applyNode(deadline, c, group, node); !r) return r;
  if (node != before) closeVia(deadline, c, {group, "GLOBAL"});
  return {};
}

void closeVia(ctl::Deadline deadline, const ctl::Client& c, const std::vector<std::string>& names) {
  auto closed = c.CloseVia(deadline, names);
  if (!closed || *closed == 0) return;
  infof("Closed {} existing connection(s) through {}; they reconnect via the new selection", *closed,
        names.empty() ? std::string() : names.front());
}

namespace {

// The flag of `node test`; the flag sets of the other sub-commands have only the global flags.
struct nodeFlags {
  std::string group;

  void on(flags::FlagSet& fs) {
    fs.stringVar(&group, "group", "", "node test: proxy group to test (default: main group)");
  }
};

Status testNodes(app& a, nodeFlags& f, const flags::FlagSet&) {
  return a.nodeTest(f.group);
}

Status listNodes(app& a, nodeFlags&, const flags::FlagSet&) {
  store::State s = a.st->LoadState();
  auto got = nodeOptions(a, s, a.runningSecret());
  if (!got) return fail(got.error());
  const auto& [options, current] = *got;

  if (a.g.json) {
    json::Value v = json::Value::object();
    v.add("current", json::Value::string(current));
    v.add("group", json::Value::string(mainGroupOf(s)));
    json::Value nodes = json::Value::array();
    for (const auto& o : options) nodes.push(json::Value::string(o));
    v.add("nodes", std::move(nodes));
    auto text = json::tryMarshalIndent(v);
    if (!text) return fail(text.error());
    writeOut(*text + "\n");
    return {};
  }
  const int width = static_cast<int>(std::to_string(options.size()).size());
  std::string out;
  for (std::size_t i = 0; i < options.size(); ++i) {
    out +=
        fmt::format("{}{:>{}}  {}\n", options[i] == current ? "* " : "  ", i + 1, width, shown(options[i]));
  }
  writeOut(out);
  return {};
}

Status autoNode(app& a, nodeFlags&, const flags::FlagSet&) {
  store::State s = a.st->LoadState();
  const std::string secret = a.runningSecret();
  auto got = nodeOptions(a, s, secret);
  if (!got) return fail(got.error());
  const auto& options = got->first;

  s.Node.clear();
  if (auto r = a.st->SaveState(s); !r) return r;
  const std::string target = patch::AutoName(options);
  if (!secret.empty() && !target.empty()) {
    const ctl::Client c = ctl::New(secret);
    if (auto r = a.switchNode(ctl::Clock::now() + std::chrono::seconds(10), c, mainGroupOf(s), target); !r) {
      return fail(wrap("select node", r.error()));
    }
  }
  infof("Node: auto ({})", target);
  return {};
}

Status selectNode(app& a, nodeFlags&, const flags::FlagSet& fs) {
  store::State s = a.st->LoadState();
  const std::string secret = a.runningSecret();
  auto got = nodeOptions(a, s, secret);
  if (!got) return fail(got.error());
  const auto& options = got->first;

  const std::vector<std::string>& words = fs.args();
  std::string name = pickNode(words, options);
  if (name.empty()) {
    // Perhaps the name the subscription gave a node before its tags were stripped.
    if (auto inventory = a.inspectCached(); inventory && !inventory->Renamed.empty()) {
      name = pickNode(words, options, inventory->Renamed);
    }
  }
  if (name.empty()) {
    return fail(fmt::format(
        "unknown node {} (see: {} node list; the number in front of a node also works, e.g. {} node 3)",
        text::quote(joinWords(words)), brand::CLIName, brand::CLIName));
  }
  s.Node = name;
  if (auto r = a.st->SaveState(s); !r) return r;
  if (!secret.empty()) {
    const ctl::Client c = ctl::New(secret);
    if (auto r = a.switchNode(ctl::Clock::now() + std::chrono::seconds(10), c, mainGroupOf(s), name); !r) {
      return fail(wrap("select node", r.error()));
    }
  }
  infof("Node: {}", name);
  return {};
}

// `node auto` and `node NAME` change the stored node: read, changed and written under the run
// lock (the command table's column). Any word that is no sub-word names a node.
constexpr SubCommand<nodeFlags> kSubCommands[] = {
    {"list", listNodes},
    {"test", testNodes},
    {"auto", autoNode},
    {"NAME", selectNode},
};

}  // namespace

Status app::cmdNode(const std::vector<std::string>& args) {
  return runSubCommand<nodeFlags>(*this, "node", args, kSubCommands);
}

}  // namespace tavo
