// What a FIFO, a link to somebody else's file, a directory or a device in place of one of our
// files does to the commands that touch it: each command ends (each run under a time limit),
// with exit 0 or exactly one "error:" line that names the entry when it refuses it, and no
// file outside the data directory is ever changed. The same for the runtime directory in
// shared memory and the runtime file in it.
#include <dirent.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;

enum class Kind { Fifo, Link, Directory, Device };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Fifo:
      return "fifo";
    case Kind::Link:
      return "link to a foreign file";
    case Kind::Directory:
      return "directory";
    case Kind::Device:
      return "device";
  }
  return "?";
}

constexpr Kind kKinds[] = {Kind::Fifo, Kind::Link, Kind::Directory, Kind::Device};

// A file and the commands that read or write it.
struct Row {
  std::string file;
  std::vector<std::vector<std::string>> commands;
};

class HostileTest : public StartTest {
 protected:
  void SetUp() override {
    StartTest::SetUp();
    if (HasFatalFailure()) return;
    placeGeoData();
    pristine_ = dir_ / "pristine";
    std::filesystem::copy(data(), pristine_, std::filesystem::copy_options::recursive);
    foreign_ = dir_ / "foreign.txt";
    testkit::writeFile(foreign_, kForeign, 0666);
    ASSERT_EQ(::chown(foreign_.c_str(), 65534, 65534), 0);
  }

  // The data directory as the sign-in left it, nothing running, no runtime directory.
  void reset() {
    killCores();
    testkit::removeTree(data());
    std::filesystem::copy(pristine_, data(), std::filesystem::copy_options::recursive);
    ::chmod(data().c_str(), 0700);
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm"))
      testkit::removeTree(e.path().string());
  }

  void plant(const std::string& path, Kind kind) {
    testkit::removeTree(path);
    switch (kind) {
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
        break;
      case Kind::Link:
        ASSERT_EQ(::symlink(foreign_.c_str(), path.c_str()), 0) << path;
        break;
      case Kind::Directory:
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        testkit::writeFile(path + "/inside", "x");
        break;
      case Kind::Device:
        ASSERT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0) << path;
        break;
    }
  }

  // Every stand-in core started for this data directory, stopped whatever the files say.
  void killCores() {
    for (int round = 0; round < 50; ++round) {
      bool any = false;
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmd = testkit::readFile(e.path().string() + "/cmdline").value_or("");
        if (cmd.find(STANDIN_CORE) == std::string::npos && cmd.find("tavo-cli") == std::string::npos)
          continue;
        if (cmd.find(data()) == std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid == ::getpid() || ended(pid)) continue;
        ::kill(pid, SIGKILL);
        any = true;
      }
      if (!any) return;
      ::usleep(20000);
    }
  }

  // One command against one planted entry: it ends, says at most one error, names a refused
  // entry, and leaves the foreign file alone.
  void check(const std::string& where, Kind kind, const std::vector<std::string>& args) {
    const std::string row = where + " as " + kindName(kind) + ": " + joined(args);
    SCOPED_TRACE(row);
    RunOptions o = options();
    o.timeoutSeconds = 20;
    const auto r = testkit::runCli(args, o);
    EXPECT_NE(r.code, 128 + SIGKILL) << "hung";
    EXPECT_LT(r.code, 128) << r.err;
    std::size_t errors = 0;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) errors += line.starts_with("error: ");
    EXPECT_LE(errors, 1u) << r.err;
    if (r.code != 0) {
      EXPECT_EQ(errors, 1u) << r.err;
    }
    if (const auto at = r.err.find("error: refusing "); at != std::string::npos) {
      EXPECT_NE(r.err.find("refusing " + where + ": not a regular file", at), std::string::npos) << r.err;
    }
    EXPECT_EQ(testkit::readFile(foreign_).value_or("?"), kForeign) << "the foreign file changed";
    const std::string first = r.err.substr(0, r.err.find('\n'));
    table_ << "  " << row << " -> exit " << r.code << (first.empty() ? "" : "  [" + first + "]") << "\n";
  }

  static std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
    return s;
  }

  static constexpr const char* kForeign = "somebody else's file\n";
  std::string pristine_, foreign_;
  std::ostringstream table_;
};

const std::vector<std::string> kUp = {"up", "--no-proxy"};

TEST_F(HostileTest, EntriesInTheDataDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node and give a file to another user";
  const std::vector<Row> rows = {
      {"credentials.enc", {{"status"}, kUp, {"refresh"}, {"logout"}}},
      {"controller_secret", {{"status"}, kUp, {"down"}, {"logout"}}},
      {"state.json", {{"status"}, {"mode", "global"}, kUp}},
      {"mihomo.pid", {{"status"}, kUp, {"down"}, {"logout"}}},
      {"daemon.pid", {{"status"}, kUp, {"down"}, {"logout"}}},
      {"custom_rules.json",
       {{"rule", "list"},
        {"rule", "add", "--type", "DOMAIN-SUFFIX", "--payload", "example.com", "--target", "DIRECT"},
        kUp}},
      {"landing.enc", {{"landing", "list"}, kUp}},
      {"profile.enc", {kUp, {"logout"}}},
      {"device.enc", {kUp}},
      {"mihomo.log", {kUp}},
      {"mihomo-check.log", {kUp}},
      {"run.lock", {kUp, {"down"}, {"logout"}}},
      {"enckey", {{"status"}}},
      {"login_pending.enc", {{"status"}, {"login", "--code", "123456"}, {"logout"}}},
      {"api_zone.json", {{"refresh"}}},
  };
  for (const auto& row : rows) {
    for (const Kind kind : kKinds) {
      for (const auto& args : row.commands) {
        reset();
        plant(data() + "/" + row.file, kind);
        if (HasFatalFailure()) return;
        check(data() + "/" + row.file, kind, args);
      }
    }
  }
  reset();
  std::printf("%s", table_.str().c_str());
}

// A running core, then something hostile where the runtime file is: the live commands that
// rewrite or remove it end, and write nothing through a link.
TEST_F(HostileTest, TheRuntimeFileOfARunningCore) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a device node and give a file to another user";
  const std::vector<std::vector<std::string>> commands = {
      {"tags", "on"},
      {"rule", "add", "--type", "DOMAIN", "--payload", "a.example", "--target", "DIRECT"},
      {"down"},
      {"logout"}};
  for (const Kind kind : kKinds) {
    for (const auto& args : commands) {
      reset();
      const auto up = cli(kUp);
      ASSERT_EQ(up.code, 0) << up.err;
      plant(runtimeFile(), kind);
      if (HasFatalFailure()) return;
      check(runtimeFile(), kind, args);
    }
  }
  reset();
  std::printf("%s", table_.str().c_str());
}

// Somebody else's entry at the runtime directory's usual name: the runtime file (the
// controller secret, node passwords) goes to a private directory of ours in shared memory,
// never into the data directory on disk nor into what was planted.
TEST_F(HostileTest, TheRuntimeDirectoryIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string usual = "/dev/shm/tavo-" + std::to_string(::geteuid());
  const std::string elsewhere = dir_ / "elsewhere";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"another user's directory",
       [&] {
         ::mkdir(usual.c_str(), 0777);
         ::chmod(usual.c_str(), 0777);
         ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);
       }},
      {"a link to a directory", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), usual.c_str()), 0); }},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(usual.c_str(), 0666), 0); }},
      {"a file", [&] { testkit::writeFile(usual, "x", 0666); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    testkit::removeTree(elsewhere);
    ::mkdir(elsewhere.c_str(), 0777);
    c.plant();
    if (HasFatalFailure()) return;
    RunOptions o = options();
    o.timeoutSeconds = 30;
    const auto up = testkit::runCli(kUp, o);
    ASSERT_EQ(up.code, 0) << up.err;
    EXPECT_FALSE(std::filesystem::exists(data() + "/" + runtimeName())) << "the runtime file went to disk";
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    std::string own;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm")) {
      if (e.path().filename().string().starts_with("tavo-" + std::to_string(::geteuid()) + "."))
        own = e.path().string();
    }
    ASSERT_FALSE(own.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(own + "/" + runtimeName()));
    // The live road finds the same directory again: a reload goes through.
    EXPECT_EQ(cli({"tags", "on"}).code, 0);
    const auto down = cli({"down"});
    EXPECT_EQ(down.code, 0) << down.err;
    EXPECT_FALSE(std::filesystem::exists(own + "/" + runtimeName())) << "removed with the core";
  }
  reset();
}

}  // namespace
}  // namespace tavo
