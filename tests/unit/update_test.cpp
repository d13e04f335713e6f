/*
 * Checks the update module in three steps: ordering version strings, deciding from a JSON manifest
 * whether a newer release is offered, and cleaning release notes. The first two are driven by
 * tables, where a row holds the input and the expected outcome, and failures print the input so
 * the row can be found. The manifest rows are all judged against the same installed version,
 * 1.0.18.
 */
#include "internal/update/update.h"

#include <gtest/gtest.h>

#include <string>

namespace tavo::update {
namespace {

TEST(UpdateTest, ParseAndCompare) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10 is above 1.9, and missing parts count as zero. Text that is
  // no version ranks below any that parses and equal to other such text; an empty part, a fifth
  // part or a part above 2147483647 puts a string in that group. A leading space or "v" and a
  // trailing suffix don't matter.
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

// The openwrt version is higher than those in the linux entries, so that reading the wrong section
// can show up.
std::string manifest(const std::string& linuxEntry) { return R"({"openwrt": {"version": "9.9.9"}, "linux": )" + linuxEntry + "}"; }

TEST(UpdateTest, Evaluate) {
  // The per-architecture rows take their key from the running build, so they hold on whatever
  // machine runs the test.
  const std::string arch(ArchKey());
  struct Case {
    std::string body;
    std::string err;       // expected error text, or empty
    bool newer;
    std::string url;
    bool force;
  };
  // An entry in urls wins over url once trimmed, but a blank one falls back to it. The address is
  // judged only for a newer version: 1.0.17 with a broken one is simply no update. The long
  // address has 19 + 2030 = 2049 characters and must be refused. Force is set where min, 2.0, is
  // above the installed 1.0.18. A wrong type in the openwrt section fails the whole manifest, even
  // when linux is asked for.
  const Case cases[] = {
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/a.tgz"})"), "", true, "https://dl.example/a.tgz", false},
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/a.tgz", "urls": {")" + arch +
                R"(": " https://dl.example/arch.tgz "}})"),
       "", true, "https://dl.example/arch.tgz", false},
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/a.tgz", "urls": {")" + arch + R"(": "  "}})"), "",
       true, "https://dl.example/a.tgz", false},
      {manifest(R"({"version": "1.0.18-rc1", "url": "https://dl.example/a"})"), "", false, "", false},
      {manifest(R"({"version": "1.0.18.1", "url": "http://dl.example/a"})"), "", true, "http://dl.example/a", false},
      {manifest(R"({"version": "1.0.18.1.2", "url": "https://dl.example/a"})"), "manifest version invalid", false, "", false},
      {manifest(R"({"version": "1.0.1234567", "url": "https://dl.example/a"})"), "manifest version invalid", false, "", false},
      {manifest(R"({"version": "1.0.17", "url": "ftp://broken url"})"), "", false, "", false},
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/a b"})"), "manifest download url invalid", false, "", false},
      {manifest(R"({"version": "1.0.19", "url": "ftp://dl.example/a"})"), "manifest download url invalid", false, "", false},
      {manifest(R"({"version": "1.0.19", "url": "https:///nohost"})"), "manifest download url invalid", false, "", false},
      // Read as Go reads it, but written out it no longer reads: the zone's é is escaped where
      // an escape is not allowed (found by the update manifest fuzzer).
      {manifest(R"({"version": "1.0.19", "url": "https://[::1%25\u00e9]/x"})"), "manifest download url invalid", false,
       "", false},
      {manifest(R"({"version": "1.0.19", "url": "https://dl.example/)" + std::string(2030, 'a') + R"("})"),
       "manifest download url invalid", false, "", false},
      {manifest(R"({"version": "2.0", "url": "https://dl.example/a", "min": "2.0"})"), "", true, "https://dl.example/a", true},
      {manifest(R"({"Version": "1.0.19", "URL": "https://dl.example/b"})"), "", true, "https://dl.example/b", false},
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
    // Two layers: the outer result tells success from error, the inner one is empty when there is
    // nothing newer. Asserting here keeps the dereferences below from touching an empty value.
    ASSERT_EQ(r->has_value(), c.newer) << c.body;
    if (c.newer) {
      EXPECT_EQ((*r)->URL, c.url) << c.body;
      EXPECT_EQ((*r)->Force, c.force) << c.body;
    }
  }
}

TEST(UpdateTest, SanitizeNotes) {
  // The bell, delete and U+0085 (bytes c2 85) vanish, while the tab and inner newline stay. The
  // literal is split before "end" because the hex escape would otherwise swallow the "e".
  EXPECT_EQ(sanitizeNotes("  line one\r\nline\ttwo\x07\x7f \xc2\x85" "end\r\n"), "line one\nline\ttwo end");
  EXPECT_EQ(sanitizeNotes("bad \xff" " byte"), "bad \xef\xbf\xbd" " byte");
  const std::string cjk = "\xe6\x9b\xb4";  // one code point, three bytes
  std::string long2500;
  for (int i = 0; i < 2500; ++i) long2500 += cjk;
  const std::string cut = sanitizeNotes(long2500);
  // The limit counts code points, not bytes: 2000 characters of three bytes plus a three-byte
  // ellipsis make 6003.
  EXPECT_EQ(cut.size(), 2000 * 3 + 3);
  EXPECT_TRUE(cut.ends_with("\u2026"));
  std::string exact;
  for (int i = 0; i < 2000; ++i) exact += 'a';
  // Exactly 2000 characters is still within the limit, so no ellipsis is added.
  EXPECT_EQ(sanitizeNotes(exact), exact);
}

}  // namespace
}  // namespace tavo::update
