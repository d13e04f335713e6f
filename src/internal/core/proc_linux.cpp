// Process identity through the Linux /proc file system (command lines and descriptors), and
// the network interfaces under /sys/class/net.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "internal/brand/brand.h"
#include "internal/core/core.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::core {
namespace {

// Paths start from fs.root rather than a literal /proc, so a ProcFS with another root redirects
// the reads that go through here.
std::string pidDir(const ProcFS& fs, pid_t pid) {
  return fs.root + "/" + std::to_string(pid);
}

}  // namespace

bool TunDeviceExists(const std::string& root) {
  // Trailing slashes go first, so a root of "/" becomes empty and the path starts with a single
  // "/sys/class/net/".
  std::string base = root;
  while (!base.empty() && base.back() == '/') base.pop_back();
  struct stat st {};
  return ::stat((base + "/sys/class/net/" + kTunDevice).c_str(), &st) == 0;
}

ProcFS ProcFS::system() {
  return ProcFS{"/proc", ::geteuid()};
}

std::string cmdline(const ProcFS& fs, pid_t pid) {
  // An unreadable file and an empty command line both give an empty string. The trailing NULs are
  // dropped before the rest turn into spaces, so "a\0b\0" reads "a b" with no space at the end.
  std::string s = tavo::sys::readFile(pidDir(fs, pid) + "/cmdline").value_or("");
  while (!s.empty() && s.back() == '\0') s.pop_back();
  for (char& c : s) {
    if (c == '\0') c = ' ';
  }
  return s;
}

std::string cmdline(pid_t pid) {
  return cmdline(ProcFS::system(), pid);
}

namespace {

// The fields of /proc/<pid>/stat after the command name, starting with the state (field 3):
// the name may itself hold parentheses, so they start after the last closing one.
std::optional<std::vector<std::string>> statFields(const ProcFS& fs, pid_t pid) {
  const auto content = tavo::sys::readFile(pidDir(fs, pid) + "/stat");
  if (!content) return std::nullopt;
  const std::string_view stat = std::string_view(*content).substr(0, content->find('\n'));
  // Searching from the right copes with a name such as "a) b": in "12 (a) b) S 1" the fields begin
  // at "S".
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> out;
  // Index 0 is field 3 of the stat line, so field N sits at N - 3: num_threads (20) at index 17
  // and the start time (22) at index 19.
  for (const auto f : text::fields(stat.substr(close + 1))) out.emplace_back(f);
  return out;
}

std::optional<unsigned long long> decimalOf(std::string_view s) {
  unsigned long long v = 0;
  // The whole text has to be digits: a sign, a space, an overflow or a tail as in "12a" gives
  // nullopt.
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The state and num_threads: a leader that ended before its other threads shows Z while they
// still run, and still holds the process's sockets.
bool ended(const std::vector<std::string>& f) {
  return f.size() >= 18 && (f[0] == "Z" || f[0] == "X") && (f[17] == "1" || f[17] == "0");
}

// The effective uid from /proc/<pid>/status ("Uid:" real effective saved filesystem).
long long effectiveUid(const ProcFS& fs, pid_t pid) {
  const auto status = tavo::sys::readFile(pidDir(fs, pid) + "/status");
  // -1 stands for an unknown owner. A real uid widened to long long is not negative, so the
  // comparisons in isCore and runsExe fail for it.
  if (!status) return -1;
  for (std::string_view rest = *status; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    const auto f = text::fields(line.substr(4));
    // For "Uid: 1000 1001 1001 1001" the fields after the label start with the real uid, so f[1]
    // is the effective one, 1001.
    if (f.size() < 2) return -1;
    const auto uid = decimalOf(f[1]);
    return uid ? static_cast<long long>(*uid) : -1;
  }
  return -1;
}

std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string_view baseName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool zombie(const ProcFS& fs, pid_t pid) {
  // An unreadable stat file gives false, so false alone doesn't prove that the process exists;
  // Alive asks kill first.
  const auto f = statFields(fs, pid);
  return f && ended(*f);
}

std::optional<unsigned long long> startTime(const ProcFS& fs, pid_t pid) {
  const auto f = statFields(fs, pid);
  // Together with the pid, the start time tells a process from a later one that was given the same
  // number.
  if (!f || f->size() < 20) return std::nullopt;
  return decimalOf((*f)[19]);
}

std::optional<ProcInfo> readProc(const ProcFS& fs, pid_t pid) {
  if (pid < 1) return std::nullopt;
  const auto f = statFields(fs, pid);
  if (!f || f->size() < 20 || ended(*f)) return std::nullopt;
  ProcInfo p;
  p.pid = pid;
  p.start = decimalOf((*f)[19]).value_or(0);
  p.uid = effectiveUid(fs, pid);
  std::string raw = tavo::sys::readFile(pidDir(fs, pid) + "/cmdline").value_or("");
  // Only one NUL is removed, the terminator of the last argument. An empty last argument therefore
  // survives: "a\0\0" yields {"a", ""}, where cmdline would drop it.
  if (!raw.empty() && raw.back() == '\0') raw.pop_back();
  if (!raw.empty()) {
    for (std::size_t at = 0;;) {
      const auto z = raw.find('\0', at);
      p.argv.push_back(raw.substr(at, z == std::string::npos ? std::string::npos : z - at));
      if (z == std::string::npos) break;
      at = z + 1;
    }
  }
  char buf[PATH_MAX];
  const std::string link = pidDir(fs, pid) + "/exe";
  // readlink writes no terminator, so the string is built from the returned length.
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    p.exe.assign(buf, static_cast<std::size_t>(n));
    constexpr std::string_view kDeleted = " (deleted)";
    // Linux appends this suffix to the link once the running file is unlinked or replaced. It is
    // cut off so that exe remains a plain path, and the fact is kept in exeDeleted.
    if (p.exe.ends_with(kDeleted)) {
      p.exe.resize(p.exe.size() - kDeleted.size());
      p.exeDeleted = true;
    }
  } else if (errno == EACCES || errno == EPERM) {
    // Only a permission error sets this. After other failures exe stays empty, and isCore refuses
    // the process.
    p.exeHidden = true;
  }
  const std::string cwdLink = pidDir(fs, pid) + "/cwd";
  if (const ssize_t m = ::readlink(cwdLink.c_str(), buf, sizeof buf - 1); m > 0) {
    p.cwd.assign(buf, static_cast<std::size_t>(m));
  }
  return p;
}

std::optional<ProcInfo> recorded(const ProcFS& fs, const PidRecord& rec) {
  auto p = readProc(fs, rec.pid);
  // A start of 0 means the record holds none, and then the pid alone decides. Otherwise a reused
  // pid is rejected because its start time differs.
  if (!p || (rec.start != 0 && p->start != rec.start)) return std::nullopt;
  return p;
}

std::vector<std::string> coreArgs(const std::string& dataDir, const std::string& configPath) {
  // isCore checks argv[1] to argv[4] against this same order; a change here needs the matching
  // change there.
  return {"-d", dataDir, "-f", configPath};
}

bool isCore(const ProcFS& fs, const ProcInfo& p, const std::string& dataDir, const std::string& configPath) {
  if (p.uid != static_cast<long long>(fs.euid)) return false;
  if (p.argv.size() != 5 || p.argv[1] != "-d" || p.argv[2] != dataDir || p.argv[3] != "-f") return false;
  // Only the last path component of the configuration has to agree, so "/a/x.yaml" matches
  // "/b/x.yaml", but the argument must be absolute.
  if (baseName(p.argv[4]) != baseName(configPath) || !p.argv[4].starts_with('/')) return false;
  // With the exe link unreadable, the owner and the arguments checked above decide.
  if (p.exeHidden) return true;
  // A relative argv[0] would be resolved by realPath against this process's directory, not the
  // other's, so it is refused.
  if (p.exe.empty() || !p.argv[0].starts_with('/')) return false;
  // An upgrade replaces the file under the running core: it still runs what the path named.
  return p.exeDeleted || realPath(p.argv[0]) == p.exe;
}

bool Owned(const ProcFS& fs, const PidRecord& rec, const std::string& dataDir,
           const std::string& configPath) {
  const auto p = recorded(fs, rec);
  return p && isCore(fs, *p, dataDir, configPath);
}

bool Owned(const PidRecord& rec, const std::string& dataDir, const std::string& configPath) {
  return Owned(ProcFS::system(), rec, dataDir, configPath);
}

std::vector<ProcInfo> findCores(const ProcFS& fs, const std::string& dataDir, const std::string& configPath) {
  std::vector<ProcInfo> out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(fs.root.c_str()), ::closedir);
  // A root that can't be opened gives the same empty list as finding no core.
  if (!d) return out;
  while (const dirent* ent = ::readdir(d.get())) {
    const auto pid = decimalOf(ent->d_name);
    // Names such as "self" are not decimal and drop out here. The upper bound is checked before
    // the casts below, which could otherwise turn a large number into another pid.
    if (!pid || *pid < 1 || *pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max()))
      continue;
    // The command line first: most processes fail there, before their links are read.
    const std::string cl =
        tavo::sys::readFile(pidDir(fs, static_cast<pid_t>(*pid)) + "/cmdline").value_or("");
    // A substring is enough for this filter, since isCore requires dataDir as a whole argument and
    // makes the exact check afterwards.
    if (cl.find(dataDir) == std::string::npos) continue;
    if (auto p = readProc(fs, static_cast<pid_t>(*pid)); p && isCore(fs, *p, dataDir, configPath)) {
      out.push_back(std::move(*p));
    }
  }
  return out;
}

std::vector<ProcInfo> findCores(const std::string& dataDir, const std::string& configPath) {
  return findCores(ProcFS::system(), dataDir, configPath);
}

std::string selfExe() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<std::size_t>(n));
  // 10 is the length of " (deleted)", leaving the path the program was started from even after its
  // file was replaced.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return exe;
}

bool runsExe(const ProcFS& fs, const ProcInfo& p, const std::string& exe) {
  // The empty check matters when selfExe failed: its "" would otherwise equal the exe of a process
  // whose link couldn't be read.
  return p.uid == static_cast<long long>(fs.euid) && !exe.empty() && p.exe == exe;
}

Result<std::set<std::string>> socketInodes(const ProcFS& fs, pid_t pid) {
  const std::string dir = pidDir(fs, pid) + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) {
    // errno is saved first, because later calls may overwrite it.
    const int e = errno;
    return fail(sys::osError("open", dir, e));
  }
  std::set<std::string> out;
  while (const dirent* ent = ::readdir(d.get())) {
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    char buf[256];
    const std::string link = dir + "/" + ent->d_name;
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // A result that fills the buffer may have been cut short, so it is skipped rather than parsed.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) continue;
    const std::string_view target(buf, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "socket:[";
    if (target.size() <= prefix.size() + 1 || target.substr(0, prefix.size()) != prefix ||
        target.back() != ']')
      continue;
    // For "socket:[123]" (12 characters, prefix 8) this takes 12 - 8 - 1 = 3 characters, "123".
    // Descriptors sharing one socket collapse into one entry of the set.
    const std::string_view digits = target.substr(prefix.size(), target.size() - prefix.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
    out.emplace(digits);
  }
  return out;
}

Result<std::set<std::string>> socketInodes(pid_t pid) {
  return socketInodes(ProcFS::system(), pid);
}

}  // namespace tavo::core
