// Reading small system and state files (pid files, /proc entries, /etc markers) with plain
// system calls. The C++ streams would do the same, but the first stream a program opens sets up
// the whole standard locale, which short commands such as `status` should not pay for.
#pragma once

#include <optional>
#include <string>

namespace tavo::fs {

// The whole content of the file at `path`, read until end of file (so files that report size
// 0, such as those under /proc, come back whole), or nullopt when it cannot be opened or read
// (a missing file, a directory, no permission).
std::optional<std::string> readFile(const std::string& path);

}  // namespace tavo::fs
