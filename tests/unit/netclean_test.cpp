// Which policy rules are the core's, who holds a TUN device, and a sweep without the tools.
#include "internal/netclean/netclean.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace {

namespace netclean = tavo::netclean;

// CorePriority returns the rule's priority, or 0 when the line is not a core rule. Both parts must
// match as whole numbers: 90000 and 20220 begin with the right digits and still give 0.
TEST(NetClean, CoreRulesArePriorities9000To9010LookingUpTable2022) {
  const struct {
    const char* line;
    int want;
  } cases[] = {
      {"9000:\tfrom all to 198.18.0.0/30 lookup 2022 ", 9000},
      {"9003:\tfrom all iif Meta lookup 2022 proto static", 9003},
      {"9010:\tfrom all lookup 2022", 9010},
      {"9005:\tfrom all lookup 100", 0},  // another table
      {"9002:\tnot from all dport 53 lookup main suppress_prefixlength 0",
       0},                                 // the core's, not a lookup of 2022
      {"9011:\tfrom all lookup 2022", 0},  // another priority
      {"8999:\tfrom all lookup 2022", 0},
      {"90000:\tfrom all lookup 2022", 0},
      {"9001:\tfrom all lookup 20220", 0},
      {"from all lookup 2022", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(netclean::CorePriority(c.line), c.want) << c.line;
}

TEST(NetClean, ATunDeviceIsHeldWhenAProcessHasItOpen) {
  tavo::testkit::TempDir root;
  const auto fd = root / "proc/4242/fd";
  std::filesystem::create_directories(fd);
  std::filesystem::create_directories(root / "proc/4242/fdinfo");
  // An ordinary descriptor beside the TUN one, with no fdinfo file of its own. It must not count
  // as a holder.
  std::filesystem::create_symlink("/dev/null", fd + "/0");
  // The link and the fdinfo file share the number 7. The link says that the descriptor is a TUN
  // one, and the iff line in fdinfo says which device it is attached to.
  std::filesystem::create_symlink("/dev/net/tun", fd + "/7");
  tavo::testkit::writeFile(root / "proc/4242/fdinfo/7",
                           "pos:\t0\nflags:\t02\nmnt_id:\t28\nino:\t99\niff:\tutun3\n");
  EXPECT_FALSE(netclean::TunHeld(root.path(), "Meta")) << "another TUN device";
  tavo::testkit::writeFile(root / "proc/4242/fdinfo/7",
                           "pos:\t0\nflags:\t02\nmnt_id:\t28\nino:\t99\niff:\tMeta\n");
  EXPECT_TRUE(netclean::TunHeld(root.path(), "Meta"));
  // The device name must match in full, not only as a prefix.
  EXPECT_FALSE(netclean::TunHeld(root.path(), "Met"));

  // Only a holder in this network namespace holds this namespace's device.
  std::filesystem::create_directories(root / "proc/self/ns");
  std::filesystem::create_directories(root / "proc/4242/ns");
  // Until now the tree had no namespace links, and the device still counted as held. Once both
  // links can be read, their targets decide.
  std::filesystem::create_symlink("net:[4026531840]", root / "proc/self/ns/net");
  std::filesystem::create_symlink("net:[4026532999]", root / "proc/4242/ns/net");
  EXPECT_FALSE(netclean::TunHeld(root.path(), "Meta")) << "a Meta of another network namespace";
  // create_symlink fails on a path that exists, so the old link goes first.
  std::filesystem::remove(root / "proc/4242/ns/net");
  std::filesystem::create_symlink("net:[4026531840]", root / "proc/4242/ns/net");
  EXPECT_TRUE(netclean::TunHeld(root.path(), "Meta")) << "the same namespace";

  // While it is held, a sweep touches nothing (and runs nothing).
  const auto rep = netclean::Sweep({root.path(), "/nonexistent/nft", "/nonexistent/ip"});
  // Both tool paths point nowhere, so an attempt to use them could leave a note. Empty lists show
  // that the sweep stopped at the held device.
  EXPECT_TRUE(rep.removed.empty());
  EXPECT_TRUE(rep.notes.empty());
}

// Empty tool paths stand for tools that were not found. Each gives one note, nft before ip, and
// the comparison depends on that order.
TEST(NetClean, WithoutTheToolsTheSweepSaysWhatItCouldNotCheck) {
  tavo::testkit::TempDir root;
  const auto rep = netclean::Sweep({root.path(), "", ""});
  EXPECT_TRUE(rep.removed.empty());
  EXPECT_EQ(rep.notes,
            (std::vector<std::string>{
                "nft not found: the nftables table inet mihomo was not checked",
                "ip not found: the policy rules of table 2022 and the link Meta were not checked"}));
}

}  // namespace
