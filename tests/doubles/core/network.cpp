// What the stand-in does about who may connect and about the kernel: lan-allowed-ips on the
// mixed port, and the TUN / transparent set-up of the real core (STANDIN_NETSETUP=1).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <mutex>

#include "standin.h"
#include "testkit/testkit.h"

namespace standin {
namespace {

// 16 bytes (IPv4 as ::ffff:a.b.c.d) and the prefix length in those 128 bits.
struct Prefix {
  std::array<unsigned char, 16> addr{};
  int bits = 0;
};

bool parseAddr(const std::string& text, std::array<unsigned char, 16>& out, bool& v4) {
  in_addr a4{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  v4 = false;
  return ::inet_pton(AF_INET6, text.c_str(), out.data()) == 1;
}

bool parsePrefix(const std::string& text, Prefix& p) {
  const auto slash = text.find('/');
  bool v4 = false;
  if (!parseAddr(text.substr(0, slash), p.addr, v4)) return false;
  const int len = slash == std::string::npos ? (v4 ? 32 : 128) : std::atoi(text.c_str() + slash + 1);
  p.bits = v4 ? len + 96 : len;
  return true;
}

bool contains(const Prefix& p, const std::array<unsigned char, 16>& a) {
  for (int i = 0; i < p.bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((p.addr[i / 8] & mask) != (a[i / 8] & mask)) return false;
  }
  return true;
}

// An entry that does not parse is skipped, and an empty list matches nothing.
bool inList(const std::vector<std::string>& list, const std::array<unsigned char, 16>& a) {
  for (const auto& text : list) {
    Prefix p;
    if (parsePrefix(text, p) && contains(p, a)) return true;
  }
  return false;
}

std::mutex netMu;
int tunFd = -1;
std::vector<std::vector<std::string>> undo;  // the commands that take the set-up back

// The reverse command is recorded only after success, so tear-down does not remove what set-up
// failed to add. A failure is logged and the caller carries on. The caller holds netMu, which
// guards undo.
void run(const std::vector<std::string>& argv, const std::vector<std::string>& reverse) {
  const auto r = tavo::testkit::run(argv);
  if (r.code != 0) {
    logLine("warning", "stand-in network set-up: " + argv[0] + " failed: " + r.out + r.err);
    return;
  }
  if (!reverse.empty()) undo.push_back(reverse);
}

std::string tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = std::string(dir) + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

}  // namespace

bool lanPeerAllowed(const Config& cfg, const std::string& peer) {
  std::array<unsigned char, 16> a{};
  bool v4 = false;
  if (!parseAddr(peer, a, v4)) return false;
  // The disallowed list wins over the allowed one, and an empty allowed list admits nobody.
  return inList(cfg.lanAllowed, a) && !inList(cfg.lanDisallowed, a);
}

void setUpNetwork(const Config& cfg) {
  if (envInt("STANDIN_NETSETUP") != 1 || !cfg.tun || ::geteuid() != 0) return;
  std::lock_guard lk(netMu);
  if (tunFd >= 0) return;
  // The device exists as long as this descriptor is open, so it is kept in tunFd. O_CLOEXEC keeps
  // the commands run below from inheriting it.
  tunFd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "Meta", IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (tunFd < 0 || ::ioctl(tunFd, TUNSETIFF, &ifr) != 0) {
    logLine("error",
            std::string("Start TUN listening error: configure tun interface: ") + std::strerror(errno));
    if (tunFd >= 0) ::close(tunFd);
    tunFd = -1;
    return;
  }
  const std::string ip = tool("ip"), nft = tool("nft");
  if (!ip.empty()) {
    for (const char* family :
         cfg.ipv6 ? std::vector<const char*>{"-4", "-6"} : std::vector<const char*>{"-4"}) {
      for (const char* prio : {"9000", "9001", "9010"}) {
        run({ip, family, "rule", "add", "priority", prio, "table", "2022"},
            {ip, family, "rule", "del", "priority", prio, "table", "2022"});
      }
    }
  }
  if (cfg.autoRedirect && !nft.empty()) {
    run({nft, "add", "table", "inet", "mihomo"}, {nft, "delete", "table", "inet", "mihomo"});
  }
}

void tearDownNetwork() {
  std::lock_guard lk(netMu);
  // Undone last first. The testkit is called directly, so a failing command is ignored and the
  // rest still run.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (void)tavo::testkit::run(*it);
  undo.clear();
  if (tunFd >= 0) ::close(tunFd);
  tunFd = -1;
}

}  // namespace standin
