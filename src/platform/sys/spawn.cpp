// Child processes: fork and exec with an error pipe, and the handle that reaps them.
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/sys/sys.h"

extern char** environ;

namespace tavo::sys {
namespace {

Error pipeError(int err) {
  return sysError("pipe: " + errnoText(err), err);
}

// waitpid without EINTR; the pid, 0 (WNOHANG and still running) or -1 with errno.
pid_t waitFor(pid_t pid, int* status, int flags) {
  pid_t r;
  while ((r = ::waitpid(pid, status, flags)) < 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) (void)stop();
    pid_ = std::exchange(o.pid_, 0);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) (void)stop();
}

Result<int> Child::wait() {
  if (pid_ <= 0) return fail("wait: no child");
  int status = 0;
  if (waitFor(pid_, &status, 0) < 0) {
    const int e = errno;
    pid_ = 0;  // nothing left to reap (ECHILD): the handle lets go of it
    return fail(sysError("wait: " + errnoText(e), e));
  }
  pid_ = 0;
  return status;
}

Result<int> Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return fail("wait: no child");
  int status = 0;
  // Not yet reaped, so the pid is still this child's even when it has already ended.
  if (waitFor(pid_, &status, WNOHANG) == pid_) {
    pid_ = 0;
    return status;
  }
  ::kill(pid_, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + grace;
  auto pause = std::chrono::milliseconds(1);
  while (std::chrono::steady_clock::now() < until) {
    const pid_t r = waitFor(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = 0;
      return status;
    }
    if (r < 0) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  return wait();
}

Result<Child> spawn(const SpawnSpec& spec) {
  Fd devnull;
  if (spec.in == SpawnSpec::kDevNull || spec.out == SpawnSpec::kDevNull || spec.err == SpawnSpec::kDevNull) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) return fail(osError("open", "/dev/null", errno));
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(pipeError(errno));
  Fd errRead(p[0]), errWrite(p[1]);
  // The child waits on this pipe before exec: one byte lets it go on, end of file (the parent
  // gave up or died) makes it exit.
  Fd goRead, goWrite;
  if (spec.beforeExec) {
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(pipeError(errno));
    goRead.reset(p[0]);
    goWrite.reset(p[1]);
  }
  const auto source = [&](int want) { return want == SpawnSpec::kDevNull ? devnull.get() : want; };
  const int stdio[3] = {source(spec.in), source(spec.out), source(spec.err)};

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  std::vector<std::string> words;
  words.push_back(spec.argv0.empty() ? spec.exe : spec.argv0);
  words.insert(words.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  rlimit lim{};
  const int maxFd = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                        : 65536;

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    return fail(sysError("fork/exec " + spec.exe + ": " + errnoText(e), e));
  }
  if (pid == 0) {
    // stage 1: chdir, 2: exec
    const auto die = [&](int stage) {
      const int e[2] = {stage, errno};
      [[maybe_unused]] auto n = ::write(errWrite.get(), e, sizeof e);
      ::_exit(127);
    };
    if (spec.newSession) {
      ::setsid();
    } else if (spec.deathSignal != 0) {
      ::prctl(PR_SET_PDEATHSIG, spec.deathSignal);
      if (::getppid() != parent) ::_exit(0);  // the parent is already gone
    }
    if (goRead.valid()) {
      ::close(goWrite.get());
      char go = 0;
      ssize_t r;
      while ((r = ::read(goRead.get(), &go, 1)) < 0 && errno == EINTR) {
      }
      if (r != 1) ::_exit(0);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals survive exec; the program must get its own defaults (SIGPIPE above all).
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    for (int fd = 0; fd < 3; ++fd) {
      if (stdio[fd] < 0) continue;
      if (stdio[fd] == fd) {
        ::fcntl(fd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      } else {
        ::dup2(stdio[fd], fd);
      }
    }
    // Nothing else of ours reaches the child (a detached one would hold it for its lifetime).
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < maxFd; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (!spec.dir.empty() && ::chdir(spec.dir.c_str()) != 0) die(1);
    ::execve(spec.exe.c_str(), argv.data(), environ);
    die(2);
  }
  Child child(pid);
  errWrite.reset();
  goRead.reset();
  devnull.reset();
  if (spec.beforeExec) {
    Status ready = spec.beforeExec(pid);
    if (ready) {
      const char go = 1;
      ssize_t w;
      while ((w = ::write(goWrite.get(), &go, 1)) < 0 && errno == EINTR) {
      }
      if (w != 1) ready = fail(pipeError(errno));
    }
    goWrite.reset();
    if (!ready) {
      (void)child.wait();  // it exits on its own once the pipe closes
      return fail(ready.error());
    }
  }
  int e[2] = {0, 0};
  ssize_t n;
  while ((n = ::read(errRead.get(), e, sizeof e)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof e)) {
    (void)child.wait();
    if (e[0] == 1) return fail(osError("chdir", spec.dir, e[1]));
    return fail(osError("fork/exec", spec.exe, e[1]));
  }
  return child;
}

Result<Captured> capture(SpawnSpec spec) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return fail(pipeError(errno));
  Fd readEnd(p[0]), writeEnd(p[1]);
  spec.out = spec.err = writeEnd.get();
  auto child = spawn(spec);
  writeEnd.reset();  // the child's copies alone keep the pipe open
  if (!child) return fail(child.error());
  Captured c;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.output.append(buf, static_cast<std::size_t>(n));
  }
  auto status = child->wait();
  if (!status) return fail(status.error());
  c.status = *status;
  return c;
}

}  // namespace tavo::sys
