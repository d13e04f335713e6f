#include "commands.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/brand/brand.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

bool hasWord(std::string_view list, std::string_view word);
// The words of a list (space-separated, or split at `sep`).
std::vector<std::string> splitWords(std::string_view list, char sep = ' ');

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbouring bytes each cost one.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const Command* findCommand(std::string_view name) {
  for (const Command& c : commands()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string_view> commandWords() {
  std::vector<std::string_view> words;
  for (const Command& c : commands()) words.push_back(c.name);
  return words;
}

std::vector<std::string_view> suggestCommands(std::string_view word) {
  // Case is never what was meant to differ: compared in lower case, so "Status" finds status.
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // One slip in a short word, two in a longer one; never more than half of the word.
  const std::size_t limit = std::min<std::size_t>(2, std::max<std::size_t>(1, lower.size() / 2));
  std::size_t best = limit + 1;
  std::vector<std::string_view> out;
  for (const std::string_view cand : commandWords()) {
    std::size_t dist = editDistance(lower, cand);
    // A word that begins a command ("stat", "comp") means that command.
    if (lower.size() >= 3 && cand.starts_with(lower)) dist = std::min<std::size_t>(dist, 1);
    if (dist > limit || dist > best) continue;
    if (dist < best) out.clear();
    best = dist;
    out.push_back(cand);
  }
  return out;
}

std::string unknownCommandHint(std::string_view word) {
  const auto near = suggestCommands(word);
  if (near.empty()) return "run \"" + brand::CLIName + " help\" for the list of commands\n";
  std::string line = "did you mean ";
  for (std::size_t i = 0; i < near.size(); ++i) {
    if (i > 0) line += i + 1 == near.size() ? " or " : ", ";
    line += text::quote(near[i]);
  }
  return line + "?\n";
}

const Command* commandOf(const flags::FlagSet& fs) {
  const std::string prefix = brand::CLIName + " ";
  if (!fs.name().starts_with(prefix)) return nullptr;
  const std::string_view rest = std::string_view(fs.name()).substr(prefix.size());
  return findCommand(rest.substr(0, rest.find(' ')));
}

namespace {

// The usage's columns: the command word after two spaces, the command lines from the 12th
// column, the descriptions from the 48th.
constexpr std::size_t kUsageNameWidth = 9;
constexpr std::size_t kUsageDescColumn = 47;

}  // namespace

bool locksRun(const Command& c, const std::vector<std::string>& words) {
  return c.needs == Needs::StoreAndLock && (c.locks == nullptr || c.locks(words));
}

std::string commandHelp(const Command& c) {
  std::string out = "tavo-cli " + std::string(c.name) + " - " + std::string(c.summary) + "\n\nUsage:\n";
  // A continued line stands under the first word after the command's.
  const std::string indent(2 + std::string_view("tavo-cli ").size() + c.name.size() + 1, ' ');
  for (const std::string& text : splitWords(c.synopsis, '\n')) {
    const std::string_view line = text;
    if (line.starts_with(' ')) {
      out += indent + std::string(line.substr(1)) + "\n";
    } else {
      out += "  tavo-cli " + std::string(line) + "\n";
    }
  }
  if (!c.help.empty()) {
    out += '\n';
    out += c.help;
  }
  return out;
}

std::string usageCommandList() {
  std::string out;
  for (const Command& c : commands()) {
    for (const std::string& text : splitWords(c.usage, '\n')) {
      const std::string_view row = text;
      const auto tab = row.find('\t');
      std::string_view synopsis = row.substr(0, tab);
      const std::string_view desc = tab == std::string_view::npos ? std::string_view() : row.substr(tab + 1);
      std::string left = "  ";
      std::string name(kUsageNameWidth, ' ');
      if (synopsis == c.name || synopsis.starts_with(std::string(c.name) + " ")) {
        name.replace(0, c.name.size(), c.name);
        synopsis.remove_prefix(std::min(synopsis.size(), c.name.size() + 1));
      }
      left += name + std::string(synopsis);
      if (desc.empty()) {
        out += left + "\n";
      } else if (left.size() + 2 <= kUsageDescColumn) {
        out += left + std::string(kUsageDescColumn - left.size(), ' ') + std::string(desc) + "\n";
      } else {
        // A row too wide for its description puts it on a line of its own.
        out += left + "\n" + std::string(kUsageDescColumn, ' ') + std::string(desc) + "\n";
      }
    }
  }
  return out;
}

bool printsJSON(const Command& c, std::string_view sub) {
  return c.json && (sub.empty() || c.jsonSubs.empty() || hasWord(c.jsonSubs, sub));
}

std::string jsonFlagHelp(const Command& c) {
  if (!c.json) return "";
  if (c.jsonSubs.empty()) return "JSON output";
  std::string subs;
  for (const auto& w : splitWords(c.jsonSubs))
    subs += (subs.empty() ? "" : ", ") + std::string(c.name) + " " + w;
  return "JSON output (" + subs + ")";
}

std::string_view canonicalSub(std::string_view word) {
  if (word == "ls") return "list";
  if (word == "rm" || word == "del") return "remove";
  return word;
}

std::string subCommandWord(std::string_view command, const std::vector<std::string>& args) {
  const Command* c = findCommand(command);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") return i + 1 < args.size() ? std::string(canonicalSub(args[i + 1])) : std::string();
    if (w.size() < 2 || w.front() != '-') return std::string(canonicalSub(w));
    std::string_view name(w);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (name.find('=') != std::string_view::npos) continue;
    // A flag with a value takes the next word; the parser says what is wrong with any other.
    const auto valued = [&](std::span<const FlagInfo> list) {
      return std::any_of(list.begin(), list.end(),
                         [&](const FlagInfo& f) { return f.name == name && f.values != Values::None; });
    };
    if ((c != nullptr && valued(c->flags)) || valued(globalFlags())) ++i;
  }
  return "";
}

bool takesFlag(const Command& c, std::string_view sub, std::string_view flag) {
  for (const FlagInfo& f : globalFlags()) {
    if (f.name == flag) return true;
  }
  for (const FlagInfo& f : c.flags) {
    if (f.name == flag && (sub.empty() || f.subs.empty() || hasWord(f.subs, sub))) return true;
  }
  return false;
}

std::unique_ptr<flags::FlagSet> subCommandFlags(app& a, std::string_view command, std::string_view sub,
                                                const std::function<void(flags::FlagSet&)>& registerFlags) {
  auto fs = a.flagSet(sub.empty() ? std::string(command) : std::string(command) + " " + std::string(sub));
  registerFlags(*fs);
  if (const Command* c = findCommand(command)) {
    fs->retain([&](const flags::Flag& f) { return takesFlag(*c, sub, f.name); });
  }
  return fs;
}

void warnIgnoredWords(const flags::FlagSet& fs) {
  const Command* c = commandOf(fs);
  if (c == nullptr || c->takes == nullptr) return;
  const auto& words = fs.args();
  for (std::size_t i = c->takes(fs); i < words.size(); ++i) {
    warnf("ignoring unexpected argument {}; quote names with spaces", text::quote(words[i]));
  }
}

namespace {

std::vector<std::string> splitWords(std::string_view list, char sep) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto at = list.find(sep);
    out.emplace_back(list.substr(0, at));
    list = at == std::string_view::npos ? std::string_view() : list.substr(at + 1);
  }
  return out;
}

bool hasWord(std::string_view list, std::string_view word) {
  for (const auto& w : splitWords(list)) {
    if (w == word) return true;
  }
  return false;
}

// The flag of that name for the command (its own first, then the global ones) that the
// sub-word takes; null for none.
const FlagInfo* findFlag(const Command* c, std::string_view sub, std::string_view name) {
  if (c != nullptr) {
    for (const FlagInfo& f : c->flags) {
      if (f.name == name && (f.subs.empty() || sub.empty() || hasWord(f.subs, sub))) return &f;
    }
  }
  for (const FlagInfo& f : globalFlags()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// What the completion of one kind of word offers. The names need the data directory: one
// that does not exist yet offers none (and is not made for it).
struct Names {
  app& a;
  bool opened = false;
  std::optional<patch::Result> inventory;

  bool open() {
    if (opened) return a.st.has_value();
    opened = true;
    const std::string dir = a.g.dataDir.empty() ? store::DefaultDir() : a.g.dataDir;
    struct stat sb {};
    if (dir.empty() || ::stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
    if (!a.open()) return false;
    if (auto got = a.inspectCached()) inventory = std::move(*got);
    return true;
  }
};

std::vector<std::string> valuesOf(Values v, Names& names, std::string_view groupFlag) {
  const auto words = [](std::string_view list) { return splitWords(list); };
  switch (v) {
    case Values::None:
    case Values::Free:
    case Values::Files:
    case Values::Dirs:
      return {};
    case Values::Modes:
      return words("rule global direct");
    case Values::Stacks:
      return words("gvisor system");
    case Values::DNSModes:
      return words("auto custom dnsmasq");
    case Values::Positions:
      return words("end top after");
    case Values::RuleTypes:
      return patch::RuleTypes();
    case Values::Close:
      return words("all");
    case Values::Shells:
      return words("bash zsh fish");
    case Values::Commands: {
      std::vector<std::string> out;
      for (const auto w : commandWords()) out.emplace_back(w);
      return out;
    }
    case Values::Landing: {
      if (!names.open()) return {};
      std::vector<std::string> out;
      for (const auto& l : names.a.loadLanding()) out.push_back(l.Name);
      return out;
    }
    case Values::RuleIndex: {
      if (!names.open()) return {};
      auto rules = names.a.st->LoadRules();
      std::vector<std::string> out;
      if (rules) {
        for (std::size_t i = 0; i < rules->size(); ++i) out.push_back(std::to_string(i));
      }
      return out;
    }
    case Values::Nodes:
    case Values::Options:
    case Values::Groups:
    case Values::Targets:
    case Values::Entries:
      break;
  }
  std::vector<std::string> out;
  if (v == Values::Targets) out = {"DIRECT", "REJECT"};
  if (!names.open() || !names.inventory) return out;
  const patch::Result& inv = *names.inventory;
  switch (v) {
    case Values::Nodes:
      return inv.Nodes;
    case Values::Options:
      out = inv.Options;
      out.push_back("auto");
      return out;
    case Values::Entries:
      for (const auto& gr : inv.Groups) {
        if (gr.Name == groupFlag) return gr.Proxies.get();
      }
      return inv.Nodes;
    default:
      for (const auto& gr : inv.Groups) out.push_back(gr.Name);
      return out;
  }
}

}  // namespace

int completeWords(app& a, const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  const std::string& cur = args.back();
  const Command* cmd = nullptr;
  bool unknown = false;     // the command word is none
  bool flagsEnded = false;  // after "--"
  std::vector<std::string> positional;
  const FlagInfo* valueOf = nullptr;  // the flag whose value is under completion
  std::string groupFlag;              // --group as given, for the entries of that group
  const auto sub = [&]() -> std::string_view {
    return positional.empty() ? std::string_view() : canonicalSub(positional.front());
  };
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string& w = args[i];
    if (!flagsEnded && w == "--") {
      flagsEnded = true;
      continue;
    }
    if (!flagsEnded && w.size() > 1 && w.front() == '-') {
      std::string_view name(w);
      name.remove_prefix(name.starts_with("--") ? 2 : 1);
      const auto eq = name.find('=');
      const std::string_view bare = name.substr(0, eq);
      const FlagInfo* f = findFlag(cmd, sub(), bare);
      // The global flags pick the data directory whose names are offered.
      std::string value;
      bool hasValue = false;
      if (eq != std::string_view::npos) {
        value = std::string(name.substr(eq + 1));
        hasValue = true;
      } else if (f != nullptr && f->values != Values::None) {
        if (i + 2 == args.size()) {
          valueOf = f;
          break;
        }
        value = args[++i];
        hasValue = true;
      }
      if (hasValue && bare == "data-dir") a.g.dataDir = value;
      if (hasValue && bare == "group") groupFlag = value;
      continue;
    }
    if (cmd == nullptr && !unknown) {
      cmd = findCommand(w);
      unknown = cmd == nullptr;
      continue;
    }
    positional.push_back(w);
  }
  if (unknown) return 0;

  Names names{a};
  std::vector<std::string> out;
  std::string prefix;  // put in front of every candidate ("--group=")
  std::string typed = cur;
  if (valueOf == nullptr && !flagsEnded && !cur.empty() && cur.front() == '-') {
    const auto eq = cur.find('=');
    if (eq != std::string::npos) {
      std::string_view name(std::string_view(cur).substr(0, eq));
      name.remove_prefix(name.starts_with("--") ? 2 : 1);
      const FlagInfo* f = findFlag(cmd, sub(), name);
      if (f == nullptr) return 0;
      if (f->values == Values::Files) return 3;
      if (f->values == Values::Dirs) return 4;
      prefix = cur.substr(0, eq + 1);
      typed = cur.substr(eq + 1);
      out = valuesOf(f->values, names, groupFlag);
    } else {
      std::set<std::string_view> seen;
      const auto add = [&](const FlagInfo& f) {
        if (seen.insert(f.name).second) out.push_back("--" + std::string(f.name));
      };
      if (cmd != nullptr) {
        for (const FlagInfo& f : cmd->flags) {
          if (f.subs.empty() || sub().empty() || hasWord(f.subs, sub())) add(f);
        }
      }
      for (const FlagInfo& f : globalFlags()) {
        // --json is offered where it changes the output, as the flag listing describes it.
        if (f.name != "json" || cmd == nullptr || printsJSON(*cmd, sub())) add(f);
      }
      out.emplace_back("--help");
      if (cmd == nullptr) out.emplace_back("--version");
    }
  } else if (valueOf != nullptr) {
    if (valueOf->values == Values::Files) return 3;
    if (valueOf->values == Values::Dirs) return 4;
    out = valuesOf(valueOf->values, names, groupFlag);
  } else if (cmd == nullptr) {
    out = valuesOf(Values::Commands, names, groupFlag);
  } else if (positional.empty()) {
    out = splitWords(cmd->subs);
    for (auto& v : valuesOf(cmd->first, names, groupFlag)) out.push_back(std::move(v));
  } else if (positional.size() == 1 && hasWord(cmd->argSub, positional.front())) {
    out = valuesOf(cmd->arg, names, groupFlag);
  }

  std::set<std::string> printed;
  std::string text;
  for (const auto& c : out) {
    // A name with a line break cannot be one line of the answer; it is left out.
    if (!c.starts_with(typed) || c.find('\n') != std::string::npos || !printed.insert(c).second) continue;
    text += prefix + c + "\n";
  }
  writeOut(text);
  return 0;
}

}  // namespace tavo
