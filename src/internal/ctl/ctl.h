// The controller client: a small typed client for the part of the core's REST controller the
// program uses (mode, reload, proxies and selection, connections, latency probes).
//
// The controller is plain HTTP/1.1 on 127.0.0.1 at the brand's controller port; every request
// carries "Authorization: Bearer <secret>", is bounded by the caller's deadline and by the
// client's own time limit (8 s), reads at most 32 MiB of the answer and never follows a redirect.
// A Client is an immutable record: safe to use from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace tavo::ctl {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// The most of an answer that is read; the rest is cut off.
inline constexpr std::size_t kMaxBody = 32u << 20;
// The number of parallel probes of NodesDelay.
inline constexpr int kDelayWorkers = 12;

// A node or group as the controller describes it; other members are ignored.
struct Proxy {
  std::string Name;
  std::string Type;
  std::string Now;               // a group's member in use
  std::vector<std::string> All;  // a group's members in order
  bool IsGroup() const { return !All.empty(); }
};

struct Metadata {
  std::string Network, Type, SourceIP, DstIP, DstPort, Host, Sniff, Process;
};

// A live connection.
struct Conn {
  std::string ID;
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::string Start;                // the controller's time stamp, passed through
  std::vector<std::string> Chains;  // the proxies it goes through
  std::string Rule;
  std::string Payload;
  Metadata Meta;
};

struct Totals {
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
};

struct Connections {
  Totals totals;
  std::vector<Conn> conns;
};

// Where and how requests go. The address is fixed to the controller; tests may point it
// at a port of their own.
struct HTTPClient {
  std::chrono::milliseconds timeout{8000};
  std::string host = "127.0.0.1";
  int port = 0;
};

// The payload of an error for a status outside 2xx: the status and the core's own reason (the
// "message" member of its JSON answer, empty when it gave none). Callers test the kind with
// `err.as<HTTPError>()`, never the text.
struct HTTPError {
  int Status = 0;
  std::string Message;
};

// No answer at all: refused, reset, the time limit or the deadline (test with is()).
inline const Error ErrUnreachable{"controller unreachable"};

// How long a reload may take before the client gives up on its answer: the core parses the new
// configuration inside the request, and a rule that needs geodata makes it download the file
// first, for up to 90 s.
inline constexpr std::chrono::milliseconds kReloadTimeout{100000};

struct Client {
  std::string secret;
  HTTPClient hc;

  // The one transport routine: the answer's bytes for a 2xx status. Errors: ErrUnreachable
  // (no answer, refused, time limit or deadline; no cause attached),
  // "controller read failed", "controller HTTP %d" followed by ": " and the core's message
  // when it gave one (payload HTTPError).
  Result<std::string> doRequest(Deadline ctx, const std::string& method, const std::string& path,
                                const std::optional<json::Value>& body = std::nullopt) const;

  Result<std::string> Mode(Deadline ctx) const;  // lower case
  Status SetMode(Deadline ctx, const std::string& mode) const;
  // Sends the whole runtime configuration file inline ("read runtime config: %w" when it
  // cannot be read) and waits for the core's answer up to kReloadTimeout (or the deadline).
  Status Reload(Deadline ctx, const std::string& runtimePath) const;
  Result<std::map<std::string, Proxy>> Proxies(Deadline ctx) const;
  Result<Proxy> GetProxy(Deadline ctx, const std::string& name) const;
  Status Select(Deadline ctx, const std::string& group, const std::string& member) const;
  Result<Totals> Traffic(Deadline ctx) const;
  Result<Connections> GetConnections(Deadline ctx) const;
  // An empty id closes every connection.
  Status CloseConnection(Deadline ctx, const std::string& id) const;
  // Closes the connections whose chain holds one of the names; the number closed.
  Result<int> CloseVia(Deadline ctx, const std::vector<std::string>& names) const;
  // One latency probe through the named proxy, with a time limit of timeoutMs + 3 s.
  Result<std::int64_t> ProxyDelay(Deadline ctx, const std::string& name, const std::string& testURL,
                                  int timeoutMs) const;
  // Probes the names (DIRECT and REJECT skipped) with 12 workers; the names that answered.
  // Names not handed out before the deadline are not tested.
  std::map<std::string, std::int64_t> NodesDelay(Deadline ctx, const std::vector<std::string>& names,
                                                 const std::string& testURL, int timeoutMs) const;
};

// A client for the controller at the brand's controller port.
Client New(std::string secret);

// The path segment form of a name: letters, digits and - _ . ~ $ & + : = @ stay, every
// other byte becomes %XX.
std::string escapeSegment(const std::string& name);
// "/proxies/<name>/delay?timeout=<ms>&url=<form-encoded url>".
std::string delayPath(const std::string& name, const std::string& testURL, int timeoutMs);

// The status of a controller answer outside 2xx along the error's chain, or 0 (no answer at all).
int HTTPStatus(const Error& err);

}  // namespace tavo::ctl
