// The runtime configuration builder on generated profiles (tools/gen-profile.py, 2,000 and
// 10,000 nodes), measured in one run against two baselines:
//  - a plain libyaml parse of the same bytes: the event parser alone (the least any reader
//    can cost) and libyaml's own document loader;
//  - yamlroundtrip: Go's yaml.v3 reading the profile into a generic tree and writing it back,
//    the cost a Go client of the core pays for the same work.
// Peak memory is the high-water mark of the resident set (VmHWM) of a child process that reads
// the profile and runs Build once, over the same mark of a child that only starts. It also shows that an
// alias bomb is refused quickly and in little memory. Nothing here asserts: it prints figures and ratios.
//
// Usage: bench_build_config [NODES...]   (default: 2000 10000)
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/patch/patch.h"
#include "platform/yaml/yaml.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// The process's own high-water mark of resident memory, in KiB. (The rusage of a child is no
// use here: Linux carries the parent's mark across the spawn.)
long hwmKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Runs a program, waits for it, and gives its exit status and standard output.
struct ChildRun {
  int status = -1;
  std::string out;
};

// A child's last output line "hwm=KiB".
long childHwm(const ChildRun& r) {
  const auto p = r.out.rfind("hwm=");
  return p == std::string::npos ? 0 : std::atol(r.out.c_str() + p + 4);
}

ChildRun runChild(const std::vector<std::string>& argv) {
  ChildRun r;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return r;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  posix_spawn_file_actions_addclose(&actions, pipefd[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  if (rc != 0) return r;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid)
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// The plain baselines.
std::size_t eventParse(const std::string& bytes) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::size_t events = 0;
  for (;;) {
    yaml_event_t e;
    if (yaml_parser_parse(&p, &e) == 0) break;
    const bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    ++events;
    if (end) break;
  }
  yaml_parser_delete(&p);
  return events;
}

void documentLoad(const std::string& bytes) {
  yaml_parser_t p;
  yaml_parser_initialize(&p);
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  yaml_document_t doc;
  if (yaml_parser_load(&p, &doc) != 0) yaml_document_delete(&doc);
  yaml_parser_delete(&p);
}

// The options of a start, the profile apart (as the client passes it: it keeps the download).
tavo::patch::Options benchOptions() {
  tavo::patch::Options o;
  o.Secret = "bench-controller-secret";
  o.StripOperatorTags = true;
  o.Rules = {{"DOMAIN-SUFFIX", "bench.example", "香港 01", true},
             {"DOMAIN", "direct.example", "DIRECT", false}};
  o.LandingNodes = {{"Home",
                     "type: ss\nserver: home.example.com\nport: 8388\ncipher: aes-256-gcm\npassword: x\n",
                     "日本 02", "after", "香港 01"}};
  return o;
}

double millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Best of n runs of each function, taken in turn so that a noisy moment hits all of them.
std::vector<double> bestOf(int n, const std::vector<std::function<void()>>& fns) {
  std::vector<double> best(fns.size(), 1e18);
  for (int i = 0; i < n; ++i) {
    for (std::size_t k = 0; k < fns.size(); ++k) {
      const auto t0 = Clock::now();
      fns[k]();
      best[k] = std::min(best[k], millis(Clock::now() - t0));
    }
  }
  return best;
}

// The three hostile shapes of small profiles that once blew up memory or the runtime file.
std::vector<std::pair<std::string, std::string>> hostileShapes() {
  auto nulls = [](int n) {
    std::string s;
    s.reserve(static_cast<std::size_t>(n) * 2);
    for (int i = 0; i < n; ++i) s += i ? ",~" : "~";
    return s;
  };
  std::vector<std::pair<std::string, std::string>> out;
  std::string a = "proxies: []\nx: ";
  for (int i = 0; i < 900; ++i) a += fmt::format("&a{} [", i);
  a += nulls(100000) + std::string(900, ']') + "\n";
  out.emplace_back("900 nested anchors around 100,000 nulls", std::move(a));
  out.emplace_back(
      "990 nested flow levels holding 1,000,000 items",
      "proxies: []\nx: " + std::string(990, '[') + nulls(1000000) + std::string(990, ']') + "\n");
  out.emplace_back("anchored list of 1,000,000 nulls referenced 7 times",
                   "proxies: []\nx: &n [" + nulls(1000000) + "]\ny: [*n, *n, *n, *n, *n, *n, *n]\n");
  return out;
}

std::string billionLaughs() {
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    doc += fmt::format("l{}: &l{} [", i, i);
    for (int k = 0; k < 10; ++k) doc += fmt::format("{}*l{}", k ? ", " : "", i - 1);
    doc += "]\n";
  }
  return doc;
}

// Child mode: one piece of work on a file; prints its memory mark last.
int child(const std::string& mode, const std::string& path) {
  int rc = 0;
  if (mode == "read") {
    rc = readAll(path).empty() ? 1 : 0;
  } else if (mode == "build") {
    const std::string bytes = readAll(path);
    auto r = tavo::patch::Build(benchOptions(), bytes);
    rc = r && !r->YAML.empty() ? 0 : 1;
  } else if (mode == "bomb") {
    const std::string bytes = readAll(path);
    const auto t0 = Clock::now();
    auto r = tavo::yaml::parse(bytes);
    std::printf("refused in %.1f ms (%s)\n", millis(Clock::now() - t0),
                r ? "accepted!" : r.error().text().c_str());
    rc = r ? 1 : 0;
  } else if (mode == "hostile") {
    const std::string bytes = readAll(path);
    tavo::patch::Options o;
    o.Secret = "bench-controller-secret";
    auto r = tavo::patch::Build(o, bytes);
    if (r) {
      std::printf("built, runtime configuration %.2fx the profile\n",
                  static_cast<double>(r->YAML.size()) / static_cast<double>(bytes.size()));
    } else {
      std::printf("refused: %s\n", r.error().text().c_str());
    }
  } else if (mode != "idle") {
    rc = 2;
  }
  std::printf("hwm=%ld\n", hwmKiB());
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") return child(argv[2], argv[3]);
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {2000, 10000};

  char dirTemplate[] = "/tmp/bench-build-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  const std::string dir = dirTemplate;
  const std::string selfPath = [] {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }();

  const long idleKiB = childHwm(runChild({selfPath, "--child", "idle", "-"}));
  for (int nodes : sizes) {
    const std::string path = fmt::format("{}/profile-{}.yaml", dir, nodes);
    const auto gen = runChild({"python3", TAVO_GEN_PROFILE, std::to_string(nodes)});
    if (gen.status != 0) {
      std::fprintf(stderr, "gen-profile.py failed\n");
      return 1;
    }
    {
      std::ofstream out(path, std::ios::binary);
      out << gen.out;
    }
    const std::string& bytes = gen.out;
    const double mb = static_cast<double>(bytes.size()) / (1024.0 * 1024.0);
    const auto probe = tavo::patch::Build(benchOptions(), bytes);
    if (!probe) {
      std::fprintf(stderr, "Build failed: %s\n", probe.error().text().c_str());
      return 1;
    }
    const int runs = nodes <= 2000 ? 7 : 5;
    const auto best = bestOf(runs, {[&] { eventParse(bytes); }, [&] { documentLoad(bytes); },
                                    [&] { (void)tavo::patch::Build(benchOptions(), bytes); }});
    const auto go = runChild({TAVO_YAMLROUNDTRIP, path, std::to_string(runs)});
    double goMs = 0;
    if (auto p = go.out.find("total_ms="); p != std::string::npos) goMs = std::atof(go.out.c_str() + p + 9);

    const long readKiB = childHwm(runChild({selfPath, "--child", "read", path}));
    const long buildKiB = childHwm(runChild({selfPath, "--child", "build", path}));
    const double peakMB = static_cast<double>(buildKiB - idleKiB) / 1024.0;

    std::printf("profile of %d nodes: %.2f MiB, %zu libyaml events, runtime configuration %.2f MiB\n", nodes,
                mb, eventParse(bytes), static_cast<double>(probe->YAML.size()) / (1024.0 * 1024.0));
    std::printf("  libyaml event parse        %8.1f ms\n", best[0]);
    std::printf("  libyaml document load      %8.1f ms\n", best[1]);
    std::printf(
        "  Build                      %8.1f ms   %.2fx the event parse (goal <= 1.6), %.2fx the document "
        "load\n",
        best[2], best[2] / best[0], best[2] / best[1]);
    std::printf("  yamlroundtrip (Go yaml.v3) %8.1f ms   Build is %.1fx faster (goal >= 4)\n", goMs,
                goMs / best[2]);
    std::printf(
        "  peak memory of Build       %8.1f MiB  %.1fx the profile (goal <= 5); the profile read alone: %.1f "
        "MiB\n",
        peakMB, peakMB / mb, static_cast<double>(readKiB - idleKiB) / 1024.0);
    std::remove(path.c_str());
  }

  // Goal for each: peak memory at most 48 MiB + 16 x the profile, runtime file at most 8 x.
  std::printf("hostile shapes (goal: peak <= 48 MiB + 16x the profile, runtime file <= 8x the profile)\n");
  for (const auto& [name, doc] : hostileShapes()) {
    const std::string path = dir + "/hostile.yaml";
    {
      std::ofstream out(path, std::ios::binary);
      out << doc;
    }
    const auto run = runChild({selfPath, "--child", "hostile", path});
    const double mb = static_cast<double>(doc.size()) / (1024.0 * 1024.0);
    const double peakMB = static_cast<double>(childHwm(run) - idleKiB) / 1024.0;
    std::printf("  %-52s %5.2f MiB: peak %6.1f MiB of %6.1f allowed, %5.1fx the profile; %s", name.c_str(),
                mb, peakMB, 48 + 16 * mb, peakMB / mb,
                run.out.empty() ? "no answer\n" : run.out.substr(0, run.out.find('\n') + 1).c_str());
    std::remove(path.c_str());
  }

  const std::string bombPath = dir + "/bomb.yaml";
  {
    std::ofstream out(bombPath, std::ios::binary);
    out << billionLaughs();
  }
  const auto bomb = runChild({selfPath, "--child", "bomb", bombPath});
  std::printf("alias bomb (10^9 nodes if expanded): %s; %.1f MiB peak over the idle process\n",
              bomb.out.empty() ? "no answer" : bomb.out.substr(0, bomb.out.find('\n')).c_str(),
              static_cast<double>(childHwm(bomb) - idleKiB) / 1024.0);
  std::remove(bombPath.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
