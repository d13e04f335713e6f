// Console output, the shared standard-input reader and the password prompt.
#include "console.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/sys/sys.h"

namespace tavo {

const Error ErrEOF{"EOF"};

namespace {

// The first failure to write standard output (an errno), or 0: a full disk behind a
// redirection, a closed descriptor, a reader that went away.
int outputErrno = 0;
// Standard output was closed when the program started (see guardStandardStreams).
bool stdoutClosed = false;

void noteOutputFailure(int err) {
  if (outputErrno == 0) outputErrno = err != 0 ? err : EIO;
}

}  // namespace

void guardStandardStreams() {
  // A closed standard descriptor would be handed to the next file the program opens, and
  // what is printed would land in that file (a data file, the lock). Each is held by
  // /dev/null instead; output meant for a closed standard output is then reported lost.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    sys::Fd null(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    if (null.get() == fd) {
      null.release();  // it took the free number itself
    } else if (null.valid()) {
      ::dup2(null.get(), fd);
    }
    if (fd == 1) stdoutClosed = true;
  }
}

void writeOut(std::string_view s) {
  if (stdoutClosed) return noteOutputFailure(EBADF);
  // Every write reaches the descriptor at once, as Go's unbuffered os.Stdout does: a daemon's
  // lines must reach the service manager's log while it runs, not when it ends.
  const std::size_t n = std::fwrite(s.data(), 1, s.size(), stdout);
  const int writeErr = n == s.size() ? 0 : errno;
  if (std::fflush(stdout) != 0 || n != s.size()) {
    noteOutputFailure(writeErr != 0 ? writeErr : errno);
    std::clearerr(stdout);
  }
}

int finishOutput(int code) {
  if (std::fflush(stdout) != 0) noteOutputFailure(errno);
  // A command that failed has said so in its own one line.
  if (outputErrno == 0 || code != 0) return code;
  writeErr("error: write /dev/stdout: " + sys::errnoText(outputErrno) + "\n");
  return 1;
}

void writeErr(std::string_view s) {
  // Keep the two streams in the order the program wrote them when both go to one terminal.
  std::fflush(stdout);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

Status printJSON(const json::Value& v) {
  auto text = json::tryMarshalIndent(v);
  if (!text) return fail(text.error());
  writeOut(scrub::Text(*text) + "\n");
  return {};
}

std::string humanBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  double div = 1024;
  int unit = 0;
  for (std::int64_t q = n / 1024; q >= 1024 && unit < 5; q /= 1024) {
    div *= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / div, "KMGTPE"[unit]);
}

namespace {

// The one buffered reader over standard input, shared by every line read of the process
// so that consecutive reads (an e-mail, then a code) never lose buffered input.
class StdinReader {
 public:
  // Reads up to and including the next newline. Returns false with nothing read on
  // end of input or a read error (errno kept in err_).
  bool readUntilNewline(std::string& out, bool& sawEOF) {
    out.clear();
    sawEOF = false;
    for (;;) {
      if (pos_ == len_) {
        const ssize_t n = ::read(0, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          err_ = n < 0 ? errno : 0;
          sawEOF = true;
          return !out.empty();
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      const void* nl = std::memchr(buf_ + pos_, '\n', len_ - pos_);
      const std::size_t end =
          nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_) + 1 : len_;
      out.append(buf_ + pos_, end - pos_);
      pos_ = end;
      if (nl != nullptr) return true;
    }
  }
  // Reads until end of input or until `max` bytes are in `out`. False on a read error
  // (errno kept in err_).
  bool readUpTo(std::string& out, std::size_t max) {
    out.clear();
    for (;;) {
      const std::size_t take = std::min(len_ - pos_, max - out.size());
      out.append(buf_ + pos_, take);
      pos_ += take;
      if (out.size() == max) return true;
      const ssize_t n = ::read(0, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err_ = n < 0 ? errno : 0;
        return n == 0;
      }
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
  }
  int lastErrno() const { return err_; }

 private:
  char buf_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  int err_ = 0;
};

StdinReader& stdinReader() {
  static StdinReader r;
  return r;
}

// Restores the terminal settings it saved, on every path out of the password read.
class TermiosGuard {
 public:
  explicit TermiosGuard(int fd) : fd_(fd) { ok_ = ::tcgetattr(fd_, &saved_) == 0; }
  ~TermiosGuard() {
    if (ok_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  TermiosGuard(const TermiosGuard&) = delete;
  TermiosGuard& operator=(const TermiosGuard&) = delete;
  bool ok() const { return ok_; }
  const termios& saved() const { return saved_; }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

// The settings that the signal handler puts back; set only while a password is read.
termios gSavedTerminal{};
volatile sig_atomic_t gTerminalFd = -1;

extern "C" void restoreTerminalAndDie(int sig) {
  if (gTerminalFd >= 0) ::tcsetattr(gTerminalFd, TCSANOW, &gSavedTerminal);
  // Then end as the signal would have ended the program.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While it lives, Ctrl-C or a termination request puts the terminal settings back before the
// process ends, so the shell is not left without echo.
class SignalRestore {
 public:
  SignalRestore(int fd, const termios& saved) {
    gSavedTerminal = saved;
    gTerminalFd = fd;
    struct sigaction sa {};
    sa.sa_handler = restoreTerminalAndDie;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &old_[i]);
  }
  ~SignalRestore() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old_[i], nullptr);
    gTerminalFd = -1;
  }
  SignalRestore(const SignalRestore&) = delete;
  SignalRestore& operator=(const SignalRestore&) = delete;

 private:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};
  struct sigaction old_[std::size(kSignals)]{};
};

}  // namespace

Result<std::string> readLine() {
  std::string line;
  bool eof = false;
  if (!stdinReader().readUntilNewline(line, eof)) {
    if (const int e = stdinReader().lastErrno(); e != 0) return fail(sys::osError("read", "/dev/stdin", e));
    return fail(ErrEOF);
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

Result<std::string> readInput(std::size_t max) {
  std::string data;
  if (!stdinReader().readUpTo(data, max)) {
    return fail(sys::osError("read", "/dev/stdin", stdinReader().lastErrno()));
  }
  return data;
}

Result<std::string> promptLine(std::string_view prompt) {
  writeErr(prompt);
  return readLine();
}

Result<std::string> readPassword(std::string_view prompt) {
  if (::isatty(0) == 0) return readLine();
  // Echo goes off before the prompt appears, so nothing typed ahead is ever shown.
  TermiosGuard guard(0);
  if (!guard.ok()) return fail("inappropriate ioctl for device");
  const SignalRestore onSignal(0, guard.saved());
  termios t = guard.saved();
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  t.c_lflag |= ICANON | ISIG;
  t.c_iflag |= ICRNL;
  if (::tcsetattr(0, TCSANOW, &t) != 0) return fail(sys::sysError(sys::errnoText(errno), errno));
  writeErr(prompt);

  std::string ret;
  for (;;) {
    char c = 0;
    const ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      writeErr("\n");
      return fail(sys::sysError(sys::errnoText(e), e));
    }
    if (n == 0) {
      writeErr("\n");
      if (ret.empty()) return fail(ErrEOF);
      return ret;
    }
    if (c == '\b') {
      if (!ret.empty()) ret.pop_back();
    } else if (c == '\n') {
      break;
    } else if (c != '\r') {
      ret.push_back(c);
    }
  }
  writeErr("\n");
  return ret;
}

}  // namespace tavo
