// Who holds the controller port: the kernel's TCP tables mapped to socket owners.
//
// A listener conflicts with the controller when it would take connections to 127.0.0.1 at the
// port: bound to 127.0.0.1, to a wildcard, or to their IPv4-mapped IPv6 forms. A listener on
// ::1 alone does not.
#include <fmt/format.h>

#include <cerrno>

#include "internal/brand/brand.h"
#include "internal/core/core.h"
#include "platform/fs/fs.h"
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

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

long long parseUid(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string_view::npos) return -1;
  return std::stoll(std::string(s));
}

void appendTable(const std::string& path, int port, std::vector<tcpListener>& out) {
  const std::optional<std::string> table = fs::readFile(path);
  if (!table) return;
  for (auto& l : parseProcTCP(*table, port)) out.push_back(std::move(l));
}

bool isPermission(const Error& e) {
  const Errno* n = e.as<Errno>();
  return n != nullptr && (n->code == EACCES || n->code == EPERM);
}

}  // namespace

std::vector<tcpListener> parseProcTCP(std::string_view table, int port) {
  const std::string portHex = fmt::format("{:04X}", port);
  std::vector<tcpListener> out;
  while (!table.empty()) {
    const auto nl = table.find('\n');
    const std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);

    const auto f = text::fields(line);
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
    if (isPermission(inodes.error())) {
      for (const auto& l : listeners) {
        if (l.uid != static_cast<long long>(fs.euid)) return true;
      }
      return false;
    }
  }
  return true;
}

bool portHeldByOther(pid_t pid, int port) {
  return portHeldByOther(ProcFS::system(), pid, port);
}

bool ControllerHeldByOther(pid_t pid) {
  return portHeldByOther(pid, brand::ControllerPort());
}

}  // namespace tavo::core
