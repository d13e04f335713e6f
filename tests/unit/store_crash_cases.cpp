// Crash safety of the atomic write: writers in child processes, killed or racing, while the
// parent reads. Both runs are bounded in count and time and stop by themselves.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "internal/store/store.h"
#include "platform/json/json.h"
#include "store_testing.h"

namespace tavo::store {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::Sandbox;

// Forks a child that runs fn and exits with its result; the child dies with the test.
template <class F>
pid_t spawn(F fn) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::_exit(fn());
  }
  return pid;
}

// Each writer is killed at a random moment; whatever the moment, a reader sees the whole old
// file or the whole new one, never a mix or a truncation.
TEST(StoreCrash, KilledWriterLeavesAWholeFile) {
  Sandbox sb;
  const std::string a = "version A\n" + std::string(96 * 1024, 'A');
  const std::string b = "version B\n" + std::string(160 * 1024, 'B');
  ASSERT_TRUE(sb.st.Write("blob", a));

  std::mt19937 rng(std::random_device{}());
  int reads = 0, partial = 0, killed = 0;
  const auto stopBy = Steady::now() + 30s;
  for (int round = 0; round < 200 && Steady::now() < stopBy; ++round) {
    const pid_t pid = spawn([&] {
      for (int i = 0; i < 100000; ++i) {
        if (!sb.st.Write("blob", i % 2 == 0 ? b : a)) return 1;
      }
      return 0;
    });
    ASSERT_GT(pid, 0);
    // Read until a random moment within the next 3 ms, then kill the writer mid-flight.
    const auto killAt = Steady::now() + std::chrono::microseconds(rng() % 3000);
    do {
      const auto got = sb.st.Read("blob");
      ++reads;
      if (!got || (*got != a && *got != b)) ++partial;
    } while (Steady::now() < killAt);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) ++killed;
    const auto after = sb.st.Read("blob");
    if (!after || (*after != a && *after != b)) ++partial;
  }
  EXPECT_EQ(partial, 0) << "out of " << reads << " reads";
  EXPECT_GT(killed, 0);
}

// Two processes load, change and save "state.json" in turn for a while; every read in between
// finds valid JSON with every default key.
TEST(StoreCrash, RacingSaversKeepStateValid) {
  Sandbox sb;
  ASSERT_TRUE(sb.st.SaveState(sb.st.LoadState()));
  const auto saver = [&](int who) {
    return spawn([&sb, who] {
      const auto until = Steady::now() + 2s;
      for (int i = 0; i < 5000 && Steady::now() < until; ++i) {
        State s = sb.st.LoadState();
        s.Node = "p" + std::to_string(who) + "-" + std::to_string(i);
        s.RedirPort = i + 1;
        s.Tags = !s.Tags;
        if (!sb.st.SaveState(s)) return 1;
      }
      return 0;
    });
  };
  pid_t pids[2] = {saver(1), saver(2)};
  ASSERT_GT(pids[0], 0);
  ASSERT_GT(pids[1], 0);

  int reads = 0, invalid = 0, running = 2;
  int statuses[2] = {-1, -1};
  const auto stopBy = Steady::now() + 20s;
  while (running > 0) {
    const auto raw = sb.st.Read("state.json");
    ++reads;
    const auto v = raw ? json::parse(*raw) : Result<json::Value>(fail("unreadable"));
    if (!v || !v->isObject() || v->find("mode") == nullptr || v->find("dns_mode") == nullptr) ++invalid;
    for (int i = 0; i < 2; ++i) {
      if (pids[i] > 0 && ::waitpid(pids[i], &statuses[i], WNOHANG) == pids[i]) {
        pids[i] = 0;
        --running;
      }
    }
    if (Steady::now() > stopBy) {
      for (const pid_t p : pids) {
        if (p > 0) {
          ::kill(p, SIGKILL);
          ::waitpid(p, nullptr, 0);
        }
      }
      FAIL() << "savers did not finish";
    }
  }
  EXPECT_EQ(invalid, 0) << "out of " << reads << " reads";
  for (const int st : statuses) EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(sb.st.LoadState().Node.substr(0, 1), "p");
}

}  // namespace
}  // namespace tavo::store
