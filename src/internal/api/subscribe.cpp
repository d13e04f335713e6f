// The account's subscription: its URL and figures, the gate, and the profile download.
#include "internal/api/api.h"
#include "internal/scrub/scrub.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::api {

Result<SubscribeInfo> Client::GetSubscribe(const Context& ctx, const std::string& auth) {
  auto reply = requestJSON(ctx, "GET", path(SegUser, "getSubscribe"), std::nullopt, auth, {.secret = true});
  if (!reply) return fail(reply.error());
  const json::Value* data = reply->find("data");
  if (data == nullptr || !data->isObject()) return fail(makeError(0, "unexpected getSubscribe response"));
  SubscribeInfo info;
  info.URL = str(data->find("subscribe_url"));
  if (info.URL.empty()) return fail(makeError(0, "no subscribe_url in response"));
  scrub::RegisterURL(info.URL);
  info.Upload = toInt64(data->find("u"));
  info.Download = toInt64(data->find("d"));
  info.TransferEnable = toInt64(data->find("transfer_enable"));
  info.ExpiredAt = toInt64(data->find("expired_at"));
  return info;
}

Status Client::OpenSubscribe(const Context& ctx, const std::string& auth) {
  auto reply = requestJSON(ctx, "POST", path(SegUser, "openSubscribe"), std::nullopt, auth);
  if (!reply) return fail(reply.error());
  return {};
}

Result<std::string> Client::DownloadProfile(const Context& ctx, std::string_view subscribeURL, bool withTags) {
  auto u = url::parse(text::trimSpace(subscribeURL));
  if (!u || u->scheme.empty() || u->host.empty()) return fail(makeError(0, "invalid subscribe url"));
  if (withTags && u->rawQuery.find("flag=tags") == std::string::npos) {
    u->rawQuery = u->rawQuery.empty() ? "flag=tags" : u->rawQuery + "&flag=tags";
  }
  http::Request req;
  req.url = u->string();
  req.headers = {{"User-Agent", UserAgent()}, {"Accept", "text/yaml, application/yaml, */*"}};
  req.maxBody = kMaxReply;
  auto resp = hc.send(ctx, req);
  if (!resp) return fail(netError(resp.error()));
  if (resp->status < 200 || resp->status > 299 || text::trimSpace(resp->body).empty()) {
    return fail(makeError(resp->status, "subscription download failed (HTTP " + std::to_string(resp->status) + ")"));
  }
  if (resp->body.find("proxies") != std::string::npos) return std::move(resp->body);
  return fail(makeError(resp->status, "subscription content is not a clash config"));
}

}  // namespace tavo::api
