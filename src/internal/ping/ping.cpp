#include "internal/ping/ping.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/sys/sys.h"
#include "platform/url/url.h"

namespace tavo::ping {
namespace {

// One non-blocking connect to one address, waited for until `until`.
bool connectOnce(const Address& a, Clock::time_point until) {
  const sys::Fd s(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s.valid()) return false;
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{s.get(), POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

// The resolver's answer, or none when `until` comes first. The lookup runs on a thread of its
// own that finishes by itself when it is given up on; what it finds then is dropped.
std::optional<std::vector<Address>> lookup(const Resolver& resolve, const Target& t,
                                           Clock::time_point until) {
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::vector<Address>> found;
  };
  const auto p = std::make_shared<Pending>();
  std::thread([p, resolve, host = t.Host, port = t.Port] {
    auto found = resolve(host, port);
    std::lock_guard lk(p->mu);
    p->found = std::move(found);
    p->cv.notify_all();
  }).detach();
  std::unique_lock lk(p->mu);
  p->cv.wait_until(lk, until, [&] { return p->found.has_value(); });
  return std::move(p->found);
}

// The handshake time with the target in whole milliseconds (at least 1), or none.
std::optional<std::int64_t> timeHandshake(const Resolver& resolve, const Target& t, Clock::time_point until) {
  const auto start = Clock::now();
  const auto found = lookup(resolve, t, until);
  if (!found) return std::nullopt;
  for (const Address& a : *found) {
    if (Clock::now() >= until) return std::nullopt;
    if (connectOnce(a, until)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      return std::max<std::int64_t>(ms, 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<Address> systemResolve(const std::string& host, int port) {
  // No limit of its own: the attempt that asked gives up on it at its own time limit.
  const http::Context ctx;
  const http::detail::Waiter w(ctx, std::nullopt);
  auto found = http::detail::resolve(host, port, w);
  return found ? std::move(*found) : std::vector<Address>{};
}

std::string address(const Target& t) {
  return url::joinHostPort(t.Host, t.Port);
}

std::map<std::string, std::int64_t> TCP(Clock::time_point deadline, const std::vector<Target>& targets,
                                        std::chrono::milliseconds timeout, int concurrency,
                                        const Resolver& resolve) {
  // Shared with the attempts, which may outlive the call by a moment: each ends at its own
  // time limit, and a name lookup still running then is left to finish on its own.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, std::int64_t> result;
    int running = 0;
  };
  const auto shared = std::make_shared<Shared>();
  const int slots = std::max(concurrency, 1);
  for (const Target& t : targets) {
    {
      std::unique_lock lk(shared->mu);
      shared->cv.wait_until(lk, deadline, [&] { return shared->running < slots; });
      if (Clock::now() >= deadline || shared->running >= slots) break;
      ++shared->running;
    }
    const auto until = std::min(Clock::now() + timeout, deadline);
    std::thread([shared, t, until, resolve] {
      const auto ms = timeHandshake(resolve, t, until);
      std::lock_guard lk(shared->mu);
      if (ms) shared->result[t.Name] = *ms;
      --shared->running;
      shared->cv.notify_all();
    }).detach();
  }
  std::unique_lock lk(shared->mu);
  shared->cv.wait_until(lk, deadline, [&] { return shared->running == 0; });
  return shared->result;
}

}  // namespace tavo::ping
