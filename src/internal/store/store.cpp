// The data directory and its file primitives: opening, atomic replacement, shredding, and
// the runtime directory in memory-backed storage.
#include "internal/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "internal/store/detail.h"
#include "platform/text/text.h"

namespace tavo::store {

using detail::Fd;
using detail::osError;

namespace detail {

namespace {

std::string errnoText(int err) {
  char buf[256];
  std::string s = ::strerror_r(err, buf, sizeof buf);
  // Go spells the C library's messages with a lower-case first letter.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error sysError(std::string text, int err) {
  if (err == ENOENT) return Error::withPayload(std::move(text), SysErrno{err}, &ErrNotExist);
  return Error::withPayload(std::move(text), SysErrno{err});
}

}  // namespace

Error osError(std::string_view op, std::string_view path, int err) {
  return sysError(std::string(op) + " " + std::string(path) + ": " + errnoText(err), err);
}

Error renameError(std::string_view from, std::string_view to, int err) {
  return sysError("rename " + std::string(from) + " " + std::string(to) + ": " + errnoText(err), err);
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

std::string underRoot(std::string_view root, std::string_view path) {
  std::string r(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r + std::string(path);
}

}  // namespace detail

namespace {

// Go's filepath.Clean for the paths this module builds.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) { return cleanPath(std::string(a) + "/" + std::string(b)); }

std::string envTrimmed(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return "";
  return std::string(text::trimSpace(v));
}

// Go's os.MkdirAll: an existing directory is success; a missing parent is made first.
Status mkdirAll(const std::string& path, mode_t perm) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", path, ENOTDIR));
  }
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  const std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (auto s = mkdirAll(path.substr(0, slash), perm); !s) return s;
  }
  if (::mkdir(path.c_str(), perm) != 0) {
    const int e = errno;
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(osError("mkdir", path, e));
  }
  return {};
}

// Removes a file, or an empty directory, as Go's os.Remove does.
int removeEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  if (errno == EISDIR) return ::rmdir(path.c_str());
  return -1;
}

// Overwrites a regular file's whole length with random bytes from offset 0. Links are not
// followed and nothing but a regular file is opened (a FIFO would block the open).
void overwriteRandom(const std::string& path, bool flush) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  Fd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return;
  constexpr std::size_t kChunk = 64 * 1024;
  auto left = static_cast<std::uint64_t>(st.st_size);
  off_t off = 0;
  while (left > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
    const auto noise = detail::randomBytes(n);
    if (!noise) return;
    std::size_t done = 0;
    while (done < n) {
      const ssize_t w = ::pwrite(fd.get(), noise->data() + done, n - done, off + static_cast<off_t>(done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return;
      }
      done += static_cast<std::size_t>(w);
    }
    off += static_cast<off_t>(n);
    left -= n;
  }
  if (flush) ::fsync(fd.get());
}

// True when `dir` is a directory (not a link) owned by the effective user with no access for
// group or others, tightening our own directory to 0700 first. A name under a world-writable
// base can be taken by another user before us, or be a link they planted.
bool privateDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if ((st.st_mode & 07777) != 0700) {
    ::fchmod(fd.get(), 0700);
    if (::fstat(fd.get(), &st) != 0) return false;
  }
  return (st.st_mode & 077) == 0;
}

// The files this program writes into the data directory through Write.
constexpr std::string_view kOwnFiles[] = {kCredentialsFile, kDeviceFile, kPendingLoginFile, kZoneFile,
                                          kStateFile,       kRulesFile,  kLandingFile,      kProfileFile,
                                          kSecretFile,      kKeyFile,    kCorePidFile,      kDaemonPidFile};

// Why a directory cannot be the data directory, or empty when it can: files there must be
// ours alone, so neither another user nor everyone may own or write the directory.
std::string_view unsafeDirReason(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return "it is owned by another user";
  if ((st.st_mode & S_IWOTH) != 0) return "it is writable by every user";
  if ((st.st_mode & S_ISVTX) != 0) return "it has the sticky bit set (a shared directory)";
  return {};
}

// The names Write gives its temporary files: "." + name + "." + digits + ".tmp".
bool temporaryOf(std::string_view entry, std::string_view name) {
  if (!entry.starts_with('.') || !entry.ends_with(".tmp")) return false;
  entry.remove_prefix(1);
  entry.remove_suffix(4);
  if (!entry.starts_with(name) || entry.size() < name.size() + 2 || entry[name.size()] != '.') return false;
  const std::string_view digits = entry.substr(name.size() + 1);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TimePoint Store::now() const { return Now ? Now() : std::chrono::system_clock::now(); }

std::string DefaultDir() {
  if (std::string v = envTrimmed(brand::Env("DATA_DIR")); !v.empty()) return v;
  if (::geteuid() == 0) return "/etc/" + brand::Slug;
  if (std::string xdg = envTrimmed("XDG_CONFIG_HOME"); !xdg.empty()) return join(xdg, brand::Slug);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return join(".", "." + brand::Slug);
  return join(join(home, ".config"), brand::Slug);
}

Result<Store> Open(std::string_view dir, Options opts) {
  std::string path = text::trimSpace(dir).empty() ? DefaultDir() : std::string(dir);
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (!ec) path = cwd.string() + "/" + path;
  }
  path = cleanPath(path);
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (auto made = mkdirAll(path, 0700); !made) return fail(wrap("create data dir", made.error()));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(wrap("create data dir", osError("stat", path, errno)));
  if (const std::string_view why = unsafeDirReason(st); !why.empty()) {
    return fail(Error::wrapping("refusing data dir " + path + ": " + std::string(why) +
                                    "; choose a directory of your own (--data-dir or " + brand::Env("DATA_DIR") + ")",
                                ErrUnsafeDataDir));
  }
  Store store{.Dir = path, .Root = std::move(opts.root), .Now = std::move(opts.now)};
  // Only a directory we made, or one that already holds our files, is ours to tighten (a
  // directory made by hand with wider rights); anything else is the user's and stays as it is.
  const bool ours = !existed || store.holdsOwnFiles();
  if (ours && (st.st_mode & 07777) != 0700) ::chmod(path.c_str(), 0700);
  store.removeStaleTemporaries();
  store.migrateAndSweep();
  return store;
}

std::string Store::Path(std::string_view name) const { return join(Dir, name); }

bool Store::Exists(std::string_view name) const {
  struct stat st {};
  return ::stat(Path(name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> Store::Read(std::string_view name) const {
  const std::string path = Path(name);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(osError("open", path, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status Store::Write(std::string_view name, std::string_view data) const {
  const auto failWith = [&](const Error& cause) { return fail(wrap("write " + std::string(name), cause)); };

  // 1. A temporary file of our own next to the target, so the rename stays on one file system.
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 10000 && !fd.ok(); ++attempt) {
    const auto r = detail::randomBytes(4);
    if (!r) return failWith(r.error());
    std::uint32_t n = 0;
    std::memcpy(&n, r->data(), sizeof n);
    std::string base = ".";
    base += name;
    base += '.';
    base += std::to_string(n);
    base += ".tmp";
    tmp = Path(base);
    fd = Fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.ok() && errno != EEXIST) return failWith(osError("open", tmp, errno));
  }
  if (!fd.ok()) return failWith(osError("open", tmp, EEXIST));

  // 2-4. Mode, content, durability; on failure the temporary file goes away.
  const auto abandon = [&](std::string_view op) {
    const Error cause = osError(op, tmp, errno);
    fd.reset();
    ::unlink(tmp.c_str());
    return failWith(cause);
  };
  if (::fchmod(fd.get(), 0600) != 0) return abandon("chmod");
  if (!detail::writeAll(fd.get(), data)) return abandon("write");
  if (::fsync(fd.get()) != 0) return abandon("sync");

  // 5-6. Close and put it in place.
  if (fd.close() != 0) {
    const Error cause = osError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return failWith(cause);
  }
  const std::string target = Path(name);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const Error cause = detail::renameError(tmp, target, errno);
    ::unlink(tmp.c_str());
    return failWith(cause);
  }
  return {};
}

Status Store::Remove(std::string_view name) const {
  const std::string path = Path(name);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(osError("remove", path, errno));
}

void Store::shredRemove(std::string_view name) const {
  const std::string path = Path(name);
  overwriteRandom(path, true);
  removeEntry(path);
}

std::string Store::RuntimeDir() const {
  const std::string base = ramBase();
  if (base.empty()) return Dir;
  const std::string dir = join(base, brand::Slug + "-" + std::to_string(::geteuid()));
  if (!mkdirAll(dir, 0700) || !privateDir(dir)) return Dir;
  return dir;
}

std::string Store::RuntimeName() const {
  // The runtime directory is shared by every data directory of the user; the name keeps
  // their runtime files apart.
  return "runtime-" + detail::hexEncode(std::string_view(detail::sha256(Dir)).substr(0, 4)) + ".yaml";
}

std::string Store::RuntimePath() const { return join(RuntimeDir(), RuntimeName()); }

Result<std::string> Store::WriteRuntime(std::string_view data) const {
  const auto failWith = [](const Error& cause) { return fail(wrap("write runtime", cause)); };
  const std::string path = RuntimePath();
  const std::string tmp = path + ".tmp";
  // Memory-backed and rebuilt at every start: no fsync.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.ok()) return failWith(osError("open", tmp, errno));
  struct stat tst {};
  if (::fstat(fd.get(), &tst) != 0 || !S_ISREG(tst.st_mode)) return failWith(osError("open", tmp, EINVAL));
  ::fchmod(fd.get(), 0600);
  if (!detail::writeAll(fd.get(), data)) {
    const Error cause = osError("write", tmp, errno);
    fd.reset();
    ::unlink(tmp.c_str());
    return failWith(cause);
  }
  if (fd.close() != 0) {
    const Error cause = osError("close", tmp, errno);
    ::unlink(tmp.c_str());
    return failWith(cause);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const Error cause = detail::renameError(tmp, path, errno);
    ::unlink(tmp.c_str());
    return failWith(cause);
  }
  return path;
}

void Store::RemoveRuntime() const {
  const std::string path = RuntimePath();
  overwriteRandom(path, false);
  removeEntry(path);
}

void Store::migrateAndSweep() const {
  if (!Exists(kCredentialsFile) && Exists(kLegacyCredentialsFile)) {
    if (const auto raw = Read(kLegacyCredentialsFile)) {
      const auto c = detail::decodeCredentials(*raw);
      // The legacy bytes go into the envelope as they are, not re-encoded.
      if (c && !c->AuthData.empty() && writeEncrypted(kCredentialsFile, *raw) && Exists(kCredentialsFile)) {
        shredRemove(kLegacyCredentialsFile);
      }
    }
  }
  // Plain copies of the profile and the runtime configuration never stay here, but only a
  // directory of ours is swept (a "profile.yaml" in a project folder is the user's), and the
  // file a live core still reads is left alone.
  if (!holdsOwnFiles()) return;
  if (Exists(kProfileLegacyFile)) shredRemove(kProfileLegacyFile);
  if (Exists(kRuntimeFile) && !coreAlive()) shredRemove(kRuntimeFile);
}

bool Store::holdsOwnFiles() const {
  return std::any_of(std::begin(kOwnFiles), std::end(kOwnFiles), [&](std::string_view n) { return Exists(n); });
}

bool Store::coreAlive() const {
  const auto raw = Read(kCorePidFile);
  if (!raw) return false;
  const std::string_view t = text::trimSpace(*raw);
  if (t.empty() || t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(t)));
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

void Store::removeStaleTemporaries() const {
  struct CloseDir {
    void operator()(DIR* p) const { ::closedir(p); }
  };
  const std::unique_ptr<DIR, CloseDir> d(::opendir(Dir.c_str()));
  if (!d) return;
  // A write in progress by another invocation is young; one abandoned by a killed process
  // stays behind with an old time.
  const auto cutoff = std::chrono::system_clock::now() - kStaleTemporary;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view entry = e->d_name;
    if (std::none_of(std::begin(kOwnFiles), std::end(kOwnFiles), [&](std::string_view n) { return temporaryOf(entry, n); })) {
      continue;
    }
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (mtime < cutoff) ::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

}  // namespace tavo::store
