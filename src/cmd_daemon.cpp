// The foreground daemon: the start of `up`, then supervision of the core for a service manager
// (procd, systemd) until a termination signal or the core's death.
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "app.h"
#include "internal/brand/brand.h"

namespace tavo {
namespace {

constexpr auto kCapEvery = std::chrono::seconds(60);
// How long one wait for a signal lasts before the core's exit and the ticker are looked at.
constexpr auto kPoll = std::chrono::milliseconds(100);

// SIGINT and SIGTERM, blocked for the life of the object and taken one at a time with take():
// a signal that arrives while the start still runs stays pending until the supervision loop
// asks for it. Threads started while the object lives (the core's waiter among them) inherit
// the block, so the signal cannot end the process behind the loop's back. On destruction what
// is still pending is discarded and the previous mask comes back.
class SignalQueue {
 public:
  SignalQueue() {
    ::sigemptyset(&set_);
    ::sigaddset(&set_, SIGINT);
    ::sigaddset(&set_, SIGTERM);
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

  // The next queued signal, waiting up to `wait`; 0 when none came.
  int take(std::chrono::nanoseconds wait) const {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec ts{static_cast<time_t>(s.count()), static_cast<long>((wait - s).count())};
    const int sig = ::sigtimedwait(&set_, nullptr, &ts);
    return sig > 0 ? sig : 0;
  }

 private:
  sigset_t set_{};
  sigset_t old_{};
};

// Go's names of the two signals, as the shutdown line shows them.
const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

}  // namespace

Status app::cmdDaemon(const std::vector<std::string>& args) {
  auto fs = flagSet("daemon");
  runOpts o;
  runFlags(*fs, o);
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;

  const SignalQueue signals;
  // Starting is serialised with the other starts and stops of this data directory; the lock is
  // let go once the core runs, so that a later `up` or `down` can stop this daemon.
  if (auto r = lockRun(); !r) return r;
  struct PidFile {
    app& a;
    ~PidFile() { a.removePidFile("daemon.pid", ::getpid()); }
  } pidFile{*this};

  auto ses = prepare(o);
  if (!ses) return fail(ses.error());
  // "daemon.pid" is written once an older daemon has been stopped, so that it is found there.
  auto proc = startCore(*ses, false, [this] { return st->Write("daemon.pid", fmt::format("{}\n", ::getpid())); });
  if (!proc) {
    dropFailedRuntime();
    return fail(proc.error());
  }
  applyRuntime(*ses);
  infof("{} daemon running (core pid {}): {}", brand::Name, proc->Pid(), describe(*ses));
  updateNotice(ses->state);
  runLock.reset();

  const std::string logPath = st->Path("mihomo.log");
  Status result;
  auto nextCap = core::Clock::now() + kCapEvery;
  for (;;) {
    if (const int sig = signals.take(kPoll); sig != 0) {
      infof("received {}, shutting down", signalName(sig));
      break;
    }
    if (proc->Done().fired()) {
      const auto exitErr = proc->ExitErr();
      result = fail(exitErr ? Error::wrapping("core exited unexpectedly: " + exitErr->text(), *exitErr)
                            : Error("core exited unexpectedly: exit status 0"));
      break;
    }
    if (core::Clock::now() >= nextCap) {
      core::CapLog(logPath, core::kLogCap);
      nextCap = core::Clock::now() + kCapEvery;
    }
  }

  // The settings as they are now: `mode`, `node` and `tags` may have changed them meanwhile.
  store::State now = st->LoadState();
  restoreProxy(now);
  if (auto r = proc->Stop(); !r) warnf("{}", r.error().text());
  removePidFile("mihomo.pid", proc->Pid());
  // When another command holds the lock it is replacing this daemon (or stopping it) and
  // looks after the runtime file itself; it may already have written its own.
  if (const auto lock = core::TryRunLock(st->Path(kRunLockFile))) st->RemoveRuntime();
  return result;
}

}  // namespace tavo
