// What the HTTPS stack costs a command that never calls the service. Runs, alternating so
// that a drift in machine speed hits all alike, and prints the median wall time of each:
//
//   C++ hello-world                      the baseline
//   tavo-cli version                     the product as built
//   probe with tavo_http, idle           a binary with the transport, libcurl never loaded
//   probe with tavo_http, loading curl   the same, paying for libcurl (a service command)
//   probe linked to libcurl, idle        what linking libcurl would cost every command
//
// and whether libcurl was loaded by `tavo-cli version` and by the idle probe (from the
// dynamic loader's own trace, LD_DEBUG=files).
//
//   bench_http_startup [RUNS]     (default 200)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// Runs argv with stdout to /dev/null and stderr to `errPath` (or /dev/null); extra
// environment entries are put in front of the inherited ones.
double runOnce(const std::vector<std::string>& argv, const char* errPath = "/dev/null",
               const std::vector<std::string>& extraEnv = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto t1 = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Whether the dynamic loader loaded libcurl while running argv.
bool loadsCurl(const std::vector<std::string>& argv) {
  char path[] = "/tmp/bench-http-ld-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  runOnce(argv, path, {"LD_DEBUG=files"});
  FILE* f = std::fopen(path, "r");
  bool found = false;
  char line[4096];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::string(line).find("libcurl") != std::string::npos) found = true;
  }
  if (f != nullptr) std::fclose(f);
  unlink(path);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  struct Subject {
    const char* name;
    std::vector<std::string> argv;
    std::vector<double> times;
  };
  std::vector<Subject> subjects = {
      {"C++ hello-world", {HELLO_PATH}, {}},
      {"tavo-cli version", {TAVO_CLI_PATH, "version"}, {}},
      {"probe with tavo_http, idle", {PROBE_PATH}, {}},
      {"probe with tavo_http, loading curl", {PROBE_PATH, "load"}, {}},
      {"probe linked to libcurl, idle", {PROBE_LINKED_PATH}, {}},
  };
  for (int w = 0; w < 5; ++w) {
    for (auto& s : subjects) runOnce(s.argv);
  }
  for (int r = 0; r < runs; ++r) {
    for (auto& s : subjects) s.times.push_back(runOnce(s.argv));
  }
  const double base = median(subjects[0].times);
  std::printf("start-up, %d runs each, alternating (median wall time, ratio to hello-world)\n", runs);
  for (const auto& s : subjects) {
    const double m = median(s.times);
    std::printf("  %-36s %8.0f us  %5.2fx\n", s.name, m, m / base);
  }
  std::printf("libcurl loaded by tavo-cli version: %s\n", loadsCurl(subjects[1].argv) ? "yes" : "no");
  std::printf("libcurl loaded by the idle probe:   %s\n", loadsCurl(subjects[2].argv) ? "yes" : "no");
  std::printf("libcurl loaded by the loading probe: %s\n", loadsCurl(subjects[3].argv) ? "yes" : "no");
  return 0;
}
