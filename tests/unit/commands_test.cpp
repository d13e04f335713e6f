// The command table and what is made from it: the usage text, `help COMMAND`, the flag
// listings' --json line and the opening each handler gets (store, run lock).
#include "commands.h"

#include <gtest/gtest.h>

#include <set>

#include "testkit/testkit.h"
#include "usage.h"

namespace tavo {
namespace {

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::string w;
  for (const char ch : line) {
    if (ch == ' ') {
      if (!w.empty()) out.push_back(std::move(w));
      w.clear();
    } else {
      w += ch;
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

TEST(CommandTableTest, TheUsageTextComesOutByteForByte) {
  const auto want = testkit::readFile(std::string(TAVO_SOURCE_DIR) + "/tests/fixtures/cli/usage.txt");
  ASSERT_TRUE(want.has_value());
  const std::string got = usageTemplate();
  EXPECT_EQ(got, *want);
  // Line by line too, so that a difference names its line.
  const auto g = lines(got), w = lines(*want);
  for (std::size_t i = 0; i < std::min(g.size(), w.size()); ++i) EXPECT_EQ(g[i], w[i]) << "line " << i + 1;
  EXPECT_EQ(g.size(), 51u);
}

// The help of a command: its summary, its command lines (each naming the command), and --json
// in a command line exactly where that sub-word prints JSON; the usage's rows say [--json] only
// for commands that have it.
TEST(CommandTableTest, HelpTextsAndJSONAgreeWithTheTable) {
  std::set<std::string_view> names;
  for (const Command& c : commands()) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_TRUE(names.insert(c.name).second) << "listed twice";
    const std::string help = commandHelp(c);
    EXPECT_TRUE(help.starts_with("tavo-cli " + std::string(c.name) + " - " + std::string(c.summary) +
                                 "\n\nUsage:\n  tavo-cli " + std::string(c.name)))
        << help;
    EXPECT_TRUE(help.ends_with("\n"));
    EXPECT_EQ(help.find("\n\n\n"), std::string::npos) << help;
    bool jsonSeen = false;
    for (const auto& line : lines(c.synopsis)) {
      if (line.starts_with(' ')) continue;
      const auto w = words(line);
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(w.front(), c.name) << line;
      const bool hasJSON = line.find("[--json]") != std::string::npos;
      jsonSeen = jsonSeen || hasJSON;
      // The sub-word of the line (none for a command without sub-words, or "[list" and the like).
      std::string sub = w.size() > 1 ? w[1] : "";
      if (!sub.empty() && sub.front() == '[') sub = sub.substr(1);
      if (c.json && !c.jsonSubs.empty()) {
        const bool jsonSub = (" " + std::string(c.jsonSubs) + " ").find(" " + sub + " ") != std::string::npos;
        EXPECT_EQ(hasJSON, jsonSub) << line;
      } else {
        EXPECT_EQ(hasJSON, c.json) << line;
      }
    }
    EXPECT_EQ(jsonSeen, c.json);
    if (!c.json) {
      EXPECT_EQ(c.usage.find("[--json]"), std::string_view::npos);
    }
    EXPECT_EQ(jsonFlagHelp(c).empty(), !c.json);
  }
  // Every command the program takes is in the table, the usage lists what the table lists.
  for (const std::string_view w :
       {"login", "logout", "up", "down", "daemon", "status", "mode", "node", "refresh", "tags", "rule",
        "landing", "group", "conns", "update", "version", "help", "completion"}) {
    EXPECT_TRUE(names.contains(w)) << w;
  }
  EXPECT_EQ(names.size(), 18u);
}

TEST(CommandTableTest, FlagListingsDescribeJSONOnlyWhereThereIsSome) {
  globals g;
  app a(g);
  struct Case {
    std::string command;
    std::string json;  // the listing's text for -json; empty: not listed
  };
  const Case cases[] = {
      {"status", "JSON output"},
      {"login", "JSON output"},
      {"node", "JSON output (node list, node test)"},
      {"rule", "JSON output (rule list)"},
      {"landing", "JSON output (landing list)"},
      {"group", "JSON output (group list)"},
      {"conns", "JSON output"},
      {"update", "JSON output"},
      {"up", ""},
      {"daemon", ""},
      {"mode", ""},
      {"tags", ""},
      {"refresh", ""},
      {"down", ""},
      {"logout", ""},
      {"completion", ""},
  };
  for (const auto& c : cases) {
    auto fs = a.flagSet(c.command);
    const std::string listing = fs->usageText();
    if (c.json.empty()) {
      EXPECT_EQ(listing.find("-json"), std::string::npos) << c.command << ":\n" << listing;
    } else {
      EXPECT_NE(listing.find("  -json\n    \t" + c.json + "\n"), std::string::npos) << c.command << ":\n"
                                                                                    << listing;
    }
    // Hidden from the listing, --json still parses everywhere (it is a global flag).
    g.json = false;
    ASSERT_TRUE(parseArgs(*fs, {"--json"}).has_value()) << c.command;
    EXPECT_TRUE(g.json) << c.command;
  }
  g.json = false;
}

// Which words of a command take the run lock in its opening: the ones that change stored
// settings; listing, testing and a sub-word the command refuses do not (mode and tags take
// it for any word, a refused one included).
TEST(CommandTableTest, WhichWordsTakeTheRunLock) {
  using W = std::vector<std::string>;
  struct Case {
    std::string command;
    W words;
    bool locks;
  };
  const Case cases[] = {
      {"up", {}, true},
      {"down", {}, true},
      {"logout", {}, true},
      {"refresh", {}, true},
      {"status", {}, false},
      {"conns", {}, false},
      {"login", {}, false},
      {"daemon", {}, false},
      {"update", {}, false},
      {"mode", {}, false},
      {"mode", {"rule"}, true},
      {"mode", {"frob"}, true},
      {"tags", {}, false},
      {"tags", {"off"}, true},
      {"node", {}, false},
      {"node", {"list"}, false},
      {"node", {"ls"}, false},
      {"node", {"test"}, false},
      {"node", {"auto"}, true},
      {"node", {"HK", "01"}, true},
      {"rule", {}, false},
      {"rule", {"ls"}, false},
      {"rule", {"add"}, true},
      {"rule", {"rm", "1"}, true},
      {"rule", {"del", "1"}, true},
      {"rule", {"clear"}, true},
      {"rule", {"frob"}, false},
      {"landing", {"list"}, false},
      {"landing", {"add"}, true},
      {"landing", {"set"}, true},
      {"landing", {"remove"}, true},
      {"group", {}, false},
      {"group", {"list"}, false},
      {"group", {"set"}, true},
      {"completion", {"bash"}, false},
  };
  for (const auto& c : cases) {
    const Command* cmd = findCommand(c.command);
    ASSERT_NE(cmd, nullptr) << c.command;
    EXPECT_EQ(locksRun(*cmd, c.words), c.locks)
        << c.command << " " << (c.words.empty() ? "" : c.words.front());
  }
}

// The other places that name the commands: the README's list (every command word, in the
// table's order) and the JSON reference (a section for each command or sub-word with JSON).
TEST(CommandTableTest, TheReadmeAndTheJSONReferenceNameTheTablesCommands) {
  const auto readme = testkit::readFile(std::string(TAVO_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(readme.has_value());
  const auto at = readme->find("## Commands\n\n```\n");
  ASSERT_NE(at, std::string::npos);
  const auto block = readme->substr(at, readme->find("```\n", readme->find("```\n", at) + 4) - at);
  std::vector<std::string> listed;
  for (const auto& line : lines(block)) {
    if (line.empty() || line.starts_with("#") || line.starts_with("`") || line.starts_with("tavo-cli"))
      continue;
    listed.push_back(words(line).front());
  }
  std::vector<std::string> table;
  std::set<std::string> jsonSections;
  for (const Command& c : commands()) {
    table.emplace_back(c.name);
    if (!c.json) continue;
    if (c.jsonSubs.empty()) jsonSections.insert(std::string(c.name));
    for (const auto& sub : words(c.jsonSubs)) jsonSections.insert(std::string(c.name) + " " + sub);
  }
  EXPECT_EQ(listed, table);

  const auto reference = testkit::readFile(std::string(TAVO_SOURCE_DIR) + "/docs/json.md");
  ASSERT_TRUE(reference.has_value());
  std::set<std::string> sections;
  for (const auto& line : lines(*reference)) {
    if (line.starts_with("## ") && line != "## Exit codes") sections.insert(line.substr(3));
  }
  EXPECT_EQ(sections, jsonSections);
  // Its list of commands without JSON names every other command.
  const auto from = reference->find("Commands without a JSON form (");
  ASSERT_NE(from, std::string::npos);
  std::set<std::string> withoutJSON;
  const std::string list = reference->substr(from, reference->find(')', from) - from);
  for (std::size_t tick = list.find('`'); tick != std::string::npos;
       tick = list.find('`', list.find('`', tick + 1) + 1)) {
    const std::string item = list.substr(tick + 1, list.find('`', tick + 1) - tick - 1);
    if (item.find(' ') == std::string::npos) withoutJSON.insert(item);
  }
  std::set<std::string> others;
  for (const Command& c : commands()) {
    if (!c.json) others.insert(std::string(c.name));
  }
  EXPECT_EQ(withoutJSON, others);
}

// The usage text is fixed, but between its command rows that show [--json] and its --json
// line it names exactly the commands that have JSON.
TEST(CommandTableTest, TheUsageNamesTheCommandsWithJSON) {
  const std::string usage = usageTemplate();
  std::set<std::string> named;
  const auto at = usage.find("\n  --json ");
  ASSERT_NE(at, std::string::npos);
  const std::string jsonLine = usage.substr(at + 1, usage.find('\n', at + 1) - at - 1);
  for (const Command& c : commands()) {
    const bool inRow = c.usage.find("[--json]") != std::string_view::npos;
    std::string w;
    bool inLine = false;
    for (const char ch : jsonLine.substr(jsonLine.find('(')) + " ") {
      if (std::isalpha(static_cast<unsigned char>(ch)) != 0) {
        w += ch;
      } else {
        inLine = inLine || w == c.name;
        w.clear();
      }
    }
    EXPECT_EQ(inRow || inLine, c.json) << c.name;
  }
}

// The sub-command a command line picks, before its own flag set parses it: the first
// positional word, the values of the command's text flags and the global ones skipped.
TEST(CommandTableTest, TheFirstPositionalWordPicksTheSubCommand) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"landing", {}, ""},
      {"landing", {"--json"}, ""},
      {"landing", {"ls"}, "list"},
      {"landing", {"--name", "add", "rm"}, "remove"},  // "add" is the name
      {"landing", {"--name=add", "set"}, "set"},
      {"landing", {"--yaml-stdin", "add"}, "add"},  // a boolean takes no word
      {"landing", {"-data-dir", "list", "del", "x"}, "remove"},
      {"rule", {"--core", "/bin/x", "--back", "add"}, "add"},
      {"rule", {"--", "-1"}, "-1"},
      {"rule", {"-"}, "-"},
      {"rule", {"--type"}, ""},  // its value is missing: the parser says so
      {"node", {"--group", "Auto", "test"}, "test"},
      {"node", {"HK", "01"}, "HK"},
      {"group", {"--bogus", "set"}, "set"},  // an unknown flag is the parser's to refuse
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    EXPECT_EQ(subCommandWord(c.command, c.args), c.want) << c.command << joined;
  }
}

// Which flags a sub-command's flag set carries: its own, the ones of every sub-word and the
// global ones; the whole command (no sub-word) carries them all.
TEST(CommandTableTest, EachSubCommandTakesItsOwnFlags) {
  const Command& landing = *findCommand("landing");
  const Command& rule = *findCommand("rule");
  const Command& node = *findCommand("node");
  EXPECT_TRUE(takesFlag(landing, "add", "yaml-file"));
  EXPECT_FALSE(takesFlag(landing, "set", "yaml-file"));
  EXPECT_TRUE(takesFlag(landing, "remove", "name"));
  EXPECT_FALSE(takesFlag(landing, "list", "name"));
  EXPECT_TRUE(takesFlag(landing, "", "position"));
  EXPECT_TRUE(takesFlag(landing, "list", "data-dir"));
  EXPECT_FALSE(takesFlag(rule, "clear", "back"));
  EXPECT_TRUE(takesFlag(rule, "clear", "json"));
  EXPECT_FALSE(takesFlag(node, "NAME", "group"));
  EXPECT_TRUE(takesFlag(node, "test", "group"));
  EXPECT_FALSE(takesFlag(rule, "add", "bogus"));

  globals g;
  app a(g);
  std::string name, file;
  const auto set = subCommandFlags(a, "landing", "remove", [&](flags::FlagSet& fs) {
    fs.stringVar(&name, "name", "", "n");
    fs.stringVar(&file, "yaml-file", "", "f");
  });
  EXPECT_EQ(set->name(), "tavo-cli landing remove");
  EXPECT_NE(set->lookup("name"), nullptr);
  EXPECT_EQ(set->lookup("yaml-file"), nullptr);
  EXPECT_NE(set->lookup("core"), nullptr);
}

}  // namespace
}  // namespace tavo
