#include "internal/proxy/proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/text/text.h"

extern char** environ;

namespace tavo::proxy {
namespace {

// Go-style errno and signal texts ("no such file or directory", "terminated").
std::string lowerFirst(std::string s) {
  if (s.size() > 1 && s[0] >= 'A' && s[0] <= 'Z' && !(s[1] >= 'A' && s[1] <= 'Z')) s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// exec.LookPath("gsettings"): the first executable regular file in the absolute directories
// of PATH. Relative entries are never used, so the working directory cannot supply the tool.
std::optional<std::string> lookPath() {
  const char* env = std::getenv("PATH");
  const std::string path = env != nullptr ? env : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    if (dir.back() != '/') dir += '/';
    const std::string cand = dir + "gsettings";
    struct stat st{};
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return cand;
  }
  return std::nullopt;
}

struct Output {
  std::string text;
  std::optional<std::string> failure;  // the run's own failure: exec error or exit status
};

// Runs the tool with stdout and stderr on one pipe, stdin from /dev/null.
Output execute(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> store{"gsettings"};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"", "pipe: " + lowerFirst(std::strerror(errno))};
  if (::pipe2(status, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return {"", "pipe: " + lowerFirst(std::strerror(errno))};
  }
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(exe.c_str(), argv.data(), environ);
    const int e = errno;
    [[maybe_unused]] auto n = ::write(status[1], &e, sizeof e);
    ::_exit(127);
  }
  const int forkErr = errno;
  if (devnull >= 0) ::close(devnull);
  ::close(out[1]);
  ::close(status[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(status[0]);
    return {"", "fork/exec " + exe + ": " + lowerFirst(std::strerror(forkErr))};
  }
  Output o;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    o.text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int execErr = 0;
  const ssize_t got = ::read(status[0], &execErr, sizeof execErr);
  ::close(status[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof execErr)) {
    o.failure = "fork/exec " + exe + ": " + lowerFirst(std::strerror(execErr));
  } else if (WIFEXITED(ws) && WEXITSTATUS(ws) != 0) {
    o.failure = "exit status " + std::to_string(WEXITSTATUS(ws));
  } else if (WIFSIGNALED(ws)) {
    o.failure = "signal: " + lowerFirst(::strsignal(WTERMSIG(ws)));
  }
  return o;
}

}  // namespace

bool Available() { return lookPath().has_value(); }

Status run(const std::vector<std::string>& args) {
  std::string what;
  for (std::size_t i = 0; i < args.size() && i < 3; ++i) {
    if (i > 0) what += ' ';
    what += args[i];
  }
  const auto exe = lookPath();
  if (!exe) return fail("gsettings " + what + ": exec: \"gsettings\": executable file not found in $PATH");
  const Output o = execute(*exe, args);
  if (!o.failure) return {};
  std::string detail(text::trimSpace(o.text));
  if (detail.empty()) detail = *o.failure;
  return fail("gsettings " + what + ": " + detail);
}

Status Set(const std::string& host, int port) {
  if (!Available()) return fail(ErrUnavailable);
  const std::string h = "'" + host + "'";
  const std::string p = std::to_string(port);
  const std::vector<std::vector<std::string>> commands = {
      {"set", "org.gnome.system.proxy.http", "host", h},
      {"set", "org.gnome.system.proxy.http", "port", p},
      {"set", "org.gnome.system.proxy.https", "host", h},
      {"set", "org.gnome.system.proxy.https", "port", p},
      {"set", "org.gnome.system.proxy.socks", "host", h},
      {"set", "org.gnome.system.proxy.socks", "port", p},
      {"set", "org.gnome.system.proxy", "use-same-proxy", "true"},
      {"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
      // Manual mode last, once every address is in place.
      {"set", "org.gnome.system.proxy", "mode", "'manual'"},
  };
  for (const auto& c : commands) {
    if (auto st = run(c); !st) return st;
  }
  return {};
}

Status Unset() {
  if (!Available()) return fail(ErrUnavailable);
  return run({"set", "org.gnome.system.proxy", "mode", "'none'"});
}

}  // namespace tavo::proxy
