#include "commands.h"

#include <algorithm>

#include "internal/brand/brand.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

std::size_t none(const std::vector<std::string>&) { return 0; }
std::size_t one(const std::vector<std::string>&) { return 1; }
// A sub-word and, for `rule remove`, its index.
std::size_t ruleWords(const std::vector<std::string>& w) {
  if (w.empty()) return 0;
  return w.front() == "remove" || w.front() == "rm" || w.front() == "del" ? 2 : 1;
}
// `node NAME` reads every word (a name may be typed unquoted); list and test read one.
std::size_t nodeWords(const std::vector<std::string>& w) {
  if (w.empty() || w.front() == "list" || w.front() == "ls" || w.front() == "test") return 1;
  return w.size();
}

constexpr Command kCommands[] = {
    {"login", &app::cmdLogin, none},     {"logout", &app::cmdLogout, none},   {"up", &app::cmdUp, none},
    {"down", &app::cmdDown, none},       {"daemon", &app::cmdDaemon, none},   {"status", &app::cmdStatus, none},
    {"mode", &app::cmdMode, one},        {"node", &app::cmdNode, nodeWords},  {"refresh", &app::cmdRefresh, none},
    {"tags", &app::cmdTags, one},        {"rule", &app::cmdRule, ruleWords},  {"landing", &app::cmdLanding, one},
    {"group", &app::cmdGroup, one},      {"conns", &app::cmdConns, none},     {"update", &app::cmdUpdate, none},
    {"completion", &app::cmdCompletion, one},
};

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
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::span<const Command> commands() { return kCommands; }

const Command* findCommand(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string_view> commandWords() {
  std::vector<std::string_view> words;
  for (const Command& c : kCommands) words.push_back(c.name);
  words.push_back("version");
  words.push_back("help");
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

void warnIgnoredWords(const flags::FlagSet& fs) {
  const std::string prefix = brand::CLIName + " ";
  if (!fs.name().starts_with(prefix)) return;
  const Command* c = findCommand(std::string_view(fs.name()).substr(prefix.size()));
  if (c == nullptr) return;
  const auto& words = fs.args();
  for (std::size_t i = c->takes(words); i < words.size(); ++i) {
    warnf("ignoring unexpected argument {}; quote names with spaces", text::quote(words[i]));
  }
}

}  // namespace tavo
