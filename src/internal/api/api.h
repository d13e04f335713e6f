// The service API client and the client's identity on the wire: the build version, the
// platform name and the User-Agent text that every outbound request carries.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace tavo::store {
struct Store;
}

namespace tavo::api {

// ---- Identity -------------------------------------------------------------------------

// Sets the User-Agent text to buildUserAgent(version) and the client version to
// cleanVersion(version). Called once at start, before any command runs.
void SetVersion(std::string_view version);

// The User-Agent text, initially buildUserAgent("dev").
const std::string& UserAgent();
// The client version sent with the device description, initially "dev".
const std::string& ClientVersion();

// UAPrefix + PlatformName() + "/v" + cleanVersion(v).
std::string buildUserAgent(std::string_view v);
// Trimmed, one leading "v" dropped, inner white space removed; "dev" when empty.
std::string cleanVersion(std::string_view v);

// "OpenWrt", "Merlin" or "Linux", inspected anew on every call. The *At forms read the
// system files under the given root directory ("/" for the real system).
std::string PlatformName();
bool isOpenWrt();
bool isMerlin();
std::string PlatformNameAt(const std::string& root);
bool isOpenWrtAt(const std::string& root);
bool isMerlinAt(const std::string& root);

// ---- Errors -----------------------------------------------------------------------------

using Context = http::Context;

// The error record of every failure this module reports, carried as the payload of a
// tavo::Error (reach it with err.as<api::Error>()). Its text is Message alone when Status is
// 0, else "[Status] Message".
struct Error {
  int Status = 0;       // HTTP status of the reply that caused it; 0 without a reply
  std::string Message;  // already redacted where it quotes the server or the transport

  std::string text() const;
  bool Unauthorized() const { return Status == 401 || Status == 403; }
};

// A tavo::Error whose payload is Error{status, message}.
tavo::Error makeError(int status, std::string message);

// True when the error is, or wraps, an Error whose Unauthorized is true.
bool IsUnauthorized(const tavo::Error& err);

// Error{0, "network error: " + text} for a failed exchange: "request timed out" for a
// deadline or the client's limit, "request canceled", "redirect target invalid", else the
// transport's own text, redacted.
tavo::Error netError(const tavo::Error& transportError);

// ---- Reading replies ---------------------------------------------------------------------

// The reply's "data" member when it is an object, else the reply itself.
const json::Value& dataOf(const json::Value& obj);
// The first non-empty str(dataOf(obj)[key]) over the keys in order; empty when none.
std::string pick(const json::Value& obj, std::initializer_list<std::string_view> keys);
// Text of a value: "" for absent or null, "true"/"false", a text as is, a number's decimal
// text as received, and a JSON rendering of objects and lists.
std::string str(const json::Value* v);
inline std::string str(const json::Value& v) {
  return str(&v);
}
// Integers exactly, other numbers truncated toward zero; texts trimmed and read the same way;
// anything else, and any failure, 0.
std::int64_t toInt64(const json::Value* v);
inline std::int64_t toInt64(const json::Value& v) {
  return toInt64(&v);
}
// The server's message: "message", else the "errors" object as "name: value; ...", redacted.
std::string errorMessage(const json::Value& obj);
// The body for a message: white space collapsed, redacted, at most 120 characters + "...".
std::string snippet(std::string_view body);
// The first JSON value of the body when it is an object (anything after it is ignored).
std::optional<json::Value> decodeObject(std::string_view body);

// ---- Base selection ----------------------------------------------------------------------

// ("https://" + authority, true) for a bare https origin (no user, query, fragment, or path
// other than "/"); ("", false) otherwise.
std::pair<std::string, bool> NormalizeAPIBase(std::string_view text);
// The authority (host and port) of a URL, or the text itself when it has none.
std::string HostOf(std::string_view text);

struct Zone {
  std::string Label;  // the zone's name, or "?" when it is not a plain label
  std::string API;    // the zone's API base, normalised
};
// Asks base + "/zone" which API base serves this client (3 s, no redirects, 4096 bytes).
// `client` lends its transport; null: a client of its own. Failures are plain errors.
Result<Zone> ProbeZone(const Context& ctx, const http::Client* client, std::string_view base);

// An HTTP client whose whole-request limit is `limit`.
http::Client NewHTTPClient(std::chrono::milliseconds limit);

// The two hooks that the command layer installs on its Client (they touch the store):
//  - the Resolve hook: the zone cache when fresh (24 h), else a probe of the default base,
//    saved on success; a failed probe falls back to the stale cache or the default base;
//  - the fallback hook: removes the zone cache and notes the switch.
// `note` prints one line for a person (notef).
using Note = std::function<void(const std::string&)>;
std::string resolveAPIBase(const Context& ctx, const std::string& defaultBase, const store::Store& st,
                           const Note& note);
void fallBack(const store::Store& st, const std::string& failedBase, const std::string& newBase,
              const Note& note);

// ---- Device identity ---------------------------------------------------------------------

struct Device {
  std::string ID;           // 64 lower-case hex characters from the store; empty: none to give
  std::string DisplayName;  // at most 64 characters
  std::string Platform;     // "openwrt", "merlin" or "cli"

  // "device_id", "device_name", "platform", "app_version" (the client version); none at all
  // when ID is empty.
  std::vector<std::pair<std::string, std::string>> fields() const;
};

std::string DevicePlatform();
std::string DevicePlatformAt(const std::string& root);
Device ThisDevice(std::string id);
std::string DeviceName();
// DeviceName with the system files read under `root` and the given host name.
std::string DeviceNameAt(const std::string& root, std::string_view hostName);
std::string deviceName(std::string_view platform, std::string_view model, std::string_view host,
                       std::string_view arch);
bool meaningfulModel(std::string_view model);
bool meaningfulHost(std::string_view host, std::string_view platform);
// "amd64", "arm64", "arm", "386" or the compiler's own word for this build's processor.
std::string_view buildArch();

// ---- Sign-in ---------------------------------------------------------------------------

struct Challenge {
  std::string Kind;              // "two_factor" or "email"
  std::string Ticket;            // secret
  std::string MaskedEmail;       // "email" challenges only
  std::int64_t ExpiresIn = 0;    // seconds
  std::int64_t ResendAfter = 0;  // seconds; "email" challenges only
};
// "kind", "ticket", then "masked_email", "expires_in", "resend_after" when not empty/0.
json::Value toJSON(const Challenge& c);

// Exactly one of the two is set: the auth data (signed in) or the next challenge.
struct LoginStep {
  std::string AuthData;
  std::optional<Challenge> Next;
};

// Error{0, "this account must finish setting up two-step verification on the website
// first"}; recognised by identity.
extern const tavo::Error ErrTwoFactorSetup;

Result<LoginStep> loginResult(const json::Value& reply);
// The ticket is gone (status not 0, message mentions the ticket).
bool TicketDead(const tavo::Error& err);
// The challenge is over (status not 0, and 429 or a message about the ticket or too many tries).
bool EndsChallenge(const tavo::Error& err);

// ---- Subscription --------------------------------------------------------------------------

struct SubscribeInfo {
  std::string URL;  // secret
  std::int64_t Upload = 0;
  std::int64_t Download = 0;
  std::int64_t TransferEnable = 0;  // 0 or less: no limit
  std::int64_t ExpiredAt = 0;       // Unix seconds; 0 or less: never
  std::int64_t Used() const { return Upload + Download; }
};

inline constexpr std::size_t kMaxReply = 16u << 20;  // 16 MiB
inline constexpr std::size_t kMaxZoneReply = 4096;

// "/api/v1/" + segment + "/" + endpoint.
std::string path(std::string_view segment, std::string_view endpoint);

// How a JSON call reads its reply.
struct ReplyRules {
  // The answer can carry a secret (auth data, a ticket, the subscription URL): its raw body is
  // never quoted in a message.
  bool secret = false;
  // Any 2xx answer is success, with or without a JSON object (an empty object then).
  bool anySuccess = false;
};

// ---- The client ----------------------------------------------------------------------------

// One per invocation. Every JSON call goes through requestJSON, which resolves the base once
// (the Resolve hook), and after two connection failures on a resolved base falls back to the
// default base for the rest of the process (the OnFallback hook).
class Client {
 public:
  std::string SegPassport;
  std::string SegUser;
  http::Client hc;
  std::function<std::string(const Context&, const std::string& defaultBase)> Resolve;
  std::function<void(const std::string& failedBase, const std::string& newBase)> OnFallback;

  // The base in use / as constructed.
  std::string CurrentBase() const;
  const std::string& DefaultBase() const { return defaultBase_; }

  // Sign-in conversation.
  Result<LoginStep> Login(const Context& ctx, const std::string& email, const std::string& password,
                          const Device& device);
  Result<LoginStep> VerifyLogin(const Context& ctx, const Challenge& ch, std::string_view code,
                                const Device& device);
  Result<std::int64_t> ResendLoginCode(const Context& ctx, const Challenge& ch);
  Status TrustDevice(const Context& ctx, const std::string& auth, const Device& device);

  // Subscription.
  Result<SubscribeInfo> GetSubscribe(const Context& ctx, const std::string& auth);
  Status OpenSubscribe(const Context& ctx, const std::string& auth);
  Result<std::string> DownloadProfile(const Context& ctx, std::string_view subscribeURL, bool withTags);

  // The JSON call and its parts (internal to the module; public for its tests).
  Result<json::Value> requestJSON(const Context& ctx, std::string_view method, std::string_view apiPath,
                                  const std::optional<std::string>& body, const std::string& auth,
                                  ReplyRules rules = {});
  struct Exchange {
    Result<http::Response> response;
    bool connFailure = false;  // no connection was obtained and the context is still live
  };
  Exchange doRequest(const Context& ctx, std::string_view method, const std::string& url,
                     const std::optional<std::string>& body, const std::string& auth);
  void resolveBase(const Context& ctx);
  bool noteConnFailure(const std::string& base);
  void noteReached(const std::string& base);

  // For New and tests: a client on this base with the brand's segments and a 40 s limit.
  explicit Client(std::string base);

 private:
  struct Sync;
  std::string defaultBase_;
  std::shared_ptr<Sync> sync_;  // the base in use, its lock, the run-once flag, failures, pinned
};

// A client on the brand's base and segments, with the environment overrides
// Env("API_BASE"), Env("SEG_PASSPORT") and Env("SEG_USER").
Client New();

}  // namespace tavo::api
