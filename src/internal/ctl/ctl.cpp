/*
 * Turns typed calls into HTTP requests to the core's controller and its JSON answers back into
 * records. The requests meet in doRequest, which adds the bearer secret, picks the earlier of two
 * time limits and maps failures to errors; the body then goes through parseObject and the decode
 * helpers, which fill a record or reject the answer. Calls that need more time, Reload and
 * ProxyDelay, change the limit on a copy of the client, so the original can be shared between
 * threads. NodesDelay builds on that by running ProxyDelay from a fixed set of worker threads.
 */
#include "internal/ctl/ctl.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/brand/brand.h"
#include "platform/httpplain/httpplain.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::ctl {
namespace {

using json::Kind;
using json::Value;

// ---- Decoding as Go's encoding/json decodes into a record ----------------------------------
//
// A member matches a field by exact name or without regard to ASCII case, the last matching
// member wins, null leaves the field as it is, and a value of the wrong kind is an error.

const Value* member(const Value& obj, std::string_view key) {
  // The loop runs to the end so that a later match replaces an earlier one. The result points into
  // obj and is valid only as long as obj is.
  const Value* found = nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k.size() == key.size() && text::asciiLower(k) == text::asciiLower(key)) found = &v;
  }
  return found;
}

bool decode(const Value* v, std::string& out) {
  // A missing member counts as success, so the field keeps its default and callers need no
  // separate presence test.
  if (v == nullptr || v->isNull()) return true;
  if (!v->isString()) return false;
  out = v->text;
  return true;
}

bool decode(const Value* v, std::int64_t& out) {
  if (v == nullptr || v->isNull()) return true;
  if (!v->isNumber()) return false;
  const std::string& t = v->text;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // The number's text must be consumed whole: "12" passes, while "12.0" and "1e3" stop early and
  // fail, as does a value beyond 64 bits.
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

bool decode(const Value* v, double& out) {
  if (v == nullptr || v->isNull()) return true;
  if (!v->isNumber()) return false;
  const std::string& t = v->text;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // Fractions and exponents are accepted here, unlike in the integer form, but the result has to
  // be finite.
  return r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(out);
}

bool decode(const Value* v, std::vector<std::string>& out) {
  if (v == nullptr) return true;
  if (v->isNull()) {
    // Null empties a list, whereas for a string or number it leaves the old value alone.
    out.clear();
    return true;
  }
  if (!v->isArray()) return false;
  // Items are decoded into a separate vector, so a bad element leaves out untouched. A null
  // element becomes an empty string.
  std::vector<std::string> items(v->items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!decode(&v->items[i], items[i])) return false;
  }
  out = std::move(items);
  return true;
}

// An object, or null (nothing to decode), else a mismatch.
bool objectOrNull(const Value* v) {
  return v == nullptr || v->isNull() || v->isObject();
}

bool decodeProxy(const Value& v, Proxy& p) {
  if (!objectOrNull(&v)) return false;
  if (v.isNull()) return true;
  // A failure part of the way leaves p partly filled; Proxies and GetProxy return an error then
  // and drop it.
  return decode(member(v, "name"), p.Name) && decode(member(v, "type"), p.Type) &&
         decode(member(v, "now"), p.Now) && decode(member(v, "all"), p.All);
}

bool decodeConn(const Value& v, Conn& c) {
  if (!objectOrNull(&v)) return false;
  if (v.isNull()) return true;
  if (!(decode(member(v, "id"), c.ID) && decode(member(v, "upload"), c.Upload) &&
        decode(member(v, "download"), c.Download) && decode(member(v, "start"), c.Start) &&
        decode(member(v, "chains"), c.Chains) && decode(member(v, "rule"), c.Rule) &&
        decode(member(v, "rulePayload"), c.Payload))) {
    return false;
  }
  const Value* m = member(v, "metadata");
  // Metadata may be absent or null, which leaves the connection valid with empty fields; another
  // kind, such as an array, rejects it.
  if (!objectOrNull(m)) return false;
  if (m == nullptr || m->isNull()) return true;
  Metadata& md = c.Meta;
  return decode(member(*m, "network"), md.Network) && decode(member(*m, "type"), md.Type) &&
         decode(member(*m, "sourceIP"), md.SourceIP) && decode(member(*m, "destinationIP"), md.DstIP) &&
         decode(member(*m, "destinationPort"), md.DstPort) && decode(member(*m, "host"), md.Host) &&
         decode(member(*m, "sniffHost"), md.Sniff) && decode(member(*m, "process"), md.Process);
}

// The parsed answer when it is an object or null; nullopt otherwise.
std::optional<Value> parseObject(const std::string& body) {
  auto v = json::parse(body);
  if (!v || !objectOrNull(&*v)) return std::nullopt;
  return std::move(*v);
}

Result<Connections> decodeConnections(const std::string& body) {
  static const Error invalid("controller returned invalid connections");
  auto v = parseObject(body);
  if (!v) return fail(invalid);
  Connections out;
  // A bare null is a valid answer meaning no connections and zero totals.
  if (v->isNull()) return out;
  if (!decode(member(*v, "downloadTotal"), out.totals.Download) ||
      !decode(member(*v, "uploadTotal"), out.totals.Upload)) {
    return fail(invalid);
  }
  const Value* list = member(*v, "connections");
  if (list != nullptr && !list->isNull()) {
    if (!list->isArray()) return fail(invalid);
    out.conns.resize(list->items.size());
    for (std::size_t i = 0; i < list->items.size(); ++i) {
      // One malformed connection fails the whole answer, so callers don't act on a partial list.
      if (!decodeConn(list->items[i], out.conns[i])) return fail(invalid);
    }
  }
  return out;
}

Value object1(const char* key, std::string value) {
  Value v = Value::object();
  v.add(key, Value::string(std::move(value)));
  return v;
}

// "controller HTTP %d", with the core's reason when its answer is {"message": "..."}.
Error statusError(int status, const std::string& body) {
  HTTPError e{status, ""};
  // A body that isn't a JSON object, or has no string message, is no error here: the text then
  // carries the status alone. With status 503 and message " busy " it reads "controller HTTP 503:
  // busy".
  if (auto v = json::parse(body); v && v->isObject()) {
    if (const Value* m = member(*v, "message"); m != nullptr && m->isString()) {
      e.Message = std::string(text::trimSpace(m->text));
    }
  }
  std::string msg = fmt::format("controller HTTP {}", status);
  if (!e.Message.empty()) msg += ": " + e.Message;
  // The payload is moved last, after its message has been read for the text. HTTPStatus gets the
  // number back from it.
  return Error::withPayload(std::move(msg), std::move(e));
}

// Go's strings.ToLower for the mode word (ASCII is all the controller uses).
std::string lower(std::string s) {
  return text::asciiLower(s);
}

}  // namespace

Client New(std::string secret) {
  Client c;
  c.secret = std::move(secret);
  // Only the port is set; host and time limit keep the defaults of HTTPClient.
  c.hc.port = brand::ControllerPort();
  return c;
}

std::string escapeSegment(const std::string& name) {
  return url::pathEscape(name);
}

std::string delayPath(const std::string& name, const std::string& testURL, int timeoutMs) {
  // The form encoding of {timeout, url}, keys in sorted order.
  return "/proxies/" + escapeSegment(name) + "/delay?timeout=" + std::to_string(timeoutMs) +
         "&url=" + url::queryEscape(testURL);
}

Result<std::string> Client::doRequest(Deadline ctx, const std::string& method, const std::string& path,
                                      const std::optional<json::Value>& body) const {
  httpplain::Request req;
  req.method = method;
  req.host = hc.host;
  req.port = hc.port;
  req.target = path;
  req.headers.emplace_back("Authorization", "Bearer " + secret);
  if (body) {
    auto encoded = json::tryMarshal(*body);
    if (!encoded) return fail(encoded.error());
    req.body = std::move(*encoded);
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // The earlier limit wins: with the caller's deadline 2 s away and a timeout of 8 s, the request
  // gets 2 s.
  req.deadline = std::min(ctx, Clock::now() + hc.timeout);
  req.maxBody = kMaxBody;
  auto resp = httpplain::send(req);
  // The transport's own error is dropped in favour of the one shared value that callers test with
  // is().
  if (!resp) return fail(ErrUnreachable);
  // This comes before the status check, so a broken body is reported as a read failure whatever
  // the status was.
  if (resp->bodyError) return fail("controller read failed");
  if (resp->status < 200 || resp->status > 299) return fail(statusError(resp->status, resp->body));
  return std::move(resp->body);
}

int HTTPStatus(const Error& err) {
  const HTTPError* e = err.as<HTTPError>();
  // 0 also covers errors with no status of their own, such as an invalid answer or a failed read.
  return e != nullptr ? e->Status : 0;
}

Result<std::string> Client::Mode(Deadline ctx) const {
  auto body = doRequest(ctx, "GET", "/configs");
  if (!body) return fail(body.error());
  auto v = parseObject(*body);
  std::string mode;
  // A null answer or a missing mode is accepted and yields an empty string, so success doesn't
  // guarantee a mode word.
  if (!v || (!v->isNull() && !decode(member(*v, "mode"), mode)))
    return fail("controller returned invalid configs");
  return lower(std::move(mode));
}

Status Client::SetMode(Deadline ctx, const std::string& mode) const {
  auto r = doRequest(ctx, "PATCH", "/configs", object1("mode", mode));
  if (!r) return fail(r.error());
  return {};
}

Status Client::Reload(Deadline ctx, const std::string& runtimePath) const {
  // The runtime file lives in a directory of ours: no link is followed, nothing but a regular
  // file is read (a FIFO would hang the reload).
  auto content = sys::readFile(runtimePath, sys::kNoLimit, sys::Open::kOwn);
  if (!content) return fail(wrap("read runtime config", content.error()));
  // The core answers a reload only once it has parsed (and perhaps downloaded geodata for) and
  // applied the new configuration: the usual per-request limit is far too short for that.
  Client patient = *this;
  // The limit is raised on a copy because this client is const and may be in use by other threads.
  // max keeps a limit already above 100 s, and doRequest still applies ctx.
  patient.hc.timeout = std::max(hc.timeout, kReloadTimeout);
  auto r = patient.doRequest(ctx, "PUT", "/configs?force=true", object1("payload", std::move(*content)));
  if (!r) return fail(r.error());
  return {};
}

Result<std::map<std::string, Proxy>> Client::Proxies(Deadline ctx) const {
  static const Error invalid("controller returned invalid proxies");
  auto body = doRequest(ctx, "GET", "/proxies");
  if (!body) return fail(body.error());
  auto v = parseObject(*body);
  if (!v) return fail(invalid);
  std::map<std::string, Proxy> out;
  if (v->isNull()) return out;
  const Value* all = member(*v, "proxies");
  if (!objectOrNull(all)) return fail(invalid);
  if (all == nullptr || all->isNull()) return out;
  for (const auto& [name, pv] : all->members) {
    Proxy p;
    if (!decodeProxy(pv, p)) return fail(invalid);
    // The key is the member name as the controller spelled it, with case kept; if a name repeats,
    // the last entry stays.
    out.insert_or_assign(name, std::move(p));
  }
  return out;
}

Result<Proxy> Client::GetProxy(Deadline ctx, const std::string& name) const {
  auto body = doRequest(ctx, "GET", "/proxies/" + escapeSegment(name));
  if (!body) return fail(body.error());
  auto v = parseObject(*body);
  Proxy p;
  if (!v || !decodeProxy(*v, p)) return fail("controller returned invalid proxy");
  // An answer without a name, null included, still yields a record that carries the name asked
  // for.
  if (p.Name.empty()) p.Name = name;
  return p;
}

Status Client::Select(Deadline ctx, const std::string& group, const std::string& member) const {
  // The group goes into the path and needs escaping; the member travels in the JSON body and is
  // passed as it is.
  auto r = doRequest(ctx, "PUT", "/proxies/" + escapeSegment(group), object1("name", member));
  if (!r) return fail(r.error());
  return {};
}

Result<Totals> Client::Traffic(Deadline ctx) const {
  // The totals come with the connection list, so this fetches and decodes the full list, and a
  // malformed connection makes it fail too.
  auto c = GetConnections(ctx);
  if (!c) return fail(c.error());
  return c->totals;
}

Result<Connections> Client::GetConnections(Deadline ctx) const {
  auto body = doRequest(ctx, "GET", "/connections");
  if (!body) return fail(body.error());
  return decodeConnections(*body);
}

Status Client::CloseConnection(Deadline ctx, const std::string& id) const {
  // The empty id selects the collection path, which closes everything; a caller holding an id that
  // may be empty has to check it first.
  const std::string path = id.empty() ? "/connections" : "/connections/" + escapeSegment(id);
  auto r = doRequest(ctx, "DELETE", path);
  if (!r) return fail(r.error());
  return {};
}

Result<int> Client::CloseVia(Deadline ctx, const std::vector<std::string>& names) const {
  auto c = GetConnections(ctx);
  if (!c) return fail(c.error());
  int closed = 0;
  for (const auto& conn : c->conns) {
    // Passing an empty id on to CloseConnection would close all connections, not this one.
    if (conn.ID.empty()) continue;
    const bool via = std::any_of(conn.Chains.begin(), conn.Chains.end(), [&](const std::string& hop) {
      return std::find(names.begin(), names.end(), hop) != names.end();
    });
    // A failed close is left out of the count and doesn't stop the loop: three matches with one
    // failure return 2.
    if (via && CloseConnection(ctx, conn.ID)) ++closed;
  }
  return closed;
}

Result<std::int64_t> Client::ProxyDelay(Deadline ctx, const std::string& name, const std::string& testURL,
                                        int timeoutMs) const {
  Client probe = *this;
  // The core is given timeoutMs for the probe itself; the extra 3 s let its answer, a timeout
  // report included, arrive. With 5000 the request may take 8 s.
  probe.hc.timeout = std::chrono::milliseconds(timeoutMs) + std::chrono::milliseconds(3000);
  auto body = probe.doRequest(ctx, "GET", delayPath(name, testURL, timeoutMs));
  if (!body) return fail(body.error());
  auto v = parseObject(*body);
  double delay = 0;
  // A missing delay stays 0 and is rejected by the test for a positive value. The upper bound lies
  // just below the largest 64-bit integer, which keeps the cast below defined.
  if (!v || (!v->isNull() && !decode(member(*v, "delay"), delay)) || !(delay > 0) || delay >= 9.2e18) {
    return fail("controller returned invalid delay result");
  }
  return static_cast<std::int64_t>(delay);
}

std::map<std::string, std::int64_t> Client::NodesDelay(Deadline ctx, const std::vector<std::string>& names,
                                                       const std::string& testURL, int timeoutMs) const {
  // Results have their own lock, so storing one doesn't hold up the handing out of names.
  std::mutex resultMu;
  std::map<std::string, std::int64_t> result;

  // An unbuffered queue: a name is handed over only to a worker that takes it.
  std::mutex mu;
  std::condition_variable cv;
  // slot and closed are shared by this thread and the workers, and are read and written only under
  // mu.
  std::optional<std::string> slot;
  bool closed = false;

  std::vector<std::thread> workers;
  workers.reserve(kDelayWorkers);
  for (int i = 0; i < kDelayWorkers; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        std::string name;
        {
          std::unique_lock lk(mu);
          cv.wait(lk, [&] { return slot.has_value() || closed; });
          // Woken with an empty slot means closed was set. The slot is tested rather than the
          // flag, so a name still in it would be taken before the worker quits.
          if (!slot) return;
          name = std::move(*slot);
          slot.reset();
        }
        // The producer and the idle workers wait on the same condition variable, so all are woken;
        // notify_one could pick another worker and leave the producer asleep.
        cv.notify_all();
        // A failed probe just leaves its name out of the result.
        if (auto d = ProxyDelay(ctx, name, testURL, timeoutMs)) {
          std::lock_guard lk(resultMu);
          result[name] = *d;
        }
      }
    });
  }

  for (const auto& name : names) {
    if (name == "DIRECT" || name == "REJECT") continue;
    std::unique_lock lk(mu);
    if (Clock::now() >= ctx) break;
    slot = name;
    cv.notify_all();
    // The producer waits here until the name is taken. With all 12 workers busy, the next name
    // stays in the slot until one is free or the deadline passes.
    if (!cv.wait_until(lk, ctx, [&] { return !slot.has_value(); })) {
      slot.reset();  // nobody took it before the deadline
      break;
    }
  }
  {
    std::lock_guard lk(mu);
    // Set under mu so that a worker between testing its condition and going to sleep can't miss
    // the wake-up and block the join.
    closed = true;
  }
  cv.notify_all();
  // The workers use the locals above by reference, so they have to end before the function
  // returns. After the joins result has no other user and needs no lock.
  for (auto& w : workers) w.join();
  return result;
}

}  // namespace tavo::ctl
