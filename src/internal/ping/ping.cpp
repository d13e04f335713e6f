#include "internal/ping/ping.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace tavo::ping {
namespace {

// A socket descriptor closed at scope exit.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list != nullptr) ::freeaddrinfo(list);
  }
};

// One non-blocking connect to one address, waited for until `until`.
bool connectOnce(const addrinfo& a, Clock::time_point until) {
  Socket s(::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
  if (s.fd < 0) return false;
  if (::connect(s.fd, a.ai_addr, a.ai_addrlen) == 0) return true;
  if (errno != EINPROGRESS) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{s.fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;
    int err = 0;
    socklen_t len = sizeof err;
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
}

// The handshake time with the target in whole milliseconds (at least 1), or none.
std::optional<std::int64_t> timeHandshake(const Target& t, Clock::time_point until) {
  const auto start = Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo found;
  const std::string port = std::to_string(t.Port);
  if (::getaddrinfo(t.Host.c_str(), port.c_str(), &hints, &found.list) != 0) return std::nullopt;
  for (const addrinfo* a = found.list; a != nullptr; a = a->ai_next) {
    if (Clock::now() >= until) return std::nullopt;
    if (connectOnce(*a, until)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      return std::max<std::int64_t>(ms, 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string address(const Target& t) {
  const std::string port = std::to_string(t.Port);
  return t.Host.find(':') != std::string::npos ? "[" + t.Host + "]:" + port : t.Host + ":" + port;
}

std::map<std::string, std::int64_t> TCP(Clock::time_point deadline, const std::vector<Target>& targets,
                                        std::chrono::milliseconds timeout, int concurrency) {
  // Shared with the tests, which may outlive the call: a name lookup cannot be interrupted,
  // so a test still resolving at the deadline is left to finish on its own.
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
    std::thread([shared, t, until] {
      const auto ms = timeHandshake(t, until);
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
