// Helpers shared by the units of the store module; not part of its interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/store/store.h"
#include "platform/errors/errors.h"
#include "platform/fs/fs.h"
#include "platform/sys/sys.h"

namespace tavo::store::detail {

using sys::Fd;
using sys::osError;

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
