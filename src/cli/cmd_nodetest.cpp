// `node test`: how quickly the nodes of a group answer, measured by the running core through
// each node, or, with the core stopped, as the TCP handshake with each node's server.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "app.h"
#include "internal/brand/brand.h"
#include "internal/ping/ping.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

constexpr int kURLTimeoutMs = 5000;
constexpr auto kTCPTimeout = std::chrono::seconds(2);
constexpr int kTCPConcurrency = 48;
constexpr auto kTCPDeadline = std::chrono::seconds(14);

// The time `node test` gives the core for a group of that many members: a 6-second round per
// 12 members plus one, at most 25 seconds.
std::chrono::seconds urlTestBudget(std::size_t members) {
  const auto rounds = static_cast<std::int64_t>((members + ctl::kDelayWorkers - 1) / ctl::kDelayWorkers);
  return std::chrono::seconds(std::min<std::int64_t>((rounds + 1) * 6, 25));
}

}  // namespace

Status app::nodeTest(const std::string& groupArg) {
  auto inventory = inspectCached();
  if (!inventory) return fail(inventory.error());
  const std::string group = groupArg.empty() ? inventory->MainGroup : groupArg;
  std::vector<std::string> members;
  bool found = false;
  for (const auto& gr : inventory->Groups) {
    if (gr.Name == group) {
      members = gr.Proxies;  // the last of equal names counts
      found = true;
    }
  }
  if (!found || members.empty()) {
    if (group != inventory->MainGroup) {
      return fail(fmt::format("unknown group {} (see: {} group list)", text::quote(group), brand::CLIName));
    }
    members = inventory->Options;
  }

  std::string method;
  std::size_t tested = 0;
  std::map<std::string, std::int64_t> delays;
  if (const std::string secret = runningSecret(); !secret.empty()) {
    method = "url";
    // The core is never asked about DIRECT and REJECT: they are not counted as tested either.
    tested = static_cast<std::size_t>(std::count_if(
        members.begin(), members.end(), [](const std::string& m) { return m != "DIRECT" && m != "REJECT"; }));
    delays = ctl::New(secret).NodesDelay(ctl::Clock::now() + urlTestBudget(members.size()), members,
                                         brand::config::kDelayTestURL, kURLTimeoutMs);
  } else {
    method = "tcp";
    auto profile = st->LoadProfile();
    if (!profile) return fail(profile.error());
    const std::vector<patch::Landing> landing = patchLanding(loadLanding());
    const store::State s = st->LoadState();
    auto endpoints = patch::Endpoints(*profile, landing, brand::CarrierTags() && !s.Tags);
    if (!endpoints) return fail(endpoints.error());
    std::vector<ping::Target> targets;
    for (const auto& m : members) {
      if (auto it = endpoints->find(m); it != endpoints->end())
        targets.push_back({m, it->second.Host, it->second.Port});
    }
    tested = targets.size();
    delays = ping::TCP(ping::Clock::now() + kTCPDeadline, targets, kTCPTimeout, kTCPConcurrency);
  }

  if (g.json) {
    json::Value v = json::Value::object();
    v.add("group", json::Value::string(group));
    v.add("method", json::Value::string(method));
    v.add("tested", json::Value::number(static_cast<std::int64_t>(tested)));
    json::Value d = json::Value::object();
    for (const auto& [name, ms] : delays) d.add(name, json::Value::number(ms));
    v.add("delays", std::move(d));
    return printJSON(v);
  }
  std::vector<std::pair<std::string, std::int64_t>> order(delays.begin(), delays.end());
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::string lines;
  for (const auto& [name, ms] : order) lines += fmt::format("{:6d} ms  {}\n", ms, shown(name));
  writeOut(lines);
  infof("{}: {}/{} reachable ({} test)", group, delays.size(), tested, method);
  return {};
}

}  // namespace tavo
