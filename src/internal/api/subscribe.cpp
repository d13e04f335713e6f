// The account's subscription: its URL and figures, the gate, and the profile download.
#include "internal/api/api.h"
#include "internal/scrub/scrub.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::api {

namespace {
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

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

Result<std::string> Client::DownloadProfile(const Context& ctx, std::string_view subscribeURL,
                                            bool withTags) {
  auto u = url::parse(text::trimSpace(subscribeURL));
  if (!u || u->scheme.empty() || u->host.empty()) return fail(makeError(0, "invalid subscribe url"));
  if (withTags && u->rawQuery.find("flag=tags") == std::string::npos) {
    u->rawQuery = u->rawQuery.empty() ? "flag=tags" : u->rawQuery + "&flag=tags";
  }
  http::Request req;
  req.url = u->string();
  req.headers = {{"User-Agent", UserAgent()}, {"Accept", "text/yaml, application/yaml, */*"}};
  // One byte past the cap tells a body over it from one that fits; a cut profile can read as
  // a smaller valid one, so it is refused, never used.
  req.maxBody = kMaxReply + 1;
  auto resp = hc.send(ctx, req);
  if (!resp) return fail(netError(resp.error()));
  // A byte-order mark would end up behind the tags marker, inside the document.
  if (resp->body.starts_with(kByteOrderMark)) resp->body.erase(0, kByteOrderMark.size());
  if (resp->status < 200 || resp->status > 299 || text::trimSpace(resp->body).empty()) {
    return fail(
        makeError(resp->status, "subscription download failed (HTTP " + std::to_string(resp->status) + ")"));
  }
  if (resp->truncated || resp->body.size() > kMaxReply) {
    return fail(makeError(resp->status, "subscription larger than 16 MiB"));
  }
  if (resp->body.find("proxies") != std::string::npos) return std::move(resp->body);
  return fail(makeError(resp->status, "subscription content is not a clash config"));
}

}  // namespace tavo::api
