// Start-up cost of short tavo-cli commands against a bare C++ hello-world, measured in the
// same run: the commands alternate (hello, A, B, hello, A, B, ...) so that a drift in machine
// speed hits all alike. Each command's figure is the median of its ratios to the hello-world
// run just before it.
//
//   bench_startup [RUNS] [-- tavo-cli ARGS...]
//
// Without arguments after "--" it measures "tavo-cli version" and "tavo-cli status" and
// "status --json" with the core stopped, on a data directory of its own that holds no sign-in
// (made in a fresh temporary directory and removed at the end). Default: 200 runs.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "measure.h"

namespace {

using bench::median;
using bench::spawnTimed;

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> times, ratios;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  int i = 1;
  if (i < argc && std::strcmp(argv[i], "--") != 0) runs = std::max(1, std::atoi(argv[i++]));

  char tmpl[] = "/tmp/bench_startup.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string tmp = tmpl;
  const std::string dataDir = tmp + "/data";

  std::vector<Command> cmds;
  if (i < argc && std::strcmp(argv[i], "--") == 0) {
    Command c{.argv = {TAVO_CLI_PATH}};
    for (++i; i < argc; ++i) {
      c.argv.emplace_back(argv[i]);
      c.name += (c.name.empty() ? "" : " ") + std::string(argv[i]);
    }
    cmds.push_back(std::move(c));
  } else {
    cmds.push_back({.name = "version", .argv = {TAVO_CLI_PATH, "version"}});
    cmds.push_back({.name = "status", .argv = {TAVO_CLI_PATH, "--data-dir", dataDir, "status"}});
    cmds.push_back(
        {.name = "status --json", .argv = {TAVO_CLI_PATH, "--data-dir", dataDir, "--json", "status"}});
  }
  const std::vector<std::string> hello{HELLO_PATH};
  for (int w = 0; w < 5; ++w) {
    spawnTimed(hello);
    for (const auto& c : cmds) spawnTimed(c.argv);
  }
  std::vector<double> base;
  for (int r = 0; r < runs; ++r) {
    const double tb = spawnTimed(hello);
    base.push_back(tb);
    for (auto& c : cmds) {
      const double t = spawnTimed(c.argv);
      c.times.push_back(t);
      c.ratios.push_back(t / tb);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);

  std::printf("start-up, %d runs each, alternating (load %s)\n", runs, bench::loadAverage().c_str());
  std::printf("  %-29s median %8.0f us\n", "C++ hello-world", median(base));
  for (const auto& c : cmds) {
    std::printf("  tavo-cli %-20s median %8.0f us   ratio %.2f (median of pairwise ratios)\n", c.name.c_str(),
                median(c.times), median(c.ratios));
  }
  return 0;
}
