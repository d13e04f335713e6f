// Reading small system and state files (pid files, /proc entries, /etc markers) with plain
// system calls, and opening the files of the program's own directories safely. The C++
// streams would do the same, but the first stream a program opens sets up the whole standard
// locale, which short commands such as `status` should not pay for.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace tavo::fs {

// Why openRegular gave no descriptor.
struct OpenFailure {
  int err = 0;              // the errno of the failed call (ELOOP, ENXIO, EISDIR ... for notRegular)
  bool notRegular = false;  // the entry is there but is a link, FIFO, socket, device or directory
};

// Opens a file that must be a regular file. The last element of the path is never followed
// when it is a symbolic link, and the open never blocks (a FIFO with no writer would hang it
// for ever; a device could do anything); after the open the descriptor must be a regular file,
// and it comes back close-on-exec and in blocking mode. `flags` are open(2)'s access and
// creation flags; O_TRUNC is applied only after the check, so nothing but a regular file is
// ever truncated.
std::expected<int, OpenFailure> openRegular(const std::string& path, int flags, mode_t mode = 0600);

// The message for an entry openRegular refused: "refusing PATH: not a regular file".
std::string refusal(const std::string& path);

// The whole content of the file at `path`, read until end of file (so files that report size
// 0, such as those under /proc, come back whole), or nullopt when it cannot be opened or read
// (a missing file, a directory, no permission). Links are followed (system files such as
// /etc/machine-id are often links), but only a regular file is read, without ever blocking.
std::optional<std::string> readFile(const std::string& path);

// readFile for the program's own files (pid files): nothing but a regular file at the path
// itself, a link there is not followed.
std::optional<std::string> readOwnFile(const std::string& path);

}  // namespace tavo::fs
