// Whole-file reads with system calls: contents come back byte for byte, whatever their size,
// and anything that is not a readable file is "no content" rather than an empty one.
#include "platform/fs/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "testkit/testkit.h"

namespace tavo::fs {
namespace {

TEST(ReadFile, ContentsComeBackWhole) {
  testkit::TempDir dir;
  std::string binary;
  for (int i = 0; i < 10000; ++i) binary.push_back(static_cast<char>(i * 7));  // NULs, all bytes, past one buffer
  const struct {
    std::string name, content;
  } cases[] = {
      {"empty", ""},
      {"pid", "4242\n"},
      {"binary", binary},
  };
  for (const auto& c : cases) {
    testkit::writeFile(dir / c.name, c.content);
    const auto got = readFile(dir / c.name);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.content) << c.name;
  }
}

TEST(ReadFile, ProcFilesThatReportNoSize) {
  // /proc entries have size 0: a reader that trusts the size would return nothing.
  const auto stat = readFile("/proc/self/stat");
  ASSERT_TRUE(stat.has_value());
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
}

TEST(ReadFile, NothingReadableIsNoContent) {
  testkit::TempDir dir;
  ::mkdir((dir / "sub").c_str(), 0700);
  EXPECT_FALSE(readFile(dir / "missing").has_value());
  EXPECT_FALSE(readFile(dir / "sub").has_value()) << "a directory";
  EXPECT_FALSE(readFile(dir / "missing/below").has_value());
  if (::geteuid() != 0) {
    testkit::writeFile(dir / "locked", "x", 0000);
    EXPECT_FALSE(readFile(dir / "locked").has_value());
  }
}

}  // namespace
}  // namespace tavo::fs
