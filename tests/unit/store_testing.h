// Helpers shared by the store tests: a sandbox with its own system root and clock, an
// independent implementation of the sealed-file format, and running code in a child process
// (optionally as an unprivileged user, since these tests run as root).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/store.h"
#include "testkit/testkit.h"

namespace tavo::store::testing {

inline constexpr std::string_view kMachineID = "5f2c9a7e1b3d4c6f8a0e2d4b6c8f1a3e";
// The 19-byte label of the published format: 18 characters and a zero byte.
inline constexpr std::string_view kLabel{"qorvel-sealing-r02\0", 19};

// A system root (root/etc/machine-id when given) and a data directory opened on it, with a
// clock the test sets.
struct Sandbox {
  explicit Sandbox(std::optional<std::string> machineId = std::string(kMachineID));
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  testkit::TempDir tmp;
  std::string root;
  std::string dir;
  TimePoint clock{std::chrono::seconds(1'700'000'000)};
  Store st;

  std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
  std::int64_t nowUnix() const;
  // Another store on the same data directory but a different machine.
  Store otherMachine(const std::string& otherRoot) const;
};

// True when files under the temporary directory can serve as a machine id (not memory-backed).
bool diskBackedTemp();

// SHA-256 of the label followed by the device secret: the AES key of the format.
std::string formatKey(std::string_view deviceSecret);
// Opens an envelope with the given key; empty on any failure.
std::optional<std::string> openEnvelope(std::string_view data, std::string_view key);
// Seals a plaintext under a key and nonce.
std::string sealEnvelope(std::string_view plaintext, std::string_view key, std::string_view nonce);

// A pattern where "*" matches any run of characters and "#" one or more decimal digits.
bool globMatch(std::string_view pattern, std::string_view s);
// Exactly n lower-case hexadecimal digits.
bool lowerHex(std::string_view s, std::size_t n);

int fileMode(const std::string& path);  // permission bits, or -1
std::vector<std::string> listDir(const std::string& dir);

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNogroup = 65534;

// Runs fn in a forked child (as user `uid` when given) and returns what it returned, or a
// text starting with "child:" when the child died or exited abnormally.
std::string inChild(const std::function<std::string()>& fn, std::optional<uid_t> uid = std::nullopt);

// Sets the process umask for a scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m);
  ~UmaskScope();

 private:
  mode_t old_;
};

}  // namespace tavo::store::testing
