// What the HTTPS stack costs. Runs, alternating so that a drift in machine speed hits all
// alike, and prints the median wall time of each against the baseline:
//
//   C++ hello-world                      the baseline
//   tavo-cli version                     the product as built
//   probe with tavo_http, idle           a binary with the transport that sends nothing
//   probe with tavo_http, one request    the same, sending one HTTPS request to a closed port
//
// and the shared objects the dynamic loader loaded for each (its own trace, LD_DEBUG=files).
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

// The shared objects the dynamic loader loaded while running argv.
std::vector<std::string> loadedObjects(const std::vector<std::string>& argv) {
  char path[] = "/tmp/bench-http-ld-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  runOnce(argv, path, {"LD_DEBUG=files"});
  FILE* f = std::fopen(path, "r");
  std::vector<std::string> found;
  char line[4096];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    const std::string l(line);
    const auto at = l.find("file=");
    const bool loads =
        l.find("needed by") != std::string::npos || l.find("dynamically loaded by") != std::string::npos;
    if (at == std::string::npos || !loads) continue;
    const auto end = l.find_first_of(" \t[", at + 5);
    const std::string name = l.substr(at + 5, end - at - 5);
    if (std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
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
      {"probe with tavo_http, one request", {PROBE_PATH, "send", "https://127.0.0.1:1/"}, {}},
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
  for (const auto& s : subjects) {
    const auto objs = loadedObjects(s.argv);
    std::printf("shared objects loaded by %s: %zu", s.name, objs.size());
    for (const auto& o : objs) std::printf(" %s", o.c_str());
    std::printf("\n");
  }
  return 0;
}
