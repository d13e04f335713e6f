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
#include <span>
#include <string>
#include <utility>

#include "internal/store/detail.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::store {

using detail::Fd;
using detail::osError;
using sys::syncDir;

namespace detail {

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

std::string join(std::string_view a, std::string_view b) {
  return cleanPath(std::string(a) + "/" + std::string(b));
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
// followed, nothing but a regular file is opened (a FIFO would block the open), and only a
// file of this user is touched: somebody else's file is never ours to change, wherever it is.
void overwriteRandom(const std::string& path, bool flush) {
  const auto opened = sys::openRegular(path, O_WRONLY);
  if (!opened) return;
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || st.st_size <= 0) return;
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

// A run of random decimal digits for a temporary name nobody can guess.
Result<std::string> randomDigits() {
  const auto r = detail::randomBytes(8);
  if (!r) return fail(r.error());
  std::uint64_t n = 0;
  std::memcpy(&n, r->data(), sizeof n);
  return std::to_string(n);
}

// "." + name + "." + digits + ".tmp": the names of our temporaries, which the sweep knows.
std::string temporaryName(std::string_view name, std::string_view digits) {
  std::string base = ".";
  base += name;
  base += '.';
  base += digits;
  base += ".tmp";
  return base;
}

// A new temporary file for `name` in `dir`, created exclusively (a name that exists, a link
// planted there included, is never opened) under an unpredictable name, mode 0600.
Result<std::pair<Fd, std::string>> createTemporary(const std::string& dir, std::string_view name) {
  std::string tmp;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto digits = randomDigits();
    if (!digits) return fail(digits.error());
    tmp = dir + "/" + temporaryName(name, *digits);
    Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.valid()) return std::pair{std::move(fd), tmp};
    if (errno != EEXIST && errno != EINTR) return fail(osError("open", tmp, errno));
  }
  return fail(osError("open", tmp, EEXIST));
}

// True when `dir` is a directory (not a link) owned by the effective user with no access for
// group or others, tightening our own directory to 0700 first. A name under a world-writable
// base can be taken by another user before us, or be a link they planted. (What another user
// put into our directory while it was open to them stays theirs: our files there are only
// ever created exclusively and renamed over names, never opened.)
bool privateDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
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

// Shreds the temporaries of the given names in dir that are older than kStaleTemporary: those
// of a killed writer, or of a removal that a power cut interrupted (which may hold a secret).
// A write in progress by another invocation is young. Only regular files of ours are touched.
void sweepTemporaries(const std::string& dir, std::span<const std::string_view> names) {
  struct CloseDir {
    void operator()(DIR* p) const { ::closedir(p); }
  };
  const std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return;
  const auto cutoff = std::chrono::system_clock::now() - kStaleTemporary;
  bool removed = false;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string_view entry = e->d_name;
    if (std::none_of(names.begin(), names.end(), [&](std::string_view n) { return temporaryOf(entry, n); }))
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    if (mtime >= cutoff) continue;
    const std::string path = dir + "/" + std::string(entry);
    overwriteRandom(path, true);
    removed = ::unlink(path.c_str()) == 0 || removed;
  }
  if (removed) syncDir(dir);
}

}  // namespace

TimePoint Store::now() const {
  return Now ? Now() : std::chrono::system_clock::now();
}

std::string DefaultDirFrom(bool root,
                           const std::function<std::optional<std::string>(const std::string&)>& env) {
  const auto trimmed = [&](const std::string& name) {
    return std::string(text::trimSpace(env(name).value_or("")));
  };
  if (std::string v = trimmed(brand::Env("DATA_DIR")); !v.empty()) return v;
  if (root) return "/etc/" + brand::Slug;
  if (std::string xdg = trimmed("XDG_CONFIG_HOME"); !xdg.empty()) return join(xdg, brand::Slug);
  const std::string home = env("HOME").value_or("");
  if (home.empty()) return join(".", "." + brand::Slug);
  return join(join(home, ".config"), brand::Slug);
}

std::string DefaultDir() {
  return DefaultDirFrom(::geteuid() == 0, [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    return v == nullptr ? std::nullopt : std::optional<std::string>(v);
  });
}

std::string ResolveDir(std::string_view dir, const std::string& cwd) {
  std::string path(dir);
  if ((path.empty() || path[0] != '/') && !cwd.empty()) path = cwd + "/" + path;
  return cleanPath(path);
}

Result<Store> Open(std::string_view dir, Options opts) {
  std::string path = text::trimSpace(dir).empty() ? DefaultDir() : std::string(dir);
  std::error_code ec;
  const auto cwd = path.starts_with('/') ? std::filesystem::path() : std::filesystem::current_path(ec);
  path = ResolveDir(path, ec ? std::string() : cwd.string());
  struct stat before {};
  const bool existed = ::stat(path.c_str(), &before) == 0;
  if (auto made = mkdirAll(path, 0700); !made) return fail(wrap("create data dir", made.error()));
  // A new directory's entry lives in its parent: flushed, so that what is saved in it next
  // is not lost with it.
  if (!existed) syncDir(std::filesystem::path(path).parent_path().string());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(wrap("create data dir", osError("stat", path, errno)));
  if (const std::string_view why = unsafeDirReason(st); !why.empty()) {
    return fail(Error::wrapping("refusing data dir " + path + ": " + std::string(why) +
                                    "; choose a directory of your own (--data-dir or " +
                                    brand::Env("DATA_DIR") + ")",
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

std::string Store::Path(std::string_view name) const {
  return join(Dir, name);
}

bool Store::Exists(std::string_view name) const {
  struct stat st {};
  return ::lstat(Path(name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> Store::Read(std::string_view name) const {
  return sys::readFile(Path(name), sys::kNoLimit, sys::Open::kOwn);
}

Status Store::Write(std::string_view name, std::string_view data) const {
  return writeWith(name, [&](int fd, const std::string& tmp) -> Status {
    if (!sys::writeAll(fd, data)) return fail(osError("write", tmp, errno));
    return {};
  });
}

Status Store::CopyIn(std::string_view name, int source) const {
  return writeWith(name, [&](int fd, const std::string& tmp) -> Status {
    char buf[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(source, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(osError("read", "the source", errno));
      if (n == 0) return {};
      if (!sys::writeAll(fd, std::string_view(buf, static_cast<std::size_t>(n))))
        return fail(osError("write", tmp, errno));
    }
  });
}

Status Store::writeWith(std::string_view name,
                        const std::function<Status(int fd, const std::string& tmp)>& fill) const {
  const auto failWith = [&](const Error& cause) { return fail(wrap("write " + std::string(name), cause)); };

  // 1. A temporary file of our own next to the target, so the rename stays on one file system.
  auto made = createTemporary(Dir, name);
  if (!made) return failWith(made.error());
  auto& [fd, tmp] = *made;

  // 2-7. Mode, content, durability, in place; on failure the temporary file goes away.
  const auto filled = [&](int out) { return fill(out, tmp); };
  if (auto r = sys::replaceFile(std::move(fd), tmp, Path(name), filled, sys::Durability::kDurable); !r)
    return failWith(r.error());
  return {};
}

Status Store::Remove(std::string_view name) const {
  const std::string path = Path(name);
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(osError("remove", path, errno));
}

void Store::shredRemove(std::string_view name) const {
  const std::string path = Path(name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::rmdir(path.c_str());
    return;
  }
  std::string victim = path;
  if (S_ISREG(st.st_mode)) {
    // Off the name first, and that on disk, before any byte is overwritten: a cut in the
    // middle must not leave the name holding noise that a loader would take for the file.
    if (const auto digits = randomDigits()) {
      const std::string tmp = Path(temporaryName(name, *digits));
      if (::rename(path.c_str(), tmp.c_str()) == 0) {
        victim = tmp;
        syncDir(Dir);
      }
    }
    overwriteRandom(victim, true);
  }
  ::unlink(victim.c_str());
  syncDir(Dir);
}

namespace {

// A private runtime directory this user made next to the usual one: the first by name of the
// directories Slug-uid.XXXXXX under base that pass privateDir (only this user, or root, can
// own one), made with mkdtemp (exclusive, 0700) when there is none. Every invocation finds
// the same one.
std::string ownRuntimeDir(const std::string& base, const std::string& usualName) {
  const std::string prefix = usualName + ".";
  const auto firstOwn = [&]() -> std::string {
    struct CloseDir {
      void operator()(DIR* p) const { ::closedir(p); }
    };
    const std::unique_ptr<DIR, CloseDir> d(::opendir(base.c_str()));
    if (!d) return "";
    std::string best;
    while (const dirent* e = ::readdir(d.get())) {
      const std::string_view entry = e->d_name;
      if (!entry.starts_with(prefix) || (!best.empty() && entry >= best)) continue;
      if (privateDir(join(base, entry))) best = entry;
    }
    return best;
  };
  if (std::string found = firstOwn(); !found.empty()) return join(base, found);
  std::string tmpl = join(base, prefix + "XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr || !privateDir(tmpl)) return "";
  // Two invocations may have made one each at the same moment: all settle on the first.
  const std::string found = firstOwn();
  if (found.empty()) return "";
  const std::string chosen = join(base, found);
  if (chosen != tmpl) ::rmdir(tmpl.c_str());
  return chosen;
}

}  // namespace

std::string Store::RuntimeDir() const {
  const std::string base = ramBase();
  if (base.empty()) return Dir;
  const std::string usualName = brand::Slug + "-" + std::to_string(::geteuid());
  const std::string usual = join(base, usualName);
  if ((::mkdir(usual.c_str(), 0700) == 0 || errno == EEXIST) && privateDir(usual)) return usual;
  // The usual name is taken by something that is not a private directory of ours (another
  // user's directory, a link, a file): the secrets of the runtime file still stay in memory.
  if (std::string own = ownRuntimeDir(base, usualName); !own.empty()) return own;
  return Dir;
}

std::string Store::RuntimeName() const {
  // The runtime directory is shared by every data directory of the user; the name keeps
  // their runtime files apart.
  return "runtime-" + detail::hexEncode(std::string_view(detail::sha256(Dir)).substr(0, 4)) + ".yaml";
}

std::string Store::RuntimePath() const {
  return join(RuntimeDir(), RuntimeName());
}

Result<std::string> Store::WriteRuntime(std::string_view data) const {
  const auto failWith = [](const Error& cause) { return fail(wrap("write runtime", cause)); };
  const std::string dir = RuntimeDir();
  const std::string name = RuntimeName();
  const std::string path = join(dir, name);
  // Memory-backed and rebuilt at every start: no fsync.
  auto made = createTemporary(dir, name);
  if (!made) return failWith(made.error());
  auto& [fd, tmp] = *made;
  if (auto r = sys::replaceFile(std::move(fd), tmp, path, data, sys::Durability::kVolatile); !r)
    return failWith(r.error());
  const std::string_view names[] = {name};
  sweepTemporaries(dir, names);
  return path;
}

void Store::RemoveRuntime() const {
  const std::string path = RuntimePath();
  overwriteRandom(path, false);
  removeEntry(path);
}

void Store::migrateAndSweep() const {
  const bool oldClient = oldClientHere();
  if (!Exists(kCredentialsFile) && Exists(kLegacyCredentialsFile)) {
    if (const auto raw = Read(kLegacyCredentialsFile)) {
      const auto c = detail::decodeCredentials(*raw);
      // The legacy bytes go into the envelope as they are, not re-encoded.
      if (c && !c->AuthData.empty() && writeEncrypted(kCredentialsFile, *raw) && Exists(kCredentialsFile)) {
        shredRemove(kLegacyCredentialsFile);
      }
    }
  }
  // Plain copies of the profile and the runtime configuration never stay here, but only those
  // of the old client go (a "profile.yaml" in a project folder is the user's), and the file a
  // live core still reads is left alone.
  if (legacyCopy(kProfileLegacyFile, oldClient)) shredRemove(kProfileLegacyFile);
  if (legacyCopy(kRuntimeFile, oldClient) && !coreAlive()) shredRemove(kRuntimeFile);
}

bool Store::legacyCredentials() const {
  const auto raw = Read(kLegacyCredentialsFile);
  if (!raw) return false;
  const auto c = detail::decodeCredentials(*raw);
  return c && !c->AuthData.empty();
}

bool Store::oldClientHere() const {
  if (legacyCredentials()) return true;
  // The controller secret is random: a runtime configuration that holds it was written by a
  // client, not by the user.
  const std::string secret = ExistingSecret();
  if (secret.empty()) return false;
  const auto runtime = Read(kRuntimeFile);
  return runtime && runtime->find(secret) != std::string::npos;
}

bool Store::legacyCopy(std::string_view name, bool oldClient) const {
  if (!oldClient) return false;
  struct stat st {};
  return ::lstat(Path(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

bool Store::holdsOwnFiles() const {
  return std::any_of(std::begin(kOwnFiles), std::end(kOwnFiles),
                     [&](std::string_view n) { return Exists(n); });
}

bool Store::coreAlive() const {
  const auto raw = Read(kCorePidFile);
  if (!raw) return false;
  // The pid is the first line (a start time may follow it).
  const std::string_view t = text::trimSpace(std::string_view(*raw).substr(0, raw->find('\n')));
  if (t.empty() || t.size() > 9 ||
      !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(std::string(t)));
  return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM);
}

void Store::removeStaleTemporaries() const {
  sweepTemporaries(Dir, kOwnFiles);
  // The legacy files are shredded through temporaries of their names as well.
  constexpr std::string_view kLegacy[] = {kLegacyCredentialsFile, kProfileLegacyFile, kRuntimeFile};
  sweepTemporaries(Dir, kLegacy);
}

}  // namespace tavo::store
