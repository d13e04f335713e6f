// The front door of the built binary: usage, help, dispatch, global flags and exit codes,
// compared byte for byte.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "testkit/testkit.h"

namespace tavo {
namespace {

using testkit::runCli;
using testkit::RunOptions;

// The binary runs once per test process and its output is kept. Other tests compare against this
// text, so its content is pinned only by the test below.
std::string usage() {
  static const std::string u = [] {
    auto r = runCli({"help"});
    return r.out;
  }();
  return u;
}

TEST(CliTest, UsageTextIsTheFiftyOneLineTemplate) {
  const std::string u = usage();
  ASSERT_FALSE(u.empty());
  EXPECT_EQ(std::count(u.begin(), u.end(), '\n'), 51);
  EXPECT_TRUE(u.starts_with(
      "tavo-cli - Tavo command-line client (Linux desktop / OpenWrt)\n\nUsage: tavo-cli [global flags]"));
  EXPECT_TRUE(u.ends_with(
      "Exit codes:  0 ok, 1 error, 2 not logged in, 3 login needs a verification code (login --code)\n"));
  EXPECT_NE(u.find("tls://\u2026|https://\u2026, repeatable"), std::string::npos);
}

TEST(CliTest, TopLevelRoutes) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const std::string u = usage();
  const Case cases[] = {
      {{}, 1, "", u},
      {{"-h"}, 0, u, ""},
      {{"--help"}, 0, u, ""},
      {{"-help"}, 0, u, ""},
      {{"help"}, 0, u, ""},
      {{"--json"}, 1, "", u},
      // An unknown word: the error, then a suggestion or where the commands are; no usage.
      {{"frob"}, 1, "", "error: unknown command \"frob\"\nrun \"tavo-cli help\" for the list of commands\n"},
      {{"fr\tob"},
       1,
       "",
       "error: unknown command \"fr\\tob\"\nrun \"tavo-cli help\" for the list of commands\n"},
      {{"Version"}, 1, "", "error: unknown command \"Version\"\ndid you mean \"version\"?\n"},
      {{"--bogus"}, 1, "", "error: flag provided but not defined: -bogus\n" + u},
      {{"--data-dir"}, 1, "", "error: flag needs an argument: -data-dir\n" + u},
      {{"--json=yes", "status"}, 1, "", "error: invalid boolean value \"yes\" for -json: parse error\n" + u},
  };
  for (const auto& c : cases) {
    const auto r = runCli(c.args);
    const std::string label = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(r.code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
}

TEST(CliTest, MistypedCommandsGetASuggestion) {
  const std::pair<std::string, std::string> cases[] = {
      {"stauts", "did you mean \"status\"?"},
      {"lgoin", "did you mean \"login\"?"},
      {"nod", "did you mean \"node\"?"},
      {"Status", "did you mean \"status\"?"},
      {"stat", "did you mean \"status\"?"},
      {"u", "did you mean \"up\"?"},
      {"rules", "did you mean \"rule\"?"},
      {"logot", "did you mean \"logout\"?"},
      {"lgin", "did you mean \"login\"?"},
      {"comletion", "did you mean \"completion\"?"},
      {"dwn", "did you mean \"down\"?"},
      // Two equally close words are both named.
      {"ode", "did you mean \"mode\" or \"node\"?"},
      {"xyzzy", "run \"tavo-cli help\" for the list of commands"},
      {"", "run \"tavo-cli help\" for the list of commands"},
  };
  for (const auto& [word, hint] : cases) {
    const auto r = runCli({"--json", word, "--bogus"});
    EXPECT_EQ(r.code, 1) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, "error: unknown command " + std::string(word == "" ? "\"\"" : "\"" + word + "\"") +
                         "\n" + hint + "\n")
        << word;
  }
  const auto help = runCli({"help", "stauts"});
  EXPECT_EQ(help.code, 1);
  EXPECT_EQ(help.err, "error: unknown command \"stauts\"\ndid you mean \"status\"?\n");
}

// Positional words a command does not read are named on standard error; the command runs
// as it would without them and keeps its exit code.
TEST(CliTest, IgnoredWordsAreReported) {
  testkit::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // what standard error begins with
  };
  const std::string w = "warning: ignoring unexpected argument ";
  const std::string tail = "; quote names with spaces\n";
  const Case cases[] = {
      {{"status", "01"}, 0, w + "\"01\"" + tail},
      {{"status", "a", "--json", "b c"}, 0, w + "\"a\"" + tail + w + "\"b c\"" + tail},
      {{"mode", "rule", "x"}, 0, w + "\"x\"" + tail},
      {{"tags", "on", "--", "-x"}, 0, w + "\"-x\"" + tail},
      {{"rule", "list", "extra"}, 0, w + "\"extra\"" + tail},
      {{"rule", "remove", "0", "1"}, 1, w + "\"1\"" + tail + "error: "},
      {{"rule", "rm", "0", "1"}, 1, w + "\"1\"" + tail + "error: "},
      {{"landing", "list", "x"}, 0, w + "\"x\"" + tail},
      {{"landing", "rm", "--name", "n", "My", "Node"},
       1,
       w + "\"My\"" + tail + w + "\"Node\"" + tail + "error: "},
      // Without --name the words are the name.
      {{"landing", "remove", "My", "Node"}, 1, "error: unknown landing node \"My Node\""},
      {{"logout", "now"}, 0, w + "\"now\"" + tail},
      {{"up", "--node", "tokyo", "01"}, 2, w + "\"01\"" + tail + "error: not logged in"},
      {{"completion", "bash", "zsh"}, 0, w + "\"zsh\"" + tail},
      // Words the command reads are not reported.
      {{"rule", "remove", "0"}, 1, "error: "},
      {{"mode", "rule"}, 0, ""},
  };
  for (const auto& c : cases) {
    RunOptions o;
    o.env["TAVO_DATA_DIR"] = dir / "data";
    const auto r = runCli(c.args, o);
    EXPECT_EQ(r.code, c.code) << c.args.front() << " " << c.args.back() << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << c.args.front() << " " << c.args.back() << ": " << r.err;
    if (c.err.empty()) {
      EXPECT_EQ(r.err, "") << c.args.front();
    }
  }
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    out.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

// The flags a flag listing ("Usage of ...:") names, as "--name".
std::set<std::string> listedFlags(const std::string& listing) {
  std::set<std::string> out;
  for (const auto& line : lines(listing)) {
    if (line.starts_with("  -")) out.insert("--" + line.substr(3, line.find(' ', 3) - 3));
  }
  return out;
}

// Each sub-command parses with a flag set of its own: a flag of another sub-command is an
// unknown flag to it (the parser's message and that sub-command's listing, exit code 1, no
// "error:" line), before anything is read or done.
TEST(CliTest, SubCommandFlagsBelongToTheirSubCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;     // the flag the parser names
    std::string listing;  // whose listing follows
  };
  const Case cases[] = {
      {{"landing", "list", "--position", "bogus", "--yaml-file", "/nonexistent"}, "position", "landing list"},
      {{"landing", "ls", "--yaml-stdin"}, "yaml-stdin", "landing list"},
      {{"landing", "--after", "x"}, "after", "landing list"},
      {{"landing", "remove", "--relay", "x", "--name", "n"}, "relay", "landing remove"},
      {{"landing", "--relay=x", "rm", "My", "Node"}, "relay", "landing remove"},
      {{"landing", "set", "--name", "n", "--yaml-file", "f"}, "yaml-file", "landing set"},
      {{"rule", "list", "--type", "DOMAIN"}, "type", "rule list"},
      {{"rule", "clear", "--back"}, "back", "rule clear"},
      {{"rule", "remove", "0", "--target", "DIRECT"}, "target", "rule remove"},
      {{"group", "list", "--node", "x"}, "node", "group list"},
      {{"group", "--group", "G"}, "group", "group list"},
      {{"node", "list", "--group", "G"}, "group", "node list"},
      {{"node", "HK", "01", "--group", "G"}, "group", "node NAME"},
      {{"node", "auto", "--group=G"}, "group", "node auto"},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir;
    RunOptions o;
    o.env["TAVO_DATA_DIR"] = dir / "data";
    const auto r = runCli(c.args, o);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[0] << " " << c.args[1];
    EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -" + c.flag + "\nUsage of tavo-cli " +
                                  c.listing + ":\n"))
        << r.err;
    EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
    EXPECT_NE(::access((dir / "data").c_str(), F_OK), 0)
        << c.args[0] << " " << c.args[1] << " made the data directory";
  }

  // The global flags belong to every sub-command; the flags of a sub-command stand before or
  // after its word.
  const std::vector<std::string> fine[] = {
      {"rule", "list", "--json", "--tags=false"},
      {"landing", "list", "--json"},
      {"--json", "landing"},
      {"rule", "--back", "--type", "DOMAIN", "add", "--payload", "a.example", "--target", "DIRECT"},
      {"landing", "--name", "Home", "remove"},
      {"node", "--group", "Proxy", "test"},
  };
  for (const auto& args : fine) {
    testkit::TempDir dir;
    RunOptions o;
    o.env["TAVO_DATA_DIR"] = dir / "data";
    const auto r = runCli(args, o);
    EXPECT_EQ(r.err.find("flag provided but not defined"), std::string::npos) << args[0] << ": " << r.err;
  }

  // Every sub-word of every command with flags of its own: its listing has exactly the flags
  // completion offers for it, and each flag of the command that it lacks is refused by it.
  testkit::TempDir none;
  RunOptions nothing;
  nothing.env["TAVO_DATA_DIR"] = none / "data";  // no names of a profile among the sub-words
  const auto globals = listedFlags(runCli({"status", "-h"}).err);
  std::set<std::string> checked;
  for (const auto& command : lines(runCli({"__complete", ""}, nothing).out)) {
    const auto whole = listedFlags(runCli({command, "-h"}, nothing).err);
    if (whole.size() <= globals.size() || runCli({"__complete", command, ""}, nothing).out.empty()) continue;
    for (const auto& sub : lines(runCli({"__complete", command, ""}, nothing).out)) {
      const auto own = runCli({command, sub, "-h"}, nothing);
      ASSERT_EQ(own.code, 0) << command << " " << sub;
      ASSERT_TRUE(own.err.starts_with("Usage of tavo-cli " + command + " " + sub + ":\n")) << own.err;
      const auto listed = listedFlags(own.err);
      std::set<std::string> offered;
      for (const auto& f : lines(runCli({"__complete", command, sub, "-"}, nothing).out)) {
        if (f != "--help") offered.insert(f);
      }
      EXPECT_EQ(listed, offered) << command << " " << sub;
      checked.insert(command);
      for (const auto& flag : whole) {
        if (listed.contains(flag) || globals.contains(flag)) continue;  // --json is hidden, not refused
        testkit::TempDir dir;
        RunOptions o;
        o.env["TAVO_DATA_DIR"] = dir / "data";
        const auto r = runCli({command, sub, flag + "=x"}, o);
        EXPECT_EQ(r.code, 1) << command << " " << sub << " " << flag;
        EXPECT_TRUE(r.err.starts_with("flag provided but not defined: -" + flag.substr(2) + "\n")) << r.err;
      }
    }
  }
  EXPECT_EQ(checked, (std::set<std::string>{"group", "landing", "node", "rule"}));

  // A sub-command's listing describes --json only when it prints JSON; it parses everywhere.
  const std::pair<std::vector<std::string>, bool> json[] = {
      {{"rule", "list"}, true},      {{"rule", "add"}, false},  {{"landing", "set"}, false},
      {{"landing", "ls"}, true},     {{"node", "test"}, true},  {{"node", "auto"}, false},
      {{"node", "HK", "01"}, false}, {{"group", "set"}, false}, {{"group", "list"}, true},
  };
  for (const auto& [words, listed] : json) {
    auto args = words;
    args.push_back("-h");
    EXPECT_EQ(listedFlags(runCli(args, nothing).err).contains("--json"), listed)
        << words[0] << " " << words[1];
  }
}

TEST(CliTest, VersionNeedsNoDataDirectory) {
  const std::string want = "tavo-cli 1.0.18 (TavoClientForLinux/v1.0.18)\n";
  testkit::TempDir dir;
  testkit::writeFile(dir / "file", "x");
  // A data directory below a regular file can never be created, not even by root.
  const std::string bad = dir / "file/data";
  for (const auto& args : std::vector<std::vector<std::string>>{{"version"},
                                                                {"--data-dir", bad, "version"},
                                                                {"--json", "version", "ignored", "--bogus"},
                                                                {"--version"},
                                                                {"-V"},
                                                                {"-version"},
                                                                {"--data-dir", bad, "--version", "status"},
                                                                {"-V", "frob"}}) {
    RunOptions o;
    o.env["TAVO_DATA_DIR"] = bad;
    const auto r = runCli(args, o);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  const auto help = runCli({"--data-dir", bad, "help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, usage());

  // A command that opens the store fails with the store's own error.
  const auto status = runCli({"--data-dir", bad, "status"});
  EXPECT_EQ(status.code, 1);
  EXPECT_EQ(status.out, "");
  EXPECT_TRUE(status.err.starts_with("error: create data dir: ")) << status.err;
}

// The binary with standard output on /dev/full (or closed, for an empty `out`): exit status
// and standard error. Bounded in time; the child is killed at the end of it.
testkit::RunResult runWithStdout(const std::vector<std::string>& args, const std::string& out) {
  std::vector<std::string> argv{testkit::cliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int errPipe[2];
  if (::pipe(errPipe) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(errPipe[1], 2);
    ::close(errPipe[0]);
    ::close(errPipe[1]);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    if (out.empty()) {
      ::close(1);
    } else {
      const int fd = ::open(out.c_str(), O_WRONLY);
      ::dup2(fd, 1);
    }
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  testkit::RunResult r;
  char buf[4096];
  for (ssize_t n; (n = ::read(errPipe[0], buf, sizeof buf)) > 0;)
    r.err.append(buf, static_cast<std::size_t>(n));
  ::close(errPipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Output that cannot be written is a failure of the command: exit 1 and one "error:" line.
// A closed standard output never lends its descriptor to a file the command writes.
TEST(CliTest, OutputThatCannotBeWrittenFails) {
  testkit::TempDir dir;
  const std::string data = dir / "data";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // empty: closed
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"--data-dir", data, "--json", "status"},
       "/dev/full",
       1,
       "error: write /dev/stdout: no space left on device\n"},
      {{"--data-dir", data, "status"}, "", 1, "error: write /dev/stdout: bad file descriptor\n"},
      {{"version"}, "/dev/full", 1, "error: write /dev/stdout: no space left on device\n"},
      {{"help"}, "/dev/full", 1, "error: write /dev/stdout: no space left on device\n"},
      {{"--data-dir", data, "mode", "global"}, "", 1, "error: write /dev/stdout: bad file descriptor\n"},
      // A command that fails anyway says so once, in its own words.
      {{"--data-dir", data, "rule", "remove", "9"}, "/dev/full", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " > " + (c.out.empty() ? "(closed)" : c.out));
    const auto r = runWithStdout(c.args, c.out);
    EXPECT_EQ(r.code, c.code);
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_TRUE(r.err.starts_with("error: ") && r.err.find('\n') == r.err.size() - 1) << r.err;
    }
  }
  // The setting was saved whole, not mixed with what was printed.
  const auto state = testkit::readFile(data + "/state.json").value_or("");
  EXPECT_TRUE(state.starts_with("{\n  \"mode\": \"global\",")) << state;
}

// Unlike the global help, a subcommand's help goes to stderr, though it still exits with 0.
TEST(CliTest, SubcommandFlagErrorsAndHelp) {
  const auto help = runCli({"up", "-h"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_TRUE(help.err.starts_with("Usage of tavo-cli up:\n")) << help.err;
  EXPECT_NE(help.err.find("  -data-dir string\n    \tdata directory (default: /etc/tavo as root, else "
                          "~/.config/tavo; env TAVO_DATA_DIR)\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("  -no-tags\n    \tclear the persisted --tags setting\n"), std::string::npos);
  EXPECT_EQ(help.err.find("error:"), std::string::npos);

  const auto bogus = runCli({"up", "--bogus"});
  EXPECT_EQ(bogus.code, 1);
  EXPECT_EQ(bogus.out, "");
  // Here the message has no "error: " prefix, and what follows it is exactly the text that -h
  // printed.
  EXPECT_EQ(bogus.err, "flag provided but not defined: -bogus\n" + help.err);
}

TEST(CliTest, GlobalFlagsBeforeOrAfterTheCommand) {
  const testkit::TempDir data;
  const auto a = runCli({"status", "--json", "--data-dir", data.path()});
  const auto b = runCli({"--json", "--data-dir", data.path(), "status"});
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
}

}  // namespace
}  // namespace tavo
