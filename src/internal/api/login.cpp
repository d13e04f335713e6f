// The sign-in conversation: password, then any challenges the server leads through, each
// answered with a code and a ticket, until it hands out the auth data.
#include <algorithm>

#include "internal/api/api.h"
#include "internal/scrub/scrub.h"
#include "platform/text/text.h"

namespace tavo::api {

// Status 0 keeps this error out of TicketDead and EndsChallenge, which both require a nonzero
// status.
const tavo::Error ErrTwoFactorSetup = [] {
  const std::string msg = "this account must finish setting up two-step verification on the website first";
  return tavo::Error::withPayload(msg, Error{0, msg});
}();

// Empty or zero optional members are left out. The two_factor challenge built by loginResult
// therefore shows expires_in 300 but neither masked_email nor resend_after.
json::Value toJSON(const Challenge& c) {
  json::Value v = json::Value::object();
  v.add("kind", json::Value::string(c.Kind));
  v.add("ticket", json::Value::string(c.Ticket));
  if (!c.MaskedEmail.empty()) v.add("masked_email", json::Value::string(c.MaskedEmail));
  if (c.ExpiresIn != 0) v.add("expires_in", json::Value::number(c.ExpiresIn));
  if (c.ResendAfter != 0) v.add("resend_after", json::Value::number(c.ResendAfter));
  return v;
}

Result<LoginStep> loginResult(const json::Value& reply) {
  if (std::string auth = pick(reply, {"auth_data"}); !auth.empty()) {
    scrub::Register(auth);
    return LoginStep{std::move(auth), std::nullopt};
  }
  const std::string ticket = pick(reply, {"ticket"});
  const std::string twoFactor = pick(reply, {"two_factor"});
  if (twoFactor == "setup") return fail(ErrTwoFactorSetup);
  if (twoFactor == "verify" && !ticket.empty()) {
    scrub::Register(ticket);
    return LoginStep{"", Challenge{"two_factor", ticket, "", 300, 0}};
  }
  if (pick(reply, {"device_verify"}) == "email" && !ticket.empty()) {
    scrub::Register(ticket);
    const json::Value& d = dataOf(reply);
    Challenge c{"email", ticket, pick(reply, {"email"}), toInt64(d.find("expires_in")),
                toInt64(d.find("resend_after"))};
    if (c.ExpiresIn <= 0) c.ExpiresIn = 600;
    if (c.ResendAfter <= 0) c.ResendAfter = 60;
    return LoginStep{"", std::move(c)};
  }
  return fail(makeError(0, "no auth token in login response"));
}

namespace {

// Writes out even when it returns false, and then out may be null. Callers may read it only after
// a true result.
bool statusWithMessage(const tavo::Error& err, const Error*& out) {
  out = err.as<Error>();
  return out != nullptr && out->Status != 0;
}

// Expects text that is already lower-cased; "Ticket expired" would not match as it stands.
bool mentionsTicket(const std::string& lower) {
  return lower.find("\u7968\u636e") != std::string::npos || lower.find("ticket") != std::string::npos;
}

// A JSON object of texts (and the one integer of the sign-in), members in sorted order.
json::Value body(std::vector<std::pair<std::string, json::Value>> members) {
  // Sorting makes the body independent of the order in which callers add members. A full sign-in
  // goes out as app_version, device_id, device_name, email, password, platform, two_factor.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value v = json::Value::object();
  for (auto& [k, m] : members) v.add(k, std::move(m));
  return v;
}

// An encoding failure carries status 0, so it neither marks a ticket dead nor ends a challenge.
Result<std::string> encode(const json::Value& v, std::string_view what) {
  auto s = json::tryMarshal(v);
  if (!s) return fail(makeError(0, "encode " + std::string(what) + " request: " + s.error().text()));
  return *s;
}

}  // namespace

bool TicketDead(const tavo::Error& err) {
  const Error* e = nullptr;
  return statusWithMessage(err, e) && mentionsTicket(text::asciiLower(e->Message));
}

// Wider than TicketDead: status 429 ends the challenge whatever the message says, and so does a
// message about too many attempts. A 400 with "Too many attempts" ends the challenge, yet
// TicketDead stays false for it.
bool EndsChallenge(const tavo::Error& err) {
  const Error* e = nullptr;
  if (!statusWithMessage(err, e)) return false;
  if (e->Status == 429) return true;
  const std::string m = text::asciiLower(e->Message);
  return mentionsTicket(m) || m.find("\u6b21\u6570\u8fc7\u591a") != std::string::npos ||
         m.find("too many") != std::string::npos;
}

// Device members join the credentials only when the device has an ID. The result is either auth
// data or a challenge to be passed to VerifyLogin.
Result<LoginStep> Client::Login(const Context& ctx, const std::string& email, const std::string& password,
                                const Device& device) {
  std::vector<std::pair<std::string, json::Value>> m = {{"email", json::Value::string(email)},
                                                        {"password", json::Value::string(password)},
                                                        {"two_factor", json::Value::number(1)}};
  for (auto& [k, v] : device.fields()) m.emplace_back(k, json::Value::string(v));
  auto encoded = encode(body(std::move(m)), "login");
  if (!encoded) return fail(encoded.error());
  auto reply = requestJSON(ctx, "POST", path(SegPassport, "auth/login"), *encoded, "", {.secret = true});
  if (!reply) return fail(reply.error());
  return loginResult(*reply);
}

Result<LoginStep> Client::VerifyLogin(const Context& ctx, const Challenge& ch, std::string_view code,
                                      const Device& device) {
  std::vector<std::pair<std::string, json::Value>> m = {
      {"ticket", json::Value::string(ch.Ticket)},
      {"code", json::Value::string(std::string(text::trimSpace(code)))}};
  std::string endpoint = "auth/deviceVerify";
  if (ch.Kind == "two_factor") {
    endpoint = "auth/twoFactor/verify";
    if (!device.ID.empty()) m.emplace_back("device_id", json::Value::string(device.ID));
  }
  auto encoded = encode(body(std::move(m)), "verify");
  if (!encoded) return fail(encoded.error());
  auto reply = requestJSON(ctx, "POST", path(SegPassport, endpoint), *encoded, "", {.secret = true});
  if (!reply) return fail(reply.error());
  return loginResult(*reply);
}

Result<std::int64_t> Client::ResendLoginCode(const Context& ctx, const Challenge& ch) {
  auto encoded = encode(body({{"ticket", json::Value::string(ch.Ticket)}}), "resend");
  if (!encoded) return fail(encoded.error());
  auto reply =
      requestJSON(ctx, "POST", path(SegPassport, "auth/deviceVerify/resend"), *encoded, "", {.secret = true});
  if (!reply) return fail(reply.error());
  const std::int64_t wait = toInt64(dataOf(*reply).find("resend_after"));
  return wait > 0 ? wait : 60;
}

Status Client::TrustDevice(const Context& ctx, const std::string& auth, const Device& device) {
  std::vector<std::pair<std::string, json::Value>> m;
  for (auto& [k, v] : device.fields()) m.emplace_back(k, json::Value::string(v));
  // A device without identifier sends the JSON literal null.
  auto encoded = m.empty() ? Result<std::string>("null") : encode(body(std::move(m)), "trust");
  if (!encoded) return fail(encoded.error());
  // The service may answer 204 without a body: any 2xx is a trusted device.
  auto reply = requestJSON(ctx, "POST", path(SegUser, "device/trust"), *encoded, auth, {.anySuccess = true});
  if (!reply) return fail(reply.error());
  return {};
}

}  // namespace tavo::api
