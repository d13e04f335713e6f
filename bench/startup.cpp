// Start-up cost of short tavo-cli commands against a bare C++ hello-world, measured in the
// same run: the two commands alternate so that a drift in machine speed hits both alike.
//
//   bench_startup [RUNS] [-- tavo-cli ARGS...]     (default: 200 runs of "tavo-cli version")
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

double runOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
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

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::vector<std::string> cli{TAVO_CLI_PATH, "version"};
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--") != 0) runs = std::max(1, std::atoi(argv[i++]));
  if (i < argc && std::strcmp(argv[i], "--") == 0) {
    cli.assign({TAVO_CLI_PATH});
    for (++i; i < argc; ++i) cli.emplace_back(argv[i]);
  }
  const std::vector<std::string> hello{HELLO_PATH};
  for (int w = 0; w < 5; ++w) {
    runOnce(cli);
    runOnce(hello);
  }
  std::vector<double> a, b, ratio;
  for (int r = 0; r < runs; ++r) {
    const double ta = runOnce(cli);
    const double tb = runOnce(hello);
    a.push_back(ta);
    b.push_back(tb);
    ratio.push_back(ta / tb);
  }
  std::string name;
  for (std::size_t k = 1; k < cli.size(); ++k) name += (k > 1 ? " " : "") + cli[k];
  std::printf("start-up, %d runs each, alternating\n", runs);
  std::printf("  tavo-cli %-20s median %8.0f us\n", name.c_str(), median(a));
  std::printf("  %-29s median %8.0f us\n", "C++ hello-world", median(b));
  std::printf("  ratio (median of pairwise ratios): %.2f\n", median(ratio));
  return 0;
}
