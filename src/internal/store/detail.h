// Helpers shared by the units of the store module; not part of its interface.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/store/store.h"
#include "platform/errors/errors.h"
#include "platform/fs/fs.h"

namespace tavo::store::detail {

// A file descriptor closed at destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports close's own result (0, or -1 with errno set).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return fd >= 0 ? ::close(fd) : 0;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Go's form of a failed system call on a path: "OP PATH: reason" with the reason in lower
// case; ENOENT wraps ErrNotExist, and the errno is reachable as SysErrno.
Error osError(std::string_view op, std::string_view path, int err);
// The error of a failed fs::openRegular: the refusal of an entry that is not a regular file
// ("refusing PATH: not a regular file", wrapping ErrNotRegular), else "open PATH: reason".
Error openError(const std::string& path, const fs::OpenFailure& why);
// Flushes a directory's entries to stable storage; 0 or the errno. A file system that
// cannot flush a directory counts as done.
int syncDir(const std::string& dir);
// "rename OLD NEW: reason".
Error renameError(std::string_view from, std::string_view to, int err);

// Writes everything, retrying short writes and EINTR. False with errno set on failure.
bool writeAll(int fd, std::string_view data);

// Bytes from the system's cryptographic random source.
Result<std::string> randomBytes(std::size_t n);

// Lower-case hexadecimal of the bytes.
std::string hexEncode(std::string_view bytes);

// Raw SHA-256 digest (32 bytes).
std::string sha256(std::string_view data);

// A Credentials record from its JSON; a syntax error or a wrongly typed key fails, as in
// Go's json.Unmarshal.
Result<Credentials> decodeCredentials(std::string_view json);

// `root` + an absolute system path ("/" or "" leave the path as it is).
std::string underRoot(std::string_view root, std::string_view path);

}  // namespace tavo::store::detail
