// Pid files, liveness and signals: what any Unix offers.
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <thread>

#include "internal/core/core.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::core {

PidRecord parsePidRecord(std::string_view text) {
  const auto positive = [](std::string_view s, auto& out) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const auto* end = s.data() + s.size();
    const auto r = std::from_chars(s.data(), end, out);
    return !s.empty() && r.ec == std::errc() && r.ptr == end && out > 0;
  };
  std::string_view s = text::trimSpace(text);
  const auto nl = s.find('\n');
  PidRecord rec;
  if (!positive(text::trimSpace(s.substr(0, nl)), rec.pid)) return {};
  if (nl == std::string_view::npos) return rec;
  // The start time is all a second line may hold; anything else makes the file unreadable.
  std::string_view second = text::trimSpace(s.substr(nl + 1));
  constexpr std::string_view kStart = "start=";
  if (!second.starts_with(kStart) || !positive(second.substr(kStart.size()), rec.start)) return {};
  return rec;
}

PidRecord ReadPidRecord(const std::string& path) {
  const auto read = sys::readFile(path, sys::kNoLimit, sys::Open::kOwn);
  return read ? parsePidRecord(*read) : PidRecord{};
}

int ReadPid(const std::string& path) {
  return ReadPidRecord(path).pid;
}

std::string pidFileText(const ProcFS& fs, pid_t pid) {
  if (const auto start = startTime(fs, pid)) return fmt::format("{}\nstart={}\n", pid, *start);
  return fmt::format("{}\n", pid);
}

std::string PidFileText(pid_t pid) {
  return pidFileText(ProcFS::system(), pid);
}

bool Alive(pid_t pid) {
  // To kill, 0 and negative values mean process groups. TermAndWait and Terminate call Alive
  // before signalling, so this test also keeps such values from their signals.
  if (pid < 1) return false;
  // EPERM: the process exists but belongs to someone else.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  // A zombie still accepts signal 0, so kill alone would report it as alive.
  return !zombie(ProcFS::system(), pid);
}

bool Alive(const PidRecord& rec) {
  if (!Alive(rec.pid)) return false;
  if (rec.start == 0) return true;
  const auto start = startTime(ProcFS::system(), rec.pid);
  return start && *start == rec.start;
}

bool signalRecorded(const PidRecord& rec, int sig) {
  if (rec.pid < 1) return false;
  if (rec.start == 0) return ::kill(rec.pid, sig) == 0;
#ifdef SYS_pidfd_open
  // The handle pins the process it was opened on: once its start time is checked, a signal sent
  // through it cannot reach a later owner of the pid.
  const sys::Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, rec.pid, 0)));
  if (fd.valid()) {
    const auto start = startTime(ProcFS::system(), rec.pid);
    return start && *start == rec.start && ::syscall(SYS_pidfd_send_signal, fd.get(), sig, nullptr, 0) == 0;
  }
  if (errno == ESRCH) return false;
#endif
  // Without process handles (older kernels) the check and the signal are as close as they get.
  if (!Alive(rec)) return false;
  return ::kill(rec.pid, sig) == 0;
}

bool waitGone(const PidRecord& rec, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!Alive(rec)) return true;
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - now));
  }
  return !Alive(rec);
}

bool waitGone(pid_t pid, std::chrono::milliseconds timeout) {
  return waitGone(PidRecord{pid, 0}, timeout);
}

bool TermAndWait(const PidRecord& rec, std::chrono::milliseconds timeout) {
  if (!Alive(rec)) return true;
  signalRecorded(rec, SIGTERM);
  return waitGone(rec, timeout);
}

bool TermAndWait(pid_t pid, std::chrono::milliseconds timeout) {
  return TermAndWait(PidRecord{pid, 0}, timeout);
}

Status Terminate(const PidRecord& rec) {
  using std::chrono::seconds;
  if (!Alive(rec)) return {};
  signalRecorded(rec, SIGTERM);
  if (waitGone(rec, seconds(3))) return {};
  signalRecorded(rec, SIGKILL);
  if (waitGone(rec, seconds(2))) return {};
  return fail(fmt::format("process {} did not exit", rec.pid));
}

Status Terminate(pid_t pid) {
  return Terminate(PidRecord{pid, 0});
}

}  // namespace tavo::core
