// Who holds the controller port: the kernel's TCP tables mapped to socket owners.
//
// A listener conflicts with the controller when it would take connections to 127.0.0.1 at the
// port: bound to 127.0.0.1, to a wildcard, or to their IPv4-mapped IPv6 forms. A listener on
// ::1 alone does not.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "internal/brand/brand.h"
#include "internal/core/core.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::core {
namespace {

// Local addresses as the kernel prints them (32-bit words in host order, little-endian).
constexpr std::string_view kConflicting[] = {
    "0100007F",                          // 127.0.0.1
    "00000000",                          // 0.0.0.0
    "00000000000000000000000000000000",  // ::
    "0000000000000000FFFF00000100007F",  // ::ffff:127.0.0.1
    "0000000000000000FFFF000000000000",  // ::ffff:0.0.0.0
};

// Port and address digits are upper-cased before they meet the constants above and the {:04X}
// output. Only a to z change, whatever the locale.
std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Returns -1 for an empty, signed-negative or non-numeric field. The cap of 18 digits keeps
// std::stoll from overflowing, and so from throwing. Since an effective uid widened to long long
// is not negative, -1 matches no user in the comparisons below.
long long parseUid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stoll(std::string(s));
}

// A table that cannot be read adds nothing, so callers cannot tell it from one without matching
// rows. That lets a kernel without IPv6, which has no tcp6 table, work like any other.
void appendTable(const std::string& path, int port, std::vector<tcpListener>& out) {
  const auto table = sys::readFile(path);
  if (!table) return;
  for (auto& l : parseProcTCP(*table, port)) out.push_back(std::move(l));
}

// Separates "the descriptors exist but are hidden from us" from other failures, such as a process
// that has gone. Only the former lets callers fall back to comparing uids.
bool isPermission(const Error& e) {
  const Errno* n = e.as<Errno>();
  return n != nullptr && (n->code == EACCES || n->code == EPERM);
}

}  // namespace

// Example for port 9090, which is 2382 in hex: a row whose second field is 0100007F:2382 and whose
// state is 0A yields its inode (field 9, counting from 0) and uid (field 7).
std::vector<tcpListener> parseProcTCP(std::string_view table, int port) {
  const std::string portHex = fmt::format("{:04X}", port);
  std::vector<tcpListener> out;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    // A last line without a newline has been taken whole by substr, so the view is emptied to end
    // the loop.
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);

    const auto f = text::fields(line);
    // The size test must come first, because fields up to 9 are indexed below. State 0A is LISTEN;
    // the heading line drops out here too, as its fourth word is "st".
    if (f.size() < 10 || f[3] != "0A") continue;
    const auto colon = f[1].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view addr = f[1].substr(0, colon);
    const std::string_view p = f[1].substr(colon + 1);
    if (asciiUpper(p) != portHex) continue;
    const std::string upper = asciiUpper(addr);
    bool conflicting = false;
    for (const auto c : kConflicting) conflicting = conflicting || upper == c;
    if (!conflicting) continue;
    out.push_back(tcpListener{std::string(f[9]), parseUid(f[7])});
  }
  return out;
}

std::vector<tcpListener> loopbackListeners(const ProcFS& fs, int port) {
  std::vector<tcpListener> out;
  appendTable(fs.root + "/net/tcp", port, out);
  appendTable(fs.root + "/net/tcp6", port, out);
  return out;
}

std::vector<tcpListener> loopbackListeners(int port) {
  return loopbackListeners(ProcFS::system(), port);
}

// One matching listener is enough, even if others on the port are foreign. This and
// portHeldByOther can therefore both be true for the same pid and port.
bool listenerOwnedBy(const ProcFS& fs, pid_t pid, int port) {
  if (pid <= 0) return false;
  const auto listeners = loopbackListeners(fs, port);
  if (listeners.empty()) return false;
  const auto inodes = socketInodes(fs, pid);
  if (inodes) {
    for (const auto& l : listeners) {
      if (inodes->contains(l.inode)) return true;
    }
    return false;
  }
  // The descriptors are hidden (another user's core, or one with file capabilities): a
  // mihomo whose listener belongs to our user is taken as ours.
  if (isPermission(inodes.error()) && cmdline(fs, pid).find("mihomo") != std::string::npos) {
    for (const auto& l : listeners) {
      if (l.uid == static_cast<long long>(fs.euid)) return true;
    }
  }
  return false;
}

bool listenerOwnedBy(pid_t pid, int port) {
  return listenerOwnedBy(ProcFS::system(), pid, port);
}

// Asks whether at least one conflicting listener is foreign. With a pid of 0 or less there is no
// core to credit, so any listener counts as another's.
bool portHeldByOther(const ProcFS& fs, pid_t pid, int port) {
  const auto listeners = loopbackListeners(fs, port);
  if (listeners.empty()) return false;
  if (pid > 0) {
    const auto inodes = socketInodes(fs, pid);
    if (inodes) {
      for (const auto& l : listeners) {
        if (!inodes->contains(l.inode)) return true;
      }
      return false;
    }
    // With hidden descriptors the uid alone decides, without the command line test of
    // listenerOwnedBy. A row whose uid could not be parsed (-1) counts as foreign.
    if (isPermission(inodes.error())) {
      for (const auto& l : listeners) {
        if (l.uid != static_cast<long long>(fs.euid)) return true;
      }
      return false;
    }
  }
  // Reached without a usable pid, or when its descriptors could not be read for a reason other
  // than permission, for instance because it has ended: nothing ties the listeners to it.
  return true;
}

bool portHeldByOther(pid_t pid, int port) {
  return portHeldByOther(ProcFS::system(), pid, port);
}

// ---- Listeners of any address ---------------------------------------------------------------

namespace {

// An address as 16 bytes, IPv4 as ::ffff:a.b.c.d.
using Addr = std::array<unsigned char, 16>;

bool isMapped(const Addr& a) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a.data(), kPrefix, 12) == 0;
}
bool isV6Any(const Addr& a) {
  return a == Addr{};
}
bool isV4Any(const Addr& a) {
  return isMapped(a) && a[12] == 0 && a[13] == 0 && a[14] == 0 && a[15] == 0;
}

std::optional<Addr> parseAddr(const std::string& text) {
  Addr a{};
  if (in_addr v4{}; ::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, text.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

// The kernel's form: 32-bit words printed in host order (8 hex digits for IPv4, 32 for IPv6).
std::optional<Addr> tableAddr(std::string_view hex) {
  if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
  Addr a{};
  // An IPv4 address fills the last four bytes, behind the ff ff marker of the mapped form.
  unsigned char* out = hex.size() == 8 ? a.data() + 12 : a.data();
  if (hex.size() == 8) a[10] = a[11] = 0xff;
  for (std::size_t w = 0; w < hex.size() / 8; ++w) {
    std::uint32_t word = 0;
    for (const char c : hex.substr(w * 8, 8)) {
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (v < 0) return std::nullopt;
      word = word << 4 | static_cast<std::uint32_t>(v);
    }
    // Copying the word in host order undoes the kernel's printing: 0100007F is read as 0x0100007F,
    // which a little-endian machine stores as 7f 00 00 01, that is 127.0.0.1.
    std::memcpy(out + w * 4, &word, 4);
  }
  return a;
}

// Two sockets on one port would share traffic: the same address, or a wildcard on either side
// (an IPv6 one may take IPv4 too; whether it does is not in the table).
bool overlaps(const Addr& a, const Addr& b) {
  if (a == b || isV6Any(a) || isV6Any(b)) return true;
  return (isV4Any(a) && isMapped(b)) || (isV4Any(b) && isMapped(a));
}

struct Socket {
  std::string inode;
  long long uid = -1;
};

// An address that does not parse yields no sockets, which holderOf then reports as Nobody. Any
// network other than "tcp" is looked up in the UDP tables.
std::vector<Socket> socketsOn(const ProcFS& fs, const Listener& l) {
  std::vector<Socket> out;
  const auto want = parseAddr(l.address);
  if (!want) return out;
  const bool tcp = l.network == "tcp";
  const std::string portHex = fmt::format("{:04X}", l.port);
  // Both families are read whatever the listener's own, because an IPv6 wildcard socket may take
  // IPv4 traffic on the same port.
  for (const char* table : {tcp ? "/net/tcp" : "/net/udp", tcp ? "/net/tcp6" : "/net/udp6"}) {
    const auto text = tavo::sys::readFile(fs.root + table);
    if (!text) continue;
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      const std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const auto f = text::fields(line);
      if (f.size() < 10 || (tcp && f[3] != "0A")) continue;
      const auto colon = f[1].find(':');
      if (colon == std::string_view::npos || asciiUpper(f[1].substr(colon + 1)) != portHex) continue;
      const auto addr = tableAddr(f[1].substr(0, colon));
      // Inode 0 belongs to no open descriptor, so such a row could never be matched to the core
      // and would turn the answer into Other.
      if (!addr || !overlaps(*addr, *want) || f[9] == "0") continue;
      out.push_back(Socket{std::string(f[9]), parseUid(f[7])});
    }
  }
  return out;
}

}  // namespace

// Core requires every overlapping socket to be the core's; a single foreign one gives Other, even
// beside a socket the core holds. This is stricter than listenerOwnedBy.
Holder holderOf(const ProcFS& fs, pid_t pid, const Listener& l) {
  const auto sockets = socketsOn(fs, l);
  if (sockets.empty()) return Holder::Nobody;
  if (pid <= 0) return Holder::Other;
  const auto inodes = socketInodes(fs, pid);
  // The descriptors are hidden (a core with file capabilities): our user's sockets are its.
  const bool byUid =
      !inodes && isPermission(inodes.error()) && cmdline(fs, pid).find("mihomo") != std::string::npos;
  // The sockets exist but cannot be tied to the pid, as when it has just ended, so they count as
  // someone else's.
  if (!inodes && !byUid) return Holder::Other;
  for (const Socket& s : sockets) {
    const bool core = byUid ? s.uid == static_cast<long long>(fs.euid) : inodes->contains(s.inode);
    if (!core) return Holder::Other;
  }
  return Holder::Core;
}

Holder holderOf(pid_t pid, const Listener& l) {
  return holderOf(ProcFS::system(), pid, l);
}

// Free ports and those the core holds are both left out. The tables are read anew for each
// listener, so the result is not a single snapshot.
std::vector<Listener> heldByOthers(const ProcFS& fs, pid_t pid, const std::vector<Listener>& want) {
  std::vector<Listener> out;
  for (const Listener& l : want) {
    if (holderOf(fs, pid, l) == Holder::Other) out.push_back(l);
  }
  return out;
}

std::vector<Listener> heldByOthers(pid_t pid, const std::vector<Listener>& want) {
  return heldByOthers(ProcFS::system(), pid, want);
}

bool hasIPv6Loopback(const ProcFS& fs) {
  const std::string table = tavo::sys::readFile(fs.root + "/net/if_inet6").value_or("");
  // Each line begins with the address as 32 hex digits, so comparing at line starts suffices. An
  // unreadable table is treated as empty and gives false.
  for (std::size_t at = 0; at < table.size();) {
    if (table.compare(at, 32, "00000000000000000000000000000001") == 0) return true;
    const auto nl = table.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return false;
}

bool ControllerHeldByOther(pid_t pid) {
  return portHeldByOther(pid, brand::ControllerPort());
}

}  // namespace tavo::core
