/*
 * Writes a request to a freshly dialled socket and parses the reply out of one growing buffer.
 * send dials, writes head and body as a single string, then readResponse wraps the descriptor in a
 * ResponseReader that readHead and readBody share. That order matters: readHead stops right after
 * the blank line, and body bytes that arrived with the headers wait in pending for readBody.
 * Socket waits go through waitReady, which recomputes the time left from one absolute deadline, so
 * retries and slow peers do not extend it.
 */
#include "platform/httpplain/httpplain.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::httpplain {

using sys::errnoText;

namespace {

// Converts the deadline to a poll timeout. Deadline::max() becomes -1, which makes poll wait
// indefinitely. With 0.2 ms left the result is 1, not 0.
int remainingMs(Deadline deadline) {
  if (deadline == Deadline::max()) return -1;
  // Rounded up: a wait never ends before its deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Zero still lets poll look once, so data that is already there is accepted even after the
  // deadline.
  if (left <= 0) return 0;
  // The clamp comes before the cast because a distant deadline can hold more milliseconds than an
  // int.
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

const Error& timeoutError() {
  static const Error e("i/o timeout");
  return e;
}

// Reads what is available into buf, waiting within the deadline. 0 means end of stream.
Result<std::size_t> readSome(int fd, char* buf, std::size_t cap, Deadline deadline) {
  for (;;) {
    // Waiting comes first because dial hands out blocking sockets, on which a bare recv could
    // outlast the deadline.
    if (!waitReady(fd, false, deadline)) return fail(timeoutError());
    const ssize_t n = ::recv(fd, buf, cap, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    // These errors mean nothing was read, so the loop polls again with whatever time remains.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return fail("read: " + errnoText(errno));
  }
}

Status writeAll(int fd, std::string_view data, Deadline deadline) {
  std::size_t off = 0;
  while (off < data.size()) {
    if (!waitReady(fd, true, deadline)) return fail(timeoutError());
    // MSG_DONTWAIT makes a large send take just what fits in the socket buffer; on a blocking
    // socket it could otherwise stall past the deadline. MSG_NOSIGNAL turns a closed peer into an
    // EPIPE error instead of a SIGPIPE that would kill the process.
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail("write: " + errnoText(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

// Accepts a number only if it fills the whole text: "12x", "-1", an empty string and a value too
// large for size_t all give nullopt. In base 16, "1a" gives 26.
std::optional<std::size_t> parseSize(std::string_view s, int base) {
  std::size_t v = 0;
  const auto* end = s.data() + s.size();
  const auto r = std::from_chars(s.data(), end, v, base);
  if (r.ec != std::errc() || r.ptr != end || s.empty()) return std::nullopt;
  return v;
}

constexpr std::size_t kMaxHeaderBytes = 1 << 20;

// Headers that disagree on where the body ends let a server (or whoever sits in the middle)
// have one answer read as two: two different Content-Length values, or a length beside the
// chunked coding, make the answer malformed.
Status checkFraming(const Headers& headers) {
  // Views into the headers' own strings, which stay unchanged during the loop.
  std::optional<std::string_view> length;
  bool chunked = false;
  for (const auto& [k, v] : headers) {
    const std::string name = text::asciiLower(k);
    if (name == "content-length") {
      const std::string_view value = text::trimSpace(v);
      // Values are compared as trimmed text, so a repeated "5" passes, while "5" beside "05"
      // counts as a conflict.
      if (length && *length != value) {
        return fail("malformed HTTP response: conflicting Content-Length headers " + text::quote(*length) +
                    " and " + text::quote(value));
      }
      length = value;
    } else if (name == "transfer-encoding" && text::asciiLower(v).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  if (length && chunked)
    return fail("malformed HTTP response: Content-Length with Transfer-Encoding chunked");
  return {};
}

}  // namespace

Result<Response> readHead(ResponseReader& c) {
  // Runs on across interim answers, so the header limit covers them all together and a peer cannot
  // keep the loop going with endless 1xx replies.
  std::size_t used = 0;
  for (;;) {
    // Created anew for each answer, which drops the headers of an interim one.
    Response resp;
    auto status = c.line(kMaxHeaderBytes);
    if (!status) return fail(status.error());
    used += status->size();
    // "HTTP/1.1 200 OK"
    const auto f = text::fields(*status);
    if (f.size() < 2 || !text::startsWith(f[0], "HTTP/") || f[1].size() != 3) {
      return fail("malformed HTTP response " + text::quote(*status));
    }
    const auto code = parseSize(f[1], 10);
    if (!code) return fail("malformed HTTP status code " + text::quote(f[1]));
    resp.status = static_cast<int>(*code);
    for (;;) {
      auto l = c.line(kMaxHeaderBytes);
      if (!l) return fail(l.error());
      used += l->size();
      if (used > kMaxHeaderBytes) return fail("malformed HTTP response: header too large");
      if (l->empty()) break;
      const auto colon = l->find(':');
      if (colon == std::string::npos) return fail("malformed MIME header line: " + *l);
      // Only the first colon splits, so a value such as "localhost:80" stays whole. The name keeps
      // its case; header() folds it on lookup.
      resp.headers.emplace_back(l->substr(0, colon),
                                std::string(text::trimSpace(std::string_view(*l).substr(colon + 1))));
    }
    // Interim answers (100 Continue and the like) precede the real one.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
    if (auto st = checkFraming(resp.headers); !st) return fail(st.error());
    return resp;
  }
}

// Appends up to `want` body bytes (bounded by the cap) from the connection.
namespace {

// Moves want bytes from pending to the body, refilling as needed. The stream ending early is an
// error, but reaching the cap is a success with truncated set.
Status readExact(ResponseReader& c, std::size_t want, Response& resp, std::size_t cap) {
  while (want > 0) {
    if (c.pending.empty()) {
      auto more = c.fill();
      if (!more) return fail(more.error());
      if (!*more) return fail(ErrUnexpectedEOF);
    }
    const std::size_t take = std::min(want, c.pending.size());
    // Cannot wrap below zero as long as the body starts within the cap, since no append here goes
    // beyond room. With a cap of 10 and 8 bytes held, a piece of 5 adds 2 and is cut, while a
    // piece of 2 fits exactly and is not marked truncated.
    const std::size_t room = cap - resp.body.size();
    if (take > room) {
      resp.body.append(c.pending, 0, room);
      resp.truncated = true;
      return {};
    }
    resp.body.append(c.pending, 0, take);
    c.pending.erase(0, take);
    want -= take;
  }
  return {};
}

}  // namespace

Status readBody(ResponseReader& c, std::string_view method, std::size_t cap, Response& resp) {
  // Must precede the framing checks: a HEAD or 304 reply may carry a Content-Length with no bytes
  // behind it, and reading would wait for them.
  if (method == "HEAD" || resp.status == 204 || resp.status == 304 || resp.status < 200) return {};
  const auto te = header(resp.headers, "Transfer-Encoding");
  if (te && text::asciiLower(*te) == "chunked") {
    for (;;) {
      auto sizeLine = c.line(4096);
      if (!sizeLine) return fail(sizeLine.error());
      std::string_view sz = *sizeLine;
      // Drops chunk extensions: "1a;name=x" leaves "1a", a chunk of 26 bytes.
      if (const auto semi = sz.find(';'); semi != std::string_view::npos) sz = sz.substr(0, semi);
      const auto n = parseSize(text::trimSpace(sz), 16);
      if (!n) return fail("malformed chunked encoding");
      // The last chunk ends the body; any trailer lines after it are left unread.
      if (*n == 0) return {};
      if (auto st = readExact(c, *n, resp, cap); !st) return st;
      // After a cut the stream stands in the middle of a chunk, so looking for the closing CR LF
      // would misread data as framing.
      if (resp.truncated) return {};
      auto crlf = c.line(2);
      if (!crlf) return fail(crlf.error());
      if (!crlf->empty()) return fail("malformed chunked encoding");
    }
  }
  if (const auto cl = header(resp.headers, "Content-Length")) {
    const auto n = parseSize(text::trimSpace(*cl), 10);
    if (!n) return fail("bad Content-Length " + text::quote(*cl));
    return readExact(c, *n, resp, cap);
  }
  // No length: the body runs to the end of the connection.
  for (;;) {
    if (!c.pending.empty()) {
      const std::size_t room = cap - resp.body.size();
      if (c.pending.size() > room) {
        resp.body.append(c.pending, 0, room);
        resp.truncated = true;
        return {};
      }
      resp.body += c.pending;
      c.pending.clear();
    }
    auto more = c.fill();
    if (!more) return fail(more.error());
    if (!*more) return {};
  }
}

Result<bool> ResponseReader::fill() {
  char buf[16384];
  auto n = read(buf, sizeof buf);
  if (!n) return fail(n.error());
  if (*n == 0) {
    eof = true;
    return false;
  }
  pending.append(buf, *n);
  return true;
}

// Takes one line off the front of pending: "a\r\nb" returns "a" and leaves "b". A bare LF also
// ends a line. The limit is tested only while no LF is buffered, so it bounds what piles up during
// the wait rather than the returned length.
Result<std::string> ResponseReader::line(std::size_t limit) {
  for (;;) {
    const auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      return l;
    }
    if (pending.size() > limit) return fail("malformed HTTP response: line too long");
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail(ErrUnexpectedEOF);
  }
}

std::optional<std::string_view> header(const Headers& headers, std::string_view name) {
  const std::string want = text::asciiLower(name);
  for (const auto& [k, v] : headers) {
    if (text::asciiLower(k) == want) return std::string_view(v);
  }
  return std::nullopt;
}

bool waitReady(int fd, bool forWrite, Deadline deadline) {
  for (;;) {
    pollfd p{fd, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, remainingMs(deadline));
    if (r > 0) return true;  // errors and hang-ups surface in the following call
    if (r == 0) return false;
    // Other poll failures count as ready, so that the caller's next socket call reports the error
    // instead of a false timeout.
    if (errno != EINTR) return true;
  }
}

Result<Fd> dial(const std::string& host, int port, Deadline deadline) {
  const std::string hostPort = url::joinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return fail("dial tcp " + hostPort + ": lookup " + host + ": " + ::gai_strerror(rc));
  }
  std::string lastErr = "no address";
  // Holds a failure until some address connects, which also covers an empty address list.
  Result<Fd> out = fail("dial tcp " + hostPort + ": " + lastErr);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd.valid()) {
      lastErr = "socket: " + errnoText(errno);
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS and EINTR both leave the connection being set up in the background, so they go
    // on to the wait below.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      lastErr = "connect: " + errnoText(errno);
      continue;
    }
    if (rc != 0) {
      if (!waitReady(fd.get(), true, deadline)) {
        lastErr = "i/o timeout";
        // The deadline is shared by all addresses, so none is left for the next one.
        break;
      }
      // Writability only says that the attempt has finished; SO_ERROR tells whether it succeeded.
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        lastErr = "connect: " + errnoText(soErr);
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Back to blocking mode: every wait goes through poll with the deadline anyway, and
    // callers that hand the socket on (a proxy relay) expect ordinary semantics.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    out = std::move(fd);
    break;
  }
  ::freeaddrinfo(res);
  // The text is built again because lastErr now names the latest failure, not the initial "no
  // address".
  if (!out.has_value() || !out->valid()) return fail("dial tcp " + hostPort + ": " + lastErr);
  return out;
}

Result<Response> send(const Request& req) {
  // A request whose deadline has passed is never sent.
  if (Clock::now() >= req.deadline) return fail(timeoutError());
  auto fd = dial(req.host, req.port, req.deadline);
  if (!fd) return fail(fd.error());

  std::string head = req.method + " " + req.target + " HTTP/1.1\r\nHost: ";
  head += url::joinHostPort(req.host, req.port);
  head += "\r\n";
  for (const auto& [k, v] : req.headers) head += k + ": " + v + "\r\n";
  // A body that is present but empty still sends "Content-Length: 0"; an absent one sends no
  // length.
  if (req.body) head += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
  // Asks the server to close after its answer, which lets a body without a length end at the end
  // of the stream.
  head += "Connection: close\r\n\r\n";
  if (req.body) head += *req.body;
  if (auto st = writeAll(fd->get(), head, req.deadline); !st) return fail(st.error());

  return readResponse(fd->get(), req);
}

Result<Response> readResponse(int fd, const Request& req) {
  ResponseReader c{[fd, &req](char* buf, std::size_t cap) { return readSome(fd, buf, cap, req.deadline); }};
  auto resp = readHead(c);
  if (!resp) return fail(resp.error());
  // A body failure does not discard the answer: status, headers and the bytes read so far are
  // still returned, so callers need to check bodyError as well as the result.
  if (auto st = readBody(c, req.method, req.maxBody, *resp); !st) resp->bodyError = st.error();
  return resp;
}

}  // namespace tavo::httpplain
