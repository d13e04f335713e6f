// The request loop: one HTTP/1.1 exchange per hop over a connection of conn.h, every wait
// bounded by the caller's deadline and stop tokens and by the client's own limit. Redirects are
// followed here, so that the hop limit, the method and body rules, the protocol check and the
// credential rule are Go's and ours.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/http/conn.h"
#include "platform/http/http.h"
#include "platform/httpplain/httpplain.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::http {

// ---- Context ------------------------------------------------------------------------------

Context Context::withDeadline(Clock::time_point t) const {
  Context c = *this;
  if (!c.deadline || t < *c.deadline) c.deadline = t;
  return c;
}

Context Context::withStop(std::stop_token token) const {
  Context c = *this;
  c.stops.push_back(std::move(token));
  return c;
}

std::optional<Error> Context::err() const {
  for (const auto& s : stops) {
    if (s.stop_requested()) return ErrCanceled;
  }
  if (deadline && Clock::now() >= *deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

std::string Response::header(std::string_view name) const {
  const std::string want = text::asciiLower(name);
  for (const auto& [k, v] : headers) {
    if (text::asciiLower(k) == want) return v;
  }
  return {};
}

// ---- Transport ------------------------------------------------------------------------------

// Idle connections kept for reuse, by what they connect to.
struct Transport {
  std::mutex mu;
  std::vector<detail::Conn> idle;

  std::optional<detail::Conn> take(const std::string& key) {
    std::lock_guard lock(mu);
    for (auto it = idle.begin(); it != idle.end();) {
      if (it->key != key) {
        ++it;
        continue;
      }
      detail::Conn c = std::move(*it);
      it = idle.erase(it);
      if (c.idleUsable()) return c;
    }
    return std::nullopt;
  }
  void give(detail::Conn c) {
    std::lock_guard lock(mu);
    if (idle.size() >= 4) idle.erase(idle.begin());
    idle.push_back(std::move(c));
  }
};

Client::Client() : Client(Options{}) {}
Client::Client(Options opts) : opts_(opts), transport_(std::make_shared<Transport>()) {}

Client Client::withRedirects(Redirects r) const {
  Client c = *this;
  c.opts_.redirects = r;
  return c;
}

namespace {

constexpr int kMaxRedirects = 10;

// The CA set, computed again only when SSL_CERT_FILE or SSL_CERT_DIR changes.
std::shared_ptr<const std::string> caBlob() {
  static std::mutex mu;
  static bool have = false;
  static std::optional<std::string> lastFile, lastDir;
  static std::shared_ptr<const std::string> blob;
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  const auto file = env("SSL_CERT_FILE");
  const auto dir = env("SSL_CERT_DIR");
  std::lock_guard lock(mu);
  if (!have || file != lastFile || dir != lastDir) {
    blob = std::make_shared<const std::string>(caBundle(file, dir));
    lastFile = file;
    lastDir = dir;
    have = true;
  }
  return blob;
}

std::string urlErrorOp(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op(1, method.front());
  op += text::asciiLower(method.substr(1));
  return op;
}

Error urlError(std::string_view method, const std::string& rawUrl, const Error& cause) {
  const std::string op = urlErrorOp(method);
  return Error::withPayload(op + " " + text::quote(rawUrl) + ": " + cause.text(), UrlError{op, rawUrl},
                            &cause);
}

bool validHeaderName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](unsigned char c) {
    return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != '<' && c != '>' && c != '@' &&
           c != ',' && c != ';' && c != '\\' && c != '"' && c != '/' && c != '[' && c != ']' && c != '?' &&
           c != '=' && c != '{' && c != '}';
  });
}

bool validHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(),
                      [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct Hop {
  std::string method;
  std::string url;
  url::URL parsed;
  Headers headers;
  std::optional<std::string> body;
};

// The request target: origin form, or the absolute form to a plain HTTP proxy.
std::string requestTarget(const url::URL& u, bool absolute) {
  std::string t = u.opaque.empty() ? u.escapedPath() : u.opaque;
  if (t.empty()) t = "/";
  if (!u.rawQuery.empty() || u.forceQuery) t += "?" + u.rawQuery;
  if (absolute) t = u.scheme + "://" + u.host + t;
  return t;
}

std::string encodeRequest(const Hop& hop, const std::optional<url::URL>& httpProxy) {
  std::string out = hop.method + " " + requestTarget(hop.parsed, httpProxy.has_value()) + " HTTP/1.1\r\n";
  out += "Host: " + hop.parsed.host + "\r\n";
  for (const auto& [k, v] : hop.headers) {
    const std::string lower = text::asciiLower(k);
    if (lower == "host" || lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
      continue;
    out += k + ": " + v + "\r\n";
  }
  if (httpProxy && httpProxy->hasUser) {
    out += "Proxy-Authorization: " + detail::proxyAuthorization(*httpProxy) + "\r\n";
  }
  // A body, or an empty one for the methods that carry one, as Go sends them.
  if (hop.body) {
    out += "Content-Length: " + std::to_string(hop.body->size()) + "\r\n";
  } else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }
  out += "\r\n";
  return out;
}

// Whether the connection can carry another request after this response.
bool reusable(const httpplain::Response& r, const httpplain::ResponseReader& reader) {
  if (r.truncated || reader.eof || !reader.pending.empty()) return false;
  auto conn = httpplain::header(r.headers, "Connection");
  if (conn && text::asciiLower(*conn).find("close") != std::string::npos) return false;
  return httpplain::header(r.headers, "Content-Length") ||
         httpplain::header(r.headers, "Transfer-Encoding") || r.status == 204 || r.status == 304;
}

class Exchange {
 public:
  explicit Exchange(Transport& transport) : transport_(transport) {}

  // One request and its response; the context and the client's limit end it at any wait.
  Result<Response> run(const detail::Waiter& w, const Hop& hop, const Request& req) {
    auto proxy = proxyFor(hop.parsed, ProxyEnv::fromEnvironment());
    if (!proxy) return fail(proxy.error());
    std::optional<url::URL> httpProxy;
    if (!proxy->empty() && hop.parsed.scheme == "http") {
      auto p = url::parse(*proxy);
      if (!p) return fail(p.error());
      if (p->scheme == "http") httpProxy = *p;
    }
    const std::string key = hop.parsed.scheme + "://" + hop.parsed.host + " via " + *proxy;
    const std::string head = encodeRequest(hop, httpProxy);

    // A kept connection may have been closed by the server meanwhile: a request that got no
    // answer byte on it is sent again on a new one, when repeating it can do no harm.
    for (int attempt = 0;; ++attempt) {
      std::optional<detail::Conn> conn = attempt == 0 ? transport_.take(key) : std::nullopt;
      const bool reused = conn.has_value();
      if (!conn) {
        auto made = detail::connect(hop.parsed, *proxy, *caBlob(), w);
        if (!made) return fail(made.error());
        conn = std::move(*made);
        conn->key = key;
      }
      if (req.onConnection) req.onConnection();

      bool answered = false;
      httpplain::ResponseReader reader{[&](char* buf, std::size_t cap) -> Result<std::size_t> {
        auto n = conn->read(buf, cap, w);
        if (n && *n > 0) answered = true;
        return n;
      }};
      auto sent = conn->write(head, w);
      if (sent && hop.body) sent = conn->write(*hop.body, w);
      Result<httpplain::Response> resp =
          sent ? httpplain::readHead(reader) : Result<httpplain::Response>(fail(sent.error()));
      if (!resp) {
        if (auto e = w.expired()) return fail(*e);
        const bool idempotent = hop.method == "GET" || hop.method == "HEAD";
        if (reused && !answered && idempotent) continue;
        if (resp.error().is(httpplain::ErrUnexpectedEOF)) return fail(ErrEOF);
        return fail(resp.error());
      }
      if (auto st = httpplain::readBody(reader, hop.method, req.maxBody, *resp); !st) {
        if (auto e = w.expired()) return fail(*e);
        return fail(st.error());
      }
      const bool keep = reusable(*resp, reader);
      Response out;
      out.status = resp->status;
      out.headers = std::move(resp->headers);
      out.body = std::move(resp->body);
      out.truncated = resp->truncated;
      out.url = hop.url;
      if (keep) transport_.give(std::move(*conn));
      return out;
    }
  }

 private:
  Transport& transport_;
};

// Go's URL.ResolveReference for a Location header: the reference resolved against the URL of
// the request that got it.
Result<url::URL> resolveLocation(const url::URL& base, const std::string& loc) {
  auto ref = url::parse(loc);
  if (!ref) return fail(ref.error());
  if (!ref->scheme.empty()) return *ref;
  url::URL u = *ref;
  u.scheme = base.scheme;
  if (loc.starts_with("//")) return url::parse(u.string());
  u.host = base.host;
  std::string path = ref->escapedPath();
  if (path.empty() && ref->opaque.empty()) {
    path = base.escapedPath();
    if (ref->rawQuery.empty() && !ref->forceQuery) u.rawQuery = base.rawQuery;
  } else if (!path.starts_with("/")) {
    const std::string bp = base.escapedPath();
    const auto slash = bp.rfind('/');
    path = (slash == std::string::npos ? std::string("/") : bp.substr(0, slash + 1)) + path;
  }
  // Dot segments removed, as RFC 3986 section 5.2.4 removes them.
  std::vector<std::string> out;
  std::size_t start = 1;
  bool trailing = false;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string seg = path.substr(start, end - start);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    start = end + 1;
  }
  std::string joined;
  for (const auto& seg : out) joined += "/" + seg;
  if (trailing || joined.empty()) joined += "/";
  std::string text = u.scheme + "://" + u.host + joined;
  if (!u.rawQuery.empty() || u.forceQuery) text += "?" + u.rawQuery;
  if (!u.fragment.empty()) text += "#" + u.escapedFragment();
  return url::parse(text);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string defaultPort(const url::URL& u) {
  if (!u.port().empty()) return u.port();
  return u.scheme == "https" ? "443" : "80";
}

bool sameOrigin(const url::URL& a, const url::URL& b) {
  return a.scheme == b.scheme && text::asciiLower(a.hostname()) == text::asciiLower(b.hostname()) &&
         defaultPort(a) == defaultPort(b);
}

// Scheme and authority without user information: how a refused target is named.
std::string originOf(const url::URL& u) {
  return u.scheme + "://" + u.host;
}

// The checks Go's client makes before it sends a request.
Status checkTarget(const url::URL& u) {
  if (u.scheme != "http" && u.scheme != "https")
    return fail("unsupported protocol scheme " + text::quote(u.scheme));
  if (u.host.empty()) return fail("http: no Host in request URL");
  return {};
}

}  // namespace

Result<Response> Client::send(const Context& ctx, const Request& req) const {
  if (auto e = ctx.err()) return fail(urlError(req.method, req.url, *e));
  auto parsed = url::parse(req.url);
  if (!parsed) return fail(urlError(req.method, req.url, parsed.error()));
  if (auto ok = checkTarget(*parsed); !ok) return fail(urlError(req.method, req.url, ok.error()));
  for (const auto& [k, v] : req.headers) {
    if (!validHeaderName(k))
      return fail(
          urlError(req.method, req.url, Error("net/http: invalid header field name " + text::quote(k))));
    // The value is left out of the message: it may be a credential.
    if (!validHeaderValue(v))
      return fail(urlError(req.method, req.url, Error("net/http: invalid header field value for key " + k)));
  }

  std::optional<Clock::time_point> clientDeadline;
  if (opts_.timeout > Clock::duration::zero()) clientDeadline = Clock::now() + opts_.timeout;
  const detail::Waiter waiter(ctx, clientDeadline);

  const url::URL initial = *parsed;
  Hop hop{req.method, req.url, *parsed, req.headers, req.body};
  Exchange exchange(*transport_);
  for (int redirects = 0;; ++redirects) {
    auto r = exchange.run(waiter, hop, req);
    if (!r) return fail(urlError(req.method, hop.url, r.error()));
    Response& resp = *r;
    if (opts_.redirects == Redirects::None || !isRedirect(resp.status)) return std::move(resp);
    const std::string loc = resp.header("Location");
    if (loc.empty()) return std::move(resp);  // a 3xx without Location is an answer, as in Go

    Hop next;
    auto nextParsed = resolveLocation(hop.parsed, loc);
    if (!nextParsed) {
      return fail(urlError(req.method, hop.url,
                           Error::wrapping("failed to parse Location header " + text::quote(loc) + ": " +
                                               nextParsed.error().text(),
                                           ErrBadLocation)));
    }
    // A user name and password in the Location are never used, nor shown with the URL.
    next.parsed = *nextParsed;
    next.parsed.user.clear();
    next.parsed.password.clear();
    next.parsed.hasUser = next.parsed.hasPassword = false;
    next.url = next.parsed.string();
    if (redirects + 1 > kMaxRedirects) {
      return fail(urlError(req.method, next.url, Error("stopped after 10 redirects")));
    }
    if (auto ok = checkTarget(next.parsed); !ok) return fail(urlError(req.method, next.url, ok.error()));

    // 301, 302 and 303 turn a request with a body into a GET without one; 307 and 308
    // repeat the request as it was.
    const bool keepBody = resp.status == 307 || resp.status == 308;
    // What the redirect may not do: leave TLS, or carry the body (a password, a code) to a
    // host the caller did not address. Refused with the answering URL, which the caller
    // knows, and only the scheme and authority of the target, whose path may hold a token.
    if (hop.parsed.scheme == "https" && next.parsed.scheme != "https") {
      return fail(
          urlError(req.method, hop.url, Error("redirect to insecure URL refused: " + originOf(next.parsed))));
    }
    if (keepBody && hop.body && !sameOrigin(initial, next.parsed)) {
      return fail(urlError(
          req.method, hop.url,
          Error("redirect of the request body to another origin refused: " + originOf(next.parsed))));
    }
    next.method = hop.method;
    if (keepBody) {
      next.body = hop.body;
    } else if (hop.method != "GET" && hop.method != "HEAD") {
      next.method = "GET";
    }
    // Credentials stay with the origin the caller addressed.
    const bool trusted = sameOrigin(initial, next.parsed);
    for (const auto& [k, v] : req.headers) {
      const std::string lower = text::asciiLower(k);
      if (!trusted && (lower == "authorization" || lower == "www-authenticate" || lower == "cookie" ||
                       lower == "cookie2" || lower == "proxy-authorization")) {
        continue;
      }
      if (!next.body && (lower == "content-type" || lower == "content-length")) continue;
      next.headers.emplace_back(k, v);
    }
    hop = std::move(next);
  }
}

}  // namespace tavo::http
