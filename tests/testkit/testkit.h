// Shared helpers of the unit and end-to-end tests: temporary directories, files, and
// running a program with chosen arguments, environment and standard input.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavo::testkit {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content, int mode = 0600);
std::optional<std::string> readFile(const std::string& path);
void removeTree(const std::string& path);
// Every entry under `dir` by its relative path: a file's mode and content, a directory's
// mode, a link's target. Two snapshots compare equal when nothing below changed.
std::map<std::string, std::string> snapshotTree(const std::string& dir);

struct RunResult {
  int code = -1;    // exit status, or 128 + signal number
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct RunOptions {
  // Variables set (or, with a null value, removed) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> stdinText;  // absent: standard input is /dev/null
  std::string cwd;
  int timeoutSeconds = 60;  // the child is killed after this long
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A program left running while the test goes on: standard input from /dev/null, its output
// in files that can be read at any time. Killed (SIGKILL) and reaped at destruction when it
// still runs.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  bool running();
  // True once standard output holds `text`; false when the program ended or the time ran out
  // without it.
  bool waitForOutput(const std::string& text, int timeoutSeconds = 60);
  void signal(int sig);
  // Waits for the end (SIGKILL after the timeout): exit status (or 128 + signal) and output.
  RunResult wait(int timeoutSeconds = 60);

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = -1;
};

// A listening unix socket of this user that stands for a desktop session bus, which the
// desktop proxy looks for before it runs gsettings. It never answers; gone at destruction.
class FakeSessionBus {
 public:
  FakeSessionBus();
  ~FakeSessionBus();
  FakeSessionBus(const FakeSessionBus&) = delete;
  FakeSessionBus& operator=(const FakeSessionBus&) = delete;
  std::string path() const { return dir_ / "bus"; }
  // The value for DBUS_SESSION_BUS_ADDRESS.
  std::string address() const { return "unix:path=" + path(); }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// A loopback port with nothing listening on it: connections to it are refused.
int closedPort();

// The tavo-cli binary under test (from TAVO_TEST_CLI, set by ctest).
std::string cliPath();

// Runs tavo-cli (cliPath) with the arguments and options; the caller chooses its data directory.
RunResult runCli(const std::vector<std::string>& args, const RunOptions& opts = {});
// The same, left running in the background.
std::unique_ptr<Background> startCli(const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace tavo::testkit
