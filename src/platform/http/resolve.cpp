// Name resolution for the HTTPS transport. A dynamic build asks the system resolver
// (getaddrinfo, so nsswitch.conf holds), on a helper thread so that the request's deadline
// and stop requests still end the wait. A fully static build cannot: static glibc loads its
// NSS modules at run time, and a router has no glibc to load them from. It reads the hosts
// file itself and asks the DNS servers of /etc/resolv.conf directly.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "platform/http/conn.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::http::detail {

namespace {

constexpr const char* kHostsFile = "/etc/hosts";
constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr auto kDnsTimeout = std::chrono::seconds(5);

std::optional<Address> literal(const std::string& host, int port) {
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in);
    return a;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::string slurp(const char* path) {
  std::string out;
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0 || out.size() > (1u << 20)) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// IPv4 first: a router's uplink often has no IPv6 route, and a dead address costs a time-out.
void ipv4First(std::vector<Address>& v) {
  std::stable_partition(v.begin(), v.end(), [](const Address& a) { return a.addr.ss_family == AF_INET; });
}

#ifndef TAVO_OWN_RESOLVER
// getaddrinfo on a helper thread. The thread owns its half of a pipe and the result; a caller
// that gives up leaves it to finish on its own.
struct Lookup {
  std::mutex mu;
  bool done = false;
  int rc = 0;
  std::vector<Address> addrs;
  Fd readEnd;
  Fd writeEnd;
};

Result<std::vector<Address>> systemLookup(const std::string& host, int port, const Waiter& w) {
  auto job = std::make_shared<Lookup>();
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return fail("lookup " + host + ": " + sys::errnoText(errno));
  job->readEnd.reset(p[0]);
  job->writeEnd.reset(p[1]);
  std::thread([job, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    std::vector<Address> out;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      Address a;
      std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
      a.len = ai->ai_addrlen;
      out.push_back(a);
    }
    if (res != nullptr) ::freeaddrinfo(res);
    std::lock_guard lock(job->mu);
    job->rc = rc;
    job->addrs = std::move(out);
    job->done = true;
    [[maybe_unused]] auto n = ::write(job->writeEnd.get(), "x", 1);
  }).detach();
  for (;;) {
    {
      std::lock_guard lock(job->mu);
      if (job->done) {
        if (job->rc == EAI_NONAME || job->rc == EAI_NODATA) return fail("lookup " + host + ": no such host");
        if (job->rc != 0) return fail("lookup " + host + ": " + ::gai_strerror(job->rc));
        if (job->addrs.empty()) return fail("lookup " + host + ": no such host");
        return job->addrs;
      }
    }
    if (auto st = w.wait(job->readEnd.get(), POLLIN); !st) return fail(st.error());
  }
}
#endif

// ---- DNS messages ---------------------------------------------------------------------------

std::string encodeQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::string q;
  q += static_cast<char>(id >> 8);
  q += static_cast<char>(id & 0xff);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);  // RD, one question
  std::size_t start = 0;
  while (start < name.size()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q += static_cast<char>(dot - start);
    q += name.substr(start, dot - start);
    start = dot + 1;
  }
  q += '\0';
  q += static_cast<char>(type >> 8);
  q += static_cast<char>(type & 0xff);
  q += std::string("\x00\x01", 2);  // class IN
  return q;
}

// Skips a (possibly compressed) name; false when it runs off the message.
bool skipName(std::string_view m, std::size_t& off) {
  while (off < m.size()) {
    const auto len = static_cast<unsigned char>(m[off]);
    if (len == 0) {
      ++off;
      return true;
    }
    if ((len & 0xc0) == 0xc0) {
      off += 2;
      return off <= m.size();
    }
    off += 1 + len;
  }
  return false;
}

uint16_t be16(std::string_view m, std::size_t off) {
  return static_cast<uint16_t>((static_cast<unsigned char>(m[off]) << 8) |
                               static_cast<unsigned char>(m[off + 1]));
}

enum class Rcode { Ok, NoName, Fail };

// The A and AAAA records of an answer to query `id`; nullopt when it is not that answer.
std::optional<Rcode> parseAnswer(std::string_view m, uint16_t id, int port, std::vector<Address>& out) {
  if (m.size() < 12 || be16(m, 0) != id || (static_cast<unsigned char>(m[2]) & 0x80) == 0)
    return std::nullopt;
  const int rcode = static_cast<unsigned char>(m[3]) & 0x0f;
  if (rcode == 3) return Rcode::NoName;
  if (rcode != 0) return Rcode::Fail;
  const uint16_t qd = be16(m, 4);
  const uint16_t an = be16(m, 6);
  std::size_t off = 12;
  for (int i = 0; i < qd; ++i) {
    if (!skipName(m, off) || off + 4 > m.size()) return Rcode::Fail;
    off += 4;
  }
  for (int i = 0; i < an; ++i) {
    if (!skipName(m, off) || off + 10 > m.size()) return Rcode::Fail;
    const uint16_t type = be16(m, off);
    const uint16_t len = be16(m, off + 8);
    off += 10;
    if (off + len > m.size()) return Rcode::Fail;
    Address a;
    if (type == 1 && len == 4) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&v4->sin_addr, m.data() + off, 4);
      a.len = sizeof(sockaddr_in);
      out.push_back(a);
    } else if (type == 28 && len == 16) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(static_cast<uint16_t>(port));
      std::memcpy(&v6->sin6_addr, m.data() + off, 16);
      a.len = sizeof(sockaddr_in6);
      out.push_back(a);
    }
    off += len;
  }
  return Rcode::Ok;
}

// Asks one server for the A and AAAA records of one fully qualified name.
Result<Rcode> askServer(const std::string& server, const std::string& name, int port, const Waiter& w,
                        std::vector<Address>& out) {
  std::string host = server;
  int dnsPort = 53;
  if (auto lit = literal(host, dnsPort); !lit) {
    auto hostPort = url::splitHostPort(server);
    const std::optional<int> p = hostPort ? url::portNumber(hostPort->port) : std::nullopt;
    if (!p) return Rcode::Fail;
    host = std::move(hostPort->host);
    dnsPort = *p;
  }
  auto addr = literal(host, dnsPort);
  if (!addr) return Rcode::Fail;
  Fd fd(::socket(addr->addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr->addr), addr->len) != 0)
    return Rcode::Fail;
  static std::mutex rngMu;
  static std::mt19937 rng{std::random_device{}()};
  uint16_t ids[2];
  {
    std::lock_guard lock(rngMu);
    ids[0] = static_cast<uint16_t>(rng());
    ids[1] = static_cast<uint16_t>(ids[0] + 1);
  }
  const uint16_t types[2] = {1, 28};
  for (int i = 0; i < 2; ++i) {
    const std::string q = encodeQuery(ids[i], name, types[i]);
    if (::send(fd.get(), q.data(), q.size(), MSG_NOSIGNAL) < 0) return Rcode::Fail;
  }
  bool answered[2] = {false, false};
  std::optional<Rcode> result;
  const auto limit = Clock::now() + kDnsTimeout;
  while (!answered[0] || !answered[1]) {
    if (auto st = w.wait(fd.get(), POLLIN, limit); !st) {
      if (st.error().is(ErrDeadlineExceeded) || st.error().is(ErrCanceled)) return fail(st.error());
      break;  // this server's time is up
    }
    char buf[4096];
    const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return Rcode::Fail;  // refused: the next server
    }
    for (int i = 0; i < 2; ++i) {
      if (answered[i]) continue;
      if (auto rc = parseAnswer(std::string_view(buf, static_cast<std::size_t>(n)), ids[i], port, out)) {
        answered[i] = true;
        if (!result || *rc == Rcode::Ok) result = *rc;
      }
    }
  }
  if (!result) return Rcode::Fail;
  return *result;
}

}  // namespace

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

namespace {

// The whitespace-separated fields of each line of a configuration file that has at least two,
// with comments (from any of `comment` to the end of the line) left out.
std::vector<std::vector<std::string_view>> configLines(std::string_view file, std::string_view comment) {
  std::vector<std::vector<std::string_view>> out;
  std::size_t start = 0;
  while (start < file.size()) {
    auto end = file.find('\n', start);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(start, end - start);
    start = end + 1;
    if (const auto hash = line.find_first_of(comment); hash != std::string_view::npos)
      line = line.substr(0, hash);
    auto f = text::fields(line);
    if (f.size() >= 2) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

std::vector<std::string> hostsLookup(std::string_view hostsFile, std::string_view name) {
  std::vector<std::string> out;
  const std::string want = text::asciiLower(name);
  for (const auto& f : configLines(hostsFile, "#")) {
    for (std::size_t i = 1; i < f.size(); ++i) {
      if (text::asciiLower(f[i]) == want) {
        out.emplace_back(f[0]);
        break;
      }
    }
  }
  return out;
}

DnsConfig DnsConfig::parse(std::string_view conf) {
  DnsConfig c;
  for (const auto& f : configLines(conf, "#;")) {
    if (f[0] == "nameserver") {
      c.servers.emplace_back(f[1]);
    } else if (f[0] == "search" || f[0] == "domain") {
      c.search.clear();
      for (std::size_t i = 1; i < f.size(); ++i) c.search.emplace_back(f[i]);
    } else if (f[0] == "options") {
      for (std::size_t i = 1; i < f.size(); ++i) {
        if (f[i].starts_with("ndots:"))
          c.ndots = std::clamp(std::atoi(std::string(f[i].substr(6)).c_str()), 0, 15);
      }
    }
  }
  if (c.servers.empty()) c.servers = {"127.0.0.1", "::1"};  // as glibc and Go do
  return c;
}

Result<std::vector<Address>> dnsLookup(const std::string& host, int port, const DnsConfig& cfg,
                                       const Waiter& w) {
  std::string name = host;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty() || name.size() > 253) return fail("lookup " + host + ": no such host");
  // The names to try, in the order the resolver tries them.
  std::vector<std::string> names;
  const bool rooted = host.back() == '.';
  const auto dots = static_cast<int>(std::count(name.begin(), name.end(), '.'));
  if (rooted || dots >= cfg.ndots) names.push_back(name);
  if (!rooted) {
    for (const auto& s : cfg.search) names.push_back(name + "." + s);
    if (dots < cfg.ndots) names.push_back(name);
  }
  bool answered = false;  // some server gave an answer: "no such host" rather than a failure
  for (const auto& n : names) {
    for (const auto& server : cfg.servers) {
      std::vector<Address> out;
      auto rc = askServer(server, n, port, w, out);
      if (!rc) return fail(rc.error());
      if (*rc == Rcode::Ok && !out.empty()) {
        ipv4First(out);
        return out;
      }
      if (*rc == Rcode::Fail) continue;  // the next server
      answered = true;
      break;  // "no such name" (or no records): the next name
    }
  }
  if (!answered) return fail("lookup " + host + ": server misbehaving");
  return fail("lookup " + host + ": no such host");
}

Result<std::vector<Address>> resolve(const std::string& host, int port, const Waiter& w) {
  if (auto a = literal(host, port)) return std::vector<Address>{*a};
  const std::string lower = text::asciiLower(host);
  if (lower == "localhost" || lower.ends_with(".localhost")) {
    return std::vector<Address>{*literal("127.0.0.1", port), *literal("::1", port)};
  }
#ifdef TAVO_OWN_RESOLVER
  std::vector<Address> out;
  for (const auto& ip : hostsLookup(slurp(kHostsFile), host)) {
    if (auto a = literal(ip, port)) out.push_back(*a);
  }
  if (!out.empty()) {
    ipv4First(out);
    return out;
  }
  return dnsLookup(host, port, DnsConfig::parse(slurp(kResolvConf)), w);
#else
  (void)kHostsFile;
  (void)kResolvConf;
  (void)&slurp;
  return systemLookup(host, port, w);
#endif
}

}  // namespace tavo::http::detail
