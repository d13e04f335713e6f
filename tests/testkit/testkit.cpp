/*
 * Gives tests disposable directories, whole-file reads and writes, and child processes whose
 * environment, working directory, input and output they control. The argument and environment
 * arrays are built before fork, so that the child has little left to do but redirect its
 * descriptors and call execve. A program is either run to its end, with output collected through
 * pipes under a deadline, or left running with output in files and its end polled through waitpid.
 * Both fold the end into one number: the exit status, or 128 plus the signal.
 */
#include "testkit/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tavo::testkit {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X in place, so the template has to be a writable buffer, which then
  // holds the real path. An empty TMPDIR counts as unset.
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tavo-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  removeTree(path_);
}

std::map<std::string, std::string> snapshotTree(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The iterator lists a link to a directory without entering it. An error ends the walk and
  // leaves what was gathered so far.
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    // The mode is printed in decimal: a file of mode 0644 holding "x" is recorded as "file 420 x".
    const std::string mode = std::to_string(st.st_mode & 07777) + " ";
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path(), ec).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir " + mode;
    } else if (S_ISREG(st.st_mode)) {
      // A file that cannot be opened still gets an entry, so its presence and mode are compared.
      out[rel] = "file " + mode + readFile(it->path()).value_or("(unreadable)");
    } else {
      out[rel] = "special " + mode;
    }
  }
  return out;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  // Restore permissions that a test may have taken away so the tree can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The chmod comes before the increment, and it is the increment that opens the directory: one
    // a test set to 0000 is 0700 again when the walk descends. Links are left out because chmod
    // would change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path, ec);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  // The umask filters this mode, and a file that already exists keeps its old one; the fchmod at
  // the end makes the mode exact in both cases.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::size_t off = 0;
  // write may take less than it was given, so the loop goes on from off. Empty content skips it
  // and leaves an empty file.
  while (off < content.size()) {
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      ::close(fd);
      throw std::runtime_error("write " + path);
    }
    off += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, static_cast<mode_t>(mode));
  ::close(fd);
}

// Only a failed open gives nullopt. An empty file gives an empty string: streaming its buffer
// merely sets the failbit of ss, and str() does not look at that.
std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// A program under test starts as a shell would start it: the test's servers (cpp-httplib)
// ignore SIGPIPE, and an ignored signal would stay ignored across execve.
void defaultSignalsForChild() {
  ::signal(SIGPIPE, SIG_DFL);
}

// The test's environment with the options' changes, as execve wants it.
struct Environment {
  std::vector<std::string> strings;
  // These point into the buffers of strings and end with a null. Moving the struct keeps them
  // valid, while a copy would still point into the original.
  std::vector<char*> pointers;
};

// Merging through a map leaves one entry for each name, with the option's value winning. A null
// option removes the name, whereas an empty string keeps it set to nothing.
Environment environmentFor(const RunOptions& opts) {
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    const auto eq = kv.find('=');
    if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v)
      envMap[k] = *v;
    else
      envMap.erase(k);
  }
  Environment env;
  for (const auto& [k, v] : envMap) env.strings.push_back(k + "=" + v);
  // Pointers are taken only after the last push_back: a growing vector moves its strings, and
  // short ones store their text inside the object itself.
  for (auto& s : env.strings) env.pointers.push_back(s.data());
  env.pointers.push_back(nullptr);
  return env;
}

}  // namespace

Background::Background(const std::vector<std::string>& argv, const RunOptions& opts) {
  Environment env = environmentFor(opts);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // Built before fork, since another thread of the test may hold the allocator's lock at that
  // moment and the child would wait for it forever.
  const std::string outPath = dir_ / "out", errPath = dir_ / "err";
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and buffered streams inherited from the test. As in a shell,
    // 126 means the setup failed and 127 that execve did.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Done after the opens, so that a relative TMPDIR is still resolved from the test's own
    // directory.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    defaultSignalsForChild();
    ::execve(cargv[0], cargv.data(), env.pointers.data());
    ::_exit(127);
  }
}

Background::~Background() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    (void)wait(10);
  }
}

std::string Background::out() const {
  return readFile(dir_ / "out").value_or("");
}
std::string Background::err() const {
  return readFile(dir_ / "err").value_or("");
}

// Reaps the child as a side effect: the first call that sees the end stores the code, and later
// calls never ask waitpid for this pid again. An end by SIGTERM is stored as 128 + 15 = 143.
bool Background::running() {
  if (reaped_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return true;
  reaped_ = true;
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return false;
}

bool Background::waitForOutput(const std::string& text, int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    if (out().find(text) != std::string::npos) return true;
    // Output is read once more after the end is seen, because the program may have written the
    // text between the first look and its exit.
    if (!running() || std::chrono::steady_clock::now() >= deadline)
      return out().find(text) != std::string::npos;
    ::usleep(20000);
  }
}

void Background::signal(int sig) {
  // Once reaped, the number may belong to another process.
  if (!reaped_) ::kill(pid_, sig);
}

// May be called again after the end: running() is then false at once and the stored code is
// returned. A child killed at the deadline gives 128 + 9 = 137.
RunResult Background::wait(int timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    ::usleep(20000);
  }
  return RunResult{code_, out(), err()};
}

std::unique_ptr<Background> startCli(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{cliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<Background>(argv, opts);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  Environment env = environmentFor(opts);
  std::vector<char*>& envp = env.pointers;
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  // Close-on-exec removes the child's original pipe ends at execve, while the dup2 copies on 0, 1
  // and 2 lack the flag and stay. The parent must close its own copies of the write ends, or its
  // reads would never see the end of output.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (opts.stdinText) {
      ::dup2(inPipe[0], 0);
    } else {
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    defaultSignalsForChild();
    ::execve(cargv[0], cargv.data(), envp.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (opts.stdinText) {
    // Small inputs only: written before reading, closed to signal end of input.
    const std::string& in = *opts.stdinText;
    std::size_t off = 0;
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored, a child that exits without reading its input makes write fail and ends
    // this loop; otherwise the signal would kill the test program.
    while (off < in.size()) {
      const ssize_t n = ::write(inPipe[1], in.data() + off, in.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
  }
  ::close(inPipe[1]);

  RunResult res;
  // Both pipes are drained together: reading one to its end first could leave the child blocked on
  // the other when that is full.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  bool killed = false;
  while (open > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    // The kill is sent once. The loop then goes on with polls of one second until both pipes reach
    // their end, so output written before the kill is kept.
    if (left <= 0 && !killed) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    const int pr = ::poll(fds, 2, left > 0 ? static_cast<int>(left) : 1000);
    if (pr < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // A hangup without data also sets revents; the read then returns 0 and the pipe is closed.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[8192];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other pipe keeps its place in the array.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

int closedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("closedPort: socket");
  sockaddr_in addr{};
  // The zeroed port asks the kernel for a free one, which getsockname reads back. The socket is
  // bound but never listens.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("closedPort: bind");
  return ntohs(addr.sin_port);
}

std::string cliPath() {
  const char* p = std::getenv("TAVO_TEST_CLI");
  if (p == nullptr || *p == '\0') return std::string(TAVO_BINARY_DIR) + "/src/tavo-cli";
  return p;
}

RunResult runCli(const std::vector<std::string>& args, const RunOptions& opts) {
  std::vector<std::string> argv{cliPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, opts);
}

FakeSessionBus::FakeSessionBus() {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path();
  // addr is zeroed and the copy stops one byte short of the field, so the path stays terminated.
  std::memcpy(addr.sun_path, p.c_str(), std::min(p.size() + 1, sizeof addr.sun_path - 1));
  // Every probe leaves one connection queued: room for many.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_, SOMAXCONN) != 0) {
    // Marks the running test as failed without throwing, so the object still gets built and
    // destroyed.
    ADD_FAILURE() << "fake session bus at " << p << ": " << std::strerror(errno);
  }
}

FakeSessionBus::~FakeSessionBus() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavo::testkit
