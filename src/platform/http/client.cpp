// The request loop: one libcurl transfer per hop, driven through a multi handle so that a
// stop request wakes it at once and the caller's deadline is enforced here, not by libcurl.
// Redirects are followed by this code rather than by libcurl, so that the hop limit, the
// method and body rules, the protocol check and the credential rule are Go's and ours.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>

#include "platform/http/curl_lib.h"
#include "platform/http/http.h"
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

// Multi handles not in use, each keeping the idle connections of the requests it served.
// A request takes one for itself, so overlapping requests never share a connection cache.
struct Transport {
  std::mutex mu;
  std::vector<detail::Multi> idle;

  detail::Multi take(const detail::CurlLib& lib) {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        detail::Multi m = std::move(idle.back());
        idle.pop_back();
        return m;
      }
    }
    return detail::Multi(lib.multi_init());
  }
  void give(detail::Multi m) {
    std::lock_guard lock(mu);
    if (idle.size() < 4) idle.push_back(std::move(m));
  }
};

Client::Client() : Client(Options{}) {}
Client::Client(Options opts) : opts_(opts), transport_(std::make_shared<Transport>()) {}

Client Client::withRedirects(Redirects r) const {
  Client c = *this;
  c.opts_.redirects = r;
  return c;
}

Status load() {
  auto lib = detail::curl();
  if (!lib) return fail(lib.error());
  return {};
}

namespace {

constexpr long kConnectTimeoutMs = 12'000;
constexpr long kKeepAliveSeconds = 30;
constexpr int kMaxRedirects = 10;

// The CA blob, computed again only when SSL_CERT_FILE or SSL_CERT_DIR changes.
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
  return Error::withPayload(op + " " + text::quote(rawUrl) + ": " + cause.text(), UrlError{op, rawUrl}, &cause);
}

const Error& clientTimeout() {
  static const Error e = Error::wrapping(
      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", ErrDeadlineExceeded);
  return e;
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
  return std::none_of(v.begin(), v.end(), [](unsigned char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool hasHeader(const Headers& h, std::string_view name) {
  const std::string want = text::asciiLower(name);
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return text::asciiLower(kv.first) == want; });
}

struct Hop {
  std::string method;
  std::string url;
  url::URL parsed;
  Headers headers;
  std::optional<std::string> body;
};

// What the callbacks of one transfer fill in.
struct Transfer {
  std::string body;
  std::size_t maxBody = 0;
  bool capped = false;
  Headers headers;
  const std::function<void()>* onConnection = nullptr;
  bool connectionSeen = false;
};

size_t onWrite(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  const std::size_t room = t->maxBody - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // The cap is reached: keep what fits and end the transfer (any count other than len
  // aborts it). The caller sees a complete, truncated response.
  t->body.append(data, room);
  t->capped = true;
  return 0;
}

size_t onHeader(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();  // a new response (after 100 Continue, or the next hop)
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::trimSpace(line.substr(colon + 1))));
  }
  return len;
}

int onPrereq(void* ud, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  t->connectionSeen = true;
  if (t->onConnection != nullptr && *t->onConnection) (*t->onConnection)();
  return CURL_PREREQFUNC_OK;
}

struct HopResult {
  Response response;
  std::string redirectUrl;  // the resolved Location, when libcurl could resolve it
};

class Exchange {
 public:
  Exchange(const detail::CurlLib& lib, CURLM* multi) : lib_(lib), multi_(multi) {}

  // One request/response on `multi`, ending at `deadline` or on a stop request.
  Result<HopResult> run(const Context& ctx, std::optional<Clock::time_point> clientDeadline, const Hop& hop,
                        const Request& req) {
    detail::Easy easy(lib_.easy_init());
    if (!easy) return fail("curl: cannot create a handle");
    CURL* h = easy.get();

    auto proxy = proxyFor(hop.parsed, ProxyEnv::fromEnvironment());
    if (!proxy) return fail(proxy.error());

    Transfer t;
    t.maxBody = req.maxBody;
    t.onConnection = &req.onConnection;
    char errbuf[CURL_ERROR_SIZE] = {0};

    auto set = [&](CURLoption opt, auto value) { return lib_.easy_setopt(h, opt, value); };
    set(CURLOPT_URL, hop.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, errbuf);
    // HTTP and HTTPS only: a URL or a redirect handed over by a server must never reach a
    // local file or another protocol.
    if (set(CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      set(CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    if (set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https") != CURLE_OK) {
      set(CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    }
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_ACCEPT_ENCODING, "");
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_PROXY, proxy->c_str());  // "" switches off libcurl's own environment proxy
    // Our choice is the only one: libcurl would otherwise apply NO_PROXY from the environment
    // again on its own (its matching differs), even to a proxy set here.
    set(CURLOPT_NOPROXY, "");

    const auto blob = caBlob();
    if (!blob->empty()) {
      curl_blob b{const_cast<char*>(blob->data()), blob->size(), CURL_BLOB_NOCOPY};
      if (set(CURLOPT_CAINFO_BLOB, &b) == CURLE_OK) {
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_PROXY_CAINFO_BLOB, &b);
        set(CURLOPT_PROXY_CAPATH, static_cast<const char*>(nullptr));
      } else if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') {
        set(CURLOPT_CAINFO, f);  // libcurl before 7.77: the named file only
      }
    }

    set(CURLOPT_WRITEFUNCTION, &onWrite);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &onHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    const bool prereq = set(CURLOPT_PREREQFUNCTION, &onPrereq) == CURLE_OK;
    if (prereq) set(CURLOPT_PREREQDATA, static_cast<void*>(&t));

    // Method and body.
    if (hop.body) {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      set(CURLOPT_POSTFIELDS, hop.body->data());
      if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH") {
      // No body: an empty one with "Content-Length: 0", as Go sends for these methods.
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      set(CURLOPT_POSTFIELDS, "");
      if (hop.method != "POST") set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else {
      set(CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    // Headers: the caller's, and libcurl's own defaults taken away.
    detail::Slist list;
    auto add = [&](const std::string& line) {
      if (curl_slist* head = lib_.slist_append(list.get(), line.c_str())) {
        static_cast<void>(list.release());
        list.reset(head);
      }
    };
    for (const auto& [k, v] : hop.headers) add(v.empty() ? k + ";" : k + ": " + v);
    if (!hasHeader(hop.headers, "Accept")) add("Accept:");
    if (!hasHeader(hop.headers, "Content-Type")) add("Content-Type:");
    add("Expect:");
    set(CURLOPT_HTTPHEADER, list.get());

    detail::Attached attached(multi_, h);
    if (!attached.ok()) return fail("curl: cannot start the transfer");

    // A stop request wakes the wait below at once.
    std::vector<std::unique_ptr<std::stop_callback<std::function<void()>>>> wakers;
    if (lib_.multi_wakeup != nullptr) {
      for (const auto& s : ctx.stops) {
        wakers.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
            s, std::function<void()>([this] { lib_.multi_wakeup(multi_); })));
      }
    }

    std::optional<Clock::time_point> deadline = ctx.deadline;
    if (clientDeadline && (!deadline || *clientDeadline < *deadline)) deadline = clientDeadline;

    std::optional<CURLcode> done;
    while (true) {
      int running = 0;
      const CURLMcode mc = lib_.multi_perform(multi_, &running);
      if (mc != CURLM_OK) return fail(std::string("curl: ") + lib_.multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = lib_.multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) done = msg->data.result;
      }
      if (done) break;
      if (auto e = ctx.err()) return fail(*e);
      int waitMs = 1000;
      if (deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return fail(clientTimeout());  // ctx.err() above would have named its own
        waitMs = static_cast<int>(std::min<long long>(left, waitMs));
      }
      if (lib_.multi_poll != nullptr) {
        lib_.multi_poll(multi_, nullptr, 0, waitMs, nullptr);
      } else {
        lib_.multi_wait(multi_, nullptr, 0, std::min(waitMs, 50), nullptr);
      }
    }

    if (!prereq && !t.connectionSeen) {
      // Older libcurl: a transfer that got as far as sending had a connection.
      curl_off_t pre = 0;
      lib_.easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre > 0 && req.onConnection) req.onConnection();
    }

    if (*done != CURLE_OK && !(*done == CURLE_WRITE_ERROR && t.capped)) {
      if (auto e = ctx.err()) return fail(*e);
      if (deadline && Clock::now() >= *deadline) return fail(clientTimeout());
      return fail(std::string(errbuf[0] != '\0' ? errbuf : lib_.easy_strerror(*done)));
    }

    HopResult r;
    long code = 0;
    lib_.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    r.response.status = static_cast<int>(code);
    r.response.headers = std::move(t.headers);
    r.response.body = std::move(t.body);
    r.response.truncated = t.capped;
    r.response.url = hop.url;
    const char* redirect = nullptr;
    if (lib_.easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect != nullptr) {
      r.redirectUrl = redirect;
    }
    return r;
  }

 private:
  const detail::CurlLib& lib_;
  CURLM* multi_;
};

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

// The checks Go's client makes before it sends a request.
Status checkTarget(const url::URL& u) {
  if (u.scheme != "http" && u.scheme != "https") return fail("unsupported protocol scheme " + text::quote(u.scheme));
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
    if (!validHeaderName(k)) return fail(urlError(req.method, req.url, Error("net/http: invalid header field name " + text::quote(k))));
    // The value is left out of the message: it may be a credential.
    if (!validHeaderValue(v)) return fail(urlError(req.method, req.url, Error("net/http: invalid header field value for key " + k)));
  }

  auto lib = detail::curl();
  if (!lib) return fail(urlError(req.method, req.url, lib.error()));

  std::optional<Clock::time_point> clientDeadline;
  if (opts_.timeout > Clock::duration::zero()) clientDeadline = Clock::now() + opts_.timeout;

  detail::Multi multi = transport_->take(**lib);
  if (!multi) return fail(urlError(req.method, req.url, Error("curl: cannot create a handle")));
  struct GiveBack {
    Transport& t;
    detail::Multi& m;
    ~GiveBack() { t.give(std::move(m)); }
  } giveBack{*transport_, multi};

  const url::URL initial = *parsed;
  Hop hop{req.method, req.url, *parsed, req.headers, req.body};
  Exchange exchange(**lib, multi.get());
  for (int redirects = 0;; ++redirects) {
    auto r = exchange.run(ctx, clientDeadline, hop, req);
    if (!r) return fail(urlError(req.method, hop.url, r.error()));
    Response& resp = r->response;
    if (opts_.redirects == Redirects::None || !isRedirect(resp.status)) return std::move(resp);
    const std::string loc = resp.header("Location");
    if (loc.empty()) return std::move(resp);  // a 3xx without Location is an answer, as in Go

    Hop next;
    if (r->redirectUrl.empty()) {
      return fail(urlError(req.method, hop.url, Error("failed to parse Location header " + text::quote(loc))));
    }
    next.url = r->redirectUrl;
    auto nextParsed = url::parse(next.url);
    if (!nextParsed) {
      return fail(urlError(req.method, hop.url,
                           Error("failed to parse Location header " + text::quote(loc) + ": " + nextParsed.error().text())));
    }
    next.parsed = *nextParsed;
    if (redirects + 1 > kMaxRedirects) {
      return fail(urlError(req.method, next.url, Error("stopped after 10 redirects")));
    }
    if (auto ok = checkTarget(next.parsed); !ok) return fail(urlError(req.method, next.url, ok.error()));

    // 301, 302 and 303 turn a request with a body into a GET without one; 307 and 308
    // repeat the request as it was.
    const bool keepBody = resp.status == 307 || resp.status == 308;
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
