// The foreground daemon: the start of `up`, then supervision of the core for a service manager
// (procd, systemd) until a termination signal or the core's death, with the subscription
// downloaded again on SIGHUP and on a schedule.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <random>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app.h"
#include "internal/brand/brand.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

constexpr auto kCapEvery = std::chrono::seconds(60);
// How long one wait for a signal lasts before the core's exit and the ticker are looked at.
constexpr auto kPoll = std::chrono::milliseconds(100);
// Operators rotate their nodes; a router that runs for months picks the changes up twice a day.
constexpr std::chrono::nanoseconds kRefreshEvery = std::chrono::hours(12);
// A refresh due while another command holds the start/stop lock is tried again this soon.
constexpr auto kBusyRetry = std::chrono::seconds(1);
// How long the shutdown waits for another command's change to finish: shorter than a stopping
// command waits for a daemon to end.
constexpr auto kShutdownLockWait = std::chrono::seconds(5);

// The signals the daemon acts on: SIGHUP reloads, the others shut it down with its cleanup
// (their default action would end the process with the core's files and the desktop proxy
// left behind).
constexpr int kSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGUSR1, SIGUSR2};

// The signals of kSignals, blocked for the life of the object and taken one at a time with take():
// a signal that arrives while the start still runs stays pending until the supervision loop
// asks for it. Threads started while the object lives (the core's waiter among them) inherit
// the block, so the signal cannot end the process behind the loop's back. On destruction what
// is still pending is discarded and the previous mask comes back.
class SignalQueue {
 public:
  SignalQueue() {
    ::sigemptyset(&set_);
    for (const int sig : kSignals) ::sigaddset(&set_, sig);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SignalQueue() {
    const timespec zero{0, 0};
    while (::sigtimedwait(&set_, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // The next queued signal, waiting up to `wait`; 0 when none came. `sender` is set to the
  // pid that sent it (0 for the kernel).
  int take(std::chrono::nanoseconds wait, pid_t* sender = nullptr) const {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec ts{static_cast<time_t>(s.count()), static_cast<long>((wait - s).count())};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&set_, &info, &ts);
    if (sig > 0 && sender != nullptr)
      *sender = info.si_code == SI_USER || info.si_code == SI_QUEUE ? info.si_pid : 0;
    return sig > 0 ? sig : 0;
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

// Go's names of the signals, as the daemon's lines show them.
const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGUSR2:
      return "user defined signal 2";
    default:
      return "terminated";
  }
}

// The wait before the next scheduled refresh: the interval and up to a tenth more, at random,
// so that routers started together do not all ask the service at the same moment.
core::Clock::duration jittered(std::chrono::nanoseconds every) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> extra(0, every.count() / 10);
  return std::chrono::duration_cast<core::Clock::duration>(every + std::chrono::nanoseconds(extra(rng)));
}

// What the allocator keeps of freed memory goes back to the system (glibc keeps the top of
// each arena, and its free pages, otherwise).
void giveBackMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// A /proc file of the process, or none when it cannot be read.
Result<std::string> procFile(pid_t pid, std::string_view name) {
  return tavo::sys::readFile("/proc/" + std::to_string(pid) + "/" + std::string(name));
}

std::string procLink(pid_t pid, std::string_view name) {
  char buf[4096];
  const std::string path = "/proc/" + std::to_string(pid) + "/" + std::string(name);
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The daemon's refresh of its running core, under the start/stop lock, with one line saying
// how it went; false (nothing done) while another command holds the lock.
bool refreshRunning(app& a, std::string_view why) {
  auto lock = core::TryRunLock(a.st->Path(kRunLockFile));
  if (!lock) return false;
  a.runLock = std::move(*lock);
  Result<app::Refreshed> refreshed = [&]() -> Result<app::Refreshed> {
    auto creds = a.st->LoadCredentials();
    if (!creds) return fail(creds.error());
    store::State s = a.st->LoadState();
    return a.refreshSubscription(*creds, s);
  }();
  a.runLock.reset();
  if (!refreshed) {
    warnf("{} failed: {}; the core keeps its configuration", why, refreshed.error().text());
  } else if (!refreshed->reloaded) {
    warnf("{}: the core did not answer; {} nodes take effect on the next start", why, refreshed->nodes);
  } else {
    infof("{}: subscription refreshed and reloaded: {} nodes", why, refreshed->nodes);
  }
  return true;
}

}  // namespace

std::optional<std::string> daemonDirFromEnvironment(pid_t pid) {
  // Only this program run as a daemon, without a data directory on its command line.
  const std::string self = procLink(::getpid(), "exe");
  if (self.empty() || procLink(pid, "exe") != self) return std::nullopt;
  const auto argv = procFile(pid, "cmdline");
  if (!argv) return std::nullopt;
  bool daemon = false;
  for (std::string_view rest = *argv; !rest.empty();) {
    const auto end = rest.find('\0');
    const std::string_view word = rest.substr(0, end);
    if (word == "-data-dir" || word == "--data-dir" || word.starts_with("-data-dir=") ||
        word.starts_with("--data-dir=")) {
      return std::nullopt;
    }
    daemon = daemon || word == "daemon";
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!daemon) return std::nullopt;
  // Its environment and its effective user decide, as they decided for it.
  const auto environ = procFile(pid, "environ");
  const auto status = procFile(pid, "status");
  if (!environ || !status) return std::nullopt;
  const auto uidAt = status->find("\nUid:");
  if (uidAt == std::string::npos) return std::nullopt;
  const std::vector<std::string_view> uids = text::fields(std::string_view(*status).substr(uidAt + 5, 64));
  if (uids.size() < 2) return std::nullopt;
  const auto lookup = [&](const std::string& name) -> std::optional<std::string> {
    for (std::string_view rest = *environ; !rest.empty();) {
      const auto end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
        return std::string(entry.substr(name.size() + 1));
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
    return std::nullopt;
  };
  std::string dir = store::DefaultDirFrom(uids[1] == "0", lookup);
  if (!dir.starts_with('/')) {
    const std::string cwd = procLink(pid, "cwd");
    if (cwd.empty()) return std::nullopt;
    dir = cwd + "/" + dir;
  }
  return std::filesystem::path(dir).lexically_normal().string();
}

void app::daemonFlags(flags::FlagSet& fs, runOpts& o, std::chrono::nanoseconds& refreshEvery) {
  runFlags(fs, o);
  fs.durationVar(
      &refreshEvery, "refresh-interval", kRefreshEvery,
      "download the subscription again and reload the core this often, up to a tenth later at random "
      "(0: never; SIGHUP does it at once)");
}

Status app::cmdDaemon(const std::vector<std::string>& args) {
  auto fs = flagSet("daemon");
  runOpts o;
  std::chrono::nanoseconds refreshEvery{};
  daemonFlags(*fs, o, refreshEvery);
  if (auto r = begin(*fs, args); !r) return r;
  if (refreshEvery < std::chrono::nanoseconds(0) ||
      (refreshEvery > std::chrono::nanoseconds(0) && refreshEvery < std::chrono::seconds(1))) {
    return fail(fmt::format("invalid refresh interval {} (at least 1s, or 0 for never)",
                            flags::formatDuration(refreshEvery)));
  }
  if (auto r = open(); !r) return r;

  const SignalQueue signals;
  // Starting is serialised with the other starts and stops of this data directory; the lock is
  // let go once the core runs, so that a later `up` or `down` can stop this daemon.
  if (auto r = lockRun(); !r) return r;
  struct PidFile {
    app& a;
    ~PidFile() { a.removePidFile("daemon.pid", ::getpid()); }
  } pidFile{*this};
  // Whatever way this command ends, a TUN core that died leaves nothing in the kernel; this
  // runs after the core is stopped (objects made below go first).
  struct Sweep {
    app& a;
    ~Sweep() { a.sweepNetwork(a.st->LoadState()); }
  } sweep{*this};

  core::Process proc;
  {
    auto ses = prepare(o);
    if (!ses) return fail(ses.error());
    // "daemon.pid" is written once an older daemon has been stopped, so that it is found there.
    auto started =
        startCore(*ses, false, [this] { return st->Write("daemon.pid", core::PidFileText(::getpid())); });
    if (!started) {
      dropFailedRuntime();
      return fail(started.error());
    }
    proc = std::move(*started);
    applyRuntime(*ses);
    infof("{} daemon running (core pid {}): {}", brand::Name, proc.Pid(), describe(*ses));
    updateNotice(ses->state);
    runLock.reset();
  }
  // The profile, its tree and the runtime text were needed for the start only: what the
  // allocator kept of them goes back to the system for the months of supervision.
  giveBackMemory();

  const std::string logPath = st->Path("mihomo.log");
  Status result;
  pid_t stopper = 0;
  auto nextCap = core::Clock::now() + kCapEvery;
  const bool scheduled = refreshEvery > std::chrono::nanoseconds(0);
  auto nextRefresh = scheduled ? core::Clock::now() + jittered(refreshEvery) : core::Clock::time_point::max();
  const char* due = nullptr;  // why a refresh is waiting to run, or none
  auto retryAt = core::Clock::time_point::min();
  for (;;) {
    pid_t sender = 0;
    if (const int sig = signals.take(kPoll, &sender); sig == SIGHUP) {
      due = "reload on hangup";
    } else if (sig != 0) {
      stopper = sender;
      infof("received {}, shutting down", signalName(sig));
      break;
    }
    if (proc.Done().fired()) {
      const auto exitErr = proc.ExitErr();
      result = fail(exitErr ? Error::wrapping("core exited unexpectedly: " + exitErr->text(), *exitErr)
                            : Error("core exited unexpectedly: exit status 0"));
      break;
    }
    const auto now = core::Clock::now();
    if (now >= nextCap) {
      core::CapLog(logPath, core::kLogCap);
      nextCap = now + kCapEvery;
    }
    if (due == nullptr && now >= nextRefresh) due = "scheduled refresh";
    if (due != nullptr && now >= retryAt) {
      if (refreshRunning(*this, due)) {
        due = nullptr;
        if (scheduled) nextRefresh = core::Clock::now() + jittered(refreshEvery);
        giveBackMemory();
      } else {
        // Another command is starting or stopping (it may be stopping this daemon): soon again.
        retryAt = now + kBusyRetry;
      }
    }
  }

  // The settings are changed under the lock like everywhere else, unless the command that holds
  // it sent the signal: that one is replacing this daemon (or stopping it) and waits for it to
  // end, so waiting for the lock would only delay both. It also looks after the runtime file,
  // which may already be its own.
  const std::string lockPath = st->Path(kRunLockFile);
  const auto holders = core::lockHolders(lockPath);
  if (stopper == 0 || std::find(holders.begin(), holders.end(), stopper) == holders.end()) {
    if (auto lock = core::AcquireRunLock(lockPath, core::Clock::now() + kShutdownLockWait, {}))
      runLock = std::move(*lock);
  }
  // The settings as they are now: `mode`, `node` and `tags` may have changed them meanwhile.
  store::State now = st->LoadState();
  restoreProxy(now);
  if (auto r = proc.Stop(); !r) warnf("{}", r.error().text());
  removePidFile("mihomo.pid", proc.Pid());
  if (runLock && runLock->held()) st->RemoveRuntime();
  return result;
}

}  // namespace tavo
