// Memory-backed storage on Linux: the file-system test behind the machine id and the base
// directory of the runtime configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "internal/store/detail.h"
#include "internal/store/store.h"

namespace tavo::store {

namespace {

constexpr std::uint32_t kTmpfsMagic = 0x01021994;
constexpr std::uint32_t kRamfsMagic = 0x858458F6;

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool onVolatileFS(const std::string& path) {
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  struct statfs fs {};
  if (::statfs(real ? real.get() : path.c_str(), &fs) != 0) return false;
  // f_type is a signed word whose width depends on the platform; the magic numbers are 32-bit.
  const auto type = static_cast<std::uint32_t>(fs.f_type);
  return type == kTmpfsMagic || type == kRamfsMagic;
}

std::string Store::ramBase() const {
  for (const std::string_view base : {"/dev/shm", "/run"}) {
    const std::string dir = detail::underRoot(Root, base);
    if (!isDir(dir)) continue;
    // Usable means we can create a file there. The directory is shared with every user:
    // the probe is a new file of an unpredictable name, created exclusively (so nothing
    // planted there, a FIFO or a link, is ever opened) and without blocking.
    const auto noise = detail::randomBytes(8);
    if (!noise) continue;
    const std::string probe = dir + "/." + brand::Slug + "-probe-" + detail::hexEncode(*noise);
    detail::Fd fd(
        ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd.valid()) continue;
    fd.reset();
    ::unlink(probe.c_str());
    return dir;
  }
  if (const std::string tmp = detail::underRoot(Root, "/tmp"); isDir(tmp)) return tmp;
  return "";
}

}  // namespace tavo::store
