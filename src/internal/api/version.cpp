#include <sys/stat.h>

#include <optional>

#include "internal/api/api.h"
#include "internal/brand/brand.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::api {

namespace {

struct Identity {
  std::string userAgent;
  std::string clientVersion;
};

// The identity SetVersion set; until then the "dev" one, made only when asked for, so that
// a run that sets its version at start detects the platform once.
std::optional<Identity>& identitySlot() {
  static std::optional<Identity> id;
  return id;
}

const Identity& identity() {
  if (const std::optional<Identity>& set = identitySlot()) return *set;
  static const Identity dev{buildUserAgent("dev"), cleanVersion("dev")};
  return dev;
}

// Drops one trailing slash, so "/mnt/" and "/etc/openwrt_release" join as
// "/mnt/etc/openwrt_release".
std::string under(const std::string& root, std::string_view path) {
  if (root.empty() || root == "/") return std::string(path);
  std::string out = root;
  if (out.back() == '/') out.pop_back();
  out += path;
  return out;
}

}  // namespace

void SetVersion(std::string_view version) {
  identitySlot() = Identity{buildUserAgent(version), cleanVersion(version)};
}

const std::string& UserAgent() {
  return identity().userAgent;
}
const std::string& ClientVersion() {
  return identity().clientVersion;
}

// Removes one leading "v" and all inner white space: " v1.2 beta " becomes "1.2beta". The result
// is never empty, since "dev" fills in.
std::string cleanVersion(std::string_view v) {
  v = text::trimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  std::string out;
  for (const auto word : text::fields(v)) out += word;
  if (out.empty()) return "dev";
  return out;
}

std::string buildUserAgent(std::string_view v) {
  return brand::UAPrefix + PlatformName() + "/v" + cleanVersion(v);
}

bool isOpenWrtAt(const std::string& root) {
  struct stat st {};
  return ::stat(under(root, "/etc/openwrt_release").c_str(), &st) == 0 ||
         ::stat(under(root, "/etc/openwrt_version").c_str(), &st) == 0;
}

bool isMerlinAt(const std::string& root) {
  struct stat st {};
  if (::stat(under(root, "/koolshare").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  const auto content = sys::readFile(under(root, "/proc/version"));
  return content && content->find("Merlin") != std::string::npos;
}

std::string PlatformNameAt(const std::string& root) {
  if (isOpenWrtAt(root)) return "OpenWrt";
  if (isMerlinAt(root)) return "Merlin";
  return "Linux";
}

std::string PlatformName() {
  return PlatformNameAt("/");
}
bool isOpenWrt() {
  return isOpenWrtAt("/");
}
bool isMerlin() {
  return isMerlinAt("/");
}

}  // namespace tavo::api
