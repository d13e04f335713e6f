// Latency of nodes without a core: the time a plain TCP handshake with each node's server
// takes, many at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tavo::ping {

using Clock = std::chrono::steady_clock;

// A node's server as the profile writes it.
struct Target {
  std::string Name;  // the key of the result
  std::string Host;  // a host name or an IP address (IPv6 without brackets)
  int Port = 0;
};

// Times the TCP handshake with each target, up to `concurrency` at once, each bounded by
// `timeout` and by the deadline; targets not started by the deadline are skipped. The result
// holds the targets that answered: whole milliseconds, at least 1.
std::map<std::string, std::int64_t> TCP(Clock::time_point deadline, const std::vector<Target>& targets,
                                        std::chrono::milliseconds timeout, int concurrency);

// "host:port", or "[host]:port" for an IPv6 address.
std::string address(const Target& t);

}  // namespace tavo::ping
