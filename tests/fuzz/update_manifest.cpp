// The update manifest: Evaluate on arbitrary manifest text for every platform key. An answer
// it gives names a version newer than the running one, a web download URL, and notes without
// control characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "internal/update/update.h"
#include "platform/url/url.h"

using tavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view manifest(reinterpret_cast<const char*>(data), size);
  constexpr std::string_view current = "1.0.18";
  for (std::string_view key : {"linux", "openwrt", "merlin"}) {
    auto r = tavo::update::Evaluate(manifest, key, current);
    if (!r || !r->has_value()) continue;
    const auto& info = **r;
    const auto newer = tavo::update::parse(info.Version);
    check(newer.has_value(), "an offered version does not parse", info.Version);
    auto u = tavo::url::parse(info.URL);
    check(u.has_value() && (u->scheme == "https" || u->scheme == "http") && !u->host.empty(),
          "an offered URL is not an absolute web address", info.URL);
    check(tavo::update::Compare(info.Version, current) > 0, "an offered version is not newer", info.Version);
    for (unsigned char c : info.Notes) {
      check(c >= 0x20 || c == '\n' || c == '\t', "the notes keep a control character", info.Notes);
      check(c != 0x7f, "the notes keep DEL", info.Notes);
    }
  }
  return 0;
}
