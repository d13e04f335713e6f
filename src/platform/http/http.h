// HTTPS client (HTTP/1.1 over OpenSSL, linked in), with the behaviour the program's Go-shaped callers expect
// from an HTTP client: per-request deadlines and cancellation, a whole-request limit per client, redirects
// followed by the client itself (at most 10 hops, credentials kept to the first origin, never from https to
// http, never with a body to another origin), a body cap, the CA set and the outbound proxy taken from the
// environment the way Go programs take them (HTTP CONNECT and SOCKS5 proxies), and a "connection obtained"
// event per request. Idle connections are kept per client for reuse.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace tavo::url {
struct URL;
}

namespace tavo::http {

using Clock = std::chrono::steady_clock;

// ---- Deadlines and cancellation --------------------------------------------------------

// The reasons a Context ends, with the texts of Go's context package.
inline const Error ErrDeadlineExceeded{"context deadline exceeded"};
inline const Error ErrCanceled{"context canceled"};

// ---- Other failures callers tell apart (test with is()) ----------------------------------

// The server closed the connection before its answer's head was complete (Go's transport
// reports io.EOF).
inline const Error ErrEOF{"EOF"};
// A redirect's Location could not be parsed; the error's text says which and why ("failed to
// parse Location header %q: ...").
inline const Error ErrBadLocation{"failed to parse Location header"};

// What a caller hands down with each request: an optional deadline and stop tokens, any of
// whose stop requests cancels the request at once. A derived context keeps the earlier
// deadline and every stop token of its parent.
struct Context {
  std::optional<Clock::time_point> deadline;
  std::vector<std::stop_token> stops;

  static Context background() { return {}; }
  Context withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }
  Context withDeadline(Clock::time_point t) const;
  Context withStop(std::stop_token token) const;

  // ErrCanceled after a stop request, ErrDeadlineExceeded once the deadline has passed,
  // otherwise nothing. Cancellation wins when both hold.
  std::optional<Error> err() const;
};

// ---- Requests and responses ------------------------------------------------------------

using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxBody = 16u << 20;  // 16 MiB

struct Request {
  std::string method = "GET";
  std::string url;
  // Sent once each, in this order. Nothing else is added but Host and Content-Length (and
  // Proxy-Authorization to a proxy that has credentials). No Accept-Encoding is sent, so
  // bodies arrive unencoded.
  Headers headers;
  std::optional<std::string> body;  // sent unchanged; absent: no body
  // At most this many bytes of the (decoded) body are kept; the rest is not read and the
  // connection is dropped, with or without Content-Length.
  std::size_t maxBody = kDefaultMaxBody;
  // Called each time the transport has obtained a connection for this request: a new one
  // after connecting (and the TLS handshake), or a reused one. May run on another thread.
  std::function<void()> onConnection;
};

struct Response {
  int status = 0;
  Headers headers;   // of the final response, names as the server wrote them
  std::string body;  // at most Request::maxBody bytes
  bool truncated = false;
  std::string url;  // the URL of the final response (after redirects)

  // The first header with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// Go's http.StatusText: the standard reason phrase of a status code, or empty.
std::string statusText(int code);

// A failed exchange, as Go's url.Error: the text is `Op "URL": cause` (Op is the method
// with only its first letter in capitals), the cause is the transport's own error.
struct UrlError {
  std::string op;
  std::string url;
};

// ---- The client --------------------------------------------------------------------------

enum class Redirects {
  // Follow 301, 302, 303, 307, 308 up to 10 hops ("stopped after 10 redirects"). 301, 302 and
  // 303 go on as a GET without the body, 307 and 308 repeat the request. Refused, as errors
  // that name only the target's scheme and authority:
  //  - a hop from https to anything else: "redirect to insecure URL refused: http://HOST";
  //  - a 307 or 308 of a request with a body to another origin than the first request's:
  //    "redirect of the request body to another origin refused: https://HOST".
  // Authorization and cookies go only to the first request's origin; a user name and password
  // in a Location are dropped, never sent.
  Follow,
  None,  // a 3xx reply is the answer
};

struct Options {
  Clock::duration timeout{};  // whole-request limit (connection, redirects, body); 0 = none
  Redirects redirects = Redirects::Follow;
};

struct Transport;

// A client: options plus a transport (the idle connections kept for reuse). Copies share
// the transport, so withRedirects gives a second policy over the same connections.
class Client {
 public:
  Client();
  explicit Client(Options opts);

  const Options& options() const { return opts_; }
  Client withRedirects(Redirects r) const;

  // One exchange, following redirects per the options. Every failure is an Error carrying
  // UrlError and wrapping the cause; the cause is (or wraps) ErrDeadlineExceeded when the
  // context's deadline ended it, ErrCanceled when its stop token did, and the client's own
  // limit reads "context deadline exceeded (Client.Timeout exceeded while awaiting
  // headers)". A status of any kind is a Response, not an error.
  Result<Response> send(const Context& ctx, const Request& req) const;

 private:
  Options opts_;
  std::shared_ptr<Transport> transport_;
};

// ---- Building blocks, exposed for their tests ----------------------------------------------

// The environment as Go's net/http reads it for the outbound proxy.
struct ProxyEnv {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy
  bool cgi = false;        // REQUEST_METHOD is set: HTTP_PROXY is not trusted
  static ProxyEnv fromEnvironment();
};

// The proxy URL ("http://…" or "socks5h://…") for a request to `target`, or empty for a direct
// connection. Loopback hosts ("localhost", 127.0.0.0/8, ::1) are never proxied; NO_PROXY
// entries are "*", IPs, CIDR blocks, and domains (with or without a leading "." or "*.",
// matching the domain and its subdomains), each with an optional port.
Result<std::string> proxyFor(const url::URL& target, const ProxyEnv& env);

// The trusted CA certificates as Go loads them on Linux: the first readable file of
// SSL_CERT_FILE (else the usual bundle paths), plus every file of each directory in
// SSL_CERT_DIR (colon-separated; else the usual directories). The CERTIFICATE blocks found,
// each once, concatenated as PEM. Empty when none was found.
std::string caBundle(const std::optional<std::string>& certFile, const std::optional<std::string>& certDir);

}  // namespace tavo::http
