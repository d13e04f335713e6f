// Process identity through the Linux /proc file system (command lines and descriptors), and
// the network interfaces under /sys/class/net.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/brand/brand.h"
#include "internal/core/core.h"
#include "platform/fs/fs.h"
#include "platform/text/text.h"

namespace tavo::core {
namespace {

std::string pidDir(const ProcFS& fs, pid_t pid) { return fs.root + "/" + std::to_string(pid); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// Trailing slashes are stripped before the fixed path is added, so "/" shrinks to an empty base
// and gives "/sys/class/net/Meta", while "/tmp/t/" gives "/tmp/t/sys/class/net/Meta". Any stat
// failure counts as no device.
bool TunDeviceExists(const std::string& root) {
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  struct stat st {};
  return ::stat((base + "/sys/class/net/" + kTunDevice).c_str(), &st) == 0;
}

ProcFS ProcFS::system() { return ProcFS{"/proc", ::geteuid()}; }

std::string cmdline(const ProcFS& fs, pid_t pid) {
  // An unreadable file and an empty one both end as the empty string, which Owned and DaemonOwned
  // test for. The trailing NULs go first, so "mihomo\0-d\0/data\0" becomes "mihomo -d /data" with
  // no space at the end.
  std::string s = tavo::fs::readFile(pidDir(fs, pid) + "/cmdline").value_or("");
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

std::string cmdline(pid_t pid) { return cmdline(ProcFS::system(), pid); }

bool zombie(const ProcFS& fs, pid_t pid) {
  const std::optional<std::string> content = tavo::fs::readFile(pidDir(fs, pid) + "/stat");
  // Without a stat file nothing proves a zombie, so Alive keeps the answer it got from kill.
  if (!content) return false;
  const std::string_view stat = std::string_view(*content).substr(0, content->find('\n'));
  // "pid (comm) S ppid ...": the command name may itself hold parentheses, so the fields start
  // after the last closing one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  const std::vector<std::string_view> fields = text::fields(stat.substr(close + 1));
  // The state, and num_threads (the 18th field from the state): a leader that ended before
  // its other threads shows Z while they still run, and still holds the process's sockets.
  if (fields.size() < 18 || (fields[0] != "Z" && fields[0] != "X")) return false;
  // A leader in state Z with a thread count of 3 is still a running process; with 1 only the
  // leader itself is left.
  return fields[17] == "1" || fields[17] == "0";
}

bool Owned(const ProcFS& fs, pid_t pid, const std::string& dataDir, int port) {
  const std::string cl = cmdline(fs, pid);
  // The port matters only in this fallback; a readable command line decides alone.
  if (cl.empty()) return listenerOwnedBy(fs, pid, port);
  return contains(cl, "mihomo") && contains(cl, dataDir);
}

bool Owned(pid_t pid, const std::string& dataDir) {
  return Owned(ProcFS::system(), pid, dataDir, brand::ControllerPort());
}

bool DaemonOwned(const ProcFS& fs, pid_t pid, const std::string& dataDir) {
  const std::string cl = cmdline(fs, pid);
  // Unlike Owned there is no fallback to sockets: an empty command line is never a daemon.
  return !cl.empty() && contains(cl, " daemon") && contains(cl, dataDir);
}

bool DaemonOwned(pid_t pid, const std::string& dataDir) { return DaemonOwned(ProcFS::system(), pid, dataDir); }

Result<std::set<std::string>> socketInodes(const ProcFS& fs, pid_t pid) {
  const std::string dir = pidDir(fs, pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // errno is saved first, because building the message may change it. The payload lets the
    // listener checks tell a permission failure from a process that is gone.
    const int e = errno;
    return fail(Error::withPayload("open " + dir + ": " + std::strerror(e), Errno{e}));
  }
  std::set<std::string> out;
  while (const dirent* ent = ::readdir(d.get())) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    char buf[256];
    const std::string link = dir + "/" + ent->d_name;
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // A descriptor may close between readdir and readlink, so a failed read is skipped. A result
    // that fills the buffer may be cut short and is dropped too.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;
    const std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "socket:[";
    // "socket:[12345]" has 14 characters; without the 8 of the prefix and the closing bracket, 5
    // digits remain. The size test demands at least one digit.
    if (target.size() <= prefix.size() + 1 || target.substr(0, prefix.size()) != prefix || target.back() != ']') continue;
    const std::string_view digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    // Inodes stay text because they are compared with the inode column of the TCP tables, which is
    // kept as text as well.
    out.emplace(digits);
  }
  return out;
}

Result<std::set<std::string>> socketInodes(pid_t pid) { return socketInodes(ProcFS::system(), pid); }

}  // namespace tavo::core
