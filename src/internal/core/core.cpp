// The core as a child process: locating it, its geodata, start, exit, health and stop.
#include "internal/core/core.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "internal/brand/brand.h"
#include "platform/httpplain/httpplain.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

// startWith hands this to execve, so the core inherits the program's environment.
extern char** environ;

namespace tavo::core {
namespace {

using namespace std::chrono_literals;
using sys::errnoText;
using sys::Fd;

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// "/opt/x/mihomo" gives "/opt/x", "/mihomo" gives "/" and "mihomo" gives ".".
std::string dirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The directory of the running executable, when it can be determined.
std::optional<std::string> executableDir() {
  char buf[4096];
  // readlink adds no terminator and cuts long paths silently, so a completely filled buffer is
  // treated as an unknown path.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf - 1) return std::nullopt;
  return dirOf(std::string(buf, static_cast<std::size_t>(n)));
}

// An unset variable and an empty one look the same to callers.
std::string envValue(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v != nullptr ? v : "";
}

}  // namespace

// ---- Event ------------------------------------------------------------------------------

Event::Event() : st_(std::make_shared<State>()) {}

// The flag is set under the lock so that a waiter between its test and its sleep cannot miss the
// wake-up. Nothing resets it, so later waits return at once.
void Event::fire() const {
  {
    std::lock_guard lk(st_->mu);
    st_->fired = true;
  }
  st_->cv.notify_all();
}

bool Event::fired() const {
  std::lock_guard lk(st_->mu);
  return st_->fired;
}

// Returns true if the event has fired, false if the deadline came first. Deadline::max() means no
// limit and takes the untimed wait, so the extreme value never enters time arithmetic.
bool Event::waitUntil(Deadline deadline) const {
  std::unique_lock lk(st_->mu);
  if (deadline == Deadline::max()) {
    st_->cv.wait(lk, [&] { return st_->fired; });
    return true;
  }
  return st_->cv.wait_until(lk, deadline, [&] { return st_->fired; });
}

// ---- Process ----------------------------------------------------------------------------

struct Process::State {
  pid_t pid = 0;
  // Fired by the waiter thread after exitErr is settled, with reapMu held.
  Event done;
  // Held while the child is reaped and while a signal is sent, so that a signal never reaches
  // a pid the kernel may already have handed to another process.
  std::mutex reapMu;
  std::optional<Error> exitErr;
  // Lets one Stop run at a time; a second caller waits here and then usually finds the child gone.
  std::mutex stopMu;

  void signal(int sig) {
    std::lock_guard lk(reapMu);
    if (!done.fired()) ::kill(pid, sig);
  }
};

// An empty handle gets an event that never fires, so a timed wait on it runs to its deadline.
const Event& Process::Done() const {
  static const Event never;
  return st_ ? st_->done : never;
}

// Empty while the child still runs as well as when no error was recorded; Exited tells the two
// apart.
std::optional<Error> Process::ExitErr() const {
  if (!st_) return std::nullopt;
  std::lock_guard lk(st_->reapMu);
  return st_->exitErr;
}

bool Process::Exited() const {
  return st_ && st_->done.fired();
}

pid_t Process::Pid() const {
  return st_ ? st_->pid : 0;
}

// Asks with SIGTERM, allows 3 seconds, then sends SIGKILL and allows 2 more, so a call that has
// the lock waits about 5 seconds at most. An empty handle or an exited child counts as success.
Status Process::Stop() const {
  if (!st_) return {};
  std::lock_guard stop(st_->stopMu);
  if (st_->done.fired()) return {};
  st_->signal(SIGTERM);
  if (st_->done.waitUntil(Clock::now() + 3s)) return {};
  st_->signal(SIGKILL);
  if (st_->done.waitUntil(Clock::now() + 2s)) return {};
  return fail("core did not exit after kill");
}

Result<Process> Start(const std::string& exe, const std::string& dataDir, const std::string& configPath,
                      const std::string& logPath, bool detach, bool keepLog,
                      std::function<Status(pid_t)> beforeExec) {
  return startWith(StartSpec{exe, coreArgs(dataDir, configPath), dataDir, logPath, detach, keepLog,
                             std::move(beforeExec)});
}

Result<Process> startWith(const StartSpec& spec) {
  // Each start begins a fresh log unless told to keep it; append mode makes writes land at the
  // end even after CapLog has cut the file under the running core.
  // A link there is not followed and nothing but a regular file is opened (or cut): the log
  // must never land in, or truncate, a file somebody pointed the name at.
  const auto logFd =
      sys::openRegular(spec.logPath, O_WRONLY | O_CREAT | (spec.keepLog ? 0 : O_TRUNC) | O_APPEND, 0600);
  if (!logFd && logFd.error().notRegular) return fail("open core log: " + sys::refusal(spec.logPath));
  if (!logFd) return fail(wrap("open core log", sys::osError("open", spec.logPath, logFd.error().err)));
  const Fd log(*logFd);
  // The refusal of beforeExec is the start's own error, as it is.
  std::optional<Error> refused;
  std::function<Status(pid_t)> gate;
  if (spec.beforeExec) {
    gate = [&](pid_t pid) {
      Status r = spec.beforeExec(pid);
      if (!r) refused = r.error();
      return r;
    };
  }
  auto child = sys::spawn(sys::SpawnSpec{.exe = spec.exe,
                                         .args = spec.args,
                                         .dir = spec.dir,
                                         .out = log.get(),
                                         .err = log.get(),
                                         .newSession = spec.detach,
                                         .deathSignal = SIGTERM,
                                         .beforeExec = gate});
  if (!child) return fail(refused ? *refused : wrap("start core", child.error()));
  // From here the waiter reaps it.
  const pid_t pid = child->release();

  Process p;
  p.st_ = std::make_shared<Process::State>();
  p.st_->pid = pid;
  // One waiter per child. It is detached on purpose: a detached core outlives the handle, and
  // the invocation must be able to end while the waiter still blocks on it.
  std::thread([st = p.st_] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(st->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(st->reapMu);
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(st->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) {
      const int e = errno;
      st->exitErr = sys::sysError("waitid: " + errnoText(e), e);
    } else if (auto t = exitText(status)) {
      st->exitErr = Error(*t);
    }
    st->done.fire();
  }).detach();
  return p;
}

// ---- The core's check ---------------------------------------------------------------------------

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A Go-quoted text (strconv.Quote, as logrus writes a message with spaces) read back; the part
// after the opening quote, up to the closing one.
std::string unquoteGo(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    const char e = s[++i];
    const auto hex = [&](std::size_t n) -> long {
      if (i + n >= s.size()) return -1;
      long v = 0;
      for (std::size_t k = 1; k <= n; ++k) {
        const int h = hexValue(s[i + k]);
        if (h < 0) return -1;
        v = v * 16 + h;
      }
      i += n;
      return v;
    };
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        const long v = hex(2);
        if (v >= 0) out += static_cast<char>(v);
        break;
      }
      case 'u':
      case 'U': {
        const long v = hex(e == 'u' ? 4 : 8);
        if (v >= 0) text::appendRune(out, static_cast<char32_t>(v));
        break;
      }
      default:
        out += e;  // \" \\ and the rest as they are
    }
  }
  return out;
}

// The value of a logrus field ("level=fatal", "msg=\"...\"") in a line, or nothing.
std::optional<std::string> logField(std::string_view line, std::string_view key) {
  const std::string k = std::string(key) + "=";
  std::size_t at = 0;
  while ((at = line.find(k, at)) != std::string_view::npos) {
    if (at == 0 || line[at - 1] == ' ') break;
    at += k.size();
  }
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view v = line.substr(at + k.size());
  if (!v.empty() && v.front() == '"') return unquoteGo(v.substr(1));
  return std::string(v.substr(0, v.find(' ')));
}

}  // namespace

std::string LoggedReason(std::string_view log) {
  std::string fatal, error;
  for (std::size_t at = 0; at < log.size();) {
    const auto end = std::min(log.find('\n', at), log.size());
    const std::string_view line = log.substr(at, end - at);
    at = end + 1;
    const auto level = logField(line, "level");
    if (!level || (*level != "fatal" && *level != "error")) continue;
    std::string msg = logField(line, "msg").value_or("");
    if (msg.empty()) continue;
    (*level == "fatal" ? fatal : error) = std::move(msg);
  }
  std::string reason = fatal.empty() ? error : fatal;
  constexpr std::string_view kParse = "Parse config error: ";
  if (reason.starts_with(kParse)) reason.erase(0, kParse.size());
  return reason;
}

Status Check(const std::string& exe, const std::string& dataDir, const std::string& configPath,
             const std::string& logPath, Deadline deadline, const std::function<void()>& slow) {
  auto proc =
      startWith(StartSpec{exe, {"-d", dataDir, "-f", configPath, "-t"}, dataDir, logPath, false, false});
  if (!proc) return fail(proc.error());
  struct Cleanup {
    const Process& p;
    const std::string& log;
    ~Cleanup() {
      (void)p.Stop();
      ::unlink(log.c_str());
    }
  } cleanup{*proc, logPath};
  if (!proc->Done().waitUntil(std::min(deadline, Clock::now() + kSlowNotice))) {
    if (slow) slow();
    if (!proc->Done().waitUntil(deadline))
      return fail(
          Error::withPayload("mihomo did not finish checking the configuration in time", CheckTimedOut{}));
  }
  const auto exit = proc->ExitErr();
  if (!exit) return {};
  std::string reason = LoggedReason(sys::readFile(logPath, sys::kNoLimit, sys::Open::kOwn).value_or(""));
  if (reason.empty()) return fail(wrap("mihomo could not check the configuration", *exit));
  return fail(Error::withPayload("mihomo refused the configuration: " + reason, Refusal{reason}));
}

// ---- Serving ------------------------------------------------------------------------------------

Error mixedPortHeld() {
  static const Error e =
      Error::withPayload(fmt::format("mixed port {} is held by another process", brand::MixedPort()),
                         PortHeld{"mixed", brand::MixedPort()});
  return e;
}

Error portHeldError(const Listener& l) {
  if (l.kind == "mixed" && l.port == brand::MixedPort()) return mixedPortHeld();
  return Error::withPayload(fmt::format("{} port {} is held by another process", l.kind, l.port),
                            PortHeld{l.kind, l.port});
}

std::string listenFailure(std::string_view log, const Listener& l) {
  // Go writes the address as host:port, an IPv6 one in brackets, and every address as ":port".
  std::vector<std::string> needles = {
      fmt::format("listen {} {}:", l.network, url::joinHostPort(l.address, l.port))};
  if (l.address == "0.0.0.0" || l.address == "::")
    needles.push_back(fmt::format("listen {} :{}:", l.network, l.port));
  for (std::size_t at = 0; at < log.size();) {
    const auto end = std::min(log.find('\n', at), log.size());
    const std::string_view line = log.substr(at, end - at);
    at = end + 1;
    for (const auto& needle : needles) {
      if (line.find(needle) == std::string_view::npos) continue;
      if (std::string reason = LoggedReason(line); !reason.empty()) return reason;
    }
  }
  return "";
}

Status addressPresent(const Listener& l) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const bool v6 = l.address.find(':') != std::string::npos;
  if (v6) {
    if (l.address == "::1" && !hasIPv6Loopback(ProcFS::system())) return {};
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, l.address.c_str(), &a->sin6_addr) != 1) return {};
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, l.address.c_str(), &a->sin_addr) != 1) return {};
    len = sizeof *a;
  }
  Fd fd(::socket(v6 ? AF_INET6 : AF_INET, (l.network == "udp" ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) == 0) return {};
  const int err = errno;
  // Only the address counts here: a port in use or a lack of rights is the core's to meet.
  if (err != EADDRNOTAVAIL) return {};
  const std::string why = errnoText(err);
  return fail(fmt::format("{} port {} could not be opened: listen {} {}: bind: {}", l.kind, l.port, l.network,
                          url::joinHostPort(l.address, l.port), why));
}

Status waitListenersOn(const ProcFS& fs, Deadline deadline, pid_t pid, const std::vector<Listener>& want,
                       const std::string& logPath, std::size_t logFrom, const Event* exited) {
  const bool loopback6 = hasIPv6Loopback(fs);
  std::vector<const Listener*> left;
  for (const Listener& l : want) {
    if (l.address == "::1" && !loopback6) continue;
    left.push_back(&l);
  }
  for (;;) {
    if (exited != nullptr && exited->fired()) return fail("core exited prematurely");
    std::optional<std::string> log;
    for (auto it = left.begin(); it != left.end();) {
      const Listener& l = **it;
      const Holder h = holderOf(fs, pid, l);
      if (h == Holder::Core) {
        it = left.erase(it);
        continue;
      }
      if (h == Holder::Other) return fail(portHeldError(l));
      // The core does not retry a listener it could not open: its log says why.
      if (!log) {
        log = sys::readFile(logPath).value_or("");
        log->erase(0, std::min(logFrom, log->size()));
      }
      if (const std::string why = listenFailure(*log, l); !why.empty()) {
        return fail(fmt::format("{} port {} could not be opened: {}", l.kind, l.port, why));
      }
      ++it;
    }
    if (left.empty()) return {};
    const auto now = Clock::now();
    if (now >= deadline)
      return fail(fmt::format("{} port {} did not open in time", left.front()->kind, left.front()->port));
    const auto wake = std::min(deadline, now + 50ms);
    if (exited != nullptr) {
      exited->waitUntil(wake);
    } else {
      std::this_thread::sleep_until(wake);
    }
  }
}

Status WaitListeners(Deadline deadline, pid_t pid, const std::vector<Listener>& want,
                     const std::string& logPath, std::size_t logFrom, const Event* exited) {
  return waitListenersOn(ProcFS::system(), deadline, pid, want, logPath, logFrom, exited);
}

bool accepts(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd.get(), POLLOUT, 0};
  if (::poll(&p, 1, 1000) != 1) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

Status waitServingOn(const ProcFS& fs, int port, Deadline deadline, pid_t pid, const std::string& logPath,
                     const Event* exited, const std::function<void()>& slow) {
  const auto noticeAt = Clock::now() + kSlowNotice;
  bool noticed = false;
  for (;;) {
    if (exited != nullptr && exited->fired()) return fail("core exited prematurely");
    if (listenerOwnedBy(fs, pid, port)) {
      if (accepts(port)) return {};
    } else if (portHeldByOther(fs, pid, port)) {
      // The brand's port gives the error callers recognise by identity.
      if (port == brand::MixedPort()) return fail(mixedPortHeld());
      return fail(fmt::format("mixed port {} is held by another process", port));
    } else {
      // The core does not retry a listener it could not open: its log says why.
      const std::string log = sys::readFile(logPath).value_or("");
      for (std::size_t at = log.find("Start Mixed"); at != std::string::npos;
           at = log.find("Start Mixed", at + 1)) {
        const auto begin = log.rfind('\n', at);
        const auto end = log.find('\n', at);
        const std::string reason =
            LoggedReason(log.substr(begin == std::string::npos ? 0 : begin + 1,
                                    end == std::string::npos ? std::string::npos : end - begin));
        if (!reason.empty()) return fail(fmt::format("mixed port {} could not be opened: {}", port, reason));
      }
    }
    const auto now = Clock::now();
    if (now >= deadline) return fail(fmt::format("mixed port {} did not open in time", port));
    if (!noticed && now >= noticeAt) {
      noticed = true;
      if (slow) slow();
    }
    const auto wake = std::min(deadline, now + 50ms);
    if (exited != nullptr) {
      exited->waitUntil(wake);
    } else {
      std::this_thread::sleep_until(wake);
    }
  }
}

Status WaitServing(Deadline deadline, pid_t pid, const std::string& logPath, const Event* exited,
                   const std::function<void()>& slow) {
  return waitServingOn(ProcFS::system(), brand::MixedPort(), deadline, pid, logPath, exited, slow);
}

// ---- Locate and geodata -------------------------------------------------------------------

bool isFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::vector<std::string> locateCandidates(const std::string& dataDir) {
  std::vector<std::string> c;
  if (const auto env = std::string(text::trimSpace(envValue(brand::Env("CORE")))); !env.empty())
    c.push_back(env);
  c.push_back(join(dataDir, "mihomo"));
  if (const auto dir = executableDir()) {
    c.push_back(join(*dir, "mihomo"));
    c.push_back(join(*dir, "core/mihomo"));
  }
  c.push_back("/usr/lib/" + brand::Slug + "/mihomo");
  c.push_back("/opt/" + brand::Slug + "/mihomo");
  c.push_back("/usr/bin/mihomo");
  c.push_back("/usr/local/bin/mihomo");
  c.push_back("/usr/sbin/mihomo");
  return c;
}

Result<std::string> Locate(const std::string& corePath, const std::string& dataDir) {
  if (!corePath.empty()) {
    if (isFile(corePath)) return corePath;
    return fail("mihomo core not found at " + corePath);
  }
  const std::vector<std::string> candidates = locateCandidates(dataDir);
  for (const auto& c : candidates) {
    if (isFile(c)) return c;
  }
  if (auto p = sys::lookPath("mihomo")) return *p;
  // The places searched and where the core comes from, after the fixed words.
  std::string searched;
  for (const auto& c : candidates) searched += c + ", ";
  return fail(
      fmt::format("mihomo core not found (use --core PATH or {}); searched {}and PATH; mihomo releases: "
                  "https://github.com/MetaCubeX/mihomo/releases",
                  brand::Env("CORE"), searched));
}

std::vector<std::string_view> geoNames(GeoKind kind) {
  switch (kind) {
    case GeoKind::GeoIP:
      return {"Country.mmdb", "geoip.db", "geoip.metadb"};
    case GeoKind::GeoIPDat:
      return {"GeoIP.dat"};
    case GeoKind::GeoSite:
      return {"GeoSite.dat"};
    case GeoKind::ASN:
      return {"ASN.mmdb"};
  }
  return {};
}

std::string_view geoFileName(GeoKind kind) {
  return kind == GeoKind::GeoIP ? "geoip.metadb" : geoNames(kind).front();
}

std::string geoFileNames(GeoKind kind) {
  return kind == GeoKind::GeoIP ? "geoip.metadb or Country.mmdb" : std::string(geoFileName(kind));
}

namespace {

// The entries of an open directory, sorted by name as the core lists them.
std::vector<std::string> sortedEntries(int dirFd) {
  std::vector<std::string> names;
  Fd dup(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return names;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(dup.get()), ::closedir);
  if (!d) return names;
  dup.release();  // the stream owns it now
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The first entry of the sorted listing that the core takes for the kind (not a directory; a
// link counts as what it is, as in the core's own listing).
std::optional<std::string> findGeoEntry(int dirFd, GeoKind kind) {
  const auto names = geoNames(kind);
  for (const std::string& entry : sortedEntries(dirFd)) {
    const std::string lowered = text::asciiLower(entry);
    if (std::none_of(names.begin(), names.end(),
                     [&](std::string_view n) { return text::asciiLower(n) == lowered; })) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dirFd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) return entry;
  }
  return std::nullopt;
}

Fd openDir(const std::string& dir) {
  return Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Another user owns the directory, or its group or everyone may write to it.
bool othersMayWrite(int dirFd) {
  struct stat st {};
  if (::fstat(dirFd, &st) != 0) return true;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The source file, opened for reading when it is a regular file (see geoSourceDirs).
Fd openGeoSource(int dirFd, const std::string& name) {
  const int follow = othersMayWrite(dirFd) ? O_NOFOLLOW : 0;
  Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | follow));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Fd();
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

std::optional<std::string> findGeoFile(const std::string& dir, GeoKind kind) {
  const Fd d = openDir(dir);
  if (!d.valid()) return std::nullopt;
  return findGeoEntry(d.get(), kind);
}

std::vector<std::string> geoSourceDirs() {
  std::vector<std::string> dirs;
  if (const auto dir = executableDir()) {
    dirs.push_back(*dir);
    dirs.push_back(join(*dir, "core"));
  }
  for (const auto& d :
       {"/usr/share/" + brand::Slug, std::string("/usr/share/mihomo"), std::string("/usr/share/metacubexd"),
        std::string("/etc/mihomo"), "/usr/lib/" + brand::Slug}) {
    dirs.push_back(d);
  }
  return dirs;
}

void ensureGeoDataFrom(const std::string& dataDir, const std::vector<std::string>& sourceDirs,
                       const GeoWriter& write) {
  for (const GeoKind kind : kGeoKinds) {
    if (findGeoFile(dataDir, kind)) continue;
    for (const auto& dir : sourceDirs) {
      const Fd d = openDir(dir);
      if (!d.valid()) continue;
      const auto name = findGeoEntry(d.get(), kind);
      if (!name) continue;
      const Fd src = openGeoSource(d.get(), *name);
      if (src.valid() && write(*name, src.get())) break;
    }
  }
}

void EnsureGeoData(const std::string& dataDir, const GeoWriter& write) {
  ensureGeoDataFrom(dataDir, geoSourceDirs(), write);
}

void CapLog(const std::string& path, long long maxBytes) {
  // Cut through a descriptor of the regular file itself, never through a link.
  const auto opened = sys::openRegular(path, O_WRONLY);
  if (!opened) return;
  Fd log(*opened);
  struct stat st {};
  if (::fstat(log.get(), &st) != 0 || st.st_size <= maxBytes) return;
  while (::ftruncate(log.get(), 0) != 0 && errno == EINTR) {
  }
}

// ---- Run lock ---------------------------------------------------------------------------------

void RunLock::release() {
  fd_.reset();  // closing the only descriptor drops the flock
}

namespace {

// The lock file opened for flock, never through a link nor anything but a regular file.
std::expected<int, sys::OpenFailure> openLockFile(const std::string& path) {
  return sys::openRegular(path, O_RDWR | O_CREAT, 0600);
}

}  // namespace

Result<RunLock> AcquireRunLock(const std::string& path, Deadline deadline,
                               const std::function<void()>& waiting) {
  RunLock lock;
  const auto opened = openLockFile(path);
  if (!opened && opened.error().notRegular) return fail(sys::refusal(path));
  if (!opened) return fail(sys::osError("open", path, opened.error().err));
  lock.fd_.reset(*opened);
  bool told = false;
  for (;;) {
    if (::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(sys::osError("lock", path, errno));
    if (Clock::now() >= deadline) return fail("timed out waiting for " + path);
    if (!told && waiting) waiting();
    told = true;
    std::this_thread::sleep_for(std::min<Clock::duration>(100ms, deadline - Clock::now()));
  }
}

std::optional<RunLock> TryRunLock(const std::string& path) {
  RunLock lock;
  lock.fd_.reset(openLockFile(path).value_or(-1));
  if (!lock.fd_.valid() || ::flock(lock.fd_.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return lock;
}

std::vector<pid_t> lockHolders(const std::string& procRoot, const std::string& path) {
  std::vector<pid_t> out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  // "1: FLOCK  ADVISORY  WRITE 4242 00:2d:1234567 0 EOF": the holder's pid, then the file as
  // major:minor:inode (the device numbers in hexadecimal); a waiter's line has "->" first.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  const std::string table = sys::readFile(procRoot + "/locks").value_or("");
  for (std::string_view rest = table; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    const auto f = text::fields(line);
    if (f.size() < 6 || f[1] == "->" || f[5] != file) continue;
    pid_t pid = 0;
    if (std::from_chars(f[4].data(), f[4].data() + f[4].size(), pid).ec == std::errc() && pid > 0)
      out.push_back(pid);
  }
  return out;
}

std::vector<pid_t> lockHolders(const std::string& path) {
  return lockHolders("/proc", path);
}

// ---- Health -------------------------------------------------------------------------------

const Error& ErrPortHeld() {
  static const Error e(
      fmt::format("controller port {} is held by another process (stop it, or kill a stale mihomo)",
                  brand::ControllerPort()));
  return e;
}

// Only status 200 counts as an answer. The deadline of 1.5 seconds bounds how long one probe can
// hold up the polling in waitHealthyOn.
bool probeOn(int port, const std::string& secret) {
  httpplain::Request req;
  req.port = port;
  req.target = "/version";
  req.headers = {{"Authorization", "Bearer " + secret}};
  req.deadline = Clock::now() + 1500ms;
  req.maxBody = 1 << 20;
  const auto resp = httpplain::send(req);
  return resp && resp->status == 200;
}

bool probe(const std::string& secret) {
  return probeOn(brand::ControllerPort(), secret);
}

// Ownership of the port is checked before the probe, so the secret is not sent to another process
// listening there.
bool healthyOn(const ProcFS& fs, int port, pid_t pid, const std::string& secret) {
  if (pid <= 0 || secret.empty()) return false;
  // Something else answering on the port is never taken for our core.
  if (!listenerOwnedBy(fs, pid, port)) return false;
  return probeOn(port, secret);
}

bool Healthy(pid_t pid, const std::string& secret) {
  return healthyOn(ProcFS::system(), brand::ControllerPort(), pid, secret);
}

// Polls every 300 ms until the core owns the port and answers the probe. An exit, a foreign
// listener or the deadline ends the wait with an error. A null exited means the child's exit is
// not watched, so it shows only as a timeout.
Status waitHealthyOn(const ProcFS& fs, int port, Deadline deadline, pid_t pid, const std::string& secret,
                     const Event* exited) {
  if (pid < 1) return fail("invalid core pid");
  constexpr auto kTick = 300ms;
  auto nextTick = Clock::now() + kTick;
  for (;;) {
    // A tick that falls exactly on the deadline still runs as a tick, which gives the core one
    // last probe.
    const bool tickFirst = nextTick <= deadline;
    const Deadline wake = tickFirst ? nextTick : deadline;
    if (exited != nullptr) {
      if (exited->waitUntil(wake)) return fail("core exited prematurely");
    } else {
      std::this_thread::sleep_until(wake);
    }
    if (!tickFirst) {
      // At the deadline a port held by someone else is reported as the cause in preference to the
      // plain timeout.
      if (portHeldByOther(fs, pid, port)) return fail(ErrPortHeld());
      return fail("controller did not become ready in time");
    }
    if (listenerOwnedBy(fs, pid, port)) {
      // A failed probe is no error yet: the core may own the port before it can answer, so the
      // next tick tries again.
      if (probeOn(port, secret)) return {};
    } else if (portHeldByOther(fs, pid, port)) {
      return fail(ErrPortHeld());
    }
    // A ticker keeps its period; a tick missed while probing is delivered at once, not queued.
    nextTick += kTick;
    // If the tick at 300 ms spends 1000 ms probing, nextTick would be 600 at time 1300. It is
    // moved to 1300, so one tick runs at once and the next is due at 1600.
    if (const auto now = Clock::now(); nextTick < now) nextTick = now;
  }
}

Status WaitHealthy(Deadline deadline, pid_t pid, const std::string& secret, const Event* exited) {
  return waitHealthyOn(ProcFS::system(), brand::ControllerPort(), deadline, pid, secret, exited);
}

}  // namespace tavo::core
