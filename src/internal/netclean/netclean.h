// What a core in TUN or transparent mode leaves in the kernel when it dies without cleaning
// up (an out-of-memory kill, a crash, SIGKILL after a stop that timed out): the nftables table
// "inet mihomo" (transparent mode: every LAN connection redirected to a port nobody listens
// on, LAN DNS sent to an address that is gone), its policy rules of priorities 9000 to 9010
// that look up table 2022 (IPv4 and IPv6), and a "Meta" link that nothing holds any more.
//
// Sweep finds exactly those and removes them with the `nft` and `ip` tools (argument vectors,
// no shell). It removes nothing while any process holds a TUN device named "Meta": a live core,
// ours or another client's, owns that state. Which data directory may ask for a sweep is the
// caller's decision.
#pragma once

#include <string>
#include <vector>

namespace tavo::netclean {

inline constexpr const char* kTable = "mihomo";  // nftables family inet
inline constexpr const char* kLink = "Meta";     // the core's TUN device
inline constexpr int kRuleTable = 2022;          // routing table of the TUN routes
inline constexpr int kFirstPriority = 9000, kLastPriority = 9010;

// Where the sweep looks and what it runs.
struct Env {
  std::string root = "/";  // prefix of /proc and /sys
  std::string nft;         // absolute paths of the tools; empty when absent
  std::string ip;
};

// The machine's own: the tools found in PATH and the usual system folders.
Env System(const std::string& root);

// Some process holds a TUN device of this name open (its /proc/PID/fdinfo says "iff:\tNAME").
bool TunHeld(const std::string& root, const std::string& name);

// One policy rule as `ip rule show` lists it, when it is one of the core's: a priority in
// 9000..9010 and "lookup 2022". The priority, or 0.
int CorePriority(const std::string& line);

struct Report {
  std::vector<std::string> removed;  // what went, in words ("nftables table inet mihomo" ...)
  std::vector<std::string> notes;    // what could not be checked or removed, and why
};

// Removes the leftovers described above, unless a process holds the "Meta" TUN device.
Report Sweep(const Env& env);

}  // namespace tavo::netclean
