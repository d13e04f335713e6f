// The device description the service sees with sign-in and device trust.
#include <unistd.h>

#include <climits>

#include "internal/api/api.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::api {

std::vector<std::pair<std::string, std::string>> Device::fields() const {
  if (ID.empty()) return {};
  return {{"device_id", ID},
          {"device_name", DisplayName},
          {"platform", Platform},
          {"app_version", ClientVersion()}};
}

// OpenWrt is tested before Merlin, the same order as in PlatformNameAt, so both give matching
// answers for a root that carries the marks of both.
std::string DevicePlatformAt(const std::string& root) {
  if (isOpenWrtAt(root)) return "openwrt";
  if (isMerlinAt(root)) return "merlin";
  return "cli";
}

std::string DevicePlatform() {
  return DevicePlatformAt("/");
}

std::string_view buildArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "arm";
#elif defined(__i386__)
  return "386";
#elif defined(__mips__) && defined(__MIPSEL__)
  // __mips__ is defined for either byte order, so the little-endian test has to come before the
  // plain one.
  return "mipsle";
#elif defined(__mips__)
  return "mips";
#elif defined(__riscv)
  return "riscv64";
#else
  return "unknown";
#endif
}

bool meaningfulModel(std::string_view model) {
  const std::string m = text::asciiLower(model);
  if (m.empty()) return false;
  static constexpr std::string_view placeholders[] = {
      "default string", "to be filled", "o.e.m", "not specified", "system product name", "not applicable"};
  for (const auto p : placeholders) {
    if (m.find(p) != std::string::npos) return false;
  }
  return true;
}

bool meaningfulHost(std::string_view host, std::string_view platform) {
  const std::string h = text::asciiLower(host);
  if (h.empty()) return false;
  static constexpr std::string_view stock[] = {"lede",     "qwrt",      "(none)",     "openwrt",
                                               "istoreos", "localhost", "immortalwrt"};
  for (const auto s : stock) {
    if (h == s) return false;
  }
  return h != text::asciiLower(platform);
}

// The label is the first usable one of model, host and architecture. Platform "OpenWrt", no model,
// host "openwrt" and arch "arm64" give "OpenWrt · aarch64".
std::string deviceName(std::string_view platform, std::string_view model, std::string_view host,
                       std::string_view arch) {
  std::string collapsed;
  for (const auto word : text::fields(model)) {
    if (!collapsed.empty()) collapsed += ' ';
    collapsed += word;
  }
  const std::string_view h = text::trimSpace(host);
  std::string label;
  if (meaningfulModel(collapsed)) {
    label = collapsed;
  } else if (meaningfulHost(h, platform)) {
    label = std::string(h);
  } else if (arch == "amd64") {
    label = "x86_64";
  } else if (arch == "arm64") {
    label = "aarch64";
  } else if (arch == "arm") {
    label = "armv7";
  } else if (arch == "386") {
    label = "x86";
  } else {
    label = std::string(arch);
  }
  std::string name(platform);
  if (!label.empty()) name += " \u00b7 " + label;
  // At most 64 characters (code points).
  std::size_t runes = 0;
  // Here i is always the start of a character, so the cut never splits one. The minimum step of 1
  // keeps the loop moving even if a decoded width is 0.
  for (std::size_t i = 0; i < name.size();) {
    if (runes == 64) return name.substr(0, i);
    i += std::max<std::size_t>(1, text::decodeRune(std::string_view(name).substr(i)).width);
    ++runes;
  }
  return name;
}

std::string DeviceNameAt(const std::string& root, std::string_view hostName) {
  std::string model;
  if (isOpenWrtAt(root)) {
    const std::string file = (root.empty() || root == "/" ? std::string() : root) + "/tmp/sysinfo/model";
    model = sys::readFile(file).value_or("");
  }
  return deviceName(PlatformNameAt(root), model, hostName, buildArch());
}

std::string DeviceName() {
  // The zeroed array and the byte held back from gethostname keep the name terminated even when it
  // is cut short.
  char host[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return DeviceNameAt("/", host);
}

Device ThisDevice(std::string id) {
  return Device{std::move(id), DeviceName(), DevicePlatform()};
}

}  // namespace tavo::api
