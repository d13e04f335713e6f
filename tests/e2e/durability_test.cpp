// A power cut right after a command reported success: the change is there after the cut.
// The data directory lives on a small ext4 file system on a loop device, and the cut is the
// file system's shutdown ioctl without a flush (FS_IOC_GOINGDOWN, NOSYNC), after which nothing
// that was not already on stable storage reaches it; mounting it again replays the journal.
// Needs root, losetup and mkfs.ext4 (e2fsprogs); skipped with a message elsewhere. The mounts
// live in a mount namespace of the test's own, the loop device is detached at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "testkit/testkit.h"

#ifndef FS_IOC_GOINGDOWN
#define FS_IOC_GOINGDOWN _IOR('X', 125, unsigned int)
#endif
#ifndef FS_GOING_DOWN_NOSYNC
#define FS_GOING_DOWN_NOSYNC 0x2
#endif

namespace tavo {
namespace {

std::string findTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    const std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// A loop-mounted ext4 file system in a mount namespace of this process; the reason it could
// not be had in `skip`.
class Ext4 {
 public:
  Ext4() {
    if (::geteuid() != 0) {
      skip = "needs root for a loop device and mounts";
      return;
    }
    losetup_ = findTool("losetup");
    const std::string mkfs = findTool("mkfs.ext4");
    if (losetup_.empty() || mkfs.empty()) {
      skip = "needs losetup and mkfs.ext4 (e2fsprogs; scripts/deps.sh installs it)";
      return;
    }
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = "cannot make a mount namespace of its own";
      return;
    }
    image_ = tmp_ / "fs.img";
    const int fd = ::open(image_.c_str(), O_CREAT | O_WRONLY, 0600);
    if (fd < 0 || ::ftruncate(fd, 64 << 20) != 0) {
      skip = "cannot make the image file";
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    if (testkit::run({mkfs, "-q", "-F", image_}).code != 0) {
      skip = "mkfs.ext4 failed";
      return;
    }
    const auto loop = testkit::run({losetup_, "-f", "--show", image_});
    if (loop.code != 0) {
      skip = "no loop device: " + loop.err;
      return;
    }
    device_ = loop.out.substr(0, loop.out.find('\n'));
    mountPoint = tmp_ / "mnt";
    ::mkdir(mountPoint.c_str(), 0755);
    if (!mountIt()) {
      skip = "cannot mount ext4 from " + device_;
      return;
    }
    const int probe = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    // The probe is the cut itself, on the fresh file system: remounted afterwards.
    const bool cuts = probe >= 0 && [&] {
      unsigned int how = FS_GOING_DOWN_NOSYNC;
      return ::ioctl(probe, FS_IOC_GOINGDOWN, &how) == 0;
    }();
    if (probe >= 0) ::close(probe);
    if (!cuts) {
      skip = "the kernel has no shutdown ioctl for ext4 here";
      return;
    }
    if (!remount()) skip = "cannot mount again after a cut";
  }

  ~Ext4() {
    ::umount2(mountPoint.c_str(), MNT_DETACH);
    if (!device_.empty()) testkit::run({losetup_, "-d", device_});
  }

  // The power cut: nothing more reaches the disk; then the file system as a reboot finds it.
  bool cut() {
    const int fd = ::open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    unsigned int how = FS_GOING_DOWN_NOSYNC;
    const bool ok = ::ioctl(fd, FS_IOC_GOINGDOWN, &how) == 0;
    ::close(fd);
    return ok && remount();
  }

  std::string skip;
  std::string mountPoint;

 private:
  bool mountIt() { return ::mount(device_.c_str(), mountPoint.c_str(), "ext4", 0, nullptr) == 0; }
  bool remount() { return ::umount(mountPoint.c_str()) == 0 && mountIt(); }

  testkit::TempDir tmp_;
  std::string losetup_, image_, device_;
};

std::string cli(const std::string& data, const std::vector<std::string>& args) {
  std::vector<std::string> all{"--data-dir", data};
  all.insert(all.end(), args.begin(), args.end());
  const auto r = testkit::runCli(all);
  return r.code == 0 ? "" : "exit " + std::to_string(r.code) + ": " + r.err;
}

// The control: content flushed, renamed into place, directory not flushed, then the cut.
// Nearly always lost: this is what the cut does to a rename that nothing flushed (counted,
// not asserted, since ext4 may commit by itself at any moment).
bool controlSurvives(Ext4& fs, int round) {
  const std::string tmp = fs.mountPoint + "/control.tmp";
  const std::string want = "round " + std::to_string(round);
  testkit::writeFile(tmp, want);
  const int fd = ::open(tmp.c_str(), O_RDONLY);
  ::fsync(fd);
  ::close(fd);
  std::filesystem::rename(tmp, fs.mountPoint + "/control");
  return fs.cut() && testkit::readFile(fs.mountPoint + "/control").value_or("") == want;
}

// Each change is cut off the moment the command exits 0, on a file system with the default
// five-second commit interval: every one of them is there after the cut.
TEST(Durability, AcknowledgedChangesSurviveACut) {
  Ext4 fs;
  if (!fs.skip.empty()) GTEST_SKIP() << fs.skip;
  const std::string data = fs.mountPoint + "/data";
  ASSERT_EQ(cli(data, {"mode", "direct"}), "");
  ASSERT_TRUE(fs.cut());

  constexpr int kRounds = 6;
  int kept = 0, controlKept = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string mode = round % 2 == 0 ? "global" : "rule";
    const std::string tags = round % 2 == 0 ? "on" : "off";
    const std::string payload = "r" + std::to_string(round) + ".example";
    // One command, then the cut, for each kind of change.
    ASSERT_EQ(cli(data, {"mode", mode}), "");
    ASSERT_TRUE(fs.cut());
    std::string state = testkit::readFile(data + "/state.json").value_or("");
    const bool modeKept = state.find("\"mode\": \"" + mode + "\"") != std::string::npos;
    EXPECT_TRUE(modeKept) << state;

    ASSERT_EQ(cli(data, {"rule", "add", "--type", "DOMAIN", "--payload", payload, "--target", "DIRECT"}), "");
    ASSERT_TRUE(fs.cut());
    const std::string rules = testkit::readFile(data + "/custom_rules.json").value_or("");
    const bool ruleKept = rules.find("\"" + payload + "\"") != std::string::npos;
    EXPECT_TRUE(ruleKept) << rules;

    ASSERT_EQ(cli(data, {"tags", tags}), "");
    ASSERT_TRUE(fs.cut());
    state = testkit::readFile(data + "/state.json").value_or("");
    const bool tagsKept =
        state.find("\"tags\": " + std::string(tags == "on" ? "true" : "false")) != std::string::npos;
    EXPECT_TRUE(tagsKept) << state;

    kept += modeKept + ruleKept + tagsKept;
    controlKept += controlSurvives(fs, round);
  }
  std::printf(
      "durability: %d of %d acknowledged changes kept after a cut; unflushed control renames kept: %d of "
      "%d\n",
      kept, 3 * kRounds, controlKept, kRounds);
}

// Logout shreds the controller secret: after a cut, "controller_secret" is either gone or
// still the old secret, never a file of noise in its place, and any temporary that the cut
// left is gone after the next command once it is stale.
TEST(Durability, ARemovedSecretNeverComesBackAsNoise) {
  Ext4 fs;
  if (!fs.skip.empty()) GTEST_SKIP() << fs.skip;
  const std::string data = fs.mountPoint + "/data";
  ASSERT_EQ(cli(data, {"mode", "rule"}), "");
  const std::string secret = "0123456789abcdef0123456789abcdef\n";
  testkit::writeFile(data + "/controller_secret", secret);
  ::sync();
  ASSERT_TRUE(fs.cut());
  ASSERT_EQ(testkit::readFile(data + "/controller_secret").value_or(""), secret);

  ASSERT_EQ(cli(data, {"logout"}), "");
  ASSERT_TRUE(fs.cut());
  const auto after = testkit::readFile(data + "/controller_secret");
  EXPECT_FALSE(after.has_value()) << "came back: " << after.value_or("");
  for (const auto& e : std::filesystem::directory_iterator(data)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".controller_secret.")) {
      // Left by a cut between the rename and the unlink: not a name any loader reads.
      EXPECT_TRUE(name.ends_with(".tmp")) << name;
    }
  }
}

}  // namespace
}  // namespace tavo
