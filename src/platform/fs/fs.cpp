#include "platform/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tavo::fs {
namespace {

struct Closer {
  int fd;
  ~Closer() {
    if (fd >= 0) ::close(fd);
  }
};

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
  Closer file{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OpenFailure{errno, false});
  if (!S_ISREG(st.st_mode)) return std::unexpected(OpenFailure{S_ISDIR(st.st_mode) ? EISDIR : ENXIO, true});
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
    return std::unexpected(OpenFailure{errno, false});
  if (truncate && ::ftruncate(fd, 0) != 0) return std::unexpected(OpenFailure{errno, false});
  file.fd = -1;
  return fd;
}

std::optional<std::string> readWhole(const std::string& path, bool follow) {
  const auto opened = openChecked(path, O_RDONLY, 0, follow);
  if (!opened) return std::nullopt;
  const Closer file{*opened};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::expected<int, OpenFailure> openRegular(const std::string& path, int flags, mode_t mode) {
  return openChecked(path, flags, mode, false);
}

std::string refusal(const std::string& path) {
  return "refusing " + path + ": not a regular file";
}

std::optional<std::string> readFile(const std::string& path) {
  return readWhole(path, true);
}

std::optional<std::string> readOwnFile(const std::string& path) {
  return readWhole(path, false);
}

}  // namespace tavo::fs
