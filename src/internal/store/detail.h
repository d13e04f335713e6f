// Helpers shared by the units of the store module; not part of its interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/store/store.h"
#include "platform/errors/errors.h"
#include "platform/sys/sys.h"

namespace tavo::store::detail {

using sys::Fd;
using sys::osError;
using sys::syncDir;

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
