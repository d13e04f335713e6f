#include "service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <variant>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace tavo::doubles {

// serve stores header names in lower case, so the name asked for is lowered too. An empty result
// can also mean an empty value; hasHeader tells the two apart.
std::string Recorded::header(std::string_view name) const {
  const auto it = headers.find(text::asciiLower(name));
  return it == headers.end() ? std::string() : it->second;
}

bool Recorded::hasHeader(std::string_view name) const {
  return headers.count(text::asciiLower(name)) > 0;
}

Reply Reply::json(int status, std::string body) {
  return Reply{status, std::move(body), "application/json", {}, false, false};
}

Reply Reply::text(int status, std::string body, std::string contentType) {
  return Reply{status, std::move(body), std::move(contentType), {}, false, false};
}

Reply Reply::redirect(int status, std::string location) {
  return Reply{status, "", "text/plain", {{"Location", std::move(location)}}, false, false};
}

namespace {

// Gives two digits per byte, so 24 bytes make 48 characters; a byte 0xa7 becomes "a7". The
// generator is shared by all callers, hence its own mutex.
std::string randomHex(std::size_t bytes) {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xff);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

json::Value obj(std::initializer_list<std::pair<std::string, json::Value>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, m] : members) v.add(k, m);
  return v;
}

Reply jsonReply(int status, const json::Value& v) {
  return Reply::json(status, json::marshal(v));
}

Reply message(int status, const std::string& msg) {
  return jsonReply(status, obj({{"message", json::Value::string(msg)}}));
}

// Successful API calls wrap their payload in "data", while refusals carry "message"; the zone
// probe is answered without the wrapper.
Reply data(const json::Value& d) {
  return jsonReply(200, obj({{"data", d}}));
}

// Numbers yield their text as well, so a code may be sent as a string or as a number. A missing
// member or another type reads as empty.
std::string member(const json::Value& body, std::string_view key) {
  const json::Value* m = body.find(key);
  if (m == nullptr) return {};
  if (m->isString() || m->isNumber()) return m->text;
  return {};
}

}  // namespace

// opts, server and port are settled before the listener thread starts and are read without the
// lock. The members declared after mu are guarded by it.
struct ServiceDouble::Impl {
  ServiceOptions opts;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Set by the listener thread once listening has ended, so that the destructor does not wait
  // forever for a server that never got running.
  std::atomic<bool> listenReturned{false};
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  std::vector<Recorded> log;
  // A used-up queue stays in the map as an empty deque, so finding the key alone does not mean a
  // reply is left.
  std::map<std::string, std::deque<Reply>> queued;  // "METHOD path"
  std::map<std::string, Handler> handlers;
  std::vector<Account> accounts;
  // Holds whole Authorization values, not e-mail addresses.
  std::set<std::string> expired;
  std::string zone = "test";
  std::string zoneApi;
  std::string profile;
  std::string taggedProfile;
  std::string manifest;
  // One pending sign-in step. The kind ties it to its endpoint: a "two_factor" ticket is not found
  // by the e-mail check, and the other way round.
  struct Ticket {
    std::string kind;  // "two_factor" or "email"
    std::string email;
    std::string deviceId;
    int failures = 0;
  };
  std::map<std::string, Ticket> tickets;
  std::vector<std::string> issued;                       // every ticket ever handed out, in order
  std::map<std::string, std::set<std::string>> trusted;  // e-mail -> device ids

  std::string base() const {
    return std::string(opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }
  std::string passport(std::string_view e) const {
    return "/api/v1/" + opts.segPassport + "/" + std::string(e);
  }
  std::string user(std::string_view e) const { return "/api/v1/" + opts.segUser + "/" + std::string(e); }

  // The match is exact, and the first of several equal addresses wins. The pointer leads into
  // accounts, so it holds only while mu is locked: addAccount may move the elements.
  const Account* accountByEmail(const std::string& email) const {
    for (const auto& a : accounts) {
      if (a.email == email) return &a;
    }
    return nullptr;
  }

  // The account an authorised call belongs to, or the 401 reply.
  std::variant<const Account*, Reply> authorise(const Recorded& r) const {
    const std::string auth = r.header("authorization");
    if (auth.empty()) return message(401, "unauthorized");
    // Checked before the accounts, because expired data still match their account and would
    // otherwise be accepted.
    if (expired.count(auth) > 0) return message(401, "token expired");
    for (const auto& a : accounts) {
      if (!a.authData.empty() && a.authData == auth) return &a;
    }
    return message(401, "unauthorized");
  }

  Reply signedIn(const Account& a) { return data(obj({{"auth_data", json::Value::string(a.authData)}})); }

  // The two times are only told to the client. The ticket itself ends by a correct code or by too
  // many wrong ones, not by a clock.
  Reply emailChallenge(const Account& a, const std::string& deviceId) {
    const std::string ticket = randomHex(24);
    tickets[ticket] = Ticket{"email", a.email, deviceId, 0};
    issued.push_back(ticket);
    return data(obj({{"device_verify", json::Value::string("email")},
                     {"ticket", json::Value::string(ticket)},
                     {"email", json::Value::string(a.maskedEmail)},
                     {"expires_in", json::Value::number(600)},
                     {"resend_after", json::Value::number(60)}}));
  }

  // After the password or the two-step code: the e-mail check for a new device, or the auth data.
  Reply afterFirstFactor(const Account& a, const std::string& deviceId) {
    // A device that sends no id counts as new at each sign-in. Passing the e-mail check does not
    // make a device trusted; only a call to device/trust adds its id, after which the check is
    // skipped.
    if (a.newDeviceCheck && (deviceId.empty() || trusted[a.email].count(deviceId) == 0)) {
      return emailChallenge(a, deviceId);
    }
    return signedIn(a);
  }

  // An unknown address and a wrong password get the same answer. "setup" ends the conversation
  // with neither ticket nor auth data, "verify" hands out a ticket, and other values count as no
  // two-step check.
  Reply login(const json::Value& body) {
    const Account* a = accountByEmail(member(body, "email"));
    if (a == nullptr || a->password != member(body, "password"))
      return message(401, "wrong email or password");
    if (a->twoFactor == "setup") return data(obj({{"two_factor", json::Value::string("setup")}}));
    if (a->twoFactor == "verify") {
      const std::string ticket = randomHex(24);
      // The device id is kept with the ticket because the new-device check comes only after the
      // code, in a later request.
      tickets[ticket] = Ticket{"two_factor", a->email, member(body, "device_id"), 0};
      issued.push_back(ticket);
      return data(
          obj({{"two_factor", json::Value::string("verify")}, {"ticket", json::Value::string(ticket)}}));
    }
    return afterFirstFactor(*a, member(body, "device_id"));
  }

  // Redeems a ticket of the given kind. A correct two-step code may lead on to an e-mail challenge
  // with a fresh ticket; a correct e-mail code completes the sign-in.
  Reply verify(const json::Value& body, const std::string& kind) {
    const auto it = tickets.find(member(body, "ticket"));
    if (it == tickets.end() || it->second.kind != kind) return message(400, "ticket not found");
    const Account* a = accountByEmail(it->second.email);
    if (a == nullptr) return message(400, "ticket not found");
    const std::string want = kind == "two_factor" ? a->totpCode : a->emailCode;
    // Only the submitted code is trimmed, so " 123456 " matches "123456".
    if (text::trimSpace(member(body, "code")) != want) {
      // Wrong codes one to four answer 400 and keep the ticket. The fifth removes it and answers
      // 429, after which even the right code gets "ticket not found".
      if (++it->second.failures >= 5) {
        tickets.erase(it);
        return message(429, "too many attempts");
      }
      return message(400, "invalid code");
    }
    // Copied because the erase below destroys the ticket. An id sent along with the two-step code
    // takes precedence over the one from login.
    std::string deviceId = it->second.deviceId;
    if (kind == "two_factor" && !member(body, "device_id").empty()) deviceId = member(body, "device_id");
    tickets.erase(it);
    if (kind == "two_factor") return afterFirstFactor(*a, deviceId);
    return signedIn(*a);
  }

  // The body is parsed before the route is looked at, so malformed JSON gives 400 on unknown paths
  // too. An empty body counts as an empty object, whose members all read as empty.
  Reply builtin(const Recorded& r) {
    json::Value body = json::Value::object();
    if (!r.body.empty()) {
      auto parsed = json::parse(r.body);
      if (!parsed) return message(400, "invalid json");
      body = *parsed;
    }
    // Held for the whole answer, which keeps account pointers and ticket iterators valid. The
    // mutex is not recursive, so nothing called from here may lock it again.
    std::lock_guard lock(mu);
    if (r.method == "GET" && r.path == "/zone") {
      return jsonReply(200, obj({{"zone", json::Value::string(zone)},
                                 {"api", json::Value::string(zoneApi.empty() ? base() : zoneApi)}}));
    }
    if (r.method == "POST" && r.path == passport("auth/login")) return login(body);
    if (r.method == "POST" && r.path == passport("auth/twoFactor/verify")) return verify(body, "two_factor");
    if (r.method == "POST" && r.path == passport("auth/deviceVerify")) return verify(body, "email");
    if (r.method == "POST" && r.path == passport("auth/deviceVerify/resend")) {
      const auto it = tickets.find(member(body, "ticket"));
      // Resending issues no new ticket: the old one stays valid and keeps its count of failures.
      if (it == tickets.end() || it->second.kind != "email") return message(400, "ticket not found");
      return data(obj({{"resend_after", json::Value::number(60)}}));
    }
    // The method is left out here on purpose of order: authorisation is checked first, so a bad
    // token gets 401 even where the method would get 405.
    if (r.path == user("device/trust") || r.path == user("getSubscribe") || r.path == user("openSubscribe")) {
      auto who = authorise(r);
      if (auto* reply = std::get_if<Reply>(&who)) return *reply;
      const Account& a = *std::get<const Account*>(who);
      if (r.method == "POST" && r.path == user("device/trust")) {
        const std::string id = member(body, "device_id");
        if (id.empty()) return message(422, "device_id is required");
        trusted[a.email].insert(id);
        return data(json::Value::boolean(true));
      }
      if (r.method == "GET" && r.path == user("getSubscribe")) {
        return data(obj({{"subscribe_url", json::Value::string(base() + "/sub/" + a.subscribeToken)},
                         {"u", json::Value::number(a.upload)},
                         {"d", json::Value::number(a.download)},
                         {"transfer_enable", json::Value::number(a.transferEnable)},
                         {"expired_at", json::Value::number(a.expiredAt)}}));
      }
      if (r.method == "POST" && r.path == user("openSubscribe")) return data(json::Value::boolean(true));
      return message(405, "method not allowed");
    }
    // No Authorization is needed here, as the token in the path identifies the account: "/sub/abc"
    // gives "abc".
    if (r.method == "GET" && r.path.starts_with("/sub/")) {
      const std::string token = r.path.substr(5);
      const bool known = std::any_of(accounts.begin(), accounts.end(), [&](const Account& a) {
        // Accounts without a token are skipped, or a bare "/sub/" would match them.
        return !a.subscribeToken.empty() && a.subscribeToken == token;
      });
      if (!known) return Reply::text(404, "not found");
      // Searches the raw query text, so "x=1&flag=tags" counts too. Without a tagged profile the
      // plain one is served.
      const bool tags = r.query.find("flag=tags") != std::string::npos && !taggedProfile.empty();
      return Reply::text(200, tags ? taggedProfile : profile, "text/yaml; charset=utf-8");
    }
    if (r.method == "GET" && r.path == "/manifest.json") {
      if (manifest.empty()) return Reply::text(404, "not found");
      return Reply::json(200, manifest);
    }
    return message(404, "not found");
  }

  // Runs on the server's threads, possibly several at once. The lock covers the logging and the
  // choice of reply, not the making of it.
  void serve(const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.method = req.method;
    r.path = req.path;
    // The path comes without its query, so that is cut from the raw target: "/sub/abc?flag=tags"
    // leaves "flag=tags".
    if (const auto q = req.target.find('?'); q != std::string::npos) r.query = req.target.substr(q + 1);
    r.body = req.body;
    for (const auto& [k, v] : req.headers) r.headers.emplace(text::asciiLower(k), v);

    std::optional<Reply> reply;
    Handler handler;
    {
      std::lock_guard lock(mu);
      // Logged before any answer, so requests that hang or fail are seen too, and a client holding
      // its reply finds its request in the log.
      log.push_back(r);
      const std::string key = r.method + " " + r.path;
      if (auto it = queued.find(key); it != queued.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto h = handlers.find(key); h != handlers.end()) {
        // Copied so that it can run after the lock is released. A handler may therefore call push,
        // setZone or requests without a deadlock, but must itself cope with parallel calls.
        handler = h->second;
      }
    }
    if (!reply) reply = handler ? handler(r) : builtin(r);

    if (reply->hang) {
      std::unique_lock lock(mu);
      // The predicate covers spurious wake-ups and a stop that began before the wait. Returning
      // frees the server's thread, which the shutdown needs.
      stopped.wait(lock, [&] { return stopping; });
      res.status = 503;
      return;
    }
    res.status = reply->status;
    for (const auto& [k, v] : reply->headers) res.set_header(k, v);
    if (reply->chunked) {
      // The provider is called after serve has returned, so the lambda shares ownership of the
      // body instead of referring to the local reply.
      auto payload = std::make_shared<std::string>(std::move(reply->body));
      res.set_chunked_content_provider(
          reply->contentType, [payload](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= payload->size()) {
              sink.done();
              return true;
            }
            // Sends at most 64 KiB a call: 150000 bytes go as 65536, 65536 and 18928. The next
            // call finds the offset at the end and finishes; an empty body finishes on the first
            // call.
            const std::size_t n = std::min<std::size_t>(64 * 1024, payload->size() - offset);
            return sink.write(payload->data() + offset, n);
          });
    } else {
      res.set_content(reply->body, reply->contentType);
    }
  }
};

// Binds on the caller's thread, so a failure throws from here and port() is known on return. Only
// accepting runs on the new thread, started last, when all that it reads is in place.
ServiceDouble::ServiceDouble(ServiceOptions opts) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.opts = std::move(opts);
  if (d.opts.tls) {
    d.server = std::make_unique<httplib::SSLServer>(d.opts.certFile.c_str(), d.opts.keyFile.c_str());
  } else {
    d.server = std::make_unique<httplib::Server>();
  }
  if (!d.server->is_valid())
    throw std::runtime_error("service double: cannot set up the server (certificate?)");
  // Idle connections are dropped after a second, so they do not hold up the shutdown for long.
  d.server->set_keep_alive_timeout(1);
  // As a Go server does: a reply written in pieces (head, body) goes out at once, not after
  // the client's delayed acknowledgement of the first piece (some 40 ms on loopback).
  d.server->set_tcp_nodelay(true);
  // The reference stays valid because Impl lives on the heap and the destructor joins the thread
  // before freeing it.
  auto route = [&d](const httplib::Request& req, httplib::Response& res) { d.serve(req, res); };
  // The patterns match every path, so unknown ones are logged as well and get their 404 from
  // builtin.
  d.server->Get(".*", route);
  d.server->Post(".*", route);
  d.server->Put(".*", route);
  d.server->Patch(".*", route);
  d.server->Delete(".*", route);
  if (d.opts.port != 0) {
    if (!d.server->bind_to_port("127.0.0.1", d.opts.port))
      throw std::runtime_error("service double: cannot bind");
    d.port = d.opts.port;
  } else {
    d.port = d.server->bind_to_any_port("127.0.0.1");
    if (d.port <= 0) throw std::runtime_error("service double: cannot bind");
  }
  d.thread = std::thread([&d] {
    d.server->listen_after_bind();
    d.listenReturned = true;
  });
}

// First frees the hanging handlers, then stops the server, then joins; a handler still waiting
// would block the join.
ServiceDouble::~ServiceDouble() {
  Impl& d = *impl_;
  {
    std::lock_guard lock(d.mu);
    // Set under the lock so that a handler between testing the predicate and going to sleep cannot
    // miss the notification.
    d.stopping = true;
  }
  d.stopped.notify_all();
  // stop() only acts on a running server: let the listener thread get there first.
  while (!d.server->is_running() && !d.listenReturned) std::this_thread::yield();
  d.server->stop();
  d.thread.join();
}

std::string ServiceDouble::base() const {
  return impl_->base();
}
int ServiceDouble::port() const {
  return impl_->port;
}
std::string ServiceDouble::passportPath(std::string_view e) const {
  return impl_->passport(e);
}
std::string ServiceDouble::userPath(std::string_view e) const {
  return impl_->user(e);
}

// The key is the method, a space and the path without a query, as serve builds it; a path given
// with "?" would never match.
void ServiceDouble::push(const std::string& method, const std::string& path, Reply r) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[method + " " + path].push_back(std::move(r));
}

// A second call for the same route replaces the first handler. Queued replies still go before it.
void ServiceDouble::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[method + " " + path] = std::move(h);
}

void ServiceDouble::addAccount(Account a) {
  std::lock_guard lock(impl_->mu);
  impl_->accounts.push_back(std::move(a));
}

// Signing in again does not help: the account hands out the same authData, which stays refused.
void ServiceDouble::expire(const std::string& authData) {
  std::lock_guard lock(impl_->mu);
  impl_->expired.insert(authData);
}

// An empty api makes the probe answer with base().
void ServiceDouble::setZone(std::string zone, std::string api) {
  std::lock_guard lock(impl_->mu);
  impl_->zone = std::move(zone);
  impl_->zoneApi = std::move(api);
}

void ServiceDouble::setProfile(std::string yaml) {
  std::lock_guard lock(impl_->mu);
  impl_->profile = std::move(yaml);
}

void ServiceDouble::setTaggedProfile(std::string yaml) {
  std::lock_guard lock(impl_->mu);
  impl_->taggedProfile = std::move(yaml);
}

void ServiceDouble::setManifest(std::string json) {
  std::lock_guard lock(impl_->mu);
  impl_->manifest = std::move(json);
}

std::vector<Recorded> ServiceDouble::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

// Compares the path alone, so "/sub/abc" also finds requests that carried a query.
std::vector<Recorded> ServiceDouble::requests(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<Recorded> out;
  for (const auto& r : impl_->log) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Includes tickets already redeemed or removed after failures.
std::vector<std::string> ServiceDouble::issuedTickets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->issued;
}

// Looks up with find, since operator[] would insert an entry and is not allowed on a const map.
// The ids come out sorted, not in the order they were trusted.
std::vector<std::string> ServiceDouble::trustedDevices(const std::string& email) const {
  std::lock_guard lock(impl_->mu);
  const auto it = impl_->trusted.find(email);
  if (it == impl_->trusted.end()) return {};
  return {it->second.begin(), it->second.end()};
}

}  // namespace tavo::doubles
