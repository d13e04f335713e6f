#include "internal/api/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit/testkit.h"

namespace tavo::api {
namespace {

using testkit::TempDir;
using testkit::writeFile;

TEST(IdentityTest, CleanVersion) {
  const std::pair<const char*, const char*> cases[] = {
      {"v1.2.3", "1.2.3"}, {"1.2 beta", "1.2beta"}, {"   ", "dev"},     {"vv1", "v1"},
      {"", "dev"},         {" v2.1.0\n", "2.1.0"},  {"v", "dev"},       {"1.0\u00a0rc1", "1.0rc1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanVersion(in), want) << in;
}

TEST(IdentityTest, PlatformDetectionThroughRoot) {
  struct Case {
    std::vector<std::string> files;  // paths relative to the root; a trailing "/" makes a directory
    std::string procVersion;         // content of /proc/version, empty for none
    const char* want;
  };
  const Case cases[] = {
      {{}, "", "Linux"},
      {{"etc/openwrt_release"}, "", "OpenWrt"},
      {{"etc/openwrt_version"}, "", "OpenWrt"},
      {{"etc/openwrt_release", "koolshare/"}, "Linux version 2.6.36.4brcmarm Merlin", "OpenWrt"},
      {{"koolshare/"}, "", "Merlin"},
      {{}, "Linux version 4.1.52 (merlin@asuswrt-Merlin)", "Merlin"},
      {{}, "Linux version 4.1.52 (merlin)", "Linux"},  // exact case only
      {{"koolshare"}, "Linux version 6.1", "Linux"},   // a plain file is not the sign
  };
  for (const auto& c : cases) {
    TempDir root;
    ::mkdir((root / "etc").c_str(), 0755);
    ::mkdir((root / "proc").c_str(), 0755);
    for (const auto& f : c.files) {
      if (f.ends_with("/")) {
        ::mkdir((root / f).c_str(), 0755);
      } else {
        writeFile(root / f, "x");
      }
    }
    if (!c.procVersion.empty()) writeFile(root / "proc/version", c.procVersion);
    EXPECT_EQ(PlatformNameAt(root.path()), c.want) << c.procVersion;
  }
}

TEST(IdentityTest, SetVersionDerivesUserAgentAndClientVersion) {
  EXPECT_EQ(ClientVersion(), "dev");
  EXPECT_EQ(UserAgent(), "TavoClientFor" + PlatformName() + "/vdev");
  SetVersion("v1.0.18");
  EXPECT_EQ(UserAgent(), "TavoClientFor" + PlatformName() + "/v1.0.18");
  EXPECT_EQ(ClientVersion(), "1.0.18");
  EXPECT_EQ(buildUserAgent(" 1.2 beta "), "TavoClientFor" + PlatformName() + "/v1.2beta");
}

}  // namespace
}  // namespace tavo::api
