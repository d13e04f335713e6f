// Shared helpers of the unit and end-to-end tests: temporary directories, files, and
// running a program with chosen arguments, environment and standard input.
#pragma once

#include <map>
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

struct RunResult {
  int code = -1;       // exit status, or 128 + signal number
  std::string out;     // everything written to standard output
  std::string err;     // everything written to standard error
};

struct RunOptions {
  // Variables set (or, with a null value, removed) on top of the test's own environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> stdinText;  // absent: standard input is /dev/null
  std::string cwd;
  int timeoutSeconds = 60;               // the child is killed after this long
};

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// The tavo-cli binary under test (from TAVO_TEST_CLI, set by ctest).
std::string cliPath();

// Runs tavo-cli with a private HOME and data directory unless the options say otherwise.
RunResult runCli(const std::vector<std::string>& args, const RunOptions& opts = {});

}  // namespace tavo::testkit
