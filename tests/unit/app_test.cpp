/*
 * Checks the program's command-line layer from flag parsing and exit codes to starting the core
 * and picking a node. Mostly each test walks a table of inputs and wanted results through one
 * function, with the input joined into the failure message. Output is compared as whole text:
 * Capture points descriptor 1 or 2 at a file, the code under test writes, and text() puts the
 * descriptor back and returns what arrived. Tests that need stored data build it in a temporary
 * directory and open an app on it through a globals object. Standard input and the secrets given
 * to scrub belong to the process, not to a test object.
 */
#include "app.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cmd_group.h"
#include "cmd_select.h"
#include "internal/store/store.h"
#include "testkit/testkit.h"

namespace tavo {
namespace {

// Redirects a descriptor (1 or 2) into a temporary file for the life of the object.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    // Text still buffered by stdio belongs to the old target, so it has to leave before the
    // descriptor changes or it would land in the file.
    std::fflush(stdout);
    std::fflush(stderr);
    // This duplicate is the sole way back to the original target once dup2 has replaced fd_.
    saved_ = ::dup(fd_);
    const int f = ::open(dir_.operator/("cap").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ::dup2(f, fd_);
    ::close(f);
  }
  ~Capture() { restore(); }
  // Reading ends the redirection: anything written after the first call goes to the original
  // descriptor again, which is why loops make a new Capture for a row whose text they compare.
  std::string text() {
    restore();
    return testkit::readFile(dir_ / "cap").value_or("");
  }

 private:
  void restore() {
    // A negative saved_ means the descriptor is already back, so the destructor does nothing after
    // text() has run.
    if (saved_ < 0) return;
    // The flush has to come before dup2 here too, otherwise buffered output would miss the file
    // and show up on the restored descriptor.
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  // Members are destroyed after the destructor's body, so the directory still exists while
  // restore() flushes into the file.
  testkit::TempDir dir_;
  int fd_;
  int saved_ = -1;
};

// Feeds standard input from a pipe holding `data` (then end of input).
void feedStdin(const std::string& data) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Nobody reads yet, so the data must fit the pipe's own buffer or this write would block. A
  // failed assertion leaves just this helper; the calling test goes on.
  ASSERT_EQ(::write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(p[1]);
  ::dup2(p[0], 0);
  ::close(p[0]);
}

TEST(ParseArgsTest, InterleavesFlagsAndPositionalWords) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> positional;
    bool json;
    std::string group;
  };
  // A lone "-" ends flag parsing and stays a word, so the --json after it is a word too. "--" also
  // ends it but is dropped: {"a", "--", "--json", "b"} leaves a, --json, b and json false.
  const Case cases[] = {
      {{"remove", "3", "--json"}, {"remove", "3"}, true, ""},
      {{"list", "-", "--json"}, {"list", "-", "--json"}, false, ""},
      {{"test", "--group", "G", "--json"}, {"test"}, true, "G"},
      {{"--json", "set", "--group=A B", "x"}, {"set", "x"}, true, "A B"},
      {{"a", "--", "--json", "b"}, {"a", "--json", "b"}, false, ""},
      {{}, {}, false, ""},
  };
  for (const auto& c : cases) {
    // Parsing writes into g, so a fresh one per row keeps a true json from leaking into the next.
    globals g;
    app a(g);
    // A flag set of no command: the command table's checks of sub-words do not apply.
    auto fs = a.flagSet("example");
    std::string group;
    fs->stringVar(&group, "group", "", "group");
    ASSERT_TRUE(parseArgs(*fs, c.args).has_value());
    EXPECT_EQ(fs->args(), c.positional);
    EXPECT_EQ(g.json, c.json);
    EXPECT_EQ(group, c.group);
  }
}

TEST(ParseArgsTest, FlagErrorsAndHelpAreSilentExits) {
  globals g;
  app a(g);
  {
    // Both failures carry a SilentExit: parseArgs has already written the text, and the code alone
    // tells a bad flag (1) from a request for help (0).
    auto fs = a.flagSet("up");
    Capture err(2);
    const auto r = parseArgs(*fs, {"x", "--bogus"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().as<SilentExit>()->code, 1);
    // The flag is reported with one dash however many were typed, and the usage text follows
    // directly.
    EXPECT_EQ(err.text(), "flag provided but not defined: -bogus\n" + fs->usageText());
  }
  {
    auto fs = a.flagSet("up");
    Capture err(2);
    const auto r = parseArgs(*fs, {"-h"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().as<SilentExit>()->code, 0);
    EXPECT_EQ(err.text(), fs->usageText());
  }
}

TEST(ParseArgsTest, GlobalFlagsSurviveASubcommandFlagSet) {
  globals g;
  g.json = true;
  g.dataDir = "/d";
  app a(g);
  // The flag set is made after g was filled. If registering the global flags stored their defaults
  // through g, json and dataDir would be lost here.
  auto fs = a.flagSet("status");
  ASSERT_TRUE(parseArgs(*fs, {}).has_value());
  EXPECT_TRUE(g.json);
  EXPECT_EQ(g.dataDir, "/d");
  // The listing shows the flags' own defaults, not the values this invocation gave them.
  EXPECT_EQ(fs->usageText().find("(default true)"), std::string::npos);
  EXPECT_EQ(fs->usageText().find("(default \"/d\")"), std::string::npos);
}

TEST(DaemonDataDirTest, TheDirectoryADaemonsCommandLineNames) {
  using Words = std::vector<std::string>;
  // A directory comes back just when the whole line parses and its first positional word is
  // "daemon"; "status daemon" gives none. The last --data-dir wins, and a relative path is joined
  // to the second argument and cleaned: conf//x/../tavo under /home/u becomes /home/u/conf/tavo.
  const std::pair<Words, std::optional<std::string>> cases[] = {
      {{"--data-dir", "/srv/tavo", "daemon"}, "/srv/tavo"},
      {{"daemon", "--data-dir", "/srv/tavo"}, "/srv/tavo"},
      {{"-data-dir=/srv/tavo/", "daemon", "--tun", "--mode", "global"}, "/srv/tavo"},
      {{"daemon", "--refresh-interval", "6h", "--data-dir", "/srv/tavo"}, "/srv/tavo"},
      {{"daemon", "--tun", "--data-dir=conf//x/../tavo"}, "/home/u/conf/tavo"},
      {{"--data-dir", "/a", "daemon", "--data-dir", "/b"}, "/b"},
      {{"--json", "daemon", "--dns-server", "1.1.1.1", "--data-dir", "/srv/tavo"}, "/srv/tavo"},
      {{"daemon"}, std::nullopt},
      {{"--data-dir", "/srv/tavo", "up"}, std::nullopt},
      {{"--data-dir", "/srv/tavo", "status", "daemon"}, std::nullopt},
      {{"tail", "-f", "/srv/tavo/mihomo.log"}, std::nullopt},
      {{"daemon", "--data-dir", "/srv/tavo", "--no-such-flag"}, std::nullopt},
      {{"daemon", "--data-dir", "/srv/tavo", "-h"}, std::nullopt},
      {{"--data-dir"}, std::nullopt},
      {{}, std::nullopt},
  };
  // One capture spans the whole loop, so a message from any row, the unparsable ones included,
  // fails the check at the end.
  Capture err(2);
  for (const auto& [words, want] : cases) {
    std::string joined;
    for (const auto& w : words) joined += w + " ";
    EXPECT_EQ(daemonDataDir(words, "/home/u"), want) << joined;
  }
  EXPECT_EQ(err.text(), "") << "a command line that does not parse is not reported";
}

TEST(ExitCodeTest, MapsErrorKinds) {
  const Error plain("boom");
  struct Case {
    Status result;
    int code;
    std::string err;
  };
  // The kind of an error survives wrapping: "not logged in" under two wraps still gives 2, and a
  // needed code gives 3. Wraps print outermost first, while a silent exit prints nothing, not even
  // the "cmd" around it.
  const Case cases[] = {
      {Status{}, 0, ""},
      {fail(silentExit(0)), 0, ""},
      {fail(wrap("cmd", silentExit(1))), 1, ""},
      {fail(plain), 1, "error: boom\n"},
      {fail(wrap("status", wrap("load", store::ErrNotLoggedIn))), 2,
       "error: status: load: not logged in (run `tavo-cli login` first)\n"},
      {fail(needCodeError("two-step code required")), 3, "error: two-step code required\n"},
      {fail(wrap("login", needCodeError("code"))), 3, "error: login: code\n"},
  };
  for (const auto& c : cases) {
    Capture err(2);
    EXPECT_EQ(exitCode(c.result), c.code);
    EXPECT_EQ(err.text(), c.err);
  }
}

TEST(ExitCodeTest, RedactsRegisteredSecrets) {
  scrub::Register("auth-9f8e7d6c5b4a");
  Capture err(2);
  // The secret is replaced inside the message, so the words around it stay readable.
  EXPECT_EQ(exitCode(fail("request failed for auth-9f8e7d6c5b4a")), 1);
  EXPECT_EQ(err.text(), "error: request failed for [redacted]\n");
}

TEST(VersionTest, NormalizeVersion) {
  // Outer blanks go first, then a single leading "v", and what is empty after both becomes "dev".
  // So "v" gives "dev", while "vv1" keeps its second v.
  const std::pair<const char*, const char*> cases[] = {
      {"v2.1.0", "2.1.0"}, {"   ", "dev"},           {"", "dev"}, {" v1.0.18\n", "1.0.18"}, {"vv1", "v1"},
      {"v", "dev"},        {"1.2 beta", "1.2 beta"},  // inner blanks stay; the User-Agent drops them
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeVersion(in), want) << in;
}

TEST(OpenTest, RegistersStoredSecretsOnceAndFailsOnlyForTheStore) {
  testkit::TempDir dir;
  // Two parts of this URL must be hidden even when they appear alone: the last path segment and
  // the token value.
  const std::string url =
      "https://sub.example/api/v1/client/subscribe/Tk9xQ2VmR0hpSg?token=q-val-12345678&flag=x";
  {
    // The inner scope ends this store handle before the app opens the same directory.
    auto st = store::Open(dir / "data");
    ASSERT_TRUE(st.has_value());
    store::Credentials c{.Email = "me@example.com", .AuthData = "auth-data-4e5f6a7b8c", .SubscribeURL = url};
    ASSERT_TRUE(st->SaveCredentials(c).has_value());
    // The file ends in a newline, but the expected output keeps the message's own newline after
    // [redacted], so the secret must be registered without it.
    testkit::writeFile(dir / "data/controller_secret", "0fabf4db4fc9e28984e52b5d08b5f9df\n");
  }
  globals g;
  g.dataDir = dir / "data";
  app a(g);
  ASSERT_TRUE(a.open().has_value());
  ASSERT_TRUE(a.st.has_value());
  const std::string firstDir = a.st->Dir;
  ASSERT_TRUE(a.open().has_value());  // idempotent
  EXPECT_EQ(a.st->Dir, firstDir);
  ASSERT_TRUE(a.api.has_value());

  Capture err(2);
  // exitCode serves here as the way to print through redaction; its result does not matter.
  exitCode(fail("get " + url));
  exitCode(fail("token Tk9xQ2VmR0hpSg and value q-val-12345678 and auth-data-4e5f6a7b8c"));
  exitCode(fail("controller 0fabf4db4fc9e28984e52b5d08b5f9df"));
  EXPECT_EQ(err.text(),
            "error: get [redacted]\n"
            "error: token [redacted] and value [redacted] and [redacted]\n"
            "error: controller [redacted]\n");

  // A regular file in place of the parent directory makes creating the data directory fail for any
  // user, root included.
  testkit::writeFile(dir / "file", "x");
  globals bad;
  bad.dataDir = dir / "file/data";
  app b(bad);
  const auto r = b.open();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("create data dir: ")) << r.error().text();
  EXPECT_FALSE(b.st.has_value());
}

TEST(ConsoleTest, HumanBytes) {
  // Below 1024, and for negative numbers, the count is printed whole. The unit is chosen before
  // rounding, so 1048575, just under 1024 KB, shows as "1024.0 KB" and not "1.0 MB".
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 B"},
      {-5, "-5 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5LL * 1024 * 1024 * 1024 * 1024, "5.0 TB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(humanBytes(n), want) << n;
}

TEST(ConsoleTest, OutputFunctionsRedactAndFormat) {
  scrub::Register("sub-token-0123456789");
  Capture err(2);
  warnf("cache {} is old", "sub-token-0123456789");
  notef("note {}", 3);
  EXPECT_EQ(err.text(), "warning: cache [redacted] is old\nnote 3\n");

  Capture out(1);
  // This token was not registered by the test; it is hidden because of its place as a token
  // parameter in a URL.
  infof("url {}", "https://x.example/?token=abcdef");
  json::Value v = json::Value::object();
  v.add("url", json::Value::string("<sub-token-0123456789>"));
  ASSERT_TRUE(printJSON(v).has_value());
  EXPECT_EQ(out.text(),
            "url https://x.example/?token=[redacted]\n{\n  \"url\": \"\\u003c[redacted]\\u003e\"\n}\n");
}

TEST(ConsoleTest, ReadLineSharesOneBufferAcrossReads) {
  // All three lines are in the pipe at once, so a read may fetch them together; what follows the
  // first newline must be kept for the next call. The "\r" before a newline is dropped.
  feedStdin("me@example.com\r\n123456\nlast");
  EXPECT_EQ(readLine().value(), "me@example.com");
  EXPECT_EQ(readLine().value(), "123456");
  EXPECT_EQ(readLine().value(), "last");  // end of input after text is a complete line
  // With no text left, the end of input is an error, so callers can tell it from an empty line.
  const auto eof = readLine();
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().is(ErrEOF));
}

TEST(ConsoleTest, PromptsGoToStandardErrorAndPipedPasswordsGetNone) {
  feedStdin("name\nsecret pw \n");
  Capture err(2);
  EXPECT_EQ(promptLine("E-mail: ").value(), "name");
  // The blank at the end belongs to the password; just the line ending is removed.
  EXPECT_EQ(readPassword("Password: ").value(), "secret pw ");
  EXPECT_EQ(err.text(), "E-mail: ");
}

// An app on a fresh data directory whose system paths are read under dir/root, a prepared
// session, and a core that passes its own check (-t) and otherwise ends at once: a start that
// gets past the checks fails with it.
struct StartCoreSetup {
  testkit::TempDir dir;
  // The app refers to this object, so g must be declared before a, and the fields set in the
  // constructor's body still reach it.
  globals g;
  app a{g};
  session ses;
  StartCoreSetup() {
    testkit::writeFile(dir / "mihomo", "#!/bin/sh\nfor a; do [ \"$a\" = -t ] && exit 0; done\nexit 7\n",
                       0700);
    g.dataDir = dir / "data";
    g.core = dir / "mihomo";
    a.root = dir / "root";
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(a.open().has_value());
    ses.secret = "0fabf4db4fc9e28984e52b5d08b5f9df";
    ses.res.YAML = "mode: rule\n";
  }
  // A failed start leaves its runtime file; it lives in the user's runtime directory.
  ~StartCoreSetup() { a.st->RemoveRuntime(); }
};

TEST(StartCoreTest, TunStartsMeetAnExistingMetaInterface) {
  StartCoreSetup setup;
  // This binds the members by position, so a field added to StartCoreSetup or moved in it has to
  // be matched here.
  auto& [dir, g, a, ses] = setup;

  const std::string refused =
      "TUN device \"Meta\" already exists: another proxy client (or another brand's CLI) is running in "
      "TUN/transparent mode on this machine; stop it first";
  struct Case {
    bool tun, transparent, meta, refused;
  };
  // A start is refused when Meta exists and either TUN or transparent mode is on. The refused rows
  // come first, so their pid file check cannot meet a file from an earlier accepted row.
  const Case cases[] = {
      {true, false, true, true},   {false, true, true, true},   {true, true, true, true},
      {false, false, true, false}, {true, false, false, false}, {false, true, false, false},
  };
  for (const Case& c : cases) {
    // The fake system tree is rebuilt for each row; otherwise Meta from an earlier row would still
    // be there.
    testkit::removeTree(dir / "root");
    if (c.meta) std::filesystem::create_directories(dir / "root/sys/class/net/Meta");
    ses.state.Tun = c.tun;
    ses.state.Transparent = c.transparent;
    Capture err(2);
    const auto r = a.startCore(ses, false);
    const std::string warnings = err.text();
    ASSERT_FALSE(r.has_value());
    const std::string what = fmt::format("tun={} transparent={} meta={}", c.tun, c.transparent, c.meta);
    if (c.refused) {
      EXPECT_EQ(r.error().text(), refused) << what;
      EXPECT_FALSE(testkit::readFile(dir / "data/mihomo.pid").has_value()) << what;
    } else {
      // Getting as far as the core's own failure proves that the interface check let the start
      // through.
      EXPECT_TRUE(r.error().text().starts_with("core failed to start: ")) << what << ": " << r.error().text();
    }
  }
}

TEST(StartCoreTest, ATunStartIsRefusedBeforeTheRunningCoreIsStopped) {
  StartCoreSetup setup;
  auto& [dir, g, a, ses] = setup;
  std::filesystem::create_directories(dir / "root/sys/class/net/Meta");
  ses.state.Tun = true;

  struct Case {
    bool runningTun;  // the running core was started in TUN mode: the interface may be its own
    bool stopped;
  };
  // With a running core not in TUN mode, Meta must be someone else's, so the start is refused and
  // the core lives on. With one in TUN mode, the core is stopped first in case Meta is its own;
  // the fake directory stays, so the refusal comes afterwards.
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    // A running core of this data directory, started as a start runs it.
    const std::string runtime = a.st->RuntimePath();
    testkit::writeFile(runtime, "\n");
    const std::string dataDir = a.st->Dir;
    const pid_t core = ::fork();
    if (core == 0) {
      ::execl(CORE_HELPER, CORE_HELPER, "-d", dataDir.c_str(), "-f", runtime.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    testkit::writeFile(dir / "data/mihomo.pid", std::to_string(core) + "\n");
    testkit::writeFile(dir / "data/controller_secret", "00112233445566778899aabbccddeeff\n");
    // Right after fork the child is still a copy of this test until execl replaces it, so the loop
    // waits up to 200 times 10 ms, two seconds, for it to be recognised.
    for (int i = 0; i < 200 && !a.recordedCore(); ++i) ::usleep(10000);
    ses.before.Tun = c.runningTun;
    Capture err(2);
    const auto r = a.startCore(ses, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("TUN device \"Meta\" already exists")) << r.error().text();
    EXPECT_EQ(core::Alive(core), !c.stopped) << c.runningTun;
    // A surviving core must stay reachable, so the refused start may not have replaced its pid
    // file or its controller secret.
    if (!c.stopped) {
      EXPECT_EQ(testkit::readFile(dir / "data/mihomo.pid"), std::to_string(core) + "\n");
      EXPECT_EQ(testkit::readFile(dir / "data/controller_secret"), "00112233445566778899aabbccddeeff\n")
          << "the running core keeps its secret";
    }
    ::kill(core, SIGKILL);
    ::waitpid(core, nullptr, 0);
  }
}

TEST(InspectCachedTest, TheCachedProfileOrWhyThereIsNone) {
  testkit::TempDir dir;
  globals g;
  g.dataDir = dir / "data";
  app a(g);
  ASSERT_TRUE(a.open().has_value());

  // The steps build on one another in a single data directory: signed out, signed in without a
  // cache, a damaged cache, then a good one.
  const auto signedOut = a.inspectCached();
  ASSERT_FALSE(signedOut.has_value());
  EXPECT_TRUE(signedOut.error().is(store::ErrNotLoggedIn));

  store::Credentials creds{.Email = "me@example.com", .AuthData = "auth-1", .SubscribeURL = "https://s/x"};
  ASSERT_TRUE(a.st->SaveCredentials(creds).has_value());
  const auto none = a.inspectCached();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "no subscription cached yet (run `tavo-cli refresh` or `tavo-cli up`)");

  // A cache that no longer opens (another machine's key) is that error, not "none cached".
  testkit::writeFile(dir / "data/profile.enc", "not an envelope");
  const auto damaged = a.inspectCached();
  ASSERT_FALSE(damaged.has_value());
  EXPECT_FALSE(store::isNotExist(damaged.error()));
  EXPECT_EQ(damaged.error().text().find("no subscription cached"), std::string::npos);

  // Tags are stripped unless the user asked for them; landing nodes join the main group.
  ASSERT_TRUE(a.st->SaveProfile(
                      "# flag=tags\nproxies:\n  - {name: \"🇭🇰 香港 01 IPLC\", type: ss, server: a, port: 1}\n"
                      "proxy-groups:\n  - {name: Proxy, type: select, proxies: [\"🇭🇰 香港 01 IPLC\"]}\n")
                  .has_value());
  // The landing node's YAML has no name of its own; "Home" comes from the Name field and ends up
  // last among the group's options.
  ASSERT_TRUE(a.st->SaveLanding({{.Name = "Home", .RawYAML = "type: ss\nserver: h\nport: 2\n"}}).has_value());
  const auto stripped = a.inspectCached();
  ASSERT_TRUE(stripped.has_value()) << stripped.error().text();
  EXPECT_EQ(stripped->MainGroup, "Proxy");
  EXPECT_EQ(stripped->Options, (std::vector<std::string>{"🇭🇰 香港 01", "Home"}));

  // The state is loaded and changed rather than built anew, so the other settings are saved back
  // as they were.
  store::State s = a.st->LoadState();
  s.Tags = true;
  ASSERT_TRUE(a.st->SaveState(s).has_value());
  const auto tagged = a.inspectCached();
  ASSERT_TRUE(tagged.has_value());
  // Nodes holds the subscription's own node without "Home", although the landing node is still
  // stored.
  EXPECT_EQ(tagged->Nodes, (std::vector<std::string>{"🇭🇰 香港 01 IPLC"}));
}

TEST(PickNodeTest, NamesNumbersAndLooseSpellings) {
  std::vector<std::string> options = {"Fallback", "HK 01", "🇯🇵 东京 02 IPLC", "auto"};
  // The four names above fill places 1 to 4, so "Node 5" to "Node 12" sit at the place they name,
  // counting from 1.
  for (int i = 5; i <= 12; ++i) options.push_back("Node " + std::to_string(i));
  // An empty result means no match. Numbers may carry "#" or leading zeros, but 0, 13 and one too
  // large for an integer pick nothing.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, ""},
      {{"HK", "01"}, "HK 01"},              // words joined
      {{"HK 01", "extra"}, "HK 01"},        // the first word alone
      {{"hk", "01"}, "HK 01"},              // loosely
      {{"东京", "02"}, "🇯🇵 东京 02 IPLC"},  // without flag and tags
      {{"3"}, "🇯🇵 东京 02 IPLC"},
      {{"#3"}, "🇯🇵 东京 02 IPLC"},
      {{"03"}, "🇯🇵 东京 02 IPLC"},
      {{"12"}, "Node 12"},
      {{"0"}, ""},
      {{"13"}, ""},
      {{"#"}, ""},
      {{"-1"}, ""},
      {{"99999999999999999999"}, ""},
      {{"3", "x"}, ""},  // numbers count only as a single word
      {{"nowhere"}, ""},
  };
  for (const auto& [words, want] : cases) {
    // Brackets keep word limits visible in a failure: [HK][01] differs from [HK 01].
    std::string typed;
    for (const auto& w : words) typed += "[" + w + "]";
    EXPECT_EQ(pickNode(words, options), want) << typed;
  }
}

TEST(GroupTypeTest, TheControllersSpellingsAsUsersReadThem) {
  // Spellings already in the hyphenated form pass unchanged. Plain lower case would suit Relay and
  // Smart, but URLTest and LoadBalance also need a hyphen and Selector loses its ending.
  const std::pair<const char*, const char*> cases[] = {
      {"Selector", "select"},
      {"select", "select"},
      {"URLTest", "url-test"},
      {"url-test", "url-test"},
      {"Fallback", "fallback"},
      {"LoadBalance", "load-balance"},
      {"load-balance", "load-balance"},
      {"Relay", "relay"},
      {"Smart", "smart"},
      {"", ""},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(groupType(type), want) << type;
}

}  // namespace
}  // namespace tavo
