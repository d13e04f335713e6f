// The service double: the service's API (zone probe, sign-in conversation, device trust,
// subscription calls), the subscription download and the update manifest, served over HTTP
// or HTTPS on 127.0.0.1 by cpp-httplib. Tests script replies per case; the executable
// tavo-service-double serves the same for the demo.
//
// Also here: a throw-away PKI (a CA and a server certificate made at run time) and a
// recording forward proxy, both for the transport's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testkit/testkit.h"

namespace tavo::doubles {

// ---- Throw-away PKI ----------------------------------------------------------------------

struct TestPki {
  std::string caFile;    // the CA certificate (PEM): what a client trusts via SSL_CERT_FILE
  std::string certFile;  // the server certificate, signed by the CA, for 127.0.0.1, ::1 and localhost
  std::string keyFile;   // the server's private key (PEM)
};

// Makes a fresh CA and server certificate in `dir` (ca.pem, server.pem, server.key).
// Throws std::runtime_error on failure.
TestPki makeTestPki(const std::string& dir);

// ---- The service -------------------------------------------------------------------------

struct Recorded {
  std::string method;
  std::string path;   // without the query
  std::string query;  // raw, without "?"
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string header(std::string_view name) const;  // first value, or empty
  bool hasHeader(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool chunked = false;  // sent with chunked transfer coding instead of Content-Length
  bool hang = false;     // never answered: the handler waits until the double stops

  static Reply json(int status, std::string body);
  static Reply text(int status, std::string body, std::string contentType = "text/plain");
  static Reply redirect(int status, std::string location);
};

struct Account {
  std::string email;
  std::string password;
  std::string authData;              // handed out on sign-in; expected verbatim as Authorization
  std::string twoFactor;             // "", "verify" (code asked) or "setup" (must set up first)
  std::string totpCode = "123456";   // the accepted two-step code
  bool newDeviceCheck = false;       // e-mail code asked from devices not trusted yet
  std::string emailCode = "654321";  // the accepted e-mail code
  std::string maskedEmail = "d***@example.com";
  std::string subscribeToken;  // the subscription URL is base + "/sub/" + token
  std::int64_t upload = 0;
  std::int64_t download = 0;
  std::int64_t transferEnable = 0;
  std::int64_t expiredAt = 0;
};

struct ServiceOptions {
  bool tls = false;
  std::string certFile;  // with tls
  std::string keyFile;   // with tls
  std::string segPassport = "portal";
  std::string segUser = "access";
  int port = 0;  // 0: an ephemeral port
};

using Handler = std::function<Reply(const Recorded&)>;

class ServiceDouble {
 public:
  explicit ServiceDouble(ServiceOptions opts = {});
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  std::string base() const;  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"
  int port() const;
  std::string passportPath(std::string_view endpoint) const;  // "/api/v1/portal/" + endpoint
  std::string userPath(std::string_view endpoint) const;      // "/api/v1/access/" + endpoint

  // Queues one reply for the next request to this method and path; queued replies are used
  // in order, and when none is left the built-in behaviour answers again.
  void push(const std::string& method, const std::string& path, Reply r);
  // Replaces the built-in behaviour of a route for the rest of the double's life.
  void on(const std::string& method, const std::string& path, Handler h);

  void addAccount(Account a);
  // Sign-in data of this account stop working: authorised calls answer 401 "token expired".
  void expire(const std::string& authData);
  void setZone(std::string zone, std::string api);  // default: zone "test", api = base()
  void setProfile(std::string yaml);                // served at /sub/<token>
  void setTaggedProfile(std::string yaml);          // served when the query holds flag=tags
  void setManifest(std::string json);               // served at /manifest.json

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(std::string_view path) const;
  std::vector<std::string> trustedDevices(const std::string& email) const;
  // Every challenge ticket handed out so far, for tests that check no output shows one.
  std::vector<std::string> issuedTickets() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- A recording forward proxy -----------------------------------------------------------

// Accepts connections on 127.0.0.1, records the request line of each, answers every plain
// request with 200 "proxied" and every CONNECT with 403, and closes.
class RecordingProxy {
 public:
  RecordingProxy();
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  std::vector<std::string> requestLines() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- A listener that misbehaves below HTTP ---------------------------------------------------

// A loopback listener that treats every connection the same way, one after another: it
// answers with fixed bytes after the request head, closes at once, reads what the client
// sends first (a TLS ClientHello) and then closes, or grants an HTTP CONNECT tunnel and
// drops it at once (the client's ClientHello then meets a closed socket).
class RawListener {
 public:
  enum class Mode { Answer, CloseAtOnce, CloseAfterHello, TunnelThenClose };
  explicit RawListener(Mode mode, std::string answer = "");
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const;
  std::string url(std::string_view scheme) const;  // scheme + "://127.0.0.1:PORT"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Small helpers of the tests that use the doubles ----------------------------------------

// Sets (or, with nullopt, removes) environment variables for the life of the object and puts
// the old values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A loopback port with nothing listening on it (the test kit's).
using testkit::closedPort;

}  // namespace tavo::doubles
