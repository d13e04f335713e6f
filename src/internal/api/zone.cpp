// The regional API base: the zone probe, the origin checks, and the two hooks through which
// the command layer caches the probe's answer in the data directory.
#include <algorithm>

#include "internal/api/api.h"
#include "internal/store/store.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::api {

std::pair<std::string, bool> NormalizeAPIBase(std::string_view in) {
  const std::string_view t = text::trimSpace(in);
  if (t.empty()) return {"", false};
  auto u = url::parse(t);
  if (!u) return {"", false};
  const bool ok = u->scheme == "https" && u->opaque.empty() && !u->host.empty() && !u->hostname().empty() &&
                  !u->hasUser && u->rawQuery.empty() && !u->forceQuery && u->fragment.empty() &&
                  u->rawFragment.empty() && (u->path.empty() || u->path == "/") && u->rawPath.empty();
  if (!ok) return {"", false};
  return {"https://" + u->host, true};
}

// Text that does not parse as a URL with a host comes back unchanged, so messages still have
// something to show.
std::string HostOf(std::string_view in) {
  auto u = url::parse(in);
  if (!u || u->host.empty()) return std::string(in);
  return u->host;
}

namespace {

// Accepts 1 to 16 characters from a small ASCII set, which keeps spaces and control characters
// from the server out of the notes.
bool validLabel(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The zone reply read as Go reads it into a record of two texts: members matched without
// regard to case, a later member overriding an earlier one, a member of another type a
// failure, null a record of empty texts.
std::optional<std::pair<std::string, std::string>> decodeZoneReply(std::string_view body) {
  const std::string_view t = text::trimSpace(body);
  // A null reply counts as decoded, so ProbeZone reports it as "invalid api", not as "not a JSON
  // object".
  if (t.starts_with("null")) {
    auto v = json::parse(t.substr(0, 4));
    if (v) return std::pair<std::string, std::string>{};
  }
  auto obj = decodeObject(body);
  if (!obj) return std::nullopt;
  std::pair<std::string, std::string> out;
  for (const auto& [name, value] : obj->members) {
    const std::string key = text::asciiLower(name);
    std::string* field = key == "zone" ? &out.first : key == "api" ? &out.second : nullptr;
    if (field == nullptr) continue;
    // A null member leaves the field as it is, including a value set by an earlier member of the
    // same name.
    if (value.isNull()) continue;
    if (!value.isString()) return std::nullopt;
    *field = value.text;
  }
  return out;
}

std::string trimRight(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

// With redirects off, a 3xx reply fails as a status other than 200. A bad api value fails the
// probe, while a bad label only turns into "?".
Result<Zone> ProbeZone(const Context& ctx, const http::Client* client, std::string_view base) {
  const Context probeCtx = ctx.withTimeout(std::chrono::seconds(3));
  const http::Client hc = (client != nullptr ? *client : NewHTTPClient(std::chrono::seconds(3)))
                              .withRedirects(http::Redirects::None);
  const std::string target = trimRight(base, '/') + "/zone";
  if (!url::parse(target)) return fail("invalid api base url");

  http::Request req;
  req.url = target;
  req.headers = {{"User-Agent", UserAgent()}, {"Accept", "application/json"}};
  req.maxBody = kMaxZoneReply;
  auto resp = hc.send(probeCtx, req);
  if (!resp) return fail(netError(resp.error()).text());
  if (resp->status != 200) return fail("HTTP " + std::to_string(resp->status));

  const auto reply = decodeZoneReply(resp->body);
  if (!reply) return fail("not a JSON object");
  const auto [api, ok] = NormalizeAPIBase(reply->second);
  if (!ok) return fail("invalid api");
  const std::string label(text::trimSpace(reply->first));
  return Zone{validLabel(label) ? label : "?", api};
}

// A cached base under 24 hours old is returned without touching the network. An older one is kept
// as the first fallback if the probe fails, ahead of the default base, so the caller always gets a
// base.
std::string resolveAPIBase(const Context& ctx, const std::string& defaultBase, const store::Store& st,
                           const Note& note) {
  // Taken before the probe and used for both the freshness test and the save.
  const auto now = st.now();
  std::string cached;
  const auto cache = st.LoadZone();
  if (cache) {
    // The cache holds only a host, so it passes the same origin check as a server's answer; an
    // entry that fails it counts as no cache.
    if (auto [b, ok] = NormalizeAPIBase("https://" + cache->Host); ok) cached = b;
  }
  if (!cached.empty() && cache->Fresh(now, std::chrono::hours(24))) return cached;

  auto zone = ProbeZone(ctx, nullptr, defaultBase);
  if (!zone) {
    const std::string fallback = !cached.empty() ? cached : defaultBase;
    note("api: zone probe failed (" + zone.error().text() + "), using " + HostOf(fallback));
    return fallback;
  }
  // The result of the save is dropped because this run already holds its answer.
  static_cast<void>(st.SaveZone(HostOf(zone->API), now));
  note("api: zone probe: zone=" + zone->Label + " api=" + HostOf(zone->API));
  return zone->API;
}

void fallBack(const store::Store& st, const std::string& failedBase, const std::string& newBase,
              const Note& note) {
  static_cast<void>(st.ClearZone());
  note("api: " + HostOf(failedBase) + " unreachable (2 connection failures), falling back to " +
       HostOf(newBase));
}

}  // namespace tavo::api
