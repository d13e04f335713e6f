// The operating-system plumbing: descriptors closed exactly once, errors of system calls
// with their errno, PATH lookup, and children that are always reaped.
#include "platform/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace tavo::sys {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// True while the pid names a process, a zombie included.
bool exists(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

TEST(Fd, MovesCloseOnce) {
  Fd a(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(a.valid());
  const int n = a.get();
  {
    Fd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(b.get(), n);
  }
  EXPECT_FALSE(isOpen(n));
  // The number comes back for the next open; the moved-from holder must not close it.
  const int reused = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  a.reset();
  { Fd gone(std::move(a)); }
  EXPECT_TRUE(isOpen(reused));
  ::close(reused);

  // Assigning over a holder closes what it held; self-assignment keeps it.
  Fd c(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd d(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int old = c.get(), kept = d.get();
  c = std::move(d);
  EXPECT_FALSE(isOpen(old));
  EXPECT_EQ(c.get(), kept);
  Fd& same = c;
  c = std::move(same);
  EXPECT_TRUE(isOpen(kept));
  EXPECT_EQ(c.close(), 0);
  EXPECT_FALSE(isOpen(kept));
  EXPECT_EQ(c.close(), 0);  // nothing held: nothing closed

  Fd e(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = e.release();
  EXPECT_FALSE(e.valid());
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(OsError, TextErrnoAndIdentity) {
  const struct {
    int err;
    std::string text;
    bool notExist;
  } cases[] = {
      {ENOENT, "open /x/y: no such file or directory", true},
      {EACCES, "open /x/y: permission denied", false},
      {EISDIR, "open /x/y: is a directory", false},
      {EDOTDOT, "open /x/y: RFS specific error", false},  // an acronym keeps its capitals
  };
  for (const auto& c : cases) {
    const Error e = osError("open", "/x/y", c.err);
    EXPECT_EQ(e.text(), c.text);
    const Error wrapped = wrap("read profile", e);
    EXPECT_EQ(wrapped.is(ErrNotExist), c.notExist) << c.text;
    ASSERT_NE(wrapped.as<Errno>(), nullptr) << c.text;
    EXPECT_EQ(wrapped.as<Errno>()->code, c.err);
  }
  const Error renamed = sysError("rename a b: " + errnoText(ENOENT), ENOENT);
  EXPECT_EQ(renamed.text(), "rename a b: no such file or directory");
  EXPECT_TRUE(renamed.is(ErrNotExist));
}

TEST(LookPath, OnlyExecutableRegularFilesInAbsoluteDirectories) {
  testkit::TempDir tmp;
  for (const char* d : {"dir", "plain", "exec", "later"}) ::mkdir((tmp / d).c_str(), 0755);
  ::mkdir((tmp / "dir/tool").c_str(), 0755);                    // a directory, even searchable
  testkit::writeFile(tmp / "plain/tool", "#!/bin/sh\n", 0644);  // not executable
  testkit::writeFile(tmp / "exec/tool", "#!/bin/sh\n", 0755);
  testkit::writeFile(tmp / "later/tool", "#!/bin/sh\n", 0755);
  const std::string rel = tmp.path().substr(1);  // the same folder, relative to /
  ASSERT_EQ(::chdir("/"), 0);

  const struct {
    std::string dirs;
    std::optional<std::string> want;
  } cases[] = {
      {tmp / "dir" + ":" + tmp / "plain" + ":" + tmp / "exec" + ":" + tmp / "later", tmp / "exec/tool"},
      {tmp / "exec/" + ":" + tmp / "later", tmp / "exec/tool"},  // a trailing slash
      {rel + "/exec:" + tmp / "later", tmp / "later/tool"},      // a relative entry is never used
      {".:" + tmp / "dir" + ":" + tmp / "plain", std::nullopt},
      {"", std::nullopt},
      {"::" + tmp / "later" + ":", tmp / "later/tool"},
  };
  for (const auto& c : cases) EXPECT_EQ(lookPath("tool", c.dirs), c.want) << c.dirs;
}

TEST(Spawn, ExecAndChdirFailuresAreTheChildsErrors) {
  testkit::TempDir tmp;
  testkit::writeFile(tmp / "not-executable", "#!/bin/sh\n", 0644);
  const struct {
    SpawnSpec spec;
    std::string text;
    int err;
  } cases[] = {
      {{.exe = tmp / "missing"}, "fork/exec " + tmp / "missing" + ": no such file or directory", ENOENT},
      {{.exe = tmp / "not-executable"},
       "fork/exec " + tmp / "not-executable" + ": permission denied",
       EACCES},
      {{.exe = "/bin/true", .dir = tmp / "gone"},
       "chdir " + tmp / "gone" + ": no such file or directory",
       ENOENT},
  };
  for (const auto& c : cases) {
    const auto child = spawn(c.spec);
    ASSERT_FALSE(child) << c.text;
    EXPECT_EQ(child.error().text(), c.text);
    ASSERT_NE(child.error().as<Errno>(), nullptr);
    EXPECT_EQ(child.error().as<Errno>()->code, c.err);
  }
  // Each failed child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Spawn, TheHandleStopsAndReapsUnlessReleased) {
  pid_t pid = 0;
  {
    auto child = spawn({.exe = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error().text();
    pid = child->pid();
    EXPECT_TRUE(exists(pid));
  }
  EXPECT_FALSE(exists(pid));  // gone, not left a zombie

  // A child that ignores SIGTERM is killed after the grace.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Fd readEnd(p[0]), writeEnd(p[1]);
  auto stubborn = spawn(
      {.exe = "/bin/sh", .args = {"-c", "trap '' TERM; echo ready; exec sleep 30"}, .out = writeEnd.get()});
  ASSERT_TRUE(stubborn);
  writeEnd.reset();
  char ready[6] = {};
  ASSERT_EQ(::read(readEnd.get(), ready, sizeof ready), 6);  // the trap is set
  const auto status = stubborn->stop(std::chrono::milliseconds(50));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_FALSE(stubborn->running());

  // A released child is the caller's.
  auto kept = spawn({.exe = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(kept);
  pid = kept->release();
  { auto moved = std::move(*kept); }
  EXPECT_TRUE(exists(pid));
  ::kill(pid, SIGKILL);
  int ws = 0;
  EXPECT_EQ(::waitpid(pid, &ws, 0), pid);

  // Moving a running child hands the duty over once.
  auto first = spawn({.exe = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(first);
  pid = first->pid();
  Child second = std::move(*first);
  EXPECT_FALSE(first->running());
  const auto ended = second.stop();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(WIFSIGNALED(*ended) && WTERMSIG(*ended) == SIGTERM);
  EXPECT_FALSE(exists(pid));
}

TEST(Spawn, BeforeExecGatesTheProgram) {
  testkit::TempDir tmp;
  const Error refused("pid file not written");
  pid_t seen = 0;
  const auto child =
      spawn({.exe = "/usr/bin/touch", .args = {tmp / "ran"}, .beforeExec = [&](pid_t pid) -> Status {
               seen = pid;
               return fail(refused);
             }});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), refused);
  EXPECT_GT(seen, 0);
  EXPECT_FALSE(exists(seen));
  EXPECT_FALSE(testkit::readFile(tmp / "ran"));

  auto ran = spawn({.exe = "/usr/bin/touch", .args = {tmp / "ran"}, .beforeExec = [&](pid_t pid) -> Status {
                      seen = pid;
                      return {};
                    }});
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->pid(), seen);
  const auto status = ran->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(testkit::readFile(tmp / "ran"));
}

TEST(Capture, OutputStatusAndAPristineSignalState) {
  const auto out = capture({.exe = "/bin/sh", .args = {"-c", "echo out; echo err >&2; read x; exit 3"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->output, "out\nerr\n");  // standard input is /dev/null: read sees its end
  EXPECT_EQ(exitText(out->status), "exit status 3");

  // What this process ignores or blocks does not reach the child (SIGPIPE above all), nor do
  // its descriptors beyond the standard three.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  sigset_t block, oldMask;
  ::sigemptyset(&block);
  ::sigaddset(&block, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &block, &oldMask);
  const int leaked = 100;  // without close-on-exec, and above any the listing itself opens
  ASSERT_EQ(::dup2(0, leaked), leaked);
  const auto status = capture(
      {.exe = "/bin/sh", .args = {"-c", "grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/self/fd"}});
  ::close(leaked);
  ::sigprocmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_TRUE(status);
  EXPECT_NE(status->output.find("SigIgn:\t0000000000000000"), std::string::npos) << status->output;
  EXPECT_NE(status->output.find("SigBlk:\t0000000000000000"), std::string::npos) << status->output;
  EXPECT_EQ(status->output.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << status->output;

  const auto missing = capture({.exe = "/nonexistent/tool"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "fork/exec /nonexistent/tool: no such file or directory");
}

}  // namespace
}  // namespace tavo::sys
