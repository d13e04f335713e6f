// The core supervisor against real children (the helper core_helper, started as the core is)
// and real sockets; /proc ownership logic also over fixture trees.
#include "internal/core/core.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "internal/brand/brand.h"
#include "platform/text/text.h"
#include "testkit/testkit.h"

namespace tavo::core {
namespace {

using namespace std::chrono_literals;
using testkit::readFile;
using testkit::TempDir;
using testkit::writeFile;

// ---- helpers ------------------------------------------------------------------------------

// A FIFO the helper writes "ready" into. Opened read-write so that neither side ever blocks in
// open; wait() returns once a line has arrived (the time limit only guards against a hang).
class Fifo {
 public:
  // The FIFO's name within the directory is fixed, and mkfifo fails when the name already exists,
  // so a directory can hold one Fifo at a time; a second one for the same TempDir throws.
  explicit Fifo(const TempDir& dir) : path_(dir / "ready.fifo") {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    // Because this descriptor is also a write end, the FIFO keeps a writer when the helper closes
    // its own end after a notification. poll therefore sees no hang-up between two notifications
    // and simply waits for the next bytes. O_CLOEXEC keeps the descriptor out of the children.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  }
  ~Fifo() { ::close(fd_); }
  const std::string& path() const { return path_; }
  // Reads one byte at a time and stops at the newline, so that exactly one notification is
  // consumed: if two "ready\n" lines are already queued, two calls return one after the other. A
  // larger read could swallow the second line, and the next wait() would then run into its time
  // limit. Returns false on a time-out or a poll error.
  bool wait() {
    std::string got;
    while (got.find('\n') == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      // The 30 seconds start again for each byte, so they bound the silence between bytes and not
      // the whole call.
      if (::poll(&p, 1, 30000) <= 0) return false;
      char c;
      if (::read(fd_, &c, 1) == 1) got += c;
    }
    return true;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// Every child a test starts; whatever still runs when the test ends (a failed assertion
// returns early) is killed then, so no test leaves a process behind.
std::vector<Process>& started() {
  // A function-local static, so the list exists from the first call on, whichever test makes it.
  // track() fills it and Reaper empties it after each test.
  static std::vector<Process> list;
  return list;
}

// Registers a copy of the handle for Reaper and hands the result back unchanged; a failed start
// passes through and registers nothing. Reaper depends on its copy seeing the exit of the same
// child. A child started without going through here is not cleaned up when an assertion ends its
// test early.
Result<Process> track(Result<Process> p) {
  if (p) started().push_back(*p);
  return p;
}

// googletest calls OnTestEnd once the test body has returned, also after a failed ASSERT. The
// locals of the body, such as its Fifo, are destroyed by then, so the clean-up uses nothing but
// the handles in started().
struct Reaper : testing::EmptyTestEventListener {
  void OnTestEnd(const testing::TestInfo&) override {
    for (const auto& p : started()) {
      // The exit is checked first because the pid of a reaped child may already belong to an
      // unrelated process. SIGKILL is used since a helper with a "term" line does not die of
      // SIGTERM. The wait after it keeps the child from running on into the next test.
      if (!p.Exited()) ::kill(p.Pid(), SIGKILL);
      p.Done().wait();
    }
    started().clear();
  }
};
// The initializer of this namespace-scope constant appends the listener before the tests run, so
// the test program's main needs to know nothing of it. googletest takes ownership of the appended
// object, hence the plain new without a delete.
const bool reaperInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Reaper);
  return true;
}();

// Starts the helper as the core would be started, with these instruction lines.
Result<Process> startHelper(const TempDir& dir, const std::string& instructions, bool detach = true,
                            const std::string& exe = CORE_HELPER) {
  // Each call overwrites the same runtime.yaml, which the helper opens only after it has been
  // started. Two helpers in one directory could therefore read each other's instructions and would
  // share one log, so a test that needs a second helper takes a second TempDir.
  writeFile(dir / "runtime.yaml", instructions);
  // The directory serves as the data directory, and the helper's output goes to mihomo.log in it,
  // where the tests read what the child wrote.
  return track(Start(exe, dir.path(), dir / "runtime.yaml", dir / "mihomo.log", detach));
}

// An absent exit error becomes "", which the tests take as an exit with status 0. Callers wait for
// Done() or let Stop() return first, so that the result is settled when it is read.
std::string exitString(const Process& p) {
  const auto e = p.ExitErr();
  return e ? e->text() : "";
}

// The search resumes one character after each hit, so overlapping hits would be counted as well;
// "TERM" cannot overlap itself. For "TERM\nTERM\n" the hits are at 0 and 5 and the result is 2.
int count(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (auto pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// A TCP listener on an ephemeral port of the given local address.
struct Listener {
  // -1 stands for "no socket": the constructor leaves it after a failed bind or listen, and a test
  // sets it after closing the descriptor itself. port stays 0 when the constructor fails.
  int fd = -1;
  int port = 0;
  // The family follows from the text: an address with a colon is IPv6, any other is IPv4. With
  // wantPort 0 the kernel picks a free port, which is read back into port. Failure does not throw;
  // callers that need the socket check fd, and the IPv6 test uses a negative fd to skip itself.
  Listener(const char* addr, bool v6only = true, int wantPort = 0) {
    const bool v6 = std::string(addr).find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // sockaddr_storage is large enough for either family, and zeroing it leaves fields not set
    // below, such as the IPv6 scope id, at 0.
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      // Set explicitly because the default of IPV6_V6ONLY is a system setting. It has to be set
      // before bind. With 0, a socket on "::" also takes IPv4 connections, which is what the
      // dual-stack check in RealSocketsOnTheLoopback needs.
      const int only = v6only ? 1 : 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(wantPort));
      ::inet_pton(AF_INET6, addr, &a->sin6_addr);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(wantPort));
      ::inet_pton(AF_INET, addr, &a->sin_addr);
      len = sizeof *a;
    }
    // This covers a failed socket() too: bind on descriptor -1 fails and ends here. A machine
    // without the requested address, for example one without IPv6, takes the same path.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    // getsockname takes the buffer size in and gives the address size out, so len is reset to the
    // full buffer. The port it yields is in network byte order, hence ntohs below.
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                    : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // The guard lets a test close fd early and set it to -1, as WaitHealthyOutcomes does. Closing
  // the same number twice could hit a descriptor opened in between.
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
  // Two copies would own the same descriptor, and both destructors would close it.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// A controller stand-in served by this very process: /version answers 200 to the right
// bearer secret and 401 otherwise.
class Controller {
 public:
  // The handler captures this and reads secret_ on the server's threads, so the object must stay
  // in place until the destructor has joined thread_. secret_ does not change after construction,
  // so it needs no lock.
  explicit Controller(std::string secret) : secret_(std::move(secret)) {
    srv_.Get("/version", [this](const httplib::Request& req, httplib::Response& res) {
      // The whole header value has to match: for the secret "s3cret" that is "Bearer s3cret". A
      // request without the header yields an empty value and gets 401.
      if (req.get_header_value("Authorization") != "Bearer " + secret_) {
        res.status = 401;
        res.set_content(R"({"message":"Unauthorized"})", "application/json");
        return;
      }
      res.set_content(R"({"meta":true,"version":"v1.19.2"})", "application/json");
    });
    // Binding happens here, before the thread exists, so that port_ is final when the constructor
    // returns. The socket belongs to this test process, and the health tests rely on that when
    // they pass getpid() as the owner.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() is lost on a server whose loop has not started yet.
    while (!srv_.is_running()) std::this_thread::yield();
  }
  ~Controller() {
    // stop() makes listen_after_bind() return, which ends the thread; only then can join() finish.
    // Destroying a std::thread that is still joinable would terminate the program.
    srv_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  std::string secret_;
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// Runs fn in a child process with the uid of "nobody" (when we are root), so that the file
// system denies access the way it does to an ordinary user. fn's result is the exit status.
int runUnprivileged(const std::function<int()>& fn) {
  // fn runs in the forked copy, so variables it changes and expectations that fail there are lost
  // to the parent; it has to report through its return value. The child leaves with _exit, which
  // runs neither the exit handlers nor the destructors copied from the test program. In the child
  // the group is changed before the user, because after setuid the right to change the group is
  // gone.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(99);
    ::_exit(fn());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status carries only 8 bits, so fn should return small numbers. 99 means that the
  // privileges could not be dropped and 100 that the child was ended by a signal; fn should not
  // use these two itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Sets a variable for the lifetime of the object, or removes it when the value is nullopt, and
// puts the former state back at the end of the scope. The environment belongs to the whole
// process, so other threads see the change as well.
class EnvVar {
 public:
  EnvVar(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    // The old value is copied before setenv is called, since the pointer from getenv may no longer
    // be valid after the environment changes.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_.c_str(), old_->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  // nullopt means the variable was not set at all, which is kept apart from a variable set to "":
  // the first is removed again, the second set to "" again.
  std::optional<std::string> old_;
};

// ---- Start and the exit result --------------------------------------------------------------

TEST(ProcessTest, ExitResultTexts) {
  struct Case {
    std::string instructions;
    int signal;  // sent once the helper is ready; 0 for none
    std::string want;
  };
  // The first two cases end by themselves and the other three by the signal. An exit status of 0
  // gives no error at all, hence the empty text; another status and a fatal signal each have their
  // own wording.
  const Case cases[] = {
      {"exit 0\n", 0, ""},
      {"exit 3\n", 0, "exit status 3"},
      {"", SIGTERM, "signal: terminated"},
      {"", SIGKILL, "signal: killed"},
      {"", SIGINT, "signal: interrupt"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    Fifo ready(dir);
    auto p = startHelper(dir, "ready " + ready.path() + "\n" + c.instructions);
    ASSERT_TRUE(p) << p.error().text();
    // Only the signal cases wait for the FIFO. An "exit" line makes the helper return while it is
    // still reading its instructions, before its first notification, so waiting in those cases
    // would last until the time limit. For the others, "ready" shows that the helper itself is
    // running and that the signal does not hit a child still being set up.
    if (c.signal != 0) {
      ASSERT_TRUE(ready.wait());
      ::kill(p->Pid(), c.signal);
    }
    p->Done().wait();
    EXPECT_TRUE(p->Exited());
    EXPECT_EQ(exitString(*p), c.want) << c.instructions << " signal " << c.signal;
  }
}

TEST(ProcessTest, ChildGetsArgumentsDirectoryStreamsAndFreshLog) {
  TempDir dir;
  writeFile(dir / "mihomo.log", "old start\n", 0644);
  auto p = startHelper(dir, "report\nexit 0\n");
  ASSERT_TRUE(p) << p.error().text();
  p->Done().wait();
  EXPECT_EQ(exitString(*p), "");
  // One exact comparison checks several things: the old content is gone, the arguments come in the
  // order -d, data directory, -f, runtime file, the child starts in the data directory, its
  // standard input is at its end, and both output streams go to the log. The helper writes with
  // plain write calls, so the lines stand in the order in which it made them.
  const auto log = readFile(dir / "mihomo.log").value_or("");
  EXPECT_EQ(log, "arg " + std::string(CORE_HELPER) + "\narg -d\narg " + dir.path() + "\narg -f\narg " +
                     (dir / "runtime.yaml") + "\ncwd " + dir.path() + "\nstdin eof\nstderr\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "mihomo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u) << "an existing log keeps its mode; only a new one is made 0600";

  // A descriptor of ours that is not close-on-exec stays with us.
  const int leak = ::fcntl(0, F_DUPFD, 200);
  // F_DUPFD returns the lowest free descriptor from 200 up and leaves close-on-exec off, so the
  // copy would survive an exec unless Start takes care of it. The high number also makes it
  // unlikely that the child opens the same one itself and so reports "open".
  ASSERT_GE(leak, 200);
  // A second directory is needed because the first already has a log, while the mode of 0600
  // applies only to a log that Start creates. The new directory also keeps the first helper's
  // output out of the comparison.
  TempDir fresh;
  auto q = startHelper(fresh, "probe-fd " + std::to_string(leak) + "\nexit 0\n");
  ::close(leak);
  ASSERT_TRUE(q);
  q->Done().wait();
  ASSERT_EQ(::stat((fresh / "mihomo.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFile(fresh / "mihomo.log"), "fd " + std::to_string(leak) + " closed\n");
}

// Each case breaks one argument and leaves the others usable, so the text names the step that
// failed. Start has to return these failures itself instead of handing out a Process that ends at
// once.
TEST(ProcessTest, StartFailures) {
  TempDir dir;
  writeFile(dir / "runtime.yaml", "");
  auto noLogDir = Start(CORE_HELPER, dir.path(), dir / "runtime.yaml", dir / "missing/mihomo.log", true);
  ASSERT_FALSE(noLogDir);
  EXPECT_EQ(noLogDir.error().text(),
            "open core log: open " + (dir / "missing/mihomo.log") + ": no such file or directory");

  auto noExe = Start(dir / "nothing", dir.path(), dir / "runtime.yaml", dir / "mihomo.log", true);
  ASSERT_FALSE(noExe);
  EXPECT_EQ(noExe.error().text(),
            "start core: fork/exec " + (dir / "nothing") + ": no such file or directory");

  // With no execute bit set at all, exec is refused even for root, so the case holds whichever
  // user runs the tests.
  writeFile(dir / "not-executable", "#!/bin/sh\n", 0600);
  auto noPerm = Start(dir / "not-executable", dir.path(), dir / "runtime.yaml", dir / "mihomo.log", true);
  ASSERT_FALSE(noPerm);
  EXPECT_EQ(noPerm.error().text(),
            "start core: fork/exec " + (dir / "not-executable") + ": permission denied");

  // A missing directory and a missing executable give the same system error; the word "chdir" and
  // the path tell the two apart.
  auto noDataDir = Start(CORE_HELPER, dir / "gone", dir / "runtime.yaml", dir / "mihomo.log", true);
  ASSERT_FALSE(noDataDir);
  EXPECT_EQ(noDataDir.error().text(), "start core: chdir " + (dir / "gone") + ": no such file or directory");
}

TEST(ProcessTest, DetachedChildLeadsItsOwnSession) {
  TempDir dir;
  Fifo ready(dir);
  auto p = startHelper(dir, "ready " + ready.path() + "\n");
  ASSERT_TRUE(p);
  // After this line the helper's own code is running, so the session and group set up for it are
  // in place and can be compared with its pid. A session leader has a session id and a group id
  // equal to its own pid.
  ASSERT_TRUE(ready.wait());
  EXPECT_EQ(::getsid(p->Pid()), p->Pid());
  EXPECT_EQ(::getpgid(p->Pid()), p->Pid());
  ASSERT_TRUE(p->Stop());
}

TEST(ProcessTest, SupervisedChildIsTerminatedWhenItsStarterEnds) {
  TempDir dir;
  Fifo ready(dir);
  // Starts out as a failure so that the thread has something to assign to; if the assignment did
  // not happen, the assertion below would show "not started".
  Result<Process> p = fail("not started");
  // The parent-death signal follows the thread that started the child.
  std::thread([&] { p = startHelper(dir, "ready " + ready.path() + "\n", /*detach=*/false); }).join();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_NE(::getsid(p->Pid()), p->Pid());
  // The helper has no "term" line, so the SIGTERM sent when its starter thread ends has its
  // default effect. The test does not wait for "ready", since the signal may arrive before the
  // helper gets that far. The 30 seconds only guard against a hang.
  ASSERT_TRUE(p->Done().waitUntil(Clock::now() + 30s));
  EXPECT_EQ(exitString(*p), "signal: terminated");
}

// ---- Stop -------------------------------------------------------------------------------------

TEST(StopTest, NeverStartedAndAlreadyExited) {
  // A default-constructed Process has no child, and stopping it counts as success, so callers need
  // not check whether anything was started.
  EXPECT_TRUE(Process().Stop());

  TempDir dir;
  auto p = startHelper(dir, "exit 3\n");
  ASSERT_TRUE(p);
  p->Done().wait();
  ASSERT_TRUE(p->Stop());
  EXPECT_EQ(exitString(*p), "exit status 3") << "no signal may reach a reaped child";
}

TEST(StopTest, ConcurrentCallsSendOneTerm) {
  TempDir dir;
  Fifo ready(dir);
  // The helper stays a while after SIGTERM and logs every further SIGTERM it gets meanwhile.
  auto p = startHelper(dir, "ready " + ready.path() + "\nterm linger 500\n");
  // The helper notifies twice: once after its set-up and once after the first SIGTERM. The second
  // wait below therefore places the second Stop inside the 500 ms in which the child still runs
  // and would log another signal.
  ASSERT_TRUE(p);
  ASSERT_TRUE(ready.wait());
  Status a, b;
  std::thread first([&] { a = p->Stop(); });
  ASSERT_TRUE(ready.wait());  // the first SIGTERM has arrived; the first Stop is waiting
  std::thread second([&] { b = p->Stop(); });
  first.join();
  second.join();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_TRUE(p->Exited());
  // The empty text means that the helper ended by itself with status 0 after its 500 ms. Had
  // either call gone on to SIGKILL, it would read "signal: killed".
  EXPECT_EQ(exitString(*p), "");
  EXPECT_EQ(count(readFile(dir / "mihomo.log").value_or(""), "TERM"), 1);
}

TEST(StopTest, ChildIgnoringTermIsKilled) {
  TempDir dir;
  Fifo ready(dir);
  auto p = startHelper(dir, "ready " + ready.path() + "\nterm ignore\n");
  ASSERT_TRUE(p);
  ASSERT_TRUE(ready.wait());
  ASSERT_TRUE(p->Stop());
  // The two checks together show the order of steps: the single "TERM" in the log proves that
  // SIGTERM was sent and handled first, and the exit result proves that SIGKILL followed when the
  // child carried on.
  EXPECT_EQ(exitString(*p), "signal: killed");
  EXPECT_EQ(count(readFile(dir / "mihomo.log").value_or(""), "TERM"), 1);
}

// ---- CapLog -----------------------------------------------------------------------------------

TEST(CapLogTest, CutsOnlyAboveTheLimitAndTheCoreKeepsAppending) {
  // Three cases around the limit: a missing file is not created, a file of exactly the limit stays
  // as it is (10 bytes, limit 10), and a file one byte above it is cut (100 bytes, limit 99).
  TempDir dir;
  CapLog(dir / "missing.log", 10);
  EXPECT_FALSE(readFile(dir / "missing.log"));

  writeFile(dir / "exact.log", std::string(10, 'x'));
  CapLog(dir / "exact.log", 10);
  EXPECT_EQ(readFile(dir / "exact.log"), std::string(10, 'x'));

  Fifo ready(dir);
  auto p = startHelper(dir, "fill 100\nready " + ready.path() + "\n");
  ASSERT_TRUE(p);
  // The helper carries out "fill" while it reads its instructions and notifies only afterwards, so
  // all 100 bytes are in the log once this returns.
  ASSERT_TRUE(ready.wait());
  EXPECT_EQ(readFile(dir / "mihomo.log"), std::string(100, 'A'));
  CapLog(dir / "mihomo.log", 99);
  // The log is emptied, not shortened to 99 bytes. The child's descriptor stays open across the
  // cut: if it wrote at its own offset of 100 instead of appending, the file would become 100 zero
  // bytes followed by "B\n".
  EXPECT_EQ(readFile(dir / "mihomo.log"), "");
  ::kill(p->Pid(), SIGUSR1);  // the running child writes once more
  // The helper writes "B\n" before it notifies, so the log is complete when the wait returns.
  ASSERT_TRUE(ready.wait());
  EXPECT_EQ(readFile(dir / "mihomo.log"), "B\n")
      << "the next write must land at the new end, not after a hole";
  ASSERT_TRUE(p->Stop());
}

// ---- Locate and geodata -----------------------------------------------------------------------

TEST(LocateTest, ExplicitPathAndCandidates) {
  TempDir dir;
  const std::string dataDir = dir / "data";
  ::mkdir(dataDir.c_str(), 0700);
  // An empty file with mode 0755 is enough, because Locate only looks for the file and does not
  // run it.
  writeFile(dir / "core-a", "", 0755);

  // An explicit path is the only place looked at, and a directory does not count.
  EXPECT_EQ(Locate(dir / "core-a", dataDir).value_or(""), dir / "core-a");
  for (const std::string& bad : {dataDir, dir / "nothing"}) {
    auto r = Locate(bad, dataDir);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "mihomo core not found at " + bad);
  }

  writeFile(dataDir + "/mihomo", "", 0755);
  {
    EnvVar env(brand::Env("CORE"), dir / "nothing");  // names nothing: passed over silently
    EXPECT_EQ(Locate("", dataDir).value_or(""), dataDir + "/mihomo");
  }
  {
    // The value is trimmed, so spaces and a newline around the path do no harm. The data directory
    // still has its own mihomo from above, so this also shows that the variable takes precedence
    // over it.
    EnvVar env(brand::Env("CORE"), "  " + (dir / "core-a") + "\n");
    EXPECT_EQ(Locate("", dataDir).value_or(""), dir / "core-a");
  }
}

TEST(LocateTest, PathSearchAndNothingFound) {
  EnvVar core(brand::Env("CORE"), std::nullopt);
  TempDir dir;
  // The fixed places are searched before PATH, so a core installed in one of them would be
  // returned first and the PATH cases would prove nothing. The data directory is new and empty at
  // this point and adds no hit.
  for (const auto& c : locateCandidates(dir.path())) {
    if (isFile(c)) GTEST_SKIP() << "this machine has a core at " << c;
  }
  ::mkdir((dir / "bin").c_str(), 0700);
  ::mkdir((dir / "plain").c_str(), 0700);
  writeFile(dir / "plain/mihomo", "", 0644);  // not executable: skipped
  writeFile(dir / "bin/mihomo", "", 0755);
  {
    // Relative entries are never searched, even when they would match from here.
    EnvVar path("PATH", "bin:" + (dir / "plain") + ":" + (dir / "bin"));
    // Three entries are tried in turn: the relative "bin" is ignored, "plain" has a mihomo without
    // execute permission, and the absolute "bin" gives the answer.
    EXPECT_EQ(Locate("", dir.path()).value_or(""), dir / "bin/mihomo");
  }
  // Constructed after the inner scope has put the former PATH back. The only entry left holds a
  // file that is not executable, so the search must end without a result.
  EnvVar path("PATH", dir / "plain");
  auto r = Locate("", dir.path());
  ASSERT_FALSE(r);
  // The fixed words first, then every place searched and where mihomo comes from.
  const std::string msg = r.error().text();
  EXPECT_TRUE(msg.starts_with("mihomo core not found (use --core PATH or " + brand::Env("CORE") +
                              "); searched " + dir.path() + "/mihomo, "))
      << msg;
  for (const std::string place :
       {"/usr/lib/tavo/mihomo, ", "/opt/tavo/mihomo, ", "/usr/sbin/mihomo, and PATH; "}) {
    EXPECT_NE(msg.find(place), std::string::npos) << place;
  }
  EXPECT_TRUE(msg.ends_with("https://github.com/MetaCubeX/mihomo/releases")) << msg;
  // The checks above build their expectation with brand::Env too and would follow a change of its
  // prefix; this one pins the actual name that users set.
  EXPECT_EQ(brand::Env("CORE"), "TAVO_CORE");
}

// A writer of copies into a data directory, as the store's would; it can be told to fail.
struct CopyInto {
  std::string dir;
  // Names in the order of the successful writes, so a test can check which kinds were copied and
  // in what order. The tests clear it between passes.
  std::vector<std::string> written;
  bool refuse = false;
  GeoWriter writer() {
    // The function captures this, so the CopyInto has to outlive the writer made from it. It
    // receives an open descriptor and reads from its current position to the end; it does not
    // close it. The name is relative to dir.
    return [this](const std::string& name, int source) -> Status {
      std::string content;
      char buf[4096];
      for (ssize_t n; (n = ::read(source, buf, sizeof buf)) > 0;)
        content.append(buf, static_cast<std::size_t>(n));
      // The refusal comes only after the source has been read, and before anything is written, so
      // a refused copy leaves neither a file nor an entry in written.
      if (refuse) return fail("refused");
      writeFile(dir + "/" + name, content);
      written.push_back(name);
      return {};
    };
  }
};

// The entry the core reads for a kind: any case of an accepted name, the first one of a sorted
// listing, never a directory.
TEST(GeoDataTest, FindsWhatTheCoreReads) {
  struct Case {
    std::vector<std::string> files;
    GeoKind kind;
    std::optional<std::string> found;
  };
  // Names are compared as whole names and without regard to case, and the spelling found is
  // returned as it is. In the fourth case "Country.mmdb" wins because it sorts before
  // "geoip.metadb". "geoip.metadb.tmp" and "my-geosite.dat" only contain an accepted name and do
  // not match.
  const Case cases[] = {
      {{"geoip.metadb"}, GeoKind::GeoIP, "geoip.metadb"},
      {{"COUNTRY.MMDB"}, GeoKind::GeoIP, "COUNTRY.MMDB"},
      {{"geoip.db"}, GeoKind::GeoIP, "geoip.db"},
      {{"geoip.metadb", "Country.mmdb"}, GeoKind::GeoIP, "Country.mmdb"},  // sorted first
      {{"GeoIP.dat"}, GeoKind::GeoIP, std::nullopt},                       // another kind
      {{"geoip.dat"}, GeoKind::GeoIPDat, "geoip.dat"},
      {{"geosite.dat"}, GeoKind::GeoSite, "geosite.dat"},
      {{"GeoSite.DAT"}, GeoKind::GeoSite, "GeoSite.DAT"},
      {{"asn.mmdb"}, GeoKind::ASN, "asn.mmdb"},
      {{"geoip.metadb.tmp", "my-geosite.dat"}, GeoKind::GeoSite, std::nullopt},
      {{}, GeoKind::GeoIP, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string trace;
    for (const auto& f : c.files) {
      writeFile(dir / f, "x");
      trace += f + " ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(findGeoFile(dir.path(), c.kind), c.found);
  }
  // The directory called Country.mmdb sorts before geoip.metadb, yet it must not hide it: once the
  // regular file exists, that one is returned. A data directory that does not exist gives nullopt,
  // just like an empty one.
  TempDir dir;
  ::mkdir((dir / "Country.mmdb").c_str(), 0700);
  EXPECT_EQ(findGeoFile(dir.path(), GeoKind::GeoIP), std::nullopt) << "a directory is not the file";
  writeFile(dir / "geoip.metadb", "x");
  EXPECT_EQ(findGeoFile(dir.path(), GeoKind::GeoIP), "geoip.metadb");
  EXPECT_EQ(findGeoFile(dir / "missing", GeoKind::GeoIP), std::nullopt);
}

TEST(GeoDataTest, CopiesEachMissingKindFromTheFirstSourceThatHasIt) {
  TempDir dir;
  for (const char* d : {"data", "src1", "src2"}) ::mkdir((dir / d).c_str(), 0700);
  writeFile(dir / "data/GEOSITE.DAT", "kept");  // present in another case: nothing copied
  writeFile(dir / "src1/geosite.dat", "src1 site");
  writeFile(dir / "src1/country.mmdb", "src1 country");
  writeFile(dir / "src1/geoip.metadb", "src1 metadb");  // the core would read country.mmdb there
  writeFile(dir / "src2/Country.mmdb", "src2 country");
  writeFile(dir / "src2/GeoIP.dat", "src2 dat");
  ::mkdir((dir / "src1/ASN.mmdb").c_str(), 0700);  // a directory is not a source file
  writeFile(dir / "src2/asn.mmdb", "src2 asn");

  CopyInto into{dir / "data"};
  ensureGeoDataFrom(dir / "data", {dir / "missing", dir / "src1", dir / "src2"}, into.writer());
  // country.mmdb comes from src1, the first source that has the kind. GeoIP.dat comes from src2,
  // as src1 has none. asn.mmdb also comes from src2, since src1 only has a directory of that name.
  // The geosite file is left out because the target already has GEOSITE.DAT. Copies keep the
  // spelling of their source.
  EXPECT_EQ(into.written, (std::vector<std::string>{"country.mmdb", "GeoIP.dat", "asn.mmdb"}));
  EXPECT_EQ(readFile(dir / "data/country.mmdb"), "src1 country");
  EXPECT_EQ(readFile(dir / "data/GeoIP.dat"), "src2 dat");
  EXPECT_EQ(readFile(dir / "data/asn.mmdb"), "src2 asn");
  EXPECT_EQ(readFile(dir / "data/GEOSITE.DAT"), "kept");
  EXPECT_FALSE(readFile(dir / "data/geoip.metadb"));

  // Everything there now: a second pass copies nothing, nor does a data directory that is its
  // own source.
  into.written.clear();
  ensureGeoDataFrom(dir / "data", {dir / "src1", dir / "src2"}, into.writer());
  EXPECT_TRUE(into.written.empty());
  // Here the data directory is its only source. Three kinds are present already, and the fourth
  // cannot be found there, so the writer is not called.
  CopyInto self{dir / "src2"};
  ensureGeoDataFrom(dir / "src2", {dir / "src2"}, self.writer());
  EXPECT_EQ(self.written, std::vector<std::string>{})
      << "GeoSite.dat is missing there, and nowhere to be had";
}

TEST(GeoDataTest, AFailedCopyMovesOnToTheNextSource) {
  TempDir dir;
  for (const char* d : {"data", "src1", "src2"}) ::mkdir((dir / d).c_str(), 0700);
  writeFile(dir / "src1/geoip.metadb", "first");
  writeFile(dir / "src2/geoip.metadb", "second");
  // The third initializer sets refuse, so each write fails. Both sources are then tried and
  // nothing is left behind in the data directory.
  CopyInto into{dir / "data", {}, true};
  ensureGeoDataFrom(dir / "data", {dir / "src1", dir / "src2"}, into.writer());
  EXPECT_FALSE(readFile(dir / "data/geoip.metadb")) << "every write refused";

  // A source we may not read is passed over (as an ordinary user: root reads anything).
  ::chmod(dir.path().c_str(), 0777);
  // The child below may run as another user, so it needs access to these directories, and write
  // access to "data". Modes are set with chmod since mkdir's are reduced by the umask.
  for (const char* d : {"data", "src1", "src2"}) ::chmod((dir / d).c_str(), 0777);
  ::chmod((dir / "src1/geoip.metadb").c_str(), 0000);
  ::chmod((dir / "src2/geoip.metadb").c_str(), 0644);
  // Returns an exit status and makes no expectation itself, because it may run in a forked child
  // whose test results do not reach this process. The 0 means that src1, whose file has mode 0000,
  // was passed over and the copy came from src2.
  const auto run = [&] {
    CopyInto ok{dir / "data"};
    ensureGeoDataFrom(dir / "data", {dir / "src1", dir / "src2"}, ok.writer());
    return readFile(dir / "data/geoip.metadb") == "second" ? 0 : 1;
  };
  EXPECT_EQ(::geteuid() == 0 ? runUnprivileged(run) : run(), 0);
}

// A link is followed only in a directory no other user can write; nothing but a regular file
// is read, and a FIFO does not hang the copy.
TEST(GeoDataTest, LinksOnlyFromDirectoriesNoOtherUserCanWrite) {
  TempDir dir;
  writeFile(dir / "secret", "not geodata");
  for (const char* d : {"data", "safe", "open", "fifo"}) ::mkdir((dir / d).c_str(), 0755);
  ::chmod((dir / "open").c_str(), 01777);  // as /tmp
  ::symlink((dir / "secret").c_str(), (dir / "safe/geoip.metadb").c_str());
  ::symlink((dir / "secret").c_str(), (dir / "open/GeoSite.dat").c_str());
  writeFile(dir / "open/geoip.dat", "plain file in an open directory");
  ASSERT_EQ(::mkfifo((dir / "fifo/asn.mmdb").c_str(), 0600), 0);

  CopyInto into{dir / "data"};
  // Each source offers a different kind, so the order of the sources has no influence here.
  // Opening a FIFO that has no writer for reading normally blocks, so the mere return of this call
  // is part of the check for asn.mmdb.
  ensureGeoDataFrom(dir / "data", {dir / "fifo", dir / "open", dir / "safe"}, into.writer());
  EXPECT_EQ(readFile(dir / "data/geoip.metadb"), "not geodata") << "a link of a directory of ours or root's";
  EXPECT_FALSE(readFile(dir / "data/GeoSite.dat")) << "a link planted in a directory others can write";
  EXPECT_EQ(readFile(dir / "data/geoip.dat"), "plain file in an open directory");
  EXPECT_FALSE(readFile(dir / "data/asn.mmdb"));

  // Group-writable counts as writable by others too.
  ::chmod((dir / "safe").c_str(), 0775);
  ::unlink((dir / "data/geoip.metadb").c_str());
  // The same link as before, but its directory now has mode 0775. The earlier copy was removed
  // first: a kind that is already present is not copied again, so the file would otherwise still
  // be there and the check below would fail.
  ensureGeoDataFrom(dir / "data", {dir / "safe"}, into.writer());
  EXPECT_FALSE(readFile(dir / "data/geoip.metadb"));
}

// ---- Health -----------------------------------------------------------------------------------

TEST(HealthTest, WaitHealthyOutcomes) {
  // The health functions are given the machine's real /proc here, so ownership is judged by the
  // sockets of this process and of the children it starts.
  const ProcFS fs = ProcFS::system();
  Controller ctl("s3cret");

  // This process owns the controller socket and answers with the right secret.
  EXPECT_TRUE(waitHealthyOn(fs, ctl.port(), Clock::now() + 30s, ::getpid(), "s3cret", nullptr));
  EXPECT_TRUE(healthyOn(fs, ctl.port(), ::getpid(), "s3cret"));
  EXPECT_FALSE(healthyOn(fs, ctl.port(), ::getpid(), ""));

  // A wrong secret is never healthy; the wait runs to its deadline.
  EXPECT_FALSE(healthyOn(fs, ctl.port(), ::getpid(), "wrong"));
  auto wrong = waitHealthyOn(fs, ctl.port(), Clock::now() + 1s, ::getpid(), "wrong", nullptr);
  ASSERT_FALSE(wrong);
  // The controller did answer, only with 401, and this process owns the socket. The port is
  // therefore not reported as held by another, and the plain time-out remains.
  EXPECT_EQ(wrong.error().text(), "controller did not become ready in time");

  EXPECT_EQ(waitHealthyOn(fs, ctl.port(), Clock::now() + 1s, 0, "s3cret", nullptr).error().text(),
            "invalid core pid");

  TempDir dir;
  Fifo ready(dir);
  // A live process that opens no socket takes the part of a core whose port somebody else already
  // uses.
  auto child = startHelper(dir, "ready " + ready.path() + "\n");
  ASSERT_TRUE(child);
  ASSERT_TRUE(ready.wait());
  // The port answers, but the child does not own it: someone else holds the port, which the
  // first tick already tells (long before the deadline).
  EXPECT_FALSE(healthyOn(fs, ctl.port(), child->Pid(), "s3cret"));
  // A watchdog stands in for the exit signal, so that waiting for the deadline instead of
  // deciding at the first tick shows as a wrong answer rather than as a slow test.
  Event giveUp, finished;
  // If the wait did not decide early, giveUp would fire after 10 seconds and the result would be
  // the premature-exit error instead of ErrPortHeld. finished is fired before join(), so that in
  // the good case the thread ends at once and does not sit out its 10 seconds.
  std::thread watchdog([&] {
    if (!finished.waitUntil(Clock::now() + 10s)) giveUp.fire();
  });
  auto held = waitHealthyOn(fs, ctl.port(), Clock::now() + 120s, child->Pid(), "s3cret", &giveUp);
  finished.fire();
  watchdog.join();
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().is(ErrPortHeld()));
  EXPECT_EQ(ErrPortHeld().text(), "controller port " + brand::ControllerPortS +
                                      " is held by another process (stop it, or kill a stale mihomo)");

  // The child dies while nothing listens.
  Listener spare("127.0.0.1");
  // The listener was opened only to learn a port that was free a moment ago. After the close
  // nothing listens there, and fd is set to -1 so that the destructor leaves the number alone.
  const int freePort = spare.port;
  ::close(spare.fd);
  spare.fd = -1;
  ::kill(child->Pid(), SIGKILL);
  // Passing the child's own Done event lets its death end the wait. Without that, the call would
  // go on for the full 120 seconds and report a time-out.
  auto died = waitHealthyOn(fs, freePort, Clock::now() + 120s, child->Pid(), "s3cret", &child->Done());
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().text(), "core exited prematurely");
}

TEST(HealthTest, DeadlineWithAForeignListenerGivesThePortHeldError) {
  // At the deadline, a foreign listener turns the time-out into the port-held error.
  Listener foreign("0.0.0.0");
  // The deadline has already passed when the call starts, so the error has to come from a look at
  // the port at the deadline. The listener belongs to this process while pid 1 is given as the
  // core, which makes it foreign.
  auto r = waitHealthyOn(ProcFS::system(), foreign.port, Clock::now() - 1s, 1, "s", nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrPortHeld()));
}

// ---- Process identity -------------------------------------------------------------------------

TEST(IdentityTest, PidFiles) {
  // Blanks around each line and a leading plus sign are accepted. Anything else wrong rejects the
  // whole record, which then equals {0, 0}: a pid that is not positive or too large, trailing
  // characters, a second line without "start=", a start time that is empty or 0, or a third line.
  // With "1234\nstart=0\n" not even the pid is kept.
  const std::pair<const char*, PidRecord> cases[] = {
      {" 1234\n", {1234, 0}},
      {"42", {42, 0}},
      {"+7\n", {7, 0}},
      {"1234\nstart=987654\n", {1234, 987654}},
      {" 1234 \n start=5 \n", {1234, 5}},
      {"0\n", {}},
      {"-5\n", {}},
      {"abc\n", {}},
      {"12x\n", {}},
      {"", {}},
      {"99999999999999\n", {}},
      {"1234 987654\n", {}},
      {"1234\n987654\n", {}},
      {"1234\nstart=\n", {}},
      {"1234\nstart=0\n", {}},
      {"1234\nstart=5\nmore\n", {}},
  };
  TempDir dir;
  for (const auto& [content, want] : cases) {
    writeFile(dir / "mihomo.pid", content);
    EXPECT_EQ(ReadPidRecord(dir / "mihomo.pid"), want) << text::quote(content);
    EXPECT_EQ(ReadPid(dir / "mihomo.pid"), want.pid) << text::quote(content);
  }
  EXPECT_EQ(ReadPid(dir / "missing.pid"), 0);

  // What is written reads back as this process; the pid stands alone on the first line.
  const std::string own = PidFileText(::getpid());
  EXPECT_TRUE(own.starts_with(std::to_string(::getpid()) + "\nstart=")) << own;
  const PidRecord rec = parsePidRecord(own);
  // The start time tells this process from a later one that gets the same pid. A record with start
  // 0 carries no such time and is judged by the pid alone, while start + 1 must not match although
  // the pid is alive.
  EXPECT_EQ(rec.pid, ::getpid());
  EXPECT_EQ(rec.start, startTime(ProcFS::system(), ::getpid()).value());
  EXPECT_TRUE(Alive(rec));
  EXPECT_TRUE(recorded(ProcFS::system(), rec));
  EXPECT_TRUE(Alive(PidRecord{rec.pid, 0})) << "a record without a start time";
  EXPECT_FALSE(Alive(PidRecord{rec.pid, rec.start + 1})) << "the pid of a later process";
  EXPECT_FALSE(recorded(ProcFS::system(), PidRecord{rec.pid, rec.start + 1}));
}

TEST(IdentityTest, OwnedCoresAndDaemonsAndTerminate) {
  TempDir dir;
  const std::string dataDir = dir.path();
  // The helper is started below through the link named mihomo, with this file as its runtime file.
  // Both names matter for the ownership checks, which compare the command line as well as the
  // executable behind it.
  const std::string runtime = dir / "runtime-0a1b2c3d.yaml";
  ::symlink(CORE_HELPER, (dir / "mihomo").c_str());
  Fifo ready(dir);
  writeFile(runtime, "ready " + ready.path() + "\n");
  // The daemon reports to the same FIFO as the core. That causes no confusion because the daemon
  // is started only after the core's line has been consumed.
  writeFile(dir / "daemon.cfg", "ready " + ready.path() + "\nterm ignore\n");

  // The pid file is written before the child becomes the core: it names it all along.
  std::optional<PidRecord> written;
  auto core = track(
      Start(dir / "mihomo", dataDir, runtime, dir / "mihomo.log", true, false, [&](pid_t pid) -> Status {
        written = parsePidRecord(PidFileText(pid));
        return {};
      }));
  ASSERT_TRUE(core);
  ASSERT_TRUE(ready.wait());
  ASSERT_TRUE(written);
  EXPECT_EQ(written->pid, core->Pid());
  EXPECT_NE(written->start, 0u);
  auto daemon = track(startWith({CORE_HELPER,
                                 {"-f", dir / "daemon.cfg", "daemon", "--data-dir", dataDir},
                                 dataDir,
                                 dir / "d.log",
                                 true}));
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(ready.wait());

  const ProcFS fs = ProcFS::system();
  // The / operator binds more tightly than +, so the first term is the path of the link with " -d
  // " attached. cmdline() gives the arguments joined with single spaces.
  EXPECT_EQ(cmdline(core->Pid()), dir / "mihomo -d " + dataDir + " -f " + runtime);
  EXPECT_TRUE(Alive(core->Pid()));
  EXPECT_TRUE(Owned(*written, dataDir, runtime));
  EXPECT_TRUE(Owned(PidRecord{core->Pid(), 0}, dataDir, runtime)) << "a pid file of an earlier version";
  EXPECT_TRUE(Owned(*written, dataDir, "/dev/shm/elsewhere/runtime-0a1b2c3d.yaml"))
      << "the runtime file's name counts";
  EXPECT_FALSE(Owned(PidRecord{core->Pid(), written->start + 1}, dataDir, runtime)) << "a reused pid";
  EXPECT_FALSE(Owned(*written, "/elsewhere/data", runtime));
  EXPECT_FALSE(Owned(*written, dataDir, dir / "runtime-ffffffff.yaml"));
  EXPECT_FALSE(Owned(PidRecord{daemon->Pid(), 0}, dataDir, runtime)) << "not the core's arguments";
  // The search covers the real process table. The daemon names the same data directory in its
  // arguments but must not appear, so exactly one entry is expected.
  const auto cores = findCores(dataDir, runtime);
  ASSERT_EQ(cores.size(), 1u);
  EXPECT_EQ(cores.front().pid, core->Pid());
  EXPECT_TRUE(findCores("/elsewhere/data", runtime).empty());

  // The daemon runs the helper; this program is another executable.
  const auto d = readProc(fs, daemon->Pid());
  ASSERT_TRUE(d);
  // The expected path is made canonical because the executable link in /proc names the real file,
  // whatever links it was started through.
  EXPECT_TRUE(runsExe(fs, *d, std::filesystem::canonical(CORE_HELPER).string()));
  EXPECT_FALSE(runsExe(fs, *d, selfExe()));
  EXPECT_EQ(d->argv, (std::vector<std::string>{CORE_HELPER, "-f", dir / "daemon.cfg", "daemon", "--data-dir",
                                               dataDir}));
  EXPECT_EQ(d->cwd, dataDir);

  // A record of a later process with the same pid is never signalled.
  EXPECT_TRUE(Terminate(PidRecord{daemon->Pid(), d->start + 1}));
  // The start time does not fit, so in the view of these calls the recorded process is gone:
  // Terminate and TermAndWait report success without sending anything, and signalRecorded returns
  // false. The Alive check that follows proves that even the SIGKILL was held back.
  EXPECT_TRUE(TermAndWait(PidRecord{daemon->Pid(), d->start + 1}, 300ms));
  EXPECT_FALSE(signalRecorded(PidRecord{daemon->Pid(), d->start + 1}, SIGKILL));
  EXPECT_TRUE(Alive(daemon->Pid()));

  // The daemon ignores SIGTERM: TermAndWait gives up, Terminate escalates.
  const PidRecord drec{daemon->Pid(), d->start};
  // The helper logs SIGTERM and carries on, so the 300 ms run out and TermAndWait returns false.
  // It does not escalate; Terminate, called next, does.
  EXPECT_FALSE(TermAndWait(drec, 300ms));
  EXPECT_TRUE(Terminate(drec));
  // The checks below expect the pid to have vanished from /proc, so the exit must be noticed and
  // the child reaped before they run.
  daemon->Done().wait();
  EXPECT_EQ(exitString(*daemon), "signal: killed");
  EXPECT_FALSE(Alive(drec));
  EXPECT_TRUE(Terminate(drec)) << "a process that is gone needs nothing";
  EXPECT_TRUE(TermAndWait(drec, 300ms));
  EXPECT_EQ(cmdline(daemon->Pid()), "");
  EXPECT_FALSE(readProc(fs, daemon->Pid()));

  // The path the core was started through now names another program: not a core of ours.
  ::unlink((dir / "mihomo").c_str());
  ::symlink("/bin/sleep", (dir / "mihomo").c_str());
  // The core process is still the same one, but resolving the path in its command line now leads
  // to another program than the one it runs, so the two no longer agree. Stop works on the handle
  // and does not depend on this check.
  EXPECT_FALSE(Owned(*written, dataDir, runtime));
  ASSERT_TRUE(core->Stop());
  // To kill(), 0 means the caller's process group and -1 each process it may signal, so such
  // values must not pass for a process that is alive.
  EXPECT_FALSE(Alive(0));
  EXPECT_FALSE(Alive(-1));
  EXPECT_TRUE(Alive(::getpid()));
}

TEST(IdentityTest, NoCoreRunsUnlessItsRecordIsWritten) {
  TempDir dir;
  Fifo ready(dir);
  // "report" makes the helper write to the log as soon as it runs. An empty log below therefore
  // proves that it was not executed.
  writeFile(dir / "runtime.yaml", "ready " + ready.path() + "\nreport\n");

  // A record that cannot be written: the child never runs the core.
  auto refused = Start(CORE_HELPER, dir.path(), dir / "runtime.yaml", dir / "mihomo.log", true, false,
                       [](pid_t) -> Status { return fail("write mihomo.pid: no space left on device"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "write mihomo.pid: no space left on device");
  // The fallback "?" keeps a missing log apart from an empty one: the log has to exist, and to be
  // empty.
  EXPECT_EQ(readFile(dir / "mihomo.log").value_or("?"), "");

  // The starting process dies while it writes the record: the waiting child ends on its own
  // instead of becoming a core that nothing records.
  const std::string pidFile = dir / "child.pid";
  // Start is called in a forked process so that the starter can be killed without ending the test
  // program.
  const pid_t starter = ::fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    (void)Start(CORE_HELPER, dir.path(), dir / "runtime.yaml", dir / "mihomo.log", true, false,
                [&](pid_t pid) -> Status {
                  // The pid is saved before the starter kills itself; it is the only way for this
                  // process to learn which child was left behind.
                  testkit::writeFile(pidFile, std::to_string(pid));
                  ::kill(::getpid(), SIGKILL);
                  return {};
                });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(starter, &status, 0), starter);
  // Shows that the starter died inside the callback. Had Start returned, the starter would have
  // ended normally with status 1.
  EXPECT_TRUE(WIFSIGNALED(status));
  const pid_t child = static_cast<pid_t>(std::atoi(readFile(pidFile).value_or("0").c_str()));
  ASSERT_GT(child, 0);
  // The child was started by the process that has died and is not ours to reap with waitpid, so
  // the test can only watch its pid disappear.
  EXPECT_TRUE(waitGone(child, 5s));
  EXPECT_EQ(readFile(dir / "mihomo.log").value_or("?"), "") << "the core never ran";
}

TEST(IdentityTest, AnEndedButUnreapedProcessIsNotAlive) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until its parent (this test) reaps it, the ended child stays a zombie.
  for (int i = 0; i < 200 && !zombie(ProcFS::system(), child); ++i) ::usleep(10000);
  EXPECT_TRUE(zombie(ProcFS::system(), child));
  EXPECT_FALSE(Alive(child));
  // Nothing can be signalled or waited for any more, so both calls have to treat the zombie as
  // gone. Its pid stays in /proc until the waitpid below.
  EXPECT_TRUE(TermAndWait(child, 300ms));
  EXPECT_TRUE(Terminate(child));
  ::waitpid(child, nullptr, 0);

  // A parenthesis in the command name does not hide the state; a leader that ended while
  // another thread of it still runs is not a zombie yet.
  testkit::TempDir proc;
  // The fields of a stat line between the state and the number of threads; each case below adds
  // the thread count first and a start time last.
  const std::string rest = " 1 41 41 0 -1 4227148 53 0 1 0 0 0 0 0 20 0 ";
  // For pid 41 the name is "a) R (b", so the state is what follows the last parenthesis: Z, with 1
  // thread, is a zombie. Pid 43 sleeps. Pid 44 is in state Z but counts 2 threads, so it is not
  // over yet. The line of pid 45 ends before the thread count and is not taken for a zombie.
  const std::pair<pid_t, std::string> stats[] = {
      {41, "41 (a) R (b) Z" + rest + "1 0 1380654\n"},
      {43, "43 (sleep) S" + rest + "1 0 1380654\n"},
      {44, "44 (core) Z" + rest + "2 0 1380654\n"},
      {45, "45 (short) Z 1\n"},
  };
  for (const auto& [pid, stat] : stats) {
    std::filesystem::create_directories(proc / std::to_string(pid));
    testkit::writeFile(proc / (std::to_string(pid) + "/stat"), stat);
  }
  const ProcFS fs{proc.path(), 0};
  EXPECT_TRUE(zombie(fs, 41));
  EXPECT_FALSE(zombie(fs, 42)) << "no such process";
  EXPECT_FALSE(zombie(fs, 43));
  EXPECT_FALSE(zombie(fs, 44));
  EXPECT_FALSE(zombie(fs, 45));
}

TEST(IdentityTest, AliveForAnotherUsersProcess) {
  // As an ordinary user the check can be made directly, since pid 1 then belongs to somebody else.
  // As root it needs the child without privileges. A process that we may not signal must still
  // count as alive.
  if (::geteuid() != 0) {
    EXPECT_TRUE(Alive(1));
    return;
  }
  EXPECT_EQ(runUnprivileged([] { return Alive(1) ? 0 : 1; }), 0) << "pid 1 belongs to root";
}

// ---- Listening sockets ------------------------------------------------------------------------

TEST(ListenTest, ParseProcTCPFixtureTables) {
  const auto tcp = readFile(std::string(TAVO_FIXTURES) + "/core/net/tcp").value();
  const auto tcp6 = readFile(std::string(TAVO_FIXTURES) + "/core/net/tcp6").value();
  struct Case {
    const std::string* table;
    int port;
    std::vector<tcpListener> want;
  };
  // Ports stand in the tables as four hexadecimal digits: 9688 is 25D8 and 80 is 0050. Each
  // expected entry is the socket's inode and the uid of its owner, in table order. A port without
  // a listener gives an empty list.
  const Case cases[] = {
      {&tcp, 9688, {{"11111", 1000}, {"22222", 0}}},  // 127.0.0.1 and 0.0.0.0 (port in lower case)
      {&tcp, 80, {{"44444", 1000}}},                  // "0050"
      {&tcp, 7777, {}},
      {&tcp6,
       9688,
       {{"77777", 0}, {"88888", -1}, {"99999", 1000}}},  // ::, ::ffff:127.0.0.1, ::ffff:0.0.0.0; not ::1
  };
  for (const auto& c : cases) EXPECT_EQ(parseProcTCP(*c.table, c.port), c.want) << c.port;
}

// A /proc tree: the fixture tables, and per pid a command line and a descriptor directory.
struct FakeProc {
  TempDir dir;
  // Declared after dir because its initializer uses dir.path(). The second value is the uid that
  // the code under test takes as its own, independent of who really runs the tests.
  ProcFS fs{dir.path(), 1000};

  // Mode 0755 lets the child of runUnprivileged reach the tree when the tests run as root.
  FakeProc() {
    ::chmod(dir.path().c_str(), 0755);
    ::mkdir((dir / "net").c_str(), 0755);
  }
  void tables(const std::string& tcp, const std::string& tcp6 = "") {
    writeFile(dir / "net/tcp", tcp, 0644);
    writeFile(dir / "net/tcp6", tcp6, 0644);
  }
  // Descriptor 0 is linked to a device and 1 to a pipe, so the sockets start at 2 and the search
  // has to skip links that are not sockets. The links to sockets and pipes point nowhere; only
  // their text is read. The mode of the fd directory is cleared last, since no link could be added
  // after that by an ordinary user.
  void process(int pid, const std::string& cmd, const std::vector<std::string>& socketInodes,
               bool fdReadable = true) {
    const std::string p = dir / std::to_string(pid);
    ::mkdir(p.c_str(), 0755);
    writeFile(p + "/cmdline", cmd, 0644);
    ::mkdir((p + "/fd").c_str(), 0755);
    int n = 0;
    ::symlink("/dev/null", (p + "/fd/" + std::to_string(n++)).c_str());
    ::symlink("pipe:[777]", (p + "/fd/" + std::to_string(n++)).c_str());
    for (const auto& ino : socketInodes)
      ::symlink(("socket:[" + ino + "]").c_str(), (p + "/fd/" + std::to_string(n++)).c_str());
    if (!fdReadable) ::chmod((p + "/fd").c_str(), 0);
  }
};

// State 0A marks a listening socket. An IPv4 address is written with its bytes reversed and the
// port is not: "0100007F:25D8" is the IPv4 loopback address with port 9688. The inode is what
// links a line to a "socket:[...]" descriptor of a process.
std::string tcpLine(const std::string& local, const std::string& uid, const std::string& inode) {
  return "   0: " + local + " 00000000:0000 0A 00000000:00000000 00:00000000 00000000 " + uid + " 0 " +
         inode + " 1 0000000000000000 100 0 0 10 0\n";
}
const std::string kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(ListenTest, OwnershipOverFixtureTree) {
  // The length is given because the text contains zero bytes, at which the plain constructor would
  // stop after 15 characters. The parts add up to 15 + 1 + 2 + 1 + 5 + 1 = 25, the final separator
  // included.
  const std::string core = std::string("/usr/bin/mihomo\0-d\0/data\0", 25);
  struct Case {
    std::string name;
    std::string tcp, tcp6;
    std::vector<std::string> inodes;  // of pid 100
    // owned is what listenerOwnedBy says of pid 100. heldBy100 is portHeldByOther with pid 100 as
    // the core, and heldByNone the same with no core at all, so that any listener on the port
    // counts as foreign.
    bool owned, heldBy100, heldByNone;
  };
  // Ownership and conflict do not exclude each other: in "core owns one of two" inode 500 belongs
  // to pid 100 and 601 does not, so both answers are true. A listener on port 25D9 (9689) does not
  // matter, nor does one on the IPv6 loopback address alone.
  const Case cases[] = {
      {"core owns its loopback listener",
       kHeader + tcpLine("0100007F:25D8", "1000", "500"),
       "",
       {"499", "500"},
       true,
       false,
       true},
      {"foreign wildcard listener",
       kHeader + tcpLine("00000000:25D8", "0", "600"),
       "",
       {"500"},
       false,
       true,
       true},
      {"core owns one of two",
       kHeader + tcpLine("0100007F:25D8", "1000", "500"),
       kHeader + tcpLine("00000000000000000000000000000000:25D8", "0", "601"),
       {"500"},
       true,
       true,
       true},
      {"port free", kHeader + tcpLine("0100007F:25D9", "1000", "500"), "", {"500"}, false, false, false},
      {"only ::1",
       kHeader,
       kHeader + tcpLine("00000000000000000000000001000000:25D8", "0", "602"),
       {},
       false,
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.tables(c.tcp, c.tcp6);
    proc.process(100, core, c.inodes);
    EXPECT_EQ(listenerOwnedBy(proc.fs, 100, 9688), c.owned);
    EXPECT_EQ(portHeldByOther(proc.fs, 100, 9688), c.heldBy100);
    EXPECT_EQ(portHeldByOther(proc.fs, 0, 9688), c.heldByNone);
    EXPECT_EQ(portHeldByOther(proc.fs, 4242, 9688), c.heldByNone) << "a pid that is gone";
    EXPECT_FALSE(listenerOwnedBy(proc.fs, 0, 9688));
    EXPECT_FALSE(listenerOwnedBy(proc.fs, 4242, 9688));
  }
}

// A process in a fixture tree as readProc reads it: command line, stat, status, exe link.
void fakeProcess(FakeProc& proc, int pid, const std::vector<std::string>& argv, const std::string& exe,
                 int uid = 1000, const char* state = "S", const std::string& start = "4242") {
  // The kernel ends each argument with a zero byte, the last one too; an empty list gives an empty
  // command line, as a kernel thread has.
  std::string cmd;
  for (const auto& a : argv) cmd += a + std::string(1, '\0');
  proc.process(pid, cmd, {});
  const std::string p = proc.dir / std::to_string(pid);
  // The name "x) y" contains a parenthesis, so a parser that stops at the first one would read the
  // wrong state. The start time is the 22nd field, counted from the pid.
  writeFile(
      p + "/stat",
      std::to_string(pid) + " (x) y) " + state + " 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " + start + " 0 0\n",
      0644);
  // Real and effective uid are the given one while the last two are 0, so a reader that took one
  // of those would judge the owner wrongly.
  writeFile(p + "/status", "Name:\tx\nUid:\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t0\t0\n",
            0644);
  // Without an exe the link is left out, as for a kernel thread, where it leads nowhere.
  if (!exe.empty()) ::symlink(exe.c_str(), (p + "/exe").c_str());
}

TEST(IdentityTest, WhatCountsAsACoreOfThisDataDirectory) {
  TempDir bin;
  writeFile(bin / "mihomo", "", 0755);
  ::symlink((bin / "mihomo").c_str(), (bin / "core-link").c_str());
  const std::string core = bin / "mihomo";
  const std::string data = "/home/u/.config/tavo";
  const std::string runtime = "/dev/shm/tavo-1000/runtime-12345678.yaml";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string exe;
    int uid;
    const char* state;
    bool core;
  };
  // The first four cases are cores. The command line must be exactly the executable, -d, the data
  // directory, -f and the runtime file, of which only the file name counts. The executable must be
  // an absolute path that resolves to the program really running; " (deleted)" after its name is
  // accepted. Owner and state must fit too. Each other case breaks one of these conditions, or is
  // some other program.
  const Case cases[] = {
      {"the core", {core, "-d", data, "-f", runtime}, core, 1000, "S", true},
      {"started through a link", {bin / "core-link", "-d", data, "-f", runtime}, core, 1000, "S", true},
      {"its file replaced since (an upgrade)",
       {core, "-d", data, "-f", runtime},
       core + " (deleted)",
       1000,
       "S",
       true},
      {"runtime file in another runtime directory",
       {core, "-d", data, "-f", data + "/runtime-12345678.yaml"},
       core,
       1000,
       "S",
       true},
      {"another user's", {core, "-d", data, "-f", runtime}, core, 0, "S", false},
      {"ended", {core, "-d", data, "-f", runtime}, core, 1000, "Z", false},
      {"tail of its log", {"tail", "-f", data + "/mihomo.log"}, "/usr/bin/tail", 1000, "S", false},
      {"an editor on its files", {"/usr/bin/vi", "-d", data, "-f", runtime}, "/usr/bin/vi", 1000, "S", false},
      {"its command line claims the core",
       {core, "-d", data, "-f", runtime},
       "/usr/bin/python3",
       1000,
       "S",
       false},
      {"a relative executable", {"mihomo", "-d", data, "-f", runtime}, core, 1000, "S", false},
      {"another data directory", {core, "-d", data + "2", "-f", runtime}, core, 1000, "S", false},
      {"a sub-directory", {core, "-d", data + "/sub", "-f", runtime}, core, 1000, "S", false},
      {"another runtime file",
       {core, "-d", data, "-f", "/dev/shm/tavo-1000/runtime-87654321.yaml"},
       core,
       1000,
       "S",
       false},
      {"one more argument", {core, "-d", data, "-f", runtime, "-ext-ctl", ":1"}, core, 1000, "S", false},
      {"arguments in another order", {core, "-f", runtime, "-d", data}, core, 1000, "S", false},
      {"no command line (a kernel thread)", {}, "", 1000, "S", false},
  };
  FakeProc proc;
  proc.tables(kHeader);
  std::vector<pid_t> want;
  int pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeProcess(proc, pid, c.argv, c.exe, c.uid, c.state);
    // Where the process cannot be read, an empty ProcInfo is passed on, and that must not count as
    // a core either.
    const auto p = readProc(proc.fs, pid);
    EXPECT_EQ(isCore(proc.fs, p.value_or(ProcInfo{}), data, runtime), c.core);
    // The fake processes started at 4242. The same record is tried with the right time, with 0 for
    // "unknown" and with 4243: the first two follow the outcome of the case, while the last is
    // refused even for a real core.
    EXPECT_EQ(Owned(proc.fs, PidRecord{pid, 4242}, data, runtime), c.core);
    EXPECT_EQ(Owned(proc.fs, PidRecord{pid, 0}, data, runtime), c.core);
    EXPECT_FALSE(Owned(proc.fs, PidRecord{pid, 4243}, data, runtime)) << "started at another time";
    if (c.core) want.push_back(pid);
    ++pid;
  }
  std::vector<pid_t> found;
  for (const auto& p : findCores(proc.fs, data, runtime)) found.push_back(p.pid);
  // The search gives no order to rely on, so the pids are sorted. want is ascending already, as
  // the pids are handed out from 100 upwards.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, want);
  EXPECT_FALSE(Owned(proc.fs, PidRecord{999, 0}, data, runtime)) << "no such process";
}

TEST(ListenTest, HiddenDescriptorsFallBackToTheListenerOwner) {
  // Permission to list a descriptor directory is denied to ordinary users only, so the
  // checks run in a child without privileges when we are root.
  struct Case {
    std::string name;
    std::string cmd;
    std::string uid;  // of the listener; the caller's effective uid is 1000
    bool owned, held;
  };
  // With the descriptors hidden, the uid of the listener decides first: one that is not 1000, or
  // cannot be parsed, is foreign. If it is ours, the command line decides about ownership: mihomo
  // counts as the owner, nginx does not. A listener of our own user is not reported as held by
  // another in either case.
  const Case cases[] = {
      {"our user's mihomo", std::string("mihomo\0-d\0/data\0", 17), "1000", true, false},
      {"our user, not a mihomo", std::string("nginx\0", 6), "1000", false, false},
      {"another user's mihomo", std::string("mihomo\0", 7), "0", false, true},
      {"unparsable uid", std::string("mihomo\0", 7), "x", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.tables(kHeader + tcpLine("0100007F:25D8", c.uid, "500"));
    proc.process(100, c.cmd, {"500"}, /*fdReadable=*/false);
    // The bits say what went wrong: 1 for the ownership answer, 2 for the held answer. The
    // descriptors are tested first because a user who can list them would take the ordinary path,
    // and the case would pass without touching the fallback.
    const int rc = runUnprivileged([&] {
      if (socketInodes(proc.fs, 100)) return 3;  // not denied: the case would prove nothing
      return (listenerOwnedBy(proc.fs, 100, 9688) == c.owned ? 0 : 1) |
             (portHeldByOther(proc.fs, 100, 9688) == c.held ? 0 : 2);
    });
    EXPECT_EQ(rc, 0);
  }
}

// ---- The core's log ------------------------------------------------------------------------

// The core's words, as its log writes them (logrus: a quoted message where it needs quotes).
TEST(LogTest, TheCoresReasonIsItsLastFatalElseItsLastErrorLine) {
  const std::string t = "time=\"2025-02-15T12:00:00.123456789+08:00\" ";
  struct Case {
    std::string name, log, want;
  };
  const Case cases[] = {
      {"unknown group member",
       t + "level=info msg=\"Start initial configuration in progress\"\n" + t +
           "level=fatal msg=\"Parse config error: proxy group[2]: Streaming: '🇹🇼 Taipei 09 IPLC' not "
           "found\"\n",
       "proxy group[2]: Streaming: '🇹🇼 Taipei 09 IPLC' not found"},
      {"bad rule payload",
       t + "level=fatal msg=\"Parse config error: rules[0] [IP-CIDR,not-a-cidr,DIRECT] error: payloadRule "
           "error\"\n",
       "rules[0] [IP-CIDR,not-a-cidr,DIRECT] error: payloadRule error"},
      {"geodata download, with quotes inside",
       t + "level=warning msg=\"Can't find MMDB, start download\"\n" + t +
           "level=fatal msg=\"Parse config error: rules[3] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "
           "\\\"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb\\\": dial "
           "tcp: "
           "lookup github.com: no such host\"\n",
       "rules[3] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "
       "\"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb\": dial tcp: "
       "lookup "
       "github.com: no such host"},
      {"a fatal line wins over later errors",
       t + "level=fatal msg=\"Parse config error: unsupport proxy type: anytls\"\n" + t +
           "level=error msg=\"something after\"\n",
       "unsupport proxy type: anytls"},
      {"the last error when nothing is fatal",
       t + "level=error msg=\"initial rule provider ads error: dial tcp: i/o timeout\"\n" + t +
           "level=error msg=\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7688: bind: address "
           "already in use\"\n",
       "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7688: bind: address already in use"},
      {"a message without quotes", t + "level=fatal msg=oops\n", "oops"},
      {"escapes", t + "level=fatal msg=\"Parse config error: unknown method: \\u00e9\\tx\\\\y\"\n",
       "unknown method: é\tx\\y"},
      {"a line cut off in its message", t + "level=fatal msg=\"Parse config error: unknown method: ss",
       "unknown method: ss"},
      {"warnings and information only",
       t + "level=warning msg=\"level=fatal msg=not-this\"\n" + t +
           "level=info msg=\"Mihomo shutting down\"\n",
       ""},
      {"no log", "", ""},
      {"output that is not a log line", "panic: runtime error: index out of range [3]\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoggedReason(c.log), c.want) << c.name;
}

TEST(LogTest, WhatTheCoreSaidOfAListenerItCouldNotOpen) {
  const std::string t = "time=\"2025-02-15T12:00:00.123456789+08:00\" level=error msg=";
  const std::string log =
      t +
      "\"Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7688: bind: address already in use\"\n" +
      t +
      "\"Listener tavo-redir listen err: listen tcp 10.9.9.9:7892: bind: cannot assign requested "
      "address\"\n" +
      t +
      "\"Listener tavo-redir6 listen err: listen tcp [::1]:7892: bind: cannot assign requested address\"\n" +
      t + "\"Start DNS server(UDP) error: listen udp 127.0.0.1:1053: bind: address already in use\"\n" + t +
      "\"Start Redir server error: listen tcp :7894: bind: address already in use\"\n";
  struct Case {
    // The qualification is needed: in this file plain Listener is the test's own socket class,
    // while the address description under test is core::Listener.
    core::Listener l;
    std::string want;
  };
  const Case cases[] = {
      {{"mixed", "tcp", "127.0.0.1", 7688},
       "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7688: bind: address already in use"},
      {{"redir", "tcp", "10.9.9.9", 7892},
       "Listener tavo-redir listen err: listen tcp 10.9.9.9:7892: bind: cannot assign requested address"},
      {{"redir", "tcp", "::1", 7892},
       "Listener tavo-redir6 listen err: listen tcp [::1]:7892: bind: cannot assign requested address"},
      {{"redir", "tcp", "127.0.0.1", 7892}, ""},  // another address of the same port
      {{"DNS", "udp", "127.0.0.1", 1053},
       "Start DNS server(UDP) error: listen udp 127.0.0.1:1053: bind: address already in use"},
      {{"DNS", "tcp", "127.0.0.1", 1053}, ""},  // the UDP socket failed, not the TCP one
      {{"redir", "tcp", "0.0.0.0", 7894},
       "Start Redir server error: listen tcp :7894: bind: address already in use"},
      {{"mixed", "tcp", "127.0.0.1", 768}, ""},  // a port that is a prefix of another
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listenFailure(log, c.l), c.want)
        << c.l.kind << " " << c.l.network << " " << c.l.address << ":" << c.l.port;
  }
}

// Who holds a listener's address and port, over fixture tables of both transports and families.
TEST(ListenTest, HolderOfAListenerOverFixtureTables) {
  const std::string udpHeader =
      "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
      "pointer "
      "drops\n";
  // UDP sockets have no listening state; an unconnected one is shown with 07, where a listening
  // TCP socket has 0A. A reader that asked for 0A in both tables would find no UDP socket.
  const auto udpLine = [](const std::string& local, const std::string& uid, const std::string& inode) {
    return "  1: " + local + " 00000000:0000 07 00000000:00000000 00:00000000 00000000 " + uid + " 0 " +
           inode + " 2 0000000000000000 0\n";
  };
  const std::string core = std::string("/usr/bin/mihomo\0-d\0/data\0", 25);
  struct Case {
    std::string name;
    std::string tcp, tcp6, udp;
    core::Listener l;
    Holder want;
  };
  // 1053 is 041D, 7892 is 1ED4, 7688 is 1E08; the core (pid 100) has the sockets 500 and 501.
  const Case cases[] = {
      {"the core's DNS socket",
       kHeader,
       kHeader,
       udpHeader + udpLine("0100007F:041D", "1000", "500"),
       {"DNS", "udp", "127.0.0.1", 1053},
       Holder::Core},
      {"another program's UDP socket",
       kHeader,
       kHeader,
       udpHeader + udpLine("0100007F:041D", "65534", "900"),
       {"DNS", "udp", "127.0.0.1", 1053},
       Holder::Other},
      {"UDP does not count for TCP",
       kHeader,
       kHeader,
       udpHeader + udpLine("0100007F:041D", "0", "900"),
       {"DNS", "tcp", "127.0.0.1", 1053},
       Holder::Nobody},
      {"a wildcard of another program",
       kHeader + tcpLine("00000000:1ED4", "0", "900"),
       kHeader,
       udpHeader,
       {"redir", "tcp", "192.168.1.1", 7892},
       Holder::Other},
      {"another address of the same port",
       kHeader + tcpLine("0101A8C0:1ED4", "0", "900"),
       kHeader,
       udpHeader,
       {"redir", "tcp", "127.0.0.1", 7892},
       Holder::Nobody},
      {"the core's LAN address",
       kHeader + tcpLine("0101A8C0:1ED4", "1000", "501"),
       kHeader,
       udpHeader,
       {"redir", "tcp", "192.168.1.1", 7892},
       Holder::Core},
      {"the core's dual-stack socket for every address",
       kHeader,
       kHeader + tcpLine("00000000000000000000000000000000:1E08", "1000", "500"),
       udpHeader,
       {"mixed", "tcp", "0.0.0.0", 7688},
       Holder::Core},
      {"::1 of the core, 127.0.0.1 of another",
       kHeader + tcpLine("0100007F:1ED4", "0", "900"),
       kHeader + tcpLine("00000000000000000000000001000000:1ED4", "1000", "501"),
       udpHeader,
       {"redir", "tcp", "::1", 7892},
       Holder::Core},
      {"the core's and another's",
       kHeader + tcpLine("0100007F:1E08", "1000", "500"),
       kHeader + tcpLine("0000000000000000FFFF00000100007F:1E08", "0", "900"),
       udpHeader,
       {"mixed", "tcp", "127.0.0.1", 7688},
       Holder::Other},
      {"a TCP socket that does not listen",
       kHeader + "   0: 0100007F:1E08 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 0 0 900 1 0 "
                 "100 0 0 10 0\n",
       kHeader,
       udpHeader,
       {"mixed", "tcp", "127.0.0.1", 7688},
       Holder::Nobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.tables(c.tcp, c.tcp6);
    // tables() writes only the TCP files, so the two UDP tables are added here. The one for IPv6
    // holds nothing but its header.
    writeFile(proc.dir / "net/udp", c.udp, 0644);
    writeFile(proc.dir / "net/udp6", udpHeader, 0644);
    // Both sockets are given to the core in every case, also where no table lists them; a
    // descriptor without a table line must not count as a listener.
    proc.process(100, core, {"500", "501"});
    // A holder matters if its address overlaps the listener's: a wildcard conflicts with a single
    // address, and an IPv4 address written in IPv6 form counts as IPv4. If the core and another
    // program both hold the address, the answer is Other, so that a conflict is not hidden by the
    // core's own socket.
    EXPECT_EQ(holderOf(proc.fs, 100, c.l), c.want);
    EXPECT_EQ(holderOf(proc.fs, 0, c.l), c.want == Holder::Nobody ? Holder::Nobody : Holder::Other)
        << "without a core of ours every holder is another";
    EXPECT_EQ(heldByOthers(proc.fs, 100, {c.l}).size(), c.want == Holder::Other ? 1u : 0u);
  }
}

// The wait for the listeners of a start: the first that fails names itself, with the core's
// words when it logged why; one on ::1 is not waited for on a machine without IPv6.
TEST(ListenTest, WaitListenersOutcomes) {
  const std::string core = std::string("/usr/bin/mihomo\0-d\0/data\0", 25);
  TempDir logs;
  const std::string log = logs / "mihomo.log";
  writeFile(log,
            "time=\"x\" level=error msg=\"Listener tavo-redir listen err: listen tcp 10.9.9.9:7892: bind: "
            "cannot assign requested address\"\n");
  FakeProc proc;
  // 1ED4 is 7892 with inode 500, which pid 100 has among its descriptors. 1ED5 is 7893 with inode
  // 900, which belongs to no process of the tree and so counts as foreign.
  proc.tables(kHeader + tcpLine("0100007F:1ED4", "1000", "500") + tcpLine("0100007F:1ED5", "0", "900"),
              kHeader);
  writeFile(proc.dir / "net/if_inet6", "00000000000000000000000000000001 01 80 10 80       lo\n", 0644);
  proc.process(100, core, {"500"});
  // A function and not a fixed time, so that each wait below gets its own 200 ms however long the
  // ones before it took.
  const auto soon = [] { return Clock::now() + 200ms; };
  const core::Listener ours{"redir", "tcp", "127.0.0.1", 7892}, taken{"tproxy", "tcp", "127.0.0.1", 7893},
      lacking{"redir", "tcp", "10.9.9.9", 7892}, silent{"DNS", "udp", "127.0.0.1", 1053},
      six{"redir", "tcp", "::1", 7892};

  EXPECT_TRUE(waitListenersOn(proc.fs, soon(), 100, {ours}, log, 0, nullptr));
  auto r = waitListenersOn(proc.fs, soon(), 100, {ours, taken}, log, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tproxy port 7893 is held by another process");
  // A held port is reported as a typed error from which callers can read the port; the checks
  // further down show that a listener the core failed to open does not carry this type.
  ASSERT_NE(r.error().as<PortHeld>(), nullptr);
  EXPECT_EQ(r.error().as<PortHeld>()->port, 7893);
  r = waitListenersOn(proc.fs, soon(), 100, {lacking}, log, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().text(),
      "redir port 7892 could not be opened: Listener tavo-redir listen err: listen tcp 10.9.9.9:7892: bind: "
      "cannot assign requested address");
  EXPECT_EQ(r.error().as<PortHeld>(), nullptr);
  // What the log said before `logFrom` is an earlier core's.
  r = waitListenersOn(proc.fs, soon(), 100, {lacking}, log, readFile(log)->size(), nullptr);
  // The offset equals the size of the file, so no line is left to explain the failure. The same
  // listener that was reported with the core's words above now gets the general time-out text.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "redir port 7892 did not open in time");
  r = waitListenersOn(proc.fs, soon(), 100, {silent}, log, 0, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "DNS port 1053 did not open in time");
  r = waitListenersOn(proc.fs, soon(), 100, {six}, log, 0, nullptr);
  EXPECT_FALSE(r) << "::1 exists here";
  writeFile(proc.dir / "net/if_inet6", "fe800000000000000000000000000001 02 40 20 80     eth0\n", 0644);
  // The interface table was just rewritten without the loopback address, so the IPv6 listener is
  // skipped. The other listener is still checked, and as the core holds it the wait succeeds.
  EXPECT_TRUE(waitListenersOn(proc.fs, soon(), 100, {six, ours}, log, 0, nullptr));
  Event ended;
  // Fired before the call, so the wait finds the core ended already and says so, instead of
  // reporting that the port did not open in time.
  ended.fire();
  r = waitListenersOn(proc.fs, soon(), 100, {silent}, log, 0, &ended);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "core exited prematurely");
  EXPECT_EQ(portHeldError({"mixed", "tcp", "127.0.0.1", brand::MixedPort()}), mixedPortHeld());
}

// An address the machine lacks is found before any core is started; a port in use is not this
// check's business.
TEST(ListenTest, AddressesTheMachineLacks) {
  EXPECT_TRUE(addressPresent({"redir", "tcp", "127.0.0.1", 7892}));
  EXPECT_TRUE(addressPresent({"mixed", "tcp", "0.0.0.0", 7688}));
  EXPECT_TRUE(addressPresent({"DNS", "udp", "127.0.0.1", 1053}));
  // An address from a range reserved for documentation, which a machine does not normally have.
  // The text has the same form as the error for a failed start, but is known here without a core
  // or its log.
  const auto r = addressPresent({"redir", "tcp", "192.0.2.1", 7892});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "redir port 7892 could not be opened: listen tcp 192.0.2.1:7892: bind: cannot assign requested "
            "address");
  EXPECT_FALSE(addressPresent({"tproxy", "udp", "2001:db8::7", 7893}));
}

TEST(ListenTest, RealSocketsOnTheLoopback) {
  const ProcFS fs = ProcFS::system();
  {
    Listener own("127.0.0.1");
    ASSERT_GE(own.fd, 0);
    // The port was chosen by the kernel, and the inode is looked up among the real descriptors of
    // this process. The four checks ask about the same socket from different sides: we own it, it
    // is not foreign to us, it is foreign when there is no core, and pid 1 does not own it.
    EXPECT_TRUE(listenerOwnedBy(fs, ::getpid(), own.port));
    EXPECT_FALSE(portHeldByOther(fs, ::getpid(), own.port));
    EXPECT_TRUE(portHeldByOther(fs, 0, own.port));
    EXPECT_FALSE(listenerOwnedBy(fs, 1, own.port));
  }
  {
    Listener v6("::1");
    if (v6.fd < 0) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_TRUE(loopbackListeners(fs, v6.port).empty());
    EXPECT_FALSE(portHeldByOther(fs, 0, v6.port)) << "::1 alone does not conflict";
    Listener any("::", /*v6only=*/false);
    ASSERT_GE(any.fd, 0);
    // The dual-stack socket is listed only in the IPv6 table but also accepts connections to the
    // IPv4 loopback address, so it must be found there, and exactly once.
    EXPECT_EQ(loopbackListeners(fs, any.port).size(), 1u);
    EXPECT_TRUE(portHeldByOther(fs, 0, any.port));
  }
}

}  // namespace
}  // namespace tavo::core
