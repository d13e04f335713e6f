// The operating system's plumbing for every module: owned descriptors, the errors of failed
// system calls, safe opens, whole-file reads and atomic replacements, finding a program on
// PATH, and child processes. Reads use plain system calls: the first C++ stream a program
// opens sets up the whole standard locale, which short commands such as `status` should not
// pay for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace tavo::sys {

// ---- Descriptors ------------------------------------------------------------------------

// An owned file descriptor: closed at destruction, move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (its result ignored) and holds `fd` instead.
  void reset(int fd = -1);
  // Closes now and reports close's own result (0, or -1 with errno set): a write-back error
  // of the file system shows here.
  int close();

 private:
  int fd_ = -1;
};

// ---- Errors -----------------------------------------------------------------------------

// The errno of a failed system call, reachable with as<Errno>() on the errors built here.
struct Errno {
  int code = 0;
};

// Wrapped by every error of a failed system call whose errno is ENOENT.
inline const Error ErrNotExist{"file does not exist"};

// The C library's text for an errno as Go spells it: the first letter in lower case unless
// the word is an acronym ("no such file or directory", "RFS specific error").
std::string errnoText(int err);

// Go's form of a failed system call on a path: "OP PATH: reason", with the errno as the
// payload and ENOENT wrapping ErrNotExist.
Error osError(std::string_view op, std::string_view path, int err);

// A failed system call in words of the caller's own ("rename OLD NEW: reason", "pipe:
// reason"), with the same payload and identity as osError.
Error sysError(std::string text, int err);

// ---- Files --------------------------------------------------------------------------------

// Wrapped by the refusal of an entry that is a symbolic link, FIFO, socket, device or
// directory where a regular file belongs: "refusing PATH: not a regular file".
inline const Error ErrNotRegular{"not a regular file"};

// Wrapped by readFile's error for a file longer than the limit.
inline const Error ErrTooLarge{"file too large"};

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

// The error of a failed openRegular: the refusal wrapping ErrNotRegular, else "open PATH:
// reason"; the errno as payload either way.
Error openError(const std::string& path, const OpenFailure& why);

// What readFile opens.
enum class Open {
  kRegular,  // a regular file only, links followed (system files such as /etc/machine-id)
  kOwn,      // a regular file only, a link at the path itself refused (the program's own files)
  kAny,      // whatever the path names, a pipe or a terminal too (a file the user names)
};

inline constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

// The whole content of the file, read until its end (files under /proc, which report size 0,
// come back whole), without ever blocking on the open for kRegular and kOwn. Errors: those of
// openError (kAny: "open PATH: reason"), "read PATH: reason", and for a file longer than `max`
// bytes "read PATH: file too large" wrapping ErrTooLarge (no more than max + 1 bytes are read).
Result<std::string> readFile(const std::string& path, std::size_t max = kNoLimit, Open how = Open::kRegular);

// Writes everything, retrying short writes and EINTR. False with errno set on failure.
bool writeAll(int fd, std::string_view data);

// Flushes a directory's entries to stable storage; 0 or the errno. A file system that
// cannot flush a directory counts as done.
int syncDir(const std::string& dir);

// Whether a replacement must survive a power cut once it is reported done.
enum class Durability { kDurable, kVolatile };

// Puts the temporary file `tmp` (open as `fd`, made next to `target` so that the rename stays
// on one file system) in place of `target`: mode 0600, the content written by `fill`, and when
// durable flushed to disk, renamed over the target and the directory flushed. Readers see the
// old file or the new one, never a part. On failure the temporary file is removed and the
// target left as it was; errors: "chmod|sync|close TMP: reason", "rename TMP TARGET: reason",
// "sync DIR: reason" (the rename is done then), or fill's own.
Status replaceFile(Fd fd, const std::string& tmp, const std::string& target,
                   const std::function<Status(int fd)>& fill, Durability durability);
// The same with `data` as the content ("write TMP: reason").
Status replaceFile(Fd fd, const std::string& tmp, const std::string& target, std::string_view data,
                   Durability durability);

// ---- Programs -----------------------------------------------------------------------------

// Go's exec.LookPath for a bare name: the first executable regular file named `name` in the
// absolute directories of `dirs` (a PATH-style list; relative entries, "." included, are never
// used, so the working directory cannot supply the program).
std::optional<std::string> lookPath(std::string_view name, std::string_view dirs);
// The same over the PATH of the environment.
std::optional<std::string> lookPath(std::string_view name);

// What Go's os.ProcessState says of a wait status that is not a clean exit: "exit status N",
// "signal: killed" (with " (core dumped)"); nothing for exit status 0.
std::optional<std::string> exitText(int waitStatus);

// A child process to start. The program is run directly with this argument vector (never
// through a shell), with the parent's environment, no signal blocked, every signal at its
// default action, and no descriptor of ours beyond the standard three.
struct SpawnSpec {
  // What each standard descriptor of the child becomes.
  static constexpr int kInherit = -1;  // the parent's own
  static constexpr int kDevNull = -2;  // /dev/null

  std::string exe;                // the file executed
  std::vector<std::string> args;  // its arguments after argv[0]
  std::string argv0;              // argv[0]; `exe` when empty
  std::string dir;                // the working directory, when not empty
  int in = kDevNull, out = kInherit, err = kInherit;
  bool newSession = false;  // setsid(): no terminal, no signals of our process group
  int deathSignal = 0;      // sent to the child when we die (not with newSession); 0: none
  // Run in the parent once the child exists and before it executes anything: the child waits
  // for it, and when it fails the child ends without running the program and the start fails
  // with this error.
  std::function<Status(pid_t)> beforeExec;
};

// A started child that is ours to reap. Unless released or waited for, the destructor stops
// it (SIGTERM, then SIGKILL after a grace) and reaps it: no child outlives its handle as a
// zombie or by accident.
class Child {
 public:
  static constexpr std::chrono::milliseconds kGrace{2000};

  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child();
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, 0)) {}
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // Blocks until the child ends and reaps it; its wait status.
  Result<int> wait();
  // SIGTERM, then SIGKILL when it has not ended after `grace`; reaped either way. Its wait
  // status.
  Result<int> stop(std::chrono::milliseconds grace = kGrace);
  // Hands the child over to the caller, who reaps it from now on.
  pid_t release() { return std::exchange(pid_, 0); }

 private:
  pid_t pid_ = 0;
};

// Starts the child. Errors: "fork/exec EXE: reason" when the program cannot be run,
// "chdir DIR: reason" for the working directory, "pipe: reason" and the open of /dev/null
// before that, each with the errno as payload; the error of beforeExec as it is.
Result<Child> spawn(const SpawnSpec& spec);

// A child's standard output and error together, and how it ended.
struct Captured {
  std::string output;
  int status = 0;  // its wait status
};

// Runs the child with standard output and error on one pipe (standard input as the SpawnSpec
// says), reads everything until it closes them, and reaps it. Errors: those of spawn.
Result<Captured> capture(SpawnSpec spec);

}  // namespace tavo::sys
