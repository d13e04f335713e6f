// A small HTTP/1.1 client for plain (unencrypted) requests to local peers, such as the core's
// REST controller on 127.0.0.1. It exists so that the commands that only talk to the core never
// load the HTTPS stack: one request per connection, no redirects followed, no proxy, no TLS.
//
// Every wait (connect, write, read) is bounded by the request's deadline. A response body is
// read up to a cap and cut there; reading stops at the cap, the rest is never received.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/sys/sys.h"

namespace tavo::httpplain {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

using sys::Fd;

// The stream ended where a status line, a header or the rest of a body was still due (Go's
// io.ErrUnexpectedEOF); test for it with is().
inline const Error ErrUnexpectedEOF{"unexpected EOF"};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string host = "127.0.0.1";  // a numeric address or a name (resolved without a deadline)
  int port = 80;
  std::string target = "/";  // origin form: path and query, already escaped
  Headers headers;           // sent in order after Host; Content-Length is added for a body
  std::optional<std::string> body;
  Deadline deadline = Deadline::max();
  std::size_t maxBody = static_cast<std::size_t>(-1);
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;          // the body was cut at maxBody
  std::optional<Error> bodyError;  // the body could not be read to its end (deadline, reset)
};

// The first value of a header, matched without regard to case.
std::optional<std::string_view> header(const Headers& headers, std::string_view name);

// One exchange. Fails when the connection cannot be made, the request cannot be written or the
// status line and headers do not arrive complete and well-formed before the deadline; a failure
// while reading the body is reported in Response::bodyError with what was read so far.
Result<Response> send(const Request& req);

// The response side of HTTP/1.1 over any byte stream (a socket here, a TLS session in the
// HTTPS transport): `read` fills a buffer and returns the count, 0 at the end of the stream.
// Bytes read past what was parsed stay in `pending`.
struct ResponseReader {
  std::function<Result<std::size_t>(char* buf, std::size_t cap)> read;
  std::string pending;
  bool eof = false;

  Result<bool> fill();                          // false at the end of the stream
  Result<std::string> line(std::size_t limit);  // one line without its CR LF
};

// The status line and headers of the final response (interim 1xx answers are skipped). An
// answer whose framing headers contradict each other (two different Content-Length values, or
// Content-Length beside Transfer-Encoding: chunked) is refused as malformed.
Result<Response> readHead(ResponseReader& r);

// The body of `resp` as framed by its headers (chunked, Content-Length, or to the end of the
// stream), kept up to `maxBody` bytes: at the cap the body is cut, `truncated` set, and nothing
// more is read. No body for HEAD, 1xx, 204 and 304.
Status readBody(ResponseReader& r, std::string_view method, std::size_t maxBody, Response& resp);

// Reads the answer to `req` (status line, headers, body as send reads them) from a descriptor
// the request was written to; the request's method, deadline and body cap apply.
Result<Response> readResponse(int fd, const Request& req);

// A connected TCP socket (blocking mode) to host:port, or the failure, within the deadline.
Result<Fd> dial(const std::string& host, int port, Deadline deadline);

// Waits until fd is readable (POLLIN) or writable, within the deadline. False on timeout.
bool waitReady(int fd, bool forWrite, Deadline deadline);

}  // namespace tavo::httpplain
