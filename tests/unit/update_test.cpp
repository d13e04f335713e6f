/*
 * Checks the update logic from comparing version strings to telling the user how to install.
 * Compare ranks two versions, and Evaluate uses a JSON manifest, a section name and the running
 * version to answer with an error, with no offer, or with an offer carrying a URL and a force
 * flag. DetectInstallation looks at marker files under a given root, and its result goes into
 * InstallHint together with the offer. Temporary directories play the system root, so the outcome
 * does not depend on how the host is set up.
 */
#include "internal/update/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/testkit.h"

namespace tavo::update {
namespace {

TEST(UpdateTest, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10 beats 1.9, and absent parts count as zero, so 1.2 equals
  // 1.2.0.0. Text after the digits is ignored, as are a leading space and "v". What cannot be
  // parsed (an empty part, a fifth part, a part above 2147483647) ranks below whatever can, and
  // two such strings are equal: 2147483648 loses even to 1.
  const Case cases[] = {
      {"1.0.18", "1.0.18", 0},   {"1.0.18-rc1", "1.0.18", 0}, {"v1.0.19", "1.0.18", 1},
      {"1.0.18.1", "1.0.18", 1}, {"1.2", "1.2.0.0", 0},       {"1.10", "1.9", 1},
      {"dev", "1.0", -1},        {"1.0", "dev", 1},           {"dev", "x", 0},
      {"1..2", "1.0", -1},       {"1.2.3.4.5", "1", -1},      {"2147483648", "1", -1},
      {"2147483647", "1", 1},    {" v2 beta", "1.9", 1},      {"1.0+build", "1.0", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
  EXPECT_TRUE(IsRelease("1.0.18"));
  EXPECT_FALSE(IsRelease("dev"));
  EXPECT_FALSE(IsRelease(""));
  EXPECT_FALSE(IsRelease("v"));
}

// The entry is spliced in as raw JSON, which is how "null" or a wrongly typed version gets in. The
// openwrt section carries a higher version than the linux cases, so reading the wrong section
// would change the results.
std::string manifest(const std::string& linuxEntry) {
  return R"({"openwrt": {"version": "9.9.9"}, "linux": )" + linuxEntry + "}";
}

TEST(UpdateTest, Evaluate) {
  // Taken from the build, so the per-architecture cases hold on whatever architecture the test is
  // compiled for.
  const std::string arch(ArchKey());
  // The last three fields count only when err is empty, and url and force only when newer is true.
  struct Case {
    std::string body;
    std::string err;  // expected error text, or empty
    bool newer;
    std::string url;
    bool force;
  };
  // All run against 1.0.18. The build's entry in urls wins over url and is trimmed; a blank one
  // falls back to url. The URL is judged only once the version is newer, so 1.0.17 with a broken
  // URL is no error. A min above the running version forces the update. Manifest versions are held
  // to stricter rules than Compare's: a seven-digit part is refused. A wrong type in the openwrt
  // section fails the linux lookup too. The overlong URL has 19 + 2030 = 2049 characters.
  const Case cases[] = {
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/a.tgz"})"), "", true,
       "https://dl.example/a.tgz", false},
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/a.tgz", "urls": {")" + arch +
                R"(": " https://dl.example/arch.tgz "}})"),
       "", true, "https://dl.example/arch.tgz", false},
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/a.tgz", "urls": {")" + arch +
                R"(": "  "}})"),
       "", true, "https://dl.example/a.tgz", false},
      {manifest(R"({"version": "1.0.18-rc1", "url": "https://dl.example/a"})"), "", false, "", false},
      {manifest(R"({"version": "1.0.18.1", "url": "http://dl.example/a"})"), "", true, "http://dl.example/a",
       false},
      {manifest(R"({"version": "1.0.18.1.2", "url": "https://dl.example/a"})"), "manifest version invalid",
       false, "", false},
      {manifest(R"({"version": "1.0.1234567", "url": "https://dl.example/a"})"), "manifest version invalid",
       false, "", false},
      {manifest(R"({"version": "1.0.17", "url": "ftp://broken url"})"), "", false, "", false},
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/a b"})"), "manifest download url invalid",
       false, "", false},
      {manifest(R"({"version": "1.0.19", "url": "ftp://dl.example/a"})"), "manifest download url invalid",
       false, "", false},
      {manifest(R"({"version": "1.0.19", "url": "https:///nohost"})"), "manifest download url invalid", false,
       "", false},
      // Read as Go reads it, but written out it no longer reads: the zone's é is escaped where
      // an escape is not allowed (found by the update manifest fuzzer).
      {manifest(R"({"version": "1.0.19", "url": "https://[::1%25\u00e9]/x"})"),
       "manifest download url invalid", false, "", false},
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/)" + std::string(2030, 'a') + R"("})"),
       "manifest download url invalid", false, "", false},
      {manifest(R"({"version": "2.0", "url": "https://dl.example/a", "min": "2.0"})"), "", true,
       "https://dl.example/a", true},
      {manifest(R"({"Version": "1.0.19", "URL": "https://dl.example/b"})"), "", true, "https://dl.example/b",
       false},
      {manifest(R"({"version": ""})"), "", false, "", false},
      {manifest("null"), "", false, "", false},
      {R"({"openwrt": {"version": "1.0.19"}})", "", false, "", false},
      {manifest(R"({"version": 2})"), "manifest is not valid JSON", false, "", false},
      {R"({"openwrt": {"version": 2}, "linux": {"version": "1.0.19", "url": "https://dl.example/a"}})",
       "manifest is not valid JSON", false, "", false},
      {"<html>", "manifest is not valid JSON", false, "", false},
      {"[]", "manifest is not valid JSON", false, "", false},
  };
  for (const auto& c : cases) {
    const auto r = Evaluate(c.body, "linux", "1.0.18");
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error().text(), c.err) << c.body;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.body << ": " << r.error().text();
    // Two layers: the outer result says the manifest was usable, the inner optional whether there
    // is an offer. This must be an ASSERT, since the lines below dereference the inner one.
    ASSERT_EQ(r->has_value(), c.newer) << c.body;
    if (c.newer) {
      EXPECT_EQ((*r)->URL, c.url) << c.body;
      EXPECT_EQ((*r)->Force, c.force) << c.body;
    }
  }
}

TEST(UpdateTest, SanitizeNotes) {
  // The literal is split after \x85 because the "e" of "end" would otherwise be read as another
  // hex digit. CR, BEL, DEL and U+0085 vanish, while the inner newline and tab stay.
  EXPECT_EQ(sanitizeNotes("  line one\r\nline\ttwo\x07\x7f \xc2\x85"
                          "end\r\n"),
            "line one\nline\ttwo end");
  EXPECT_EQ(sanitizeNotes("bad \xff"
                          " byte"),
            "bad \xef\xbf\xbd"
            " byte");
  const std::string cjk = "\xe6\x9b\xb4";  // one code point, three bytes
  std::string long2500;
  for (int i = 0; i < 2500; ++i) long2500 += cjk;
  const std::string cut = sanitizeNotes(long2500);
  // The limit counts code points, not bytes: 2000 characters of three bytes, plus three for the
  // ellipsis, make 6003.
  EXPECT_EQ(cut.size(), 2000 * 3 + 3);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += 'a';
  // Exactly 2000 characters pass unchanged, with no ellipsis.
  EXPECT_EQ(sanitizeNotes(exact), exact);
}

// An installed OpenWrt package reads the URL of its own package architecture.
TEST(UpdateTest, EvaluatePrefersThePackageArchitecture) {
  // Three candidates at once; the general url is never expected, because the build's own key is
  // present.
  const std::string body =
      std::string(R"({"openwrt": {"version": "2.0", "url": "https://dl.example/any.ipk", "urls": {")") +
      std::string(ArchKey()) +
      R"(": "https://dl.example/build.ipk", "aarch64_cortex-a53": "https://dl.example/a53.ipk"}}})";
  const std::pair<std::string_view, const char*> cases[] = {
      {"aarch64_cortex-a53", "https://dl.example/a53.ipk"},
      {"mips_24kc", "https://dl.example/build.ipk"},  // not in the manifest: the build's
      {"", "https://dl.example/build.ipk"},
  };
  for (const auto& [preferred, want] : cases) {
    const auto r = Evaluate(body, "openwrt", "1.0", preferred);
    ASSERT_TRUE(r && *r) << preferred;
    EXPECT_EQ((*r)->URL, want) << preferred;
  }
}

TEST(UpdateTest, InstallationAndItsHint) {
  testkit::TempDir root;
  // Files added here pile up in the same root, so the dpkg list is still there when the opkg one
  // is added, and the opkg result must win for the same path.
  const auto tree = [&](const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(root / path).parent_path());
    testkit::writeFile(root / path, content);
  };
  Info info{.Version = "2.0", .URL = "https://dl.example/cli/2.0/tavo-cli-2.0-linux-x86_64.tar.gz"};

  // A copy put in place by hand: the tarball and the path it runs from.
  Installation plain = DetectInstallation("/opt/tools/tavo-cli", root.path());
  EXPECT_EQ(plain.kind, Installation::Kind::Plain);
  EXPECT_EQ(InstallHint(plain, info),
            "Install: extract the tarball and replace /opt/tools/tavo-cli with its tavo-cli, then "
            "`tavo-cli down && tavo-cli up`");

  // A Debian package: dpkg lists the running executable.
  tree("var/lib/dpkg/info/tavo-cli.list", "/.\n/usr\n/usr/bin\n/usr/bin/tavo-cli\n");
  Installation deb = DetectInstallation("/usr/bin/tavo-cli", root.path());
  EXPECT_EQ(deb.kind, Installation::Kind::DebianPackage);
  const std::string hint = InstallHint(deb, info);
  // The hint swaps the tarball's name for a .deb in the same URL directory. The architecture in
  // that name is left unchecked.
  EXPECT_TRUE(hint.starts_with("Install: download https://dl.example/cli/2.0/tavo-cli_2.0_")) << hint;
  EXPECT_TRUE(hint.ends_with(".deb`")) << hint;
  EXPECT_NE(hint.find("sudo apt install ./tavo-cli_2.0_"), std::string::npos) << hint;
  // ... but a copy elsewhere on the same machine is not the package's.
  EXPECT_EQ(DetectInstallation("/usr/local/bin/tavo-cli", root.path()).kind, Installation::Kind::Plain);

  // An OpenWrt package: opkg lists it, and its control file names the architecture.
  tree("usr/lib/opkg/info/tavo-cli.list", "/usr/bin/tavo-cli\n/etc/init.d/tavo\n/etc/config/tavo\n");
  tree("usr/lib/opkg/info/tavo-cli.control",
       "Package: tavo-cli\nVersion: 1.0\nDepends: kmod-tun, ca-bundle\nArchitecture: aarch64_cortex-a53\n");
  Installation ipk = DetectInstallation("/usr/bin/tavo-cli", root.path());
  EXPECT_EQ(ipk.kind, Installation::Kind::OpenWrtPackage);
  EXPECT_EQ(ipk.packageArch, "aarch64_cortex-a53");
  info.URL = "https://dl.example/cli/2.0/tavo-cli_2.0_aarch64_cortex-a53.ipk";
  EXPECT_EQ(InstallHint(ipk, info),
            "Install: opkg install https://dl.example/cli/2.0/tavo-cli_2.0_aarch64_cortex-a53.ipk "
            "(the service restarts by itself)");

  // Merlin: the installer, and the service script next to the executable.
  testkit::TempDir merlin;
  // The empty directory alone marks the system. A fresh root keeps the package lists above out of
  // the decision.
  std::filesystem::create_directories(merlin / "koolshare");
  Installation m = DetectInstallation("/jffs/tavo/tavo-cli", merlin.path());
  EXPECT_EQ(m.kind, Installation::Kind::Merlin);
  EXPECT_EQ(InstallHint(m, info),
            "Install: unpack the tarball and run its install-merlin.sh, then "
            "`/jffs/tavo/tavo-service.sh stop && /jffs/tavo/tavo-service.sh start`");
}

}  // namespace
}  // namespace tavo::update
