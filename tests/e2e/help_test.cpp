// What a user who is stuck gets from the built binary: `help COMMAND`, the hints in the
// messages of a sign-in without a terminal, and the shell completions (`completion SHELL`
// and the bash script driven in bash).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "start_fixture.h"
#include "testkit/testkit.h"

namespace tavo {
namespace {

using testkit::runCli;
using testkit::RunOptions;

bool contains(const std::string& s, const std::string& part) {
  return s.find(part) != std::string::npos;
}

TEST(HelpTest, HelpCommandPrintsDescriptionSubWordsAndTheFlagListing) {
  struct Case {
    std::string command;
    std::string first;                  // the first line
    std::vector<std::string> subLines;  // lines of the sub-word list
    std::vector<std::string> flags;     // entries of the flag listing
  };
  const Case cases[] = {
      {"up",
       "tavo-cli up - download the subscription and start mihomo in the background",
       {},
       {"  -mode string\n", "  -dns-server value\n", "  -no-proxy\n"}},
      {"mode",
       "tavo-cli mode - show or switch the proxy mode (live if running)",
       {"  rule     ", "  global   ", "  direct   "},
       {"  -data-dir string\n"}},
      {"node",
       "tavo-cli node - list or select nodes; node test measures latency",
       {"  list     ", "  NAME     ", "  auto     ", "  test     "},
       {"  -group string\n"}},
      {"tags", "tavo-cli tags - show operator tags in node names", {"  on       ", "  off      "}, {}},
      {"rule",
       "tavo-cli rule - custom routing rules, kept in front of or behind the subscription's",
       {"  list     ", "  add      ", "  remove   ", "  clear    "},
       {"  -type string\n", "  -payload string\n", "  -target string\n", "  -back\n"}},
      {"landing",
       "tavo-cli landing - your own landing nodes behind a subscription relay",
       {"  list     ", "  add      ", "  set      ", "  remove   "},
       {"  -yaml-stdin\n", "  -after string\n"}},
      {"group",
       "tavo-cli group - proxy groups and their selection",
       {"  list     ", "  set      "},
       {"  -group string\n", "  -node string\n"}},
      {"login",
       "tavo-cli login - sign in, fetch the subscription URL and open the gate",
       {},
       {"  -email string\n", "  -password-stdin\n", "  -code-stdin\n"}},
      {"conns", "tavo-cli conns - live connections (running only)", {}, {"  -limit int\n"}},
      {"completion",
       "tavo-cli completion - print the shell completion script",
       {"  bash     ", "  zsh      ", "  fish     "},
       {}},
  };
  for (const auto& c : cases) {
    const auto r = runCli({"help", c.command});
    EXPECT_EQ(r.code, 0) << c.command;
    EXPECT_EQ(r.err, "") << c.command;
    EXPECT_TRUE(r.out.starts_with(c.first + "\n\nUsage:\n  tavo-cli " + c.command)) << r.out;
    if (!c.subLines.empty()) {
      EXPECT_TRUE(contains(r.out, "\nSub-words:\n")) << c.command;
    }
    for (const auto& line : c.subLines)
      EXPECT_TRUE(contains(r.out, "\n" + line)) << c.command << ": " << line;
    // The listing is the one `COMMAND -h` prints to standard error, here on standard output.
    const auto own = runCli({c.command, "-h"});
    EXPECT_EQ(own.code, 0);
    EXPECT_EQ(own.out, "");
    ASSERT_TRUE(own.err.starts_with("Usage of tavo-cli " + c.command + ":\n")) << own.err;
    EXPECT_TRUE(r.out.ends_with("\n\n" + own.err)) << r.out;
    for (const auto& flag : c.flags) EXPECT_TRUE(contains(own.err, flag)) << c.command << ": " << flag;
  }
}

TEST(HelpTest, HelpWithoutFlagsUnknownWordsAndGlobalFlags) {
  const auto usage = runCli({"help"}).out;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"help", "version"},
       0,
       "tavo-cli version - print the version and User-Agent\n\nUsage:\n  tavo-cli version\n",
       ""},
      {{"help", "help"},
       0,
       "tavo-cli help - print the usage, or one command's help\n\nUsage:\n  tavo-cli help [COMMAND]\n",
       ""},
      {{"help", "frob"},
       1,
       "",
       "error: unknown command \"frob\"\nrun \"tavo-cli help\" for the list of commands\n"},
      {{"help", "Up"}, 1, "", "error: unknown command \"Up\"\ndid you mean \"up\"?\n"},
      // Only the word after help counts; -h and --help stay the plain usage.
      {{"--json", "help", "version", "extra"},
       0,
       "tavo-cli version - print the version and User-Agent\n\nUsage:\n  tavo-cli version\n",
       ""},
      {{"--help", "up"}, 0, usage, ""},
      {{"help", "-h"}, 0, usage, ""},
      {{"-h"}, 0, usage, ""},
  };
  for (const auto& c : cases) {
    const auto r = runCli(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  // help never opens the data directory.
  testkit::TempDir dir;
  testkit::writeFile(dir / "file", "x");
  const auto r = runCli({"--data-dir", dir / "file/data", "help", "status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("tavo-cli status - ")) << r.out;
}

TEST(HelpTest, SignInWithoutATerminalNamesTheWayForward) {
  const std::string hint =
      "EOF (no terminal to ask at: use tavo-cli login --email E --password-stdin with the password on "
      "standard input)";
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
  };
  const Case cases[] = {
      {{"login"}, std::nullopt, "Email: \nerror: " + hint + "\n"},
      {{"login"}, "", "Email: \nerror: " + hint + "\n"},
      {{"login", "--email", "a@example.com"}, std::nullopt, "error: " + hint + "\n"},
      // With --password-stdin the message is the flag's own and needs no hint.
      {{"login", "--email", "a@example.com", "--password-stdin"},
       std::nullopt,
       "error: read password from stdin: EOF\n"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    RunOptions o;
    o.env["TAVO_DATA_DIR"] = dir / "data";
    o.env["TAVO_API_BASE"] = "http://127.0.0.1:" + std::to_string(testkit::closedPort());
    o.stdinText = c.input;
    const auto r = runCli(c.args, o);
    EXPECT_EQ(r.code, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST(HelpTest, CompletionPrintsTheInstalledScripts) {
  const std::pair<std::string, std::string> shells[] = {
      {"bash", "contrib/completions/tavo-cli.bash"},
      {"zsh", "contrib/completions/_tavo-cli"},
      {"fish", "contrib/completions/tavo-cli.fish"},
  };
  for (const auto& [shell, source] : shells) {
    const auto r = runCli({"completion", shell});
    EXPECT_EQ(r.code, 0) << shell;
    EXPECT_EQ(r.err, "") << shell;
    // The default brand leaves the sources unchanged.
    EXPECT_EQ(r.out, testkit::readFile(std::string(TAVO_SOURCE_DIR) + "/" + source).value_or("missing"))
        << shell;
  }
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"completion"}, "error: usage: tavo-cli completion bash|zsh|fish\n"},
      {{"completion", "tcsh"}, "error: unknown shell \"tcsh\" (bash, zsh or fish)\n"},
      {{"completion", "Bash"}, "error: unknown shell \"Bash\" (bash, zsh or fish)\n"},
  };
  for (const auto& [args, err] : bad) {
    const auto r = runCli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
}

// The candidates bash offers for the words (the last one is being completed), with the
// script that `completion bash` prints.
// The built program is on PATH, as tavo-cli is for a user, since the script asks it.
std::vector<std::string> bashComplete(const std::vector<std::string>& words, RunOptions o = {}) {
  if (!o.env.contains("PATH")) {
    const std::string cli = testkit::cliPath();
    const char* path = std::getenv("PATH");
    o.env["PATH"] = cli.substr(0, cli.rfind('/')) + ":" + (path != nullptr ? path : "/usr/bin:/bin");
  }
  static const std::string script = [] {
    static testkit::TempDir dir;
    testkit::writeFile(dir / "tavo-cli.bash", runCli({"completion", "bash"}).out);
    return dir / "tavo-cli.bash";
  }();
  std::vector<std::string> argv{"/bin/bash", std::string(TAVO_SOURCE_DIR) + "/tests/e2e/complete.bash",
                                script};
  argv.insert(argv.end(), words.begin(), words.end());
  const auto r = testkit::run(argv, o);
  EXPECT_EQ(r.code, 0) << r.err;
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < r.out.size()) {
    const auto nl = r.out.find('\n', at);
    out.push_back(r.out.substr(at, nl - at));
    at = nl == std::string::npos ? r.out.size() : nl + 1;
  }
  return out;
}

// The command line as zsh's completion leaves it after typing `line` and a Tab, with the
// script that `completion zsh` prints; nullopt when this machine has no zsh.
std::optional<std::string> zshComplete(const std::string& line, RunOptions o = {}) {
  std::string zsh;
  for (const char* p : {"/usr/bin/zsh", "/bin/zsh"}) {
    if (zsh.empty() && ::access(p, X_OK) == 0) zsh = p;
  }
  if (zsh.empty()) return std::nullopt;
  static testkit::TempDir dir;
  static const bool written = [] {
    testkit::writeFile(dir / "_tavo-cli", runCli({"completion", "zsh"}).out);
    return true;
  }();
  (void)written;
  const std::string cli = testkit::cliPath();
  const char* inherited = std::getenv("PATH");
  const std::string path = o.env.contains("PATH") && o.env["PATH"]
                               ? *o.env["PATH"]
                               : (inherited != nullptr ? inherited : "/usr/bin:/bin");
  o.env["PATH"] = cli.substr(0, cli.rfind('/')) + ":" + path;
  testkit::TempDir scratch;
  const std::string out = scratch / "line";
  const auto r = testkit::run(
      {zsh, "-f", std::string(TAVO_SOURCE_DIR) + "/tests/e2e/complete.zsh", dir.path(), line, out}, o);
  EXPECT_EQ(r.code, 0) << r.err;
  return testkit::readFile(out).value_or("(no line)");
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// A man page's section of one command (after "COMMANDS"): its name, the command lines that
// open it and the first word of each tagged paragraph (sub-words and flags), as the page
// shows them (font changes and escapes taken out).
struct ManSection {
  std::string name;
  std::vector<std::string> synopsis;
  std::set<std::string> items;
};

std::vector<ManSection> manCommands(const std::string& page) {
  // The arguments of a macro line: words, or text in double quotes.
  const auto args = [](std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
      if (line[i] == ' ') {
        ++i;
      } else if (line[i] == '"') {
        const auto end = line.find('"', i + 1);
        out.emplace_back(line.substr(i + 1, end - i - 1));
        i = end == std::string_view::npos ? line.size() : end + 1;
      } else {
        const auto end = line.find(' ', i);
        out.emplace_back(line.substr(i, end - i));
        i = end == std::string_view::npos ? line.size() : end;
      }
    }
    return out;
  };
  const auto unescape = [](std::string t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '-') {
        out += '-';
        ++i;
      } else if (t[i] == '\\' && i + 1 < t.size() && t[i + 1] == '&') {
        ++i;  // the zero-width mark that keeps "..." from ending a sentence
      } else {
        out += t[i];
      }
    }
    return out;
  };
  // The text of one line: a macro's arguments in their fonts, or the line itself.
  const auto textOf = [&](const std::string& line) {
    if (!line.starts_with('.')) return unescape(line);
    const std::string macro = line.substr(1, line.find(' ') - 1);
    const auto a = args(line.substr(std::min(line.size(), macro.size() + 2)));
    // .B and .I keep the spaces between their words; the alternating fonts join them.
    const std::string sep = macro.size() == 1 ? " " : "";
    std::string piece;
    for (std::size_t i = 0; i < a.size(); ++i) piece += (i > 0 ? sep : "") + a[i];
    return unescape(piece);
  };
  std::vector<ManSection> out;
  bool inCommands = false, inSynopsis = false, tagNext = false;
  std::string current;
  for (const auto& line : lines(page)) {
    if (line.starts_with(".SH ")) {
      inCommands = line == ".SH COMMANDS";
      inSynopsis = false;
      continue;
    }
    if (!inCommands) continue;
    if (line.starts_with(".SS ")) {
      out.push_back({line.substr(4), {}, {}});
      inSynopsis = true;
      current.clear();
      continue;
    }
    if (tagNext) {
      const std::string tag = textOf(line);
      out.back().items.insert(tag.substr(0, tag.find(' ')));
      tagNext = false;
      continue;
    }
    if (line.starts_with(".TP")) tagNext = true;
    if (!inSynopsis) continue;
    if (line == ".br" || line == ".PP" || line.starts_with(".TP")) {
      if (!current.empty()) out.back().synopsis.push_back(current);
      current.clear();
      inSynopsis = line == ".br";
      continue;
    }
    current += (current.empty() ? "" : " ") + textOf(line);
  }
  return out;
}

// The command lines of `help COMMAND`, a continued line joined to the one before.
std::vector<std::string> helpSynopsis(const std::string& help) {
  std::vector<std::string> out;
  const auto all = lines(help);
  auto it = std::find(all.begin(), all.end(), "Usage:");
  if (it == all.end()) return out;
  for (++it; it != all.end() && !it->empty(); ++it) {
    const auto first = it->find_first_not_of(' ');
    if (first > 2 && !out.empty()) {
      out.back() += " " + it->substr(first);
    } else {
      out.push_back(it->substr(first));
    }
  }
  return out;
}

// One command table behind all of it: every command word completion offers has its help, its
// flags are exactly those its flag set parses, the man page has a section for each in the same
// order with the help's command lines, a paragraph for each sub-word and flag, --json exactly
// where the command lines show it, and every command the usage lists is in the table.
TEST(HelpTest, CompletionTableAgreesWithHelpFlagSetsAndUsage) {
  const auto words = lines(runCli({"__complete", ""}).out);
  ASSERT_FALSE(words.empty());
  for (const auto& w : words) {
    const auto help = runCli({"help", w});
    EXPECT_EQ(help.code, 0) << w;
    EXPECT_TRUE(help.out.starts_with("tavo-cli " + w + " - ")) << w;
    if (w == "help" || w == "version") continue;
    std::set<std::string> listed;
    for (const auto& line : lines(runCli({w, "-h"}).err)) {
      if (!line.starts_with("  -")) continue;
      listed.insert("--" + line.substr(3, line.find(' ', 3) - 3));
    }
    std::set<std::string> offered;
    for (const auto& f : lines(runCli({"__complete", w, "-"}).out)) {
      if (f != "--help") offered.insert(f);
    }
    EXPECT_EQ(offered, listed) << w;
  }
  // The man page describes each command in a section of its own, in the table's order, and
  // opens it with the command lines of `help COMMAND`.
  const auto man =
      manCommands(testkit::readFile(std::string(TAVO_SOURCE_DIR) + "/contrib/man/tavo-cli.1").value_or(""));
  std::vector<std::string> sections;
  for (const auto& m : man) sections.push_back(m.name);
  ASSERT_EQ(sections, words);
  testkit::TempDir none;  // no data directory: the sub-words alone, no names
  for (const ManSection& m : man) {
    const std::string help = runCli({"help", m.name}).out;
    EXPECT_EQ(m.synopsis, helpSynopsis(help)) << m.name;
    if (m.name == "help") continue;
    // Each sub-word has its paragraph, and its line in the help's list of sub-words.
    for (const auto& sub : lines(runCli({"--data-dir", none / "d", "__complete", m.name, ""}).out)) {
      EXPECT_TRUE(m.items.contains(sub)) << m.name << " " << sub;
      EXPECT_TRUE(contains(help, "\nSub-words:\n") && contains(help, "\n  " + sub + " "))
          << m.name << " " << sub;
    }
    // Each of the command's own flags has its paragraph (the start flags under up).
    for (const auto& flag : lines(runCli({"__complete", m.name, "--"}).out)) {
      if (flag == "--help" || flag == "--json" || flag == "--data-dir" || flag == "--core" ||
          flag == "--tags" || flag == "--no-tags") {
        continue;
      }
      const ManSection& holder =
          m.name == "daemon" && !m.items.contains(flag)
              ? *std::find_if(man.begin(), man.end(), [](const ManSection& s) { return s.name == "up"; })
              : m;
      EXPECT_TRUE(holder.items.contains(flag)) << m.name << " " << flag;
    }
  }
  // --json is offered, and described in the flag listing, exactly for the commands whose
  // command lines show it; the man page's global --json names each of them and no other.
  const std::string manText =
      testkit::readFile(std::string(TAVO_SOURCE_DIR) + "/contrib/man/tavo-cli.1").value_or("");
  const auto jsonAt = manText.find(".B \\-\\-json\nJSON output");
  ASSERT_NE(jsonAt, std::string::npos);
  std::set<std::string> jsonPara;  // the words of the paragraph
  std::string word;
  for (const char ch : manText.substr(jsonAt, manText.find("\n.TP", jsonAt) - jsonAt) + " ") {
    if (std::isalpha(static_cast<unsigned char>(ch)) != 0) {
      word += ch;
    } else if (!word.empty()) {
      jsonPara.insert(word);
      word.clear();
    }
  }
  for (const auto& w : words) {
    if (w == "help" || w == "version") continue;
    const bool shown = contains(runCli({"help", w}).out, "[--json]");
    EXPECT_EQ(contains(runCli({w, "-h"}).err, "  -json\n"), shown) << w;
    const auto offered = lines(runCli({"__complete", w, "--j"}).out);
    EXPECT_EQ(offered, shown ? std::vector<std::string>{"--json"} : std::vector<std::string>{}) << w;
    EXPECT_EQ(jsonPara.contains(w), shown) << w;
  }

  const std::string usage = runCli({"help"}).out;
  const auto from = usage.find("Commands:\n");
  const auto to = usage.find("\nGlobal flags:");
  ASSERT_NE(from, std::string::npos);
  for (const auto& line : lines(usage.substr(from, to - from))) {
    if (line.size() < 3 || line[2] == ' ' || line == "Commands:") continue;
    const std::string w = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_NE(std::find(words.begin(), words.end(), w), words.end()) << w;
  }
}

TEST(HelpTest, BashCompletesCommandsSubWordsFlagsAndValues) {
  using V = std::vector<std::string>;
  const std::pair<V, V> cases[] = {
      {{"tavo-cli", "mo"}, {"mode"}},
      {{"tavo-cli", "l"}, {"login", "logout", "landing"}},
      {{"tavo-cli", "rule", ""}, {"list", "add", "remove", "clear"}},
      {{"tavo-cli", "--json", "rule", ""}, {"list", "add", "remove", "clear"}},
      {{"tavo-cli", "landing", ""}, {"list", "add", "set", "remove"}},
      {{"tavo-cli", "group", "s"}, {"set"}},
      {{"tavo-cli", "tags", ""}, {"on", "off"}},
      {{"tavo-cli", "mode", ""}, {"rule", "global", "direct"}},
      {{"tavo-cli", "completion", ""}, {"bash", "zsh", "fish"}},
      {{"tavo-cli", "help", "con"}, {"conns"}},
      {{"tavo-cli", "up", "--dns-m"}, {"--dns-mode"}},
      {{"tavo-cli", "up", "--dns-mode", ""}, {"auto", "custom", "dnsmasq"}},
      {{"tavo-cli", "daemon", "--stack", ""}, {"gvisor", "system"}},
      {{"tavo-cli", "rule", "add", "--type", "DOMAIN-K"}, {"DOMAIN-KEYWORD"}},
      {{"tavo-cli", "rule", "add", "--b"}, {"--back"}},
      {{"tavo-cli", "landing", "add", "--position", ""}, {"end", "top", "after"}},
      {{"tavo-cli", "login", "--password"}, {"--password-stdin"}},
      {{"tavo-cli", "conns", "--close", ""}, {"all"}},
      {{"tavo-cli", "--no"}, {"--no-tags"}},
      // After the sub-word nothing but flags; a value nobody can guess gets nothing.
      {{"tavo-cli", "rule", "add", ""}, {}},
      {{"tavo-cli", "login", "--email", ""}, {}},
      {{"tavo-cli", "frob", ""}, {}},
  };
  for (const auto& [words, want] : cases) {
    EXPECT_EQ(bashComplete(words), want) << words[1] << " ... [" << words.back() << "]";
  }
  // --flag=value completes its value; bash leaves the text before the "=" in place.
  EXPECT_EQ(bashComplete({"tavo-cli", "up", "--dns-mode=dn"}), std::vector<std::string>{"dnsmasq"});
  EXPECT_EQ(bashComplete({"tavo-cli", "landing", "set", "--position=t"}), std::vector<std::string>{"top"});
  // The hidden command is neither offered nor suggested.
  EXPECT_EQ(bashComplete({"tavo-cli", "__"}), std::vector<std::string>{});
  EXPECT_EQ(runCli({"__complet"}).err,
            "error: unknown command \"__complet\"\nrun \"tavo-cli help\" for the list of commands\n");

  // zsh, typed at its prompt: what the line becomes after a Tab.
  const std::pair<std::string, std::string> zsh[] = {
      {"tavo-cli sta", "tavo-cli status "},
      {"tavo-cli up --dns-mode=dn", "tavo-cli up --dns-mode=dnsmasq "},
      {"tavo-cli rule add --type DOMAIN-K", "tavo-cli rule add --type DOMAIN-KEYWORD "},
      {"tavo-cli --json grou", "tavo-cli --json group "},
      {"tavo-cli landing set --po", "tavo-cli landing set --position "},
  };
  for (const auto& [line, want] : zsh) {
    const auto got = zshComplete(line);
    if (!got) GTEST_SKIP() << "no zsh";
    EXPECT_EQ(*got, want) << line;
  }
}

// Names from the cached profile where a name is expected, quoted for the shell and never
// expanded by it; the global flags of the line pick the data directory that is asked.
class HelpStartTest : public e2e::StartTest {};

TEST_F(HelpStartTest, BashCompletesNamesFromTheCachedProfile) {
  testkit::TempDir scratch;
  const std::string trap = scratch / "expanded";
  const std::string hostileName = "$(touch " + trap + ")";
  svc_->setProfile(R"YAML(proxies:
  - {name: "HK 01", type: http, server: 127.0.0.1, port: 18081}
  - {name: "JP 01", type: http, server: 127.0.0.1, port: 18082}
  - {name: ")YAML" +
                   hostileName + R"YAML(", type: http, server: 127.0.0.1, port: 18083}
  - {name: "it's <fast> & \"new\"", type: http, server: 127.0.0.1, port: 18084}
  - {name: "🇯🇵 Tokyo;02", type: http, server: 127.0.0.1, port: 18085}
proxy-groups:
  - {name: Proxy, type: select, proxies: ["HK 01", "JP 01", ")YAML" +
                   hostileName + R"YAML(", "it's <fast> & \"new\"", "🇯🇵 Tokyo;02"]}
  - {name: Auto Pick, type: url-test, proxies: ["HK 01", "JP 01"], url: "http://www.gstatic.com/generate_204", interval: 300}
rules:
  - MATCH,Proxy
)YAML");
  ASSERT_EQ(cli({"refresh"}).code, 0);

  const std::string exe = testkit::cliPath();
  RunOptions o = options();
  o.env.erase("TAVO_DATA_DIR");  // the data directory comes from the completed line
  using V = std::vector<std::string>;
  const std::string hostile = "\\$\\(touch\\ " + trap + "\\)";
  const std::pair<V, V> cases[] = {
      {{exe, "--data-dir", data(), "node", ""},
       {"list", "test", "auto", "HK\\ 01", "JP\\ 01", hostile, "it\\'s\\ \\<fast\\>\\ \\&\\ \\\"new\\\"",
        "🇯🇵\\ Tokyo\\;02", "My\\ Land\\ \\$HOME"}},
      {{exe, "--data-dir", data(), "node", "J"}, {"JP\\ 01"}},
      {{exe, "up", "--data-dir", data(), "--node", "H"}, {"HK\\ 01"}},
      {{exe, "--data-dir=" + data(), "group", "set", "--group", ""}, {"Proxy", "Auto\\ Pick"}},
      {{exe, "--data-dir", data(), "rule", "add", "--target", ""},
       {"DIRECT", "REJECT", "Proxy", "Auto\\ Pick"}},
      {{exe, "--data-dir", data(), "landing", "add", "--relay", "$"}, {hostile}},
      // Another data directory has no profile: no names, and no error on the terminal.
      {{exe, "--data-dir", scratch / "none", "node", "HK"}, {}},
      // Inside an open quote bash inserts the rest as it is, escaped only as that quote needs.
      {{exe, "--data-dir", data(), "node", "\"HK"}, {"HK 01"}},
      {{exe, "--data-dir", data(), "node", "\"it"}, {"it's <fast> & \\\"new\\\""}},
      {{exe, "--data-dir", data(), "node", "'it"}, {"it'\\''s <fast> & \"new\""}},
      {{exe, "--data-dir", data(), "node", "\"$("}, {"\\$(touch " + trap + ")"}},
      // After a backslash-escaped space, the whole word is replaced, escaped again.
      {{exe, "--data-dir", data(), "node", "HK\\ 0"}, {"HK\\ 01"}},
      {{exe, "--data-dir", data(), "node", "🇯"}, {"🇯🇵\\ Tokyo\\;02"}},
      {{exe, "--data-dir", data(), "group", "set", "--group=Au"}, {"Auto\\ Pick"}},
      {{exe, "--data-dir", data(), "group", "set", "--group", "Proxy", "--node", "\"J"}, {"JP 01"}},
      // The relay of a landing node is a node of the subscription, never DIRECT or a group.
      {{exe, "--data-dir", data(), "landing", "add", "--relay", ""},
       {"HK\\ 01", "JP\\ 01", hostile, "it\\'s\\ \\<fast\\>\\ \\&\\ \\\"new\\\"", "🇯🇵\\ Tokyo\\;02"}},
      {{exe, "--data-dir", data(), "landing", "set", "--name", ""}, {"My\\ Land\\ \\$HOME"}},
      {{exe, "--data-dir", data(), "landing", "remove", "--name", "\"My"}, {"My Land \\$HOME"}},
      {{exe, "--data-dir", data(), "rule", "remove", ""}, {"0", "1"}},
      {{exe, "--data-dir", data(), "rule", "rm", "1"}, {"1"}},
  };
  const auto added = cli({"landing", "add", "--name", "My Land $HOME", "--relay", "HK 01", "--yaml-stdin"},
                         "type: http\nserver: 127.0.0.1\nport: 18090\n");
  ASSERT_EQ(added.code, 0) << added.err;
  for (const char* p : {"a.example", "b.example"}) {
    ASSERT_EQ(cli({"rule", "add", "--type", "DOMAIN", "--payload", p, "--target", "DIRECT"}).code, 0);
  }
  o.env["LC_ALL"] = "C.UTF-8";
  for (const auto& [words, want] : cases) {
    EXPECT_EQ(bashComplete(words, o), want) << words[3] << " ... [" << words.back() << "]";
  }

  // zsh quotes what it inserts, in an open quote too.
  const std::string d = data();
  const std::pair<std::string, std::string> zsh[] = {
      {"tavo-cli --data-dir " + d + " node J", "tavo-cli --data-dir " + d + " node JP\\ 01 "},
      {"tavo-cli --data-dir " + d + " node \"HK", "tavo-cli --data-dir " + d + " node \"HK 01\" "},
      {"tavo-cli --data-dir " + d + " node HK\\ 0", "tavo-cli --data-dir " + d + " node HK\\ 01 "},
      {"tavo-cli --data-dir " + d + " node it",
       "tavo-cli --data-dir " + d + " node it\\'s\\ \\<fast\\>\\ \\&\\ \\\"new\\\" "},
      {"tavo-cli --data-dir " + d + " node '$",
       "tavo-cli --data-dir " + d + " node '$(touch " + trap + ")' "},
      {"tavo-cli --data-dir " + d + " node 🇯", "tavo-cli --data-dir " + d + " node 🇯🇵\\ Tokyo\\;02 "},
      {"tavo-cli --data-dir " + d + " group set --group=Au",
       "tavo-cli --data-dir " + d + " group set --group=Auto\\ Pick "},
      {"tavo-cli --data-dir " + d + " landing set --name M",
       "tavo-cli --data-dir " + d + " landing set --name My\\ Land\\ \\$HOME "},
  };
  for (const auto& [line, want] : zsh) {
    const auto got = zshComplete(line, o);
    if (!got) break;
    EXPECT_EQ(*got, want) << line;
  }
  EXPECT_FALSE(testkit::readFile(trap).has_value()) << "a node name was run as a command";
}

TEST_F(HelpStartTest, CoreNotFoundListsThePlacesAndWhereMihomoComesFrom) {
  for (const char* c : {"/usr/lib/tavo/mihomo", "/opt/tavo/mihomo", "/usr/bin/mihomo",
                        "/usr/local/bin/mihomo", "/usr/sbin/mihomo"}) {
    if (testkit::readFile(c)) GTEST_SKIP() << "this machine has a core at " << c;
  }
  testkit::TempDir empty;
  RunOptions o = options();
  o.env.erase("TAVO_CORE");
  o.env["PATH"] = empty.path();
  const auto r = runCli({"up", "--no-proxy"}, o);
  EXPECT_EQ(r.code, 1);
  const std::string line =
      "error: mihomo core not found (use --core PATH or TAVO_CORE); searched " + data() + "/mihomo, ";
  const auto at = r.err.find(line);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string tail = r.err.substr(at);
  EXPECT_TRUE(
      contains(tail,
               ", /usr/lib/tavo/mihomo, /opt/tavo/mihomo, /usr/bin/mihomo, /usr/local/bin/mihomo, "
               "/usr/sbin/mihomo, and PATH; mihomo releases: https://github.com/MetaCubeX/mihomo/releases\n"))
      << tail;
}

}  // namespace
}  // namespace tavo
