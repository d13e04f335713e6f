// The data directory and its file primitives, against real files in temporary directories.
// The envelope, the records and the crash-safety runs are in the store_*_cases.cpp files.
#include "internal/store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "store_testing.h"
#include "testkit/testkit.h"

namespace tavo::store {
namespace {

using testing::fileMode;
using testing::inChild;
using testing::kNobody;
using testing::listDir;
using testing::Sandbox;
using testkit::readFile;
using testkit::writeFile;

std::string euid() {
  return std::to_string(::geteuid());
}

bool anyTemporary(const std::string& dir) {
  for (const auto& name : listDir(dir)) {
    if (name.ends_with(".tmp")) return true;
  }
  return false;
}

TEST(StoreDir, DefaultDirChoice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string dataEnv = brand::Env("DATA_DIR");
  struct Case {
    const char* name;
    std::optional<std::string> data, xdg, home;
    bool asNobody;
    std::string want;
  };
  const Case cases[] = {
      {"data dir variable trimmed", "  /srv/x \t", "/xdg", "/home/u", false, "/srv/x"},
      {"data dir variable wins for a user too", " /srv/x ", std::nullopt, "/home/u", true, "/srv/x"},
      {"blank variable counts as unset; root ignores XDG", "   ", "/xdg", "/home/u", false,
       "/etc/" + brand::Slug},
      {"XDG_CONFIG_HOME trimmed", std::nullopt, " /xdg/cfg ", "/home/u", true, "/xdg/cfg/" + brand::Slug},
      {"home", std::nullopt, " ", "/home/u", true, "/home/u/.config/" + brand::Slug},
      {"no home, no XDG", std::nullopt, std::nullopt, std::nullopt, true, "." + brand::Slug},
      {"empty home", std::nullopt, std::nullopt, "", true, "." + brand::Slug},
  };
  for (const auto& c : cases) {
    const std::string got = inChild(
        [&] {
          const auto set = [](const std::string& k, const std::optional<std::string>& v) {
            if (v)
              ::setenv(k.c_str(), v->c_str(), 1);
            else
              ::unsetenv(k.c_str());
          };
          set(dataEnv, c.data);
          set("XDG_CONFIG_HOME", c.xdg);
          set("HOME", c.home);
          return DefaultDir();
        },
        c.asNobody ? std::optional<uid_t>(kNobody) : std::nullopt);
    EXPECT_EQ(got, c.want) << c.name;
    // The same choice for another process, from its environment (a daemon found in /proc).
    const auto env = [&](const std::string& name) -> std::optional<std::string> {
      if (name == dataEnv) return c.data;
      if (name == "XDG_CONFIG_HOME") return c.xdg;
      if (name == "HOME") return c.home;
      return std::nullopt;
    };
    EXPECT_EQ(DefaultDirFrom(!c.asNobody, env), c.want) << c.name << " (from an environment)";
  }
}

TEST(StoreDir, OpenMakesRelativePathsAbsolute) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  testkit::TempDir tmp;
  const std::string cwd = tmp / "cwd";
  ::chmod(tmp.path().c_str(), 0755);
  ::mkdir(cwd.c_str(), 0777);
  ::chmod(cwd.c_str(), 0777);
  // A user without HOME gets ".tavo" in the working directory; a relative path given is
  // cleaned and made absolute against it.
  const std::string got = inChild(
      [&] {
        ::unsetenv(brand::Env("DATA_DIR").c_str());
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        if (::chdir(cwd.c_str()) != 0) return std::string("chdir failed");
        const auto a = Open("");
        const auto b = Open("x/../given/");
        if (!a || !b) return std::string("open failed");
        return a->Dir + "|" + std::to_string(fileMode(a->Dir)) + "|" + b->Dir;
      },
      kNobody);
  EXPECT_EQ(got, cwd + "/." + brand::Slug + "|" + std::to_string(0700) + "|" + cwd + "/given");
}

TEST(StoreDir, OpenFailsThroughARegularFile) {
  testkit::TempDir tmp;
  writeFile(tmp / "file", "x");
  const auto st = Open(tmp / "file/sub/data");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "create data dir: mkdir " + (tmp / "file") + ": not a directory");
}

// Every directory and file the store makes is private, whatever the umask.
TEST(StoreDir, ModesUnderAnyUmask) {
  for (const mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    testing::UmaskScope scope(mask);
    Sandbox sb(std::nullopt);  // no machine id: the key file gets written too
    ::mkdir((sb.root + "/dev").c_str(), 0755);
    ::mkdir((sb.root + "/dev/shm").c_str(), 0777);
    EXPECT_EQ(fileMode(sb.dir), 0700);

    // A directory of ours made by hand with wider rights is tightened.
    const std::string wide = sb.tmp / "wide";
    ::mkdir(wide.c_str(), 0777);
    ::chmod(wide.c_str(), 0755);
    writeFile(wide + "/state.json", "{}\n");
    ASSERT_TRUE(Open(wide));
    EXPECT_EQ(fileMode(wide), 0700);

    ASSERT_TRUE(sb.st.Write("plain", "x"));
    ASSERT_TRUE(sb.st.writeEncrypted("sealed", "x"));
    ASSERT_TRUE(sb.st.NewControllerSecret());
    ASSERT_TRUE(sb.st.SaveState(sb.st.LoadState()));
    const auto runtime = sb.st.WriteRuntime("mode: rule\n");
    ASSERT_TRUE(runtime);
    for (const char* name : {"plain", "sealed", "enckey", "controller_secret", "state.json"}) {
      EXPECT_EQ(fileMode(sb.path(name)), 0600) << name;
    }
    EXPECT_EQ(*runtime, sb.root + "/dev/shm/" + brand::Slug + "-" + euid() + "/" + sb.st.RuntimeName());
    EXPECT_EQ(fileMode(*runtime), 0600);
    EXPECT_EQ(fileMode(sb.st.RuntimeDir()), 0700);
  }
}

TEST(StoreFiles, ExistsReadWriteRemove) {
  Sandbox sb;
  const Store& st = sb.st;
  EXPECT_EQ(st.Path("x"), sb.dir + "/x");
  ASSERT_TRUE(st.Write("f", "a longer first version"));
  ASSERT_TRUE(st.Write("f", "short"));
  EXPECT_EQ(st.Read("f").value_or("?"), "short");
  ::mkdir(sb.path("sub").c_str(), 0700);

  EXPECT_TRUE(st.Exists("f"));
  EXPECT_FALSE(st.Exists("sub"));
  EXPECT_FALSE(st.Exists("missing"));

  const auto missing = st.Read("missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  EXPECT_EQ(missing.error().text(), "open " + sb.path("missing") + ": no such file or directory");
  const auto dir = st.Read("sub");
  ASSERT_FALSE(dir);
  EXPECT_FALSE(isNotExist(dir.error()));
  EXPECT_TRUE(isNotRegular(dir.error()));
  EXPECT_EQ(dir.error().text(), "refusing " + sb.path("sub") + ": not a regular file");

  EXPECT_TRUE(st.Remove("missing"));
  EXPECT_TRUE(st.Remove("f"));
  EXPECT_FALSE(st.Exists("f"));
  const auto rm = st.Remove("sub");
  ASSERT_FALSE(rm);
  EXPECT_EQ(rm.error().text(), "remove " + sb.path("sub") + ": is a directory");
  EXPECT_FALSE(anyTemporary(sb.dir));
}

// A copy takes the whole source, however long, with the guarantees of Write; a source that
// cannot be read leaves the old file as it was.
TEST(StoreFiles, CopyInTakesTheWholeSource) {
  Sandbox sb;
  std::string big(300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  writeFile(sb.tmp / "source", big, 0644);
  const int src = ::open((sb.tmp / "source").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(src, 0);
  EXPECT_TRUE(sb.st.CopyIn("GeoSite.dat", src));
  ::close(src);
  EXPECT_EQ(readFile(sb.path("GeoSite.dat")), big);
  struct stat st {};
  ASSERT_EQ(::stat(sb.path("GeoSite.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const int dir = ::open(sb.tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const auto r = sb.st.CopyIn("GeoSite.dat", dir);
  ::close(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "write GeoSite.dat: read the source: is a directory");
  EXPECT_EQ(readFile(sb.path("GeoSite.dat")), big);
  EXPECT_FALSE(anyTemporary(sb.dir));
}

// A failed write leaves the previous file as it was, no temporary file behind, and names the
// file (not its path) in the message.
TEST(StoreFiles, FailedWriteKeepsOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    std::string target;
    std::function<void(Sandbox&)> setup;
    std::function<std::string(const Store&, const std::string&)> write;
    std::string want;  // the message, as a globMatch pattern
  };
  const auto plainWrite = [](const Store& st, const std::string& name) {
    const auto r = st.Write(name, std::string(4096, 'n'));
    return r ? std::string("no error") : r.error().text();
  };
  const Case cases[] = {
      {"read-only directory (as an unprivileged user)", "state.json",
       [](Sandbox& sb) {
         ::chmod(sb.tmp.path().c_str(), 0755);
         ::chown(sb.dir.c_str(), kNobody, testing::kNogroup);
         ::chmod(sb.dir.c_str(), 0500);
       },
       [&](const Store& st, const std::string& name) {
         return inChild([&] { return plainWrite(st, name); }, kNobody);
       },
       "write state.json: open */.state.json.#.tmp: permission denied"},
      {"write cut short by the file size limit", "state.json", nullptr,
       [&](const Store& st, const std::string& name) {
         return inChild([&] {
           std::signal(SIGXFSZ, SIG_IGN);
           const rlimit lim{100, 100};
           ::setrlimit(RLIMIT_FSIZE, &lim);
           return plainWrite(st, name);
         });
       },
       "write state.json: write */.state.json.#.tmp: file too large"},
      {"rename over a directory", "busy", [](Sandbox& sb) { ::mkdir(sb.path("busy").c_str(), 0700); },
       plainWrite, "write busy: rename */.busy.#.tmp */busy: is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (c.target == "state.json") writeFile(sb.path(c.target), "old\n");
    if (c.setup) c.setup(sb);
    const std::string msg = c.write(sb.st, c.target);
    EXPECT_TRUE(testing::globMatch(c.want, msg)) << msg;
    if (c.target == "state.json") {
      EXPECT_EQ(readFile(sb.path(c.target)).value_or("?"), "old\n");
    }
    ::chmod(sb.dir.c_str(), 0700);
    EXPECT_FALSE(anyTemporary(sb.dir)) << ::testing::PrintToString(listDir(sb.dir));
  }
}

// Shredding overwrites the file's own blocks (seen through a second hard link), and removes
// nothing but the entry: a link is not followed, a FIFO is not opened.
TEST(StoreFiles, ShredRemove) {
  Sandbox sb;
  const std::string keep = sb.tmp / "keep";
  const std::string outside = sb.tmp / "outside";

  writeFile(sb.path("ten"), "0123456789");
  ASSERT_EQ(::link(sb.path("ten").c_str(), keep.c_str()), 0);
  sb.st.shredRemove("ten");
  EXPECT_FALSE(sb.st.Exists("ten"));
  const std::string after = readFile(keep).value_or("");
  EXPECT_EQ(after.size(), 10u);
  EXPECT_NE(after, "0123456789");

  writeFile(sb.path("empty"), "");
  sb.st.shredRemove("empty");
  EXPECT_FALSE(sb.st.Exists("empty"));

  writeFile(outside, "not ours");
  ASSERT_EQ(::symlink(outside.c_str(), sb.path("link").c_str()), 0);
  sb.st.shredRemove("link");
  EXPECT_EQ(fileMode(sb.path("link")), -1);
  EXPECT_EQ(readFile(outside).value_or(""), "not ours");

  ASSERT_EQ(::mkfifo(sb.path("fifo").c_str(), 0600), 0);
  sb.st.shredRemove("fifo");
  EXPECT_EQ(fileMode(sb.path("fifo")), -1);

  sb.st.shredRemove("missing");  // nothing to see, nothing to fail
}

// Shredding goes through a temporary name, so nothing of the kind stays behind a finished
// removal; a file of another user's is unlinked from our directory but never overwritten.
TEST(StoreFiles, ShredRemoveLeavesNoTemporaryAndNoForeignChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  Sandbox sb;
  writeFile(sb.path("controller_secret"), "0123456789abcdef0123456789abcdef\n");
  sb.st.shredRemove("controller_secret");
  EXPECT_EQ(listDir(sb.dir), std::vector<std::string>{});

  const std::string keep = sb.tmp / "keep";
  writeFile(sb.path("theirs"), "their bytes", 0666);
  ASSERT_EQ(::chown(sb.path("theirs").c_str(), kNobody, testing::kNogroup), 0);
  ASSERT_EQ(::link(sb.path("theirs").c_str(), keep.c_str()), 0);
  sb.st.shredRemove("theirs");
  EXPECT_FALSE(sb.st.Exists("theirs"));
  EXPECT_EQ(readFile(keep).value_or("?"), "their bytes");
  EXPECT_EQ(listDir(sb.dir), std::vector<std::string>{});
}

// What is not a regular file where a file of ours belongs is refused by name at once (a FIFO
// would block the open for ever); the loaders that must report damage say so, the others
// take it for a missing file; a link is never read through.
TEST(StoreFiles, HostileEntriesAreRefusedNotFollowed) {
  Sandbox sb;
  const std::string outside = sb.tmp / "outside";
  writeFile(outside, R"([{"type":"DOMAIN","payload":"leak","target":"DIRECT"}])");
  const auto plantFifo = [&](std::string_view name) { ASSERT_EQ(::mkfifo(sb.path(name).c_str(), 0600), 0); };
  const auto plantLink = [&](std::string_view name) {
    ASSERT_EQ(::symlink(outside.c_str(), sb.path(name).c_str()), 0);
  };
  for (const auto& plant :
       {std::function<void(std::string_view)>(plantFifo), std::function<void(std::string_view)>(plantLink)}) {
    for (const auto& name : listDir(sb.dir)) std::filesystem::remove(sb.path(name));
    for (const char* name : {"credentials.enc", "custom_rules.json", "landing.enc", "state.json",
                             "controller_secret", "api_zone.json", "enckey"}) {
      plant(name);
    }
    const std::string got = inChild([&] {
      ::alarm(10);  // a hang ends the child with SIGALRM
      std::string out;
      const auto refused = [&](const Error& e, std::string_view name) {
        return e.is(ErrNotRegular) && e.text() == "refusing " + sb.path(name) + ": not a regular file"
                   ? "refused"
                   : e.text();
      };
      const auto creds = sb.st.LoadCredentials();
      out += creds ? "signed in" : refused(creds.error(), "credentials.enc");
      const auto rules = sb.st.LoadRules();
      out += std::string("|") + (rules ? "rules" : refused(rules.error(), "custom_rules.json"));
      const auto landing = sb.st.LoadLanding();
      out += std::string("|") + (landing ? "landing" : refused(landing.error(), "landing.enc"));
      out += "|" + sb.st.LoadState().Mode;
      out += "|" + sb.st.ExistingSecret();
      out += std::string("|") + (sb.st.LoadZone() ? "zone" : "no zone");
      return out;
    });
    EXPECT_EQ(got, "refused|refused|refused|rule||no zone");
    // A write replaces the entry itself, never what it points to.
    ASSERT_TRUE(sb.st.SaveRules({}));
    EXPECT_EQ(readFile(sb.path("custom_rules.json")).value_or("?"), "[]\n");
  }
  EXPECT_EQ(readFile(outside).value_or("?"), R"([{"type":"DOMAIN","payload":"leak","target":"DIRECT"}])");
}

// A temporary of a removal that a power cut interrupted may hold a secret: when stale it is
// overwritten before it goes (seen through a second link); another user's is left alone.
TEST(StoreDir, StaleTemporariesAreShredded) {
  Sandbox sb;
  const std::string keep = sb.tmp / "keep";
  const std::string tmp = sb.path(".controller_secret.1234567890.tmp");
  writeFile(tmp, "0123456789abcdef0123456789abcdef\n");
  ASSERT_EQ(::link(tmp.c_str(), keep.c_str()), 0);
  const timespec old{
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(1)), 0};
  const timespec times[2] = {old, old};
  ASSERT_EQ(::utimensat(AT_FDCWD, tmp.c_str(), times, 0), 0);
  ASSERT_TRUE(Open(sb.dir, {.root = sb.root}));
  EXPECT_EQ(fileMode(tmp), -1);
  const std::string after = readFile(keep).value_or("");
  EXPECT_EQ(after.size(), 33u);
  EXPECT_NE(after, "0123456789abcdef0123456789abcdef\n");
}

TEST(StoreDir, OpenMigratesLegacyCredentials) {
  const std::string good =
      "{ \"email\": \"a@example.org\",\n  \"auth_data\": \"tok\", \"subscribe_url\": "
      "\"https://s.example/x\", \"extra\": 1 }\n";
  struct Case {
    const char* name;
    std::string legacy;
    std::optional<std::string> sealedBefore;
    bool migrated;
  };
  const Case cases[] = {
      {"parsed, with a token", good, std::nullopt, true},
      {"empty token", R"({"auth_data": "", "subscribe_url": "u"})", std::nullopt, false},
      {"not JSON", "auth_data=tok", std::nullopt, false},
      {"wrongly typed key", R"({"auth_data": "tok", "saved_at": "yesterday"})", std::nullopt, false},
      {"sealed file already there", good, "sealed before", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    writeFile(sb.path("credentials.json"), c.legacy);
    if (c.sealedBefore) writeFile(sb.path("credentials.enc"), *c.sealedBefore);
    const auto st = Open(sb.dir, {.root = sb.root});
    ASSERT_TRUE(st);
    if (c.migrated) {
      EXPECT_FALSE(st->Exists("credentials.json"));
      // The bytes go into the envelope as they were, not re-encoded.
      EXPECT_EQ(st->readEncrypted("credentials.enc").value_or("?"), c.legacy);
      EXPECT_EQ(st->LoadCredentials().value_or(Credentials{}).AuthData, "tok");
    } else {
      EXPECT_EQ(readFile(sb.path("credentials.json")).value_or("?"), c.legacy);
      EXPECT_EQ(readFile(sb.path("credentials.enc")), c.sealedBefore);
    }
  }
}

// Legacy plain copies are swept only where the old client provably lived (its sign-in is
// still here, or the runtime file holds the stored controller secret), and never the runtime
// file a live core reads (an older build wrote it into the data directory). Next to files of
// ours alone, a "profile.yaml" or "runtime.yaml" is the user's.
TEST(StoreDir, OpenSweepsPlainCopies) {
  struct Case {
    const char* name;
    std::vector<std::string> own;  // files of ours beside the copies
    std::string legacySignIn;      // content of "credentials.json", or empty for none
    std::string runtime;           // content of "runtime.yaml"
    std::string corePid;           // content of "mihomo.pid", or empty for none
    std::vector<std::string> want;
  };
  const std::string live = std::to_string(::getpid()) + "\n";
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string signIn = R"({"email":"a@b.c","auth_data":"tok","subscribe_url":"https://s/x"})";
  const std::string secret = "0123456789abcdef0123456789abcdef";
  const std::string byClient = "external-controller: 127.0.0.1:9090\nsecret: " + secret + "\n";
  const Case cases[] = {
      {"the old client's directory",
       {"state.json"},
       signIn,
       "secret: x\n",
       "",
       {"credentials.enc", "state.json"}},
      {"a core that has ended",
       {"state.json"},
       signIn,
       "secret: x\n",
       std::to_string(dead) + "\n",
       {"credentials.enc", "mihomo.pid", "state.json"}},
      {"a live core",
       {"device.enc"},
       signIn,
       "secret: x\n",
       live,
       {"credentials.enc", "device.enc", "mihomo.pid", "runtime.yaml"}},
      {"a runtime file that holds our secret",
       {"controller_secret"},
       "",
       byClient,
       "",
       {"controller_secret"}},
      {"a folder of the user's", {}, "", "secret: x\n", "", {"profile.yaml", "runtime.yaml"}},
      {"a folder of the user's that we also use",
       {"state.json", "device.enc", "controller_secret"},
       "",
       "secret: x\n",
       "",
       {"controller_secret", "device.enc", "profile.yaml", "runtime.yaml", "state.json"}},
      {"a sign-in file that is not the old client's",
       {"state.json"},
       R"({"email":"a@b.c"})",
       "secret: x\n",
       "",
       {"credentials.json", "profile.yaml", "runtime.yaml", "state.json"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    for (const auto& name : listDir(sb.dir)) std::filesystem::remove(sb.path(name));
    writeFile(sb.path("profile.yaml"), "proxies: []\n");
    writeFile(sb.path("runtime.yaml"), c.runtime);
    for (const auto& f : c.own) writeFile(sb.path(f), f == "controller_secret" ? secret + "\n" : "{}\n");
    if (!c.legacySignIn.empty()) writeFile(sb.path("credentials.json"), c.legacySignIn);
    if (!c.corePid.empty()) writeFile(sb.path("mihomo.pid"), c.corePid);
    ASSERT_TRUE(Open(sb.dir, {.root = sb.root}));
    EXPECT_EQ(listDir(sb.dir), c.want);
  }
}

// A directory that is not the user's own is refused and left exactly as it was; one that is
// the user's but not ours is used without being tightened or swept.
TEST(StoreDir, OpenRefusesForeignDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
    bool ours;           // holds a file of ours
    std::string reason;  // why it is refused; empty: accepted
    int modeAfter;
  };
  const Case cases[] = {
      {"writable by every user", 0777, false, true, "it is writable by every user", 0777},
      {"sticky, like /tmp", 01777, false, false, "it is writable by every user", 01777},
      {"sticky only", 01755, false, true, "it has the sticky bit set (a shared directory)", 01755},
      {"another user's", 0755, true, true, "it is owned by another user", 0755},
      {"a project folder", 0755, false, false, "", 0755},
      {"ours, made by hand", 0750, false, true, "", 0700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string dir = tmp / "d";
    ::mkdir(dir.c_str(), 0700);
    writeFile(dir + "/profile.yaml", "mine: true\n");
    if (c.ours) writeFile(dir + "/state.json", "{}\n");
    ::chmod(dir.c_str(), c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(dir.c_str(), kNobody, testing::kNogroup), 0);
    }

    const auto st = Open(dir);
    if (c.reason.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(readFile(dir + "/profile.yaml").value_or("?"), "mine: true\n") << "the user's own file";
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().is(ErrUnsafeDataDir));
      EXPECT_EQ(st.error().text(), "refusing data dir " + dir + ": " + c.reason +
                                       "; choose a directory of your own (--data-dir or " +
                                       brand::Env("DATA_DIR") + ")");
      EXPECT_EQ(readFile(dir + "/profile.yaml").value_or("?"), "mine: true\n");
    }
    EXPECT_EQ(fileMode(dir), c.modeAfter);
  }
}

// Temporary files that a killed write left behind go when the store opens; a young one may
// be another invocation's write in progress, and names that are not ours are not touched.
TEST(StoreDir, OpenRemovesStaleTemporaries) {
  Sandbox sb;
  const auto age = [&](const std::string& name, std::chrono::seconds old) {
    writeFile(sb.path(name), "partial");
    const auto when = std::chrono::system_clock::now() - old;
    const timespec t{std::chrono::system_clock::to_time_t(when), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, sb.path(name).c_str(), times, 0), 0);
  };
  age(".state.json.123.tmp", std::chrono::hours(2));
  age(".credentials.enc.4000000000.tmp", std::chrono::minutes(11));
  age(".profile.yaml.17.tmp", std::chrono::hours(2));
  age(".state.json.456.tmp", std::chrono::seconds(5));
  age(".notes.txt.1.tmp", std::chrono::hours(2));
  age(".state.json.x1.tmp", std::chrono::hours(2));
  ::mkdir(sb.path(".device.enc.7.tmp").c_str(), 0700);
  ASSERT_TRUE(Open(sb.dir, {.root = sb.root}));
  EXPECT_EQ(listDir(sb.dir), (std::vector<std::string>{".device.enc.7.tmp", ".notes.txt.1.tmp",
                                                       ".state.json.456.tmp", ".state.json.x1.tmp"}));
}

// The runtime directory's base: the first memory-backed base where a file can be created,
// else /tmp, else the data directory. Run as an ordinary user, for whom a directory without
// write permission has no room.
TEST(StoreRuntime, BaseChoice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    std::vector<std::string> shared;    // made under the root with mode 1777
    std::vector<std::string> readOnly;  // made under the root with mode 0755
    std::vector<std::string> files;     // regular files made under the root
    std::string want;                   // base under the root, or "" for the data directory
  };
  const Case cases[] = {
      {"shared memory", {"dev/shm", "run", "tmp"}, {}, {}, "/dev/shm"},
      {"shared memory without room for a file", {"run", "tmp"}, {"dev/shm"}, {}, "/run"},
      {"shared memory is not a directory", {"dev", "run"}, {}, {"dev/shm"}, "/run"},
      {"neither usable", {"tmp"}, {"dev/shm", "run"}, {}, "/tmp"},
      {"nothing at all", {}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    ::chmod(sb.tmp.path().c_str(), 0755);
    for (const auto& d : c.shared) {
      std::filesystem::create_directories(sb.root + "/" + d);
      ::chmod((sb.root + "/" + d).c_str(), 01777);
    }
    for (const auto& d : c.readOnly) {
      std::filesystem::create_directories(sb.root + "/" + d);
      ::chmod((sb.root + "/" + d).c_str(), 0755);
    }
    for (const auto& f : c.files) writeFile(sb.root + "/" + f, "");
    const std::string got = inChild([&] { return sb.st.RuntimeDir() + "|" + sb.st.RuntimePath(); }, kNobody);
    if (c.want.empty()) {
      EXPECT_EQ(got, sb.dir + "|" + sb.dir + "/" + sb.st.RuntimeName());
    } else {
      const std::string want = sb.root + c.want + "/" + brand::Slug + "-" + std::to_string(kNobody);
      EXPECT_EQ(got, want + "|" + want + "/" + sb.st.RuntimeName());
      EXPECT_EQ(fileMode(want), 0700);
      EXPECT_EQ(listDir(sb.root + c.want),
                std::vector<std::string>{brand::Slug + "-" + std::to_string(kNobody)})
          << "probe file left behind";
    }
  }
}

// Anyone can put a FIFO into /dev/shm; the probe and the runtime directory must never open
// one (an open for writing would wait for a reader for ever). Run in a child with a deadline.
TEST(StoreRuntime, FifosInSharedMemoryNeverBlock) {
  struct Case {
    const char* name;
    std::string fifo;  // under /dev/shm
    bool inSharedMemory;
  };
  const Case cases[] = {
      {"at the old probe name", "." + brand::Slug + "-probe", true},
      {"at the runtime directory's name", brand::Slug + "-" + euid(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    const std::string shm = sb.root + "/dev/shm";
    std::filesystem::create_directories(shm);
    ::chmod(shm.c_str(), 01777);
    ASSERT_EQ(::mkfifo((shm + "/" + c.fifo).c_str(), 0666), 0);
    const std::string got = inChild([&] {
      ::alarm(10);  // a hang ends the child with SIGALRM
      const auto path = sb.st.WriteRuntime("mode: rule\n");
      if (!path) return path.error().text();
      const std::string out = *path + "|" + readFile(*path).value_or("?");
      sb.st.RemoveRuntime();
      return out + "|" + (readFile(*path) ? "left" : "removed");
    });
    // With the usual name taken, a private directory of our own next to it.
    const std::string dir = shm + "/" + brand::Slug + "-" + euid() + (c.inSharedMemory ? "" : ".*");
    EXPECT_TRUE(testing::globMatch(dir + "/" + sb.st.RuntimeName() + "|mode: rule\n|removed", got)) << got;
  }
}

// Each data directory has its own runtime file in the user's one runtime directory, so two
// of them (or a test beside a real installation) never replace or remove each other's.
TEST(StoreRuntime, OneFilePerDataDirectory) {
  Sandbox sb;
  std::filesystem::create_directories(sb.root + "/dev/shm");
  Store other = sb.st;
  other.Dir = sb.tmp / "other";
  EXPECT_TRUE(other.RuntimeName().starts_with("runtime-"));
  EXPECT_TRUE(testing::lowerHex(std::string_view(other.RuntimeName()).substr(8, 8), 8))
      << other.RuntimeName();
  EXPECT_TRUE(other.RuntimeName().ends_with(".yaml"));
  EXPECT_EQ(other.RuntimeName().size(), std::string("runtime-12345678.yaml").size());
  EXPECT_NE(other.RuntimeName(), sb.st.RuntimeName());
  EXPECT_EQ(other.RuntimeDir(), sb.st.RuntimeDir());

  const auto mine = sb.st.WriteRuntime("mine\n");
  const auto theirs = other.WriteRuntime("theirs\n");
  ASSERT_TRUE(mine && theirs);
  other.RemoveRuntime();
  EXPECT_EQ(readFile(*mine).value_or("?"), "mine\n");
  EXPECT_FALSE(readFile(*theirs).has_value());
}

// The runtime file holds the controller secret and landing passwords, and its directory has
// a predictable name in a world-writable place: anything there that is not a private
// directory of ours makes the store use a private directory of its own beside it (made
// exclusively, mode 0700), never the data directory on disk; every later call finds that
// same one.
TEST(StoreRuntime, RefusesADirectoryItDoesNotOwnPrivately) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* name;
    std::function<void(const std::string& runtimeDir, const std::string& elsewhere)> plant;
    bool used;
  };
  const Case cases[] = {
      {"another user's directory",
       [](const std::string& d, const std::string&) {
         ::mkdir(d.c_str(), 0777);
         ::chmod(d.c_str(), 0777);
         ::chown(d.c_str(), kNobody, testing::kNogroup);
       },
       false},
      {"a symbolic link to a directory",
       [](const std::string& d, const std::string& e) { ::symlink(e.c_str(), d.c_str()); }, false},
      {"a regular file", [](const std::string& d, const std::string&) { writeFile(d, ""); }, false},
      {"our own directory with wide rights",
       [](const std::string& d, const std::string&) {
         ::mkdir(d.c_str(), 0777);
         ::chmod(d.c_str(), 0777);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    std::filesystem::create_directories(sb.root + "/dev/shm");
    const std::string runtimeDir = sb.root + "/dev/shm/" + brand::Slug + "-" + euid();
    const std::string elsewhere = sb.tmp / "elsewhere";
    ::mkdir(elsewhere.c_str(), 0700);
    c.plant(runtimeDir, elsewhere);

    const auto path = sb.st.WriteRuntime("secret: s\n");
    ASSERT_TRUE(path);
    if (c.used) {
      EXPECT_EQ(*path, runtimeDir + "/" + sb.st.RuntimeName());
      EXPECT_EQ(fileMode(runtimeDir), 0700);
    } else {
      EXPECT_TRUE(testing::globMatch(runtimeDir + ".*/" + sb.st.RuntimeName(), *path)) << *path;
      const std::string own = path->substr(0, path->rfind('/'));
      struct stat st {};
      ASSERT_EQ(::lstat(own.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(fileMode(own), 0700);
      EXPECT_TRUE(listDir(elsewhere).empty());
      EXPECT_EQ(sb.st.RuntimePath(), *path) << "found again";
      EXPECT_EQ(sb.st.RuntimeDir(), own);
    }
    EXPECT_EQ(readFile(*path).value_or("?"), "secret: s\n");
  }
}

// Our runtime directory once left open to everyone: it is tightened, and what another user
// planted there (a file kept open, at the old fixed temporary name and at the runtime file's
// own name) never receives the runtime file nor is overwritten when it is removed.
TEST(StoreRuntime, PlantedFilesNeverReceiveTheRuntimeFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Sandbox sb;
  std::filesystem::create_directories(sb.root + "/dev/shm");
  const std::string dir = sb.root + "/dev/shm/" + brand::Slug + "-" + euid();
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ::chmod(dir.c_str(), 0777);
  const std::string path = dir + "/" + sb.st.RuntimeName();
  for (const std::string& planted : {path + ".tmp", path}) {
    writeFile(planted, "planted", 0666);
    ASSERT_EQ(::chown(planted.c_str(), kNobody, testing::kNogroup), 0);
  }
  const int held = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(sb.st.WriteRuntime("secret: s\n").value_or("?"), path);
  EXPECT_EQ(fileMode(dir), 0700);
  EXPECT_EQ(readFile(path + ".tmp").value_or("?"), "planted");
  char buf[64] = {};
  EXPECT_EQ(::pread(held, buf, sizeof buf, 0), 7);
  EXPECT_EQ(std::string(buf), "planted") << "the planted file kept open saw nothing of ours";
  ::close(held);
  EXPECT_EQ(readFile(path).value_or("?"), "secret: s\n");

  // The runtime file is removed; a file of somebody else's in its place is only unlinked.
  const std::string theirs = sb.tmp / "theirs";
  ASSERT_EQ(::rename(path.c_str(), theirs.c_str()), 0);
  writeFile(path, "theirs", 0666);
  ASSERT_EQ(::chown(path.c_str(), kNobody, testing::kNogroup), 0);
  const std::string seen = sb.tmp / "seen";
  ASSERT_EQ(::link(path.c_str(), seen.c_str()), 0);
  sb.st.RemoveRuntime();
  EXPECT_EQ(fileMode(path), -1);
  EXPECT_EQ(readFile(seen).value_or("?"), "theirs");
}

TEST(StoreRuntime, WriteAndRemove) {
  Sandbox sb;
  std::filesystem::create_directories(sb.root + "/dev/shm");
  const auto path = sb.st.WriteRuntime("a much longer first version\n");
  ASSERT_TRUE(path);
  ASSERT_TRUE(sb.st.WriteRuntime("mode: rule\n"));
  EXPECT_EQ(readFile(*path).value_or("?"), "mode: rule\n");
  EXPECT_EQ(listDir(sb.st.RuntimeDir()), std::vector<std::string>{sb.st.RuntimeName()});

  // Removal overwrites the content first (seen through a second link) and removes the file.
  const std::string keep = sb.st.RuntimeDir() + "/keep";
  ASSERT_EQ(::link(path->c_str(), keep.c_str()), 0);
  sb.st.RemoveRuntime();
  EXPECT_EQ(fileMode(*path), -1);
  const std::string after = readFile(keep).value_or("");
  EXPECT_EQ(after.size(), std::string("mode: rule\n").size());
  EXPECT_NE(after, "mode: rule\n");
  sb.st.RemoveRuntime();  // nothing there: no failure

  // A rename that fails removes the temporary file.
  ::mkdir(path->c_str(), 0700);
  writeFile(*path + "/x", "");
  const auto failed = sb.st.WriteRuntime("x");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(testing::globMatch("write runtime: rename " + sb.st.RuntimeDir() + "/." + sb.st.RuntimeName() +
                                     ".#.tmp " + *path + ": is a directory",
                                 failed.error().text()))
      << failed.error().text();
  EXPECT_FALSE(anyTemporary(sb.st.RuntimeDir()));
}

bool sharedMemoryIsTmpfs() {
  std::ifstream mounts("/proc/mounts");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" /dev/shm tmpfs ") != std::string::npos) return true;
  }
  return false;
}

TEST(StoreVolatile, TmpfsThroughLinks) {
  if (!sharedMemoryIsTmpfs()) GTEST_SKIP() << "/dev/shm is not a tmpfs mount here";
  std::string shm = "/dev/shm/tavo-test-XXXXXX";
  ASSERT_NE(::mkdtemp(shm.data()), nullptr);
  testkit::TempDir disk;
  const std::string link = disk / "link";
  ASSERT_EQ(::symlink(shm.c_str(), link.c_str()), 0);

  EXPECT_TRUE(onVolatileFS(shm));
  EXPECT_TRUE(onVolatileFS(link));
  EXPECT_FALSE(onVolatileFS(disk / "missing"));
  if (testing::diskBackedTemp()) {
    EXPECT_FALSE(onVolatileFS(disk.path()));
  }
  testkit::removeTree(shm);
}

}  // namespace
}  // namespace tavo::store
