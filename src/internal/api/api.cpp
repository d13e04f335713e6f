// The service API client: construction, the one JSON call every endpoint goes through, base
// failover, the error record and the reading of the service's loosely typed replies.
#include "internal/api/api.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "internal/brand/brand.h"
#include "internal/scrub/scrub.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::api {

// ---- Errors -------------------------------------------------------------------------------

std::string Error::text() const {
  if (Status == 0) return Message;
  std::string out = "[";
  out += std::to_string(Status);
  out += "] ";
  out += Message;
  return out;
}

tavo::Error makeError(int status, std::string message) {
  Error rec{status, std::move(message)};
  // The text is built before rec is moved into the payload; afterwards its Message could be empty.
  std::string t = rec.text();
  return tavo::Error::withPayload(std::move(t), std::move(rec));
}

bool IsUnauthorized(const tavo::Error& err) {
  const Error* e = err.as<Error>();
  return e != nullptr && e->Unauthorized();
}

tavo::Error netError(const tavo::Error& transportError) {
  tavo::Error inner = transportError;
  if (transportError.as<http::UrlError>() != nullptr) {
    if (auto cause = transportError.cause()) inner = *cause;
  }
  std::string t;
  const std::string& raw = inner.text();
  if (inner.is(http::ErrDeadlineExceeded)) {
    t = "request timed out";
  } else if (inner.is(http::ErrCanceled)) {
    t = "request canceled";
  } else if (inner.is(http::ErrBadLocation)) {
    t = "redirect target invalid";
  } else {
    t = raw;
  }
  return makeError(0, "network error: " + scrub::Text(t));
}

// ---- Reading replies ------------------------------------------------------------------------

const json::Value& dataOf(const json::Value& obj) {
  const json::Value* d = obj.find("data");
  // The result refers into obj, or is obj itself, so obj must outlive it. A "data" that is null or
  // a list does not count.
  if (d != nullptr && d->isObject()) return *d;
  return obj;
}

std::string str(const json::Value* v) {
  if (v == nullptr) return {};
  switch (v->kind) {
    case json::Kind::Null:
      return {};
    case json::Kind::Bool:
      return v->flag ? "true" : "false";
    case json::Kind::String:
    case json::Kind::Number:
      return v->text;
    default:
      return json::marshal(*v);
  }
}

std::string pick(const json::Value& obj, std::initializer_list<std::string_view> keys) {
  const json::Value& d = dataOf(obj);
  for (const auto key : keys) {
    std::string s = str(d.find(key));
    // Null, absent and "" move on to the next key, but false and 0 become "false" and "0" and are
    // accepted.
    if (!s.empty()) return s;
  }
  return {};
}

namespace {

// Go's strconv.ParseInt(s, 10, 64), then ParseFloat truncated toward zero.
std::int64_t parseInt64(const std::string& s) {
  if (s.empty()) return 0;
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(s.c_str(), &end, 10);
  const bool digitsOnly = s.find_first_not_of("+-0123456789") == std::string::npos;
  if (digitsOnly && errno == 0 && end == s.c_str() + s.size() &&
      !std::isspace(static_cast<unsigned char>(s[0]))) {
    return n;
  }
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || errno == ERANGE || std::isspace(static_cast<unsigned char>(s[0])) ||
      !std::isfinite(d)) {
    return 0;
  }
  const double t = std::trunc(d);
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return 0;
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::int64_t toInt64(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->isNumber()) return parseInt64(v->text);
  if (v->isString()) return parseInt64(std::string(text::trimSpace(v->text)));
  return 0;
}

std::string errorMessage(const json::Value& obj) {
  if (std::string m = str(obj.find("message")); !m.empty()) return scrub::Text(m);
  const json::Value* errors = obj.find("errors");
  if (errors == nullptr || !errors->isObject()) return {};
  std::string out;
  const auto& members = errors->members;
  // A repeated name counts once, with its last value, as in a decoded map: one pass notes
  // where each name last occurs, so a hostile answer with many members costs linear time.
  std::unordered_map<std::string_view, std::size_t> last;
  last.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) last[members[i].first] = i;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, value] = members[i];
    // Only the last occurrence is printed, at its own position: members a=1, b=2, a=3 give "b: 2;
    // a: 3".
    if (last[name] != i) continue;
    std::string v;
    if (value.isArray()) {
      if (value.items.empty()) continue;
      // A list contributes its first item only, so "email": ["bad", "short"] reads "email: bad".
      // An empty list adds nothing, not even its name.
      v = str(value.items.front());
    } else {
      v = str(value);
    }
    if (!out.empty()) out += "; ";
    out += name + ": " + v;
  }
  if (out.empty()) return {};
  return scrub::Text(out);
}

std::string snippet(std::string_view body) {
  const std::string_view trimmed = text::trimSpace(body);
  if (trimmed.empty()) return "empty response";
  // Every run of ASCII white space (the \s of the patterns) becomes one space.
  std::string collapsed;
  bool inSpace = false;
  for (const char c : trimmed) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
    if (space) {
      if (!inSpace) collapsed += ' ';
    } else {
      collapsed += c;
    }
    inSpace = space;
  }
  // Redaction runs on the full text before the cut below; cutting first could leave part of a
  // secret that no longer matches a pattern.
  const std::string s = scrub::Text(collapsed);
  std::string out;
  std::size_t runes = 0;
  for (std::size_t i = 0; i < s.size();) {
    // The check runs only while text remains, so exactly 120 characters are returned whole and the
    // dots appear from the 121st on. Decoded characters are counted, not bytes, so a multi-byte
    // one is not split.
    if (runes == 120) return out + "...";
    const auto d = text::decodeRune(std::string_view(s).substr(i));
    text::appendRune(out, d.rune);
    i += d.width;
    ++runes;
  }
  return s;
}

std::optional<json::Value> decodeObject(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
  // A body that starts with a list, a text or markup is refused here, before any parsing.
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  // The extent of the first value: braces outside strings, escapes inside them.
  int depth = 0;
  bool inString = false;
  std::size_t end = std::string_view::npos;
  for (std::size_t j = i; j < body.size(); ++j) {
    const char c = body[j];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++j;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // Both bracket kinds share one depth, since only the extent is sought here; the syntax is
      // left to json::parse. For {"a":"}"} tail, the brace in the string is ignored and the value
      // ends at the second closing brace.
      if (--depth == 0) {
        end = j + 1;
        break;
      }
    }
  }
  // A body cut off in the middle never returns to depth 0 and counts as no object.
  if (end == std::string_view::npos) return std::nullopt;
  auto v = json::parse(body.substr(i, end - i));
  if (!v || !v->isObject()) return std::nullopt;
  return std::move(*v);
}

// ---- The client ---------------------------------------------------------------------------

struct Client::Sync {
  // Guards base, failures and pinned. The struct sits behind a shared_ptr because a mutex and a
  // once_flag cannot be moved, while New returns a Client by value; copies of a Client therefore
  // share one base and one failure count.
  std::mutex mu;
  std::once_flag resolveOnce;
  std::string base;
  // Connection failures on the current base since it last gave a reply.
  int failures = 0;
  // Set on the switch to the default base and not cleared again, so the switch happens at most
  // once.
  bool pinned = false;
};

std::string path(std::string_view segment, std::string_view endpoint) {
  return "/api/v1/" + std::string(segment) + "/" + std::string(endpoint);
}

http::Client NewHTTPClient(std::chrono::milliseconds limit) {
  return http::Client(http::Options{.timeout = limit});
}

Client::Client(std::string base)
    : SegPassport(brand::SegPassport),
      SegUser(brand::SegUser),
      hc(NewHTTPClient(std::chrono::seconds(40))),
      defaultBase_(base),
      sync_(std::make_shared<Sync>()) {
  sync_->base = std::move(base);
}

namespace {

std::string envTrimmed(std::string_view suffix) {
  const char* v = std::getenv(brand::Env(suffix).c_str());
  // Unset and blank variables look the same to New, which then keeps the brand's value.
  if (v == nullptr) return {};
  return std::string(text::trimSpace(v));
}

std::string trimRight(std::string s, char c) {
  while (!s.empty() && s.back() == c) s.pop_back();
  return s;
}

std::string trimBoth(std::string s, char c) {
  s = trimRight(std::move(s), c);
  const auto first = s.find_first_not_of(c);
  return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace

Client New() {
  std::string base = brand::APIBase;
  if (std::string v = envTrimmed("API_BASE"); !v.empty()) base = trimRight(v, '/');
  Client c(base);
  // path() supplies the slashes around a segment, so "/passport/" is reduced to "passport".
  if (std::string v = trimBoth(envTrimmed("SEG_PASSPORT"), '/'); !v.empty()) c.SegPassport = v;
  if (std::string v = trimBoth(envTrimmed("SEG_USER"), '/'); !v.empty()) c.SegUser = v;
  return c;
}

std::string Client::CurrentBase() const {
  std::lock_guard lock(sync_->mu);
  return sync_->base;
}

void Client::resolveBase(const Context& ctx) {
  // Concurrent first requests wait here until the base is settled. The flag is spent even when no
  // hook is installed or the hook returns nothing, so Resolve must be set before the first
  // request.
  std::call_once(sync_->resolveOnce, [&] {
    if (!Resolve) return;
    // The hook runs without holding mu, so it may take its time, and CurrentBase stays usable
    // meanwhile.
    std::string b = trimRight(Resolve(ctx, defaultBase_), '/');
    if (b.empty()) return;
    std::lock_guard lock(sync_->mu);
    sync_->base = std::move(b);
  });
}

// Returns whether the request is worth another try. With one caller and a resolved base R, the
// first failure retries R, the second switches to the default base and retries there, and a
// failure on that one gives false: three attempts at most.
bool Client::noteConnFailure(const std::string& base) {
  std::string failed;
  {
    std::lock_guard lock(sync_->mu);
    if (base != sync_->base) return true;  // moved meanwhile: try the new one
    if (sync_->pinned) return false;
    // Already on the default base, so there is nothing to fall back to.
    if (base == defaultBase_) return false;
    if (++sync_->failures < 2) return true;
    sync_->pinned = true;
    sync_->failures = 0;
    sync_->base = defaultBase_;
    failed = base;
  }
  // Called after the lock is released: mu is not recursive, so a hook that asked for CurrentBase
  // would otherwise deadlock.
  if (OnFallback) OnFallback(failed, defaultBase_);
  return true;
}

void Client::noteReached(const std::string& base) {
  std::lock_guard lock(sync_->mu);
  // A late reply from a base that has since been left must not clear the count of the new one.
  if (base == sync_->base) sync_->failures = 0;
}

Client::Exchange Client::doRequest(const Context& ctx, std::string_view method, const std::string& url,
                                   const std::optional<std::string>& body, const std::string& auth) {
  auto parsed = url::parse(url);
  // Reported as no connection failure, because trying again with the same bad URL cannot help.
  if (!parsed) return {fail(makeError(0, "invalid api base url")), false};

  // Set from the transport's thread when a connection is obtained for this request.
  auto connected = std::make_shared<std::atomic<bool>>(false);
  http::Request req;
  req.method = std::string(method);
  req.url = url;
  req.headers.emplace_back("User-Agent", UserAgent());
  req.headers.emplace_back("Accept", "application/json");
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  if (!auth.empty()) req.headers.emplace_back("Authorization", auth);
  req.body = body;
  req.maxBody = kMaxReply;
  // The callback holds its own reference to the flag, so the flag stays valid even if the
  // transport calls it after this function has returned.
  req.onConnection = [connected] { connected->store(true); };

  auto resp = hc.send(ctx, req);
  if (resp) return {std::move(resp), false};
  // Once a connection was obtained the server may have acted on the request, so such a failure is
  // not repeated. A cancelled or expired context is also excluded, as it says nothing about the
  // base.
  const bool connFailure = !connected->load() && !ctx.err();
  return {fail(netError(resp.error())), connFailure};
}

Result<json::Value> Client::requestJSON(const Context& ctx, std::string_view method, std::string_view apiPath,
                                        const std::optional<std::string>& body, const std::string& auth,
                                        ReplyRules rules) {
  resolveBase(ctx);
  while (true) {
    // Read anew on each pass, because noteConnFailure may have changed the base since the last
    // one.
    const std::string base = CurrentBase();
    Exchange ex = doRequest(ctx, method, base + std::string(apiPath), body, auth);
    if (!ex.response) {
      if (ex.connFailure && noteConnFailure(base)) continue;
      return fail(ex.response.error());
    }
    // Any reply counts as reached, even an error status: the count concerns connections, not
    // answers.
    noteReached(base);
    const http::Response& r = *ex.response;
    std::optional<json::Value> obj = decodeObject(r.body);
    if (r.status < 200 || r.status > 299) {
      // An object supplies its own message. Without one, the body is quoted unless the reply may
      // hold a secret. An empty outcome falls through to the status text, so a secret call
      // answered by 502 and a web page reports only the status.
      std::string msg = obj ? errorMessage(*obj) : rules.secret ? std::string() : snippet(r.body);
      if (msg.empty()) msg = http::statusText(r.status);
      return fail(makeError(r.status, std::move(msg)));
    }
    if (obj) return std::move(*obj);
    // Checked after obj, so a reply that does hold an object is still returned in full; a 204 with
    // no body gives an empty object.
    if (rules.anySuccess) return json::Value::object();
    // A damaged answer to a sign-in can still hold the auth data: redaction cannot know it yet.
    if (rules.secret) return fail(makeError(r.status, "server returned non-JSON response"));
    return fail(makeError(r.status, "server returned non-JSON response: " + snippet(r.body)));
  }
}

}  // namespace tavo::api
