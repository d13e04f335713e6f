// Latency of nodes without a core: the time a plain TCP handshake with each node's server
// takes, many at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/http/conn.h"

namespace tavo::ping {

using Clock = std::chrono::steady_clock;

// A node's server as the profile writes it.
struct Target {
  std::string Name;  // the key of the result
  std::string Host;  // a host name or an IP address (IPv6 without brackets)
  int Port = 0;
};

// One socket address a host name resolved to.
using Address = http::detail::Address;

// Resolves a host for a TCP connection; it may block for as long as the system resolver
// takes. Empty when the name does not resolve.
using Resolver = std::function<std::vector<Address>(const std::string& host, int port)>;

// The transport's resolver: literals, the hosts file, then the system's (or, in a fully static
// build, DNS to the servers of /etc/resolv.conf).
std::vector<Address> systemResolve(const std::string& host, int port);

// Times the TCP handshake with each target, up to `concurrency` at once, each attempt (name
// lookup included) bounded by `timeout` and by the deadline; a slot is free again when its
// attempt's time is up, even while a lookup that cannot be interrupted still runs on its own.
// Targets not started by the deadline are skipped. The result holds the targets that
// answered: whole milliseconds, at least 1.
std::map<std::string, std::int64_t> TCP(Clock::time_point deadline, const std::vector<Target>& targets,
                                        std::chrono::milliseconds timeout, int concurrency,
                                        const Resolver& resolve = systemResolve);

// "host:port", or "[host]:port" for an IPv6 address.
std::string address(const Target& t);

}  // namespace tavo::ping
