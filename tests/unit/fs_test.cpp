// Whole-file reads with system calls: contents come back byte for byte, whatever their size,
// and anything that is not a readable file is "no content" rather than an empty one.
#include "platform/fs/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace tavo::fs {
namespace {

TEST(ReadFile, ContentsComeBackWhole) {
  testkit::TempDir dir;
  std::string binary;
  for (int i = 0; i < 10000; ++i)
    binary.push_back(static_cast<char>(i * 7));  // NULs, all bytes, past one buffer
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

// Every kind of entry that is not a regular file, for reading, for writing and for creating:
// refused as such, at once (a FIFO without a writer, or without a reader, would block the
// open for ever), and a link is never followed, so what it points to stays as it was.
TEST(OpenRegular, RefusesWhatIsNotARegularFile) {
  testkit::TempDir dir;
  const std::string target = dir / "target";
  testkit::writeFile(target, "somebody else's\n", 0666);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = dir / "sock";
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  sockPath.copy(addr.sun_path, sockPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::vector<std::string> entries = {"fifo", "link", "dangling", "dir", "sock"};
  if (::geteuid() == 0 && ::mknod((dir / "device").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) {
    entries.push_back("device");
  }
  for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR | O_CREAT, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND}) {
    for (const auto& name : entries) {
      SCOPED_TRACE(name + " with flags " + std::to_string(flags));
      const auto got = openRegular(dir / name, flags);
      if (got) ::close(*got);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().notRegular);
    }
  }
  ::close(sock);
  EXPECT_EQ(testkit::readFile(target).value_or("?"), "somebody else's\n");
  EXPECT_FALSE(testkit::readFile(dir / "nowhere").has_value()) << "nothing created through a dangling link";
  EXPECT_EQ(refusal(dir / "fifo"), "refusing " + (dir / "fifo") + ": not a regular file");
  EXPECT_FALSE(readOwnFile(dir / "link").has_value());
  EXPECT_FALSE(readOwnFile(dir / "fifo").has_value());
  EXPECT_EQ(readFile(dir / "link").value_or("?"), "somebody else's\n") << "system files may be links";
  EXPECT_FALSE(readFile(dir / "fifo").has_value());
}

TEST(OpenRegular, OpensAndCreatesRegularFiles) {
  testkit::TempDir dir;
  const auto made = openRegular(dir / "new", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(made);
  EXPECT_EQ(::write(*made, "abc", 3), 3);
  // Blocking mode again, close-on-exec.
  EXPECT_EQ(::fcntl(*made, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*made, F_GETFD) & FD_CLOEXEC, 0);
  ::close(*made);
  const auto cut = openRegular(dir / "new", O_WRONLY | O_TRUNC);
  ASSERT_TRUE(cut);
  ::close(*cut);
  EXPECT_EQ(readOwnFile(dir / "new").value_or("?"), "");
  const auto missing = openRegular(dir / "missing", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().notRegular);
  EXPECT_EQ(missing.error().err, ENOENT);
}

}  // namespace
}  // namespace tavo::fs
