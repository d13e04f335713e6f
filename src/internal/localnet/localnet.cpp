/*
 * Turns the kernel's route and address tables into duplicate-free prefix lists, and separately
 * searches dnsmasq configuration for a line that forwards to a given target. Read first gathers
 * the interfaces that carry a default route, from both route tables, because the later passes over
 * IPv4 routes and IPv6 addresses leave those interfaces out of the LAN list. Both public functions
 * put root in front of absolute paths and keep no state between calls. A file that cannot be read
 * counts as empty or is skipped, so neither function reports an error.
 */
#include "internal/localnet/localnet.h"

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::localnet {
namespace {

// The words of each line of a file (copies: the file's text does not outlive the call).
std::vector<std::vector<std::string>> rows(const Result<std::string>& file) {
  std::vector<std::vector<std::string>> out;
  if (!file) return out;
  std::string_view rest = *file;
  while (!rest.empty()) {
    const auto end = std::min(rest.find('\n'), rest.size());
    std::vector<std::string> words;
    for (const auto w : text::fields(rest.substr(0, end))) words.emplace_back(w);
    out.push_back(std::move(words));
    // The clamp covers a last line without a newline, where end + 1 would pass the end of the
    // view.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return out;
}

bool hexBytes(std::string_view hex, unsigned char* out, std::size_t n) {
  if (hex.size() != 2 * n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string pair(hex.substr(2 * i, 2));
    char* end = nullptr;
    const long v = std::strtol(pair.c_str(), &end, 16);
    // A pair such as "1g" stops the parse after one character and fails the whole string; bytes
    // already written to out stay there.
    if (end != pair.c_str() + 2) return false;
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

std::string v6Prefix(std::array<unsigned char, 16> a, int bits) {
  // Clears the host bits, highest first within each byte: with bits = 60 the first one cleared is
  // 0x08 of a[7]. At 128 nothing is cleared.
  for (int i = bits; i < 128; ++i) a[i / 8] &= static_cast<unsigned char>(~(0x80 >> (i % 8)));
  char buf[INET6_ADDRSTRLEN] = "";
  ::inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return std::string(buf) + "/" + std::to_string(bits);
}

void add(std::vector<std::string>& list, std::string p) {
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

}  // namespace

Networks Read(const std::string& root) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  Networks n;
  std::set<std::string> wan;

  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...: the addresses are the kernel's
  // 32-bit words in the machine's byte order, so their bytes in memory are the address.
  const auto route = rows(sys::readFile(base + "/proc/net/route"));
  for (const auto& r : route) {
    if (r.size() >= 8 && r[1] == "00000000" && r[7] == "00000000") wan.emplace(r[0]);
  }
  // dest destlen src srclen nexthop metric refcnt use flags iface
  const auto route6 = rows(sys::readFile(base + "/proc/net/ipv6_route"));
  for (const auto& r : route6) {
    if (r.size() >= 10 && r[1] == "00" && r[0] == std::string(32, '0') && r[9] != "lo") wan.emplace(r[9]);
  }
  for (const auto& r : route) {
    // A non-zero gateway means the network lies behind another router, not directly on this
    // interface.
    if (r.size() < 8 || r[0] == "Iface" || r[0] == "lo" || wan.contains(r[0]) || r[2] != "00000000") continue;
    // On a little-endian machine "0008A8C0" becomes the bytes C0 A8 08 00, which inet_ntop prints
    // as 192.168.8.0.
    const std::uint32_t dest = static_cast<std::uint32_t>(std::strtoul(r[1].c_str(), nullptr, 16));
    const std::uint32_t mask = static_cast<std::uint32_t>(std::strtoul(r[7].c_str(), nullptr, 16));
    if (mask == 0) continue;
    unsigned char m[4];
    std::memcpy(m, &mask, 4);
    int bits = 0;
    // Counting set bits gives the same length in either byte order: "00FFFFFF" gives 24.
    for (unsigned char b : m) bits += __builtin_popcount(b);
    char buf[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &dest, buf, sizeof buf);
    add(n.lan, std::string(buf) + "/" + std::to_string(bits));
  }
  // address ifindex prefixlen scope flags name
  for (const auto& r : rows(sys::readFile(base + "/proc/net/if_inet6"))) {
    if (r.size() < 6 || r[5] == "lo") continue;
    std::array<unsigned char, 16> a{};
    if (!hexBytes(r[0], a.data(), 16)) continue;
    // The prefix length is hexadecimal: "40" means 64.
    const int bits = static_cast<int>(std::strtol(r[2].c_str(), nullptr, 16));
    if (bits < 1 || bits > 128) continue;
    // Checked before the WAN test, so a unique-local prefix on a WAN interface is still listed
    // here; on a LAN interface it goes into both lists.
    if ((a[0] & 0xFE) == 0xFC) add(n.uniqueLocal, v6Prefix(a, bits));
    const bool linkLocal = a[0] == 0xFE && (a[1] & 0xC0) == 0x80;
    if (!linkLocal && !wan.contains(r[5])) add(n.lan, v6Prefix(a, bits));
  }
  return n;
}

std::string DnsmasqForwardingTo(const std::string& root, const std::string& target) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::vector<std::string> files = {"/etc/dnsmasq.conf", "/etc/config/dhcp", "/tmp/etc/dnsmasq.conf",
                                    "/jffs/configs/dnsmasq.conf", "/jffs/configs/dnsmasq.conf.add"};
  for (const char* dir : {"/etc/dnsmasq.d", "/tmp/dnsmasq.d", "/var/etc", "/tmp/etc/dnsmasq.d"}) {
    std::vector<std::string> names;
    // unique_ptr does not call closedir on null, so a missing folder just skips the loop.
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir((base + dir).c_str()), ::closedir);
    while (d) {
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) break;
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      if (std::string_view(dir) == "/var/etc" && !name.starts_with("dnsmasq.conf")) continue;
      names.push_back(std::string(dir) + "/" + name);
    }
    // readdir promises no order; sorting makes the first match the same on every run.
    std::sort(names.begin(), names.end());
    files.insert(files.end(), names.begin(), names.end());
  }
  for (const auto& f : files) {
    const auto content = sys::readFile(base + f);
    if (!content) continue;
    std::string_view rest = *content;
    while (!rest.empty()) {
      const auto end = std::min(rest.find('\n'), rest.size());
      const std::string_view line = text::trimSpace(rest.substr(0, end));
      // Advances before the checks below, since their continue would otherwise loop on the same
      // line forever.
      rest.remove_prefix(std::min(end + 1, rest.size()));
      if (line.empty() || line.front() == '#') continue;
      // dnsmasq: server=127.0.0.1#1053 or server=/domain/127.0.0.1#1053; UCI: list server '127.0.0.1#1053'.
      const bool server =
          line.starts_with("server=") || line.starts_with("list server") || line.starts_with("option server");
      const auto at = line.find(target);
      if (!server || at == std::string_view::npos) continue;
      const std::size_t after = at + target.size();
      if (after < line.size() && line[after] >= '0' && line[after] <= '9') continue;  // #10530
      // The path is returned without root in front.
      return f;
    }
  }
  return {};
}

}  // namespace tavo::localnet
