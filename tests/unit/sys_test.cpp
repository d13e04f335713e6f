// The operating-system plumbing: descriptors closed exactly once, errors of system calls
// with their errno, opens and reads of nothing but what was asked for, replacements that are
// all or nothing, PATH lookup, and children that are always reaped.
#include "platform/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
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

TEST(ReadFile, ContentsComeBackWhole) {
  testkit::TempDir dir;
  std::string binary;
  for (int i = 0; i < 100000; ++i)
    binary.push_back(static_cast<char>(i * 7));  // NULs, all bytes, past one buffer
  const struct {
    std::string name, content;
  } cases[] = {
      {"empty", ""},
      {"pid", "4242\n"},
      {"binary", binary},
  };
  for (const auto& c : cases) {
    testkit::writeFile(dir / c.name, c.content);
    for (const Open how : {Open::kRegular, Open::kOwn, Open::kAny}) {
      const auto got = readFile(dir / c.name, kNoLimit, how);
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.content) << c.name;
    }
  }
  // /proc entries have size 0: a reader that trusts the size would return nothing.
  const auto stat = readFile("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
}

TEST(ReadFile, TheLimit) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "ten", "0123456789");
  EXPECT_EQ(readFile(dir / "ten", 10).value_or("?"), "0123456789");  // exactly at the limit
  EXPECT_EQ(readFile(dir / "ten", 11).value_or("?"), "0123456789");
  for (const std::size_t max : {0, 1, 9}) {
    const auto over = readFile(dir / "ten", max);
    ASSERT_FALSE(over) << max;
    EXPECT_TRUE(over.error().is(ErrTooLarge));
    EXPECT_EQ(over.error().text(), "read " + (dir / "ten") + ": file too large");
  }
  EXPECT_EQ(readFile(dir / "empty-dir-missing", 0).error().text(),
            "open " + (dir / "empty-dir-missing") + ": no such file or directory");

  // A pipe that never ends is read no further than the limit.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd readEnd(p[0]), writeEnd(p[1]);
  const std::string chunk(4096, 'x');
  ASSERT_EQ(::write(writeEnd.get(), chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  const auto piped = readFile("/proc/self/fd/" + std::to_string(readEnd.get()), 100, Open::kAny);
  ASSERT_FALSE(piped);
  EXPECT_TRUE(piped.error().is(ErrTooLarge));
}

TEST(ReadFile, ErrorsSayWhyWithTheErrno) {
  testkit::TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0700);
  testkit::writeFile(dir / "target", "somebody else's\n");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    std::string name;
    Open how;
    std::string text;  // {} stands for the path
    int err;
    bool notExist, notRegular;
  } cases[] = {
      {"missing", Open::kRegular, "open {}: no such file or directory", ENOENT, true, false},
      {"missing/below", Open::kOwn, "open {}: no such file or directory", ENOENT, true, false},
      {"missing", Open::kAny, "open {}: no such file or directory", ENOENT, true, false},
      {"sub", Open::kRegular, "refusing {}: not a regular file", EISDIR, false, true},
      {"fifo", Open::kRegular, "refusing {}: not a regular file", ENXIO, false, true},
      {"link", Open::kOwn, "refusing {}: not a regular file", ELOOP, false, true},
      {"sub", Open::kAny, "read {}: is a directory", EISDIR, false, false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    const auto got = readFile(path, kNoLimit, c.how);
    ASSERT_FALSE(got) << c.name;
    std::string want = c.text;
    want.replace(want.find("{}"), 2, path);
    EXPECT_EQ(got.error().text(), want);
    EXPECT_EQ(got.error().is(ErrNotExist), c.notExist) << want;
    EXPECT_EQ(got.error().is(ErrNotRegular), c.notRegular) << want;
    ASSERT_NE(got.error().as<Errno>(), nullptr) << want;
    EXPECT_EQ(got.error().as<Errno>()->code, c.err) << want;
  }
  EXPECT_EQ(readFile(dir / "link").value_or("?"), "somebody else's\n") << "system files may be links";
}

// Every kind of entry that is not a regular file, for reading, for writing and for creating:
// refused as such, at once (a FIFO without a writer, or without a reader, would block the
// open for ever), and a link is never followed, so what it points to stays as it was.
TEST(OpenRegular, RefusesWhatIsNotARegularFile) {
  testkit::TempDir dir;
  const std::string target = dir / "target";
  testkit::writeFile(target, "somebody else's\n", 0666);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  const Fd sock(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> entries = {"fifo", "link", "dangling", "dir", "sock"};
  if (::geteuid() == 0 && ::mknod((dir / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    entries.push_back("device");
  }
  for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND}) {
    for (const auto& name : entries) {
      SCOPED_TRACE(name + " with flags " + std::to_string(flags));
      const auto got = openRegular(dir / name, flags);
      if (got) ::close(*got);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().notRegular);
    }
  }
  EXPECT_EQ(testkit::readFile(target).value_or("?"), "somebody else's\n");
  EXPECT_FALSE(testkit::readFile(dir / "nowhere").has_value()) << "nothing created through a dangling link";
  EXPECT_EQ(refusal(dir / "fifo"), "refusing " + (dir / "fifo") + ": not a regular file");
}

TEST(OpenRegular, OpensAndCreatesRegularFiles) {
  testkit::TempDir dir;
  const auto made = openRegular(dir / "new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made);
  EXPECT_EQ(::write(*made, "abc", 3), 3);
  // Blocking mode again, close-on-exec.
  EXPECT_EQ(::fcntl(*made, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*made, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*made);
  const auto cut = openRegular(dir / "new", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(cut);
  ::close(*cut);
  EXPECT_EQ(readFile(dir / "new", kNoLimit, Open::kOwn).value_or("?"), "");
  const auto missing = openRegular(dir / "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().notRegular);
  EXPECT_EQ(missing.error().err, ENOENT);
}

// A temporary file of ours put in place of the target: the new content whole, or on any
// failure the old target as it was and no temporary file left behind.
TEST(ReplaceFile, AllOrNothing) {
  testkit::TempDir dir;
  const std::string target = dir / "state.json";
  const auto temp = [&](const std::string& name) {
    const std::string tmp = dir / name;
    return std::pair{Fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)), tmp};
  };
  for (const Durability d : {Durability::kDurable, Durability::kVolatile}) {
    testkit::writeFile(target, "old\n", 0644);
    auto [fd, tmp] = temp(".state.json.1.tmp");
    ASSERT_TRUE(replaceFile(std::move(fd), tmp, target, "new\n", d));
    EXPECT_EQ(testkit::readFile(target).value_or("?"), "new\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(testkit::readFile(tmp));
  }

  // The content's own failure, then a rename that cannot be done (a directory in the way).
  const Error full("no space left");
  auto [fd, tmp] = temp(".state.json.2.tmp");
  const auto refused = replaceFile(
      std::move(fd), tmp, target, [&](int) -> Status { return fail(full); }, Durability::kDurable);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), full);
  EXPECT_FALSE(testkit::readFile(tmp));
  EXPECT_EQ(testkit::readFile(target).value_or("?"), "new\n");

  ::mkdir((dir / "busy").c_str(), 0700);
  testkit::writeFile(dir / "busy/inside", "x");
  auto [fd2, tmp2] = temp(".busy.1.tmp");
  const auto blocked = replaceFile(std::move(fd2), tmp2, dir / "busy", "new\n", Durability::kDurable);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "rename " + tmp2 + " " + (dir / "busy") + ": is a directory");
  ASSERT_NE(blocked.error().as<Errno>(), nullptr);
  EXPECT_EQ(blocked.error().as<Errno>()->code, EISDIR);
  EXPECT_FALSE(testkit::readFile(tmp2));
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
