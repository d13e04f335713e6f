// Files: opening only what is a regular file, whole-file reads, and atomic replacement.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/sys/sys.h"

namespace tavo::sys {
namespace {

// The open shared by both forms; `follow` lets a link in the last element through.
std::expected<int, OpenFailure> openChecked(const std::string& path, int flags, mode_t mode, bool follow) {
  // Something that is there and is not a regular file is refused before any open: opening a
  // device can have effects of its own.
  struct stat pre {};
  if ((follow ? ::stat(path.c_str(), &pre) : ::lstat(path.c_str(), &pre)) == 0 && !S_ISREG(pre.st_mode)) {
    return std::unexpected(OpenFailure{S_ISDIR(pre.st_mode)   ? EISDIR
                                       : S_ISLNK(pre.st_mode) ? ELOOP
                                                              : ENXIO,
                                       true});
  }
  const bool truncate = (flags & O_TRUNC) != 0;
  const int openFlags = (flags & ~O_TRUNC) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
  int fd;
  while ((fd = ::open(path.c_str(), openFlags, mode)) < 0 && errno == EINTR) {
  }
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // ELOOP is also the answer for a link in the last element that O_NOFOLLOW refused; a
    // socket answers ENXIO, a directory opened for writing EISDIR.
    const bool there = (err == ELOOP || err == ENXIO || err == EISDIR || err == ENODEV) &&
                       ::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
    return std::unexpected(OpenFailure{err, there});
  }
  Fd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure{errno, false});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{S_ISDIR(st.st_mode) ? EISDIR : ENXIO, true});
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(OpenFailure{errno, false});
  if (truncate && ::ftruncate(fd, 0) != 0) return std::unexpected(OpenFailure{errno, false});
  return file.release();
}

}  // namespace

std::expected<int, OpenFailure> openRegular(const std::string& path, int flags, mode_t mode) {
  return openChecked(path, flags, mode, false);
}

std::string refusal(const std::string& path) {
  return "refusing " + path + ": not a regular file";
}

Error openError(const std::string& path, const OpenFailure& why) {
  if (why.notRegular) return Error::withPayload(refusal(path), Errno{why.err}, &ErrNotRegular);
  return osError("open", path, why.err);
}

Result<std::string> readFile(const std::string& path, std::size_t max, Open how) {
  Fd fd;
  if (how == Open::kAny) {
    int n;
    while ((n = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)) < 0 && errno == EINTR) {
    }
    if (n < 0) return fail(osError("open", path, errno));
    fd.reset(n);
  } else {
    const auto opened = openChecked(path, O_RDONLY, 0, how == Open::kRegular);
    if (!opened) return fail(openError(path, opened.error()));
    fd.reset(*opened);
  }
  // Files under /proc report size 0 and are read until the end all the same; one byte more
  // than the limit tells a file that is too long.
  struct stat st {};
  const std::size_t hint =
      ::fstat(fd.get(), &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096;
  const std::size_t cap = max == kNoLimit ? max : max + 1;
  std::string out;
  std::size_t chunk = std::min<std::size_t>(std::min(hint, cap), 1 << 20);
  while (out.size() < cap) {
    const std::size_t at = out.size();
    const std::size_t want = std::min(chunk, cap - at);
    out.resize(at + want);
    const ssize_t n = ::read(fd.get(), out.data() + at, want);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      return fail(osError("read", path, errno));
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) return out;
    chunk = std::min<std::size_t>(chunk * 2, 1 << 20);
  }
  return fail(Error::wrapping("read " + path + ": " + ErrTooLarge.text(), ErrTooLarge));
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

int syncDir(const std::string& dir) {
  const Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  while (::fsync(fd.get()) != 0) {
    if (errno == EINTR) continue;
    // A file system that cannot flush a directory keeps its entries by other means.
    if (errno == EINVAL || errno == ENOTSUP) return 0;
    return errno;
  }
  return 0;
}

Status replaceFile(Fd fd, const std::string& tmp, const std::string& target,
                   const std::function<Status(int fd)>& fill, Durability durability) {
  const bool durable = durability == Durability::kDurable;
  const auto abandon = [&](const Error& cause) {
    fd.reset();
    ::unlink(tmp.c_str());
    return fail(cause);
  };
  // 1-3. Mode, content, and (when durable) the content on disk.
  if (::fchmod(fd.get(), 0600) != 0) return abandon(osError("chmod", tmp, errno));
  if (Status filled = fill(fd.get()); !filled) return abandon(filled.error());
  if (durable && ::fsync(fd.get()) != 0) return abandon(osError("sync", tmp, errno));
  // 4-5. Close (a write-back error shows here) and put it in place.
  if (fd.close() != 0) return abandon(osError("close", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    return abandon(sysError("rename " + tmp + " " + target + ": " + errnoText(e), e));
  }
  // 6. The rename itself lives in the directory: until that is on disk too, a power cut can
  // bring back the old file after the change was reported done.
  if (durable) {
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    if (const int e = syncDir(dir); e != 0) return fail(osError("sync", dir, e));
  }
  return {};
}

Status replaceFile(Fd fd, const std::string& tmp, const std::string& target, std::string_view data,
                   Durability durability) {
  return replaceFile(
      std::move(fd), tmp, target,
      [&](int out) -> Status {
        if (!writeAll(out, data)) return fail(osError("write", tmp, errno));
        return {};
      },
      durability);
}

}  // namespace tavo::sys
