// Pid files, liveness and signals: what any Unix offers.
#include <signal.h>
#include <sys/wait.h>

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "internal/core/core.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace tavo::core {
namespace {

// The names Go's syscall package gives the Linux signals (Signal.String()).
std::string signalName(int sig) {
  static const char* const names[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return "signal " + std::to_string(sig);
}

}  // namespace

std::optional<std::string> exitText(int waitStatus) {
  if (WIFEXITED(waitStatus)) {
    if (WEXITSTATUS(waitStatus) == 0) return std::nullopt;
    return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  }
  if (WIFSIGNALED(waitStatus)) {
    std::string s = "signal: " + signalName(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) s += " (core dumped)";
    return s;
  }
  return "exit status -1";
}

int ReadPid(const std::string& path) {
  const std::optional<std::string> read = fs::readOwnFile(path);
  if (!read) return 0;
  const std::string& content = *read;
  std::string_view s = text::trimSpace(content);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int pid = 0;
  const auto* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, pid);
  if (s.empty() || r.ec != std::errc() || r.ptr != end || pid <= 0) return 0;
  return pid;
}

bool Alive(pid_t pid) {
  if (pid < 1) return false;
  // EPERM: the process exists but belongs to someone else.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  return !zombie(ProcFS::system(), pid);
}

bool waitGone(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!Alive(pid)) return true;
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), deadline - now));
  }
  return !Alive(pid);
}

bool TermAndWait(pid_t pid, std::chrono::milliseconds timeout) {
  if (!Alive(pid)) return true;
  ::kill(pid, SIGTERM);
  return waitGone(pid, timeout);
}

Status Terminate(pid_t pid) {
  using std::chrono::seconds;
  if (!Alive(pid)) return {};
  ::kill(pid, SIGTERM);
  if (waitGone(pid, seconds(3))) return {};
  ::kill(pid, SIGKILL);
  if (waitGone(pid, seconds(2))) return {};
  return fail(fmt::format("process {} did not exit", pid));
}

}  // namespace tavo::core
