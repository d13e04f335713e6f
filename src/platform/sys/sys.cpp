/*
 * Turns raw system results into what callers use: an errno into an Error, a wait status into text,
 * a PATH-style list into a program's path; it also closes descriptors for Fd. osError words its
 * message with errnoText and passes it to sysError, which decides whether ErrNotExist is wrapped.
 * Apart from the descriptor an Fd holds, no state is kept between calls.
 */
#include "platform/sys/sys.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace tavo::sys {
namespace {

// The names Go's syscall package gives the Linux signals (Signal.String()).
std::string signalName(int sig) {
  // Indexed by signal number, so the order is fixed: 9 gives "killed", 15 "terminated".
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
  // Zero is excluded because its slot is a null pointer; a number past the table, such as 34,
  // becomes "signal 34".
  if (sig > 0 && sig < static_cast<int>(std::size(names))) return names[sig];
  return "signal " + std::to_string(sig);
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  // Cleared before closing, so a later reset or the destructor cannot close the same number again,
  // even when close fails.
  const int fd = std::exchange(fd_, -1);
  return fd >= 0 ? ::close(fd) : 0;
}

std::string errnoText(int err) {
  char buf[256];
  // This is the GNU form, which returns the text and may leave buf unused.
  std::string s = ::strerror_r(err, buf, sizeof buf);
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error sysError(std::string text, int err) {
  if (err == ENOENT) return Error::withPayload(std::move(text), Errno{err}, &ErrNotExist);
  return Error::withPayload(std::move(text), Errno{err});
}

Error osError(std::string_view op, std::string_view path, int err) {
  return sysError(std::string(op) + " " + std::string(path) + ": " + errnoText(err), err);
}

std::optional<std::string> lookPath(std::string_view name, std::string_view dirs) {
  for (std::size_t start = 0; start <= dirs.size();) {
    auto end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(start, end - start);
    // Advanced before the checks, so a skipped entry cannot loop for ever; after the last entry it
    // passes size() and ends the loop.
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string cand(dir);
    if (cand.back() != '/') cand += '/';
    cand += name;
    struct stat st {};
    // stat follows links, and one execute bit of the three is enough.
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
  }
  return std::nullopt;
}

std::optional<std::string> lookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  return lookPath(name, env != nullptr ? env : "");
}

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
  // Reached for a child that neither exited nor was killed, such as a stopped one.
  return "exit status -1";
}

}  // namespace tavo::sys
