// The tests that run a core on the client's fixed ports (the brand's mixed and controller ports) and in
// its runtime directory under /dev/shm take a network namespace (loopback only) and a mount
// namespace (a /dev/shm of their own) when the build found that the machine allows it
// (TAVO_E2E_PRIVATE_NET, see start_fixture.cmake): they then neither meet a core the user runs
// nor one another, and run side by side. As root the namespaces are made directly; otherwise
// inside a user namespace that maps the user to itself. It happens before main, while the
// process still has a single thread, and everything it starts (the client, the core) inherits
// it. Without it the tests hold the resource lock core_ports instead.
#pragma once

#if defined(TAVO_E2E_PRIVATE_NET)

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavo::e2e {

inline bool writeProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// "" once inside, else what failed.
inline std::string enterPrivateNamespaces() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const int flags = CLONE_NEWNET | CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
  if (::unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (uid != 0) {
    const std::string u = std::to_string(uid), g = std::to_string(gid);
    if (!writeProcFile("/proc/self/setgroups", "deny") ||
        !writeProcFile("/proc/self/uid_map", u + " " + u + " 1\n") ||
        !writeProcFile("/proc/self/gid_map", g + " " + g + " 1\n")) {
      return std::string("user namespace map: ") + std::strerror(errno);
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return std::string("private /dev/shm: ") + std::strerror(errno);
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                  ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  const int err = errno;
  if (fd >= 0) ::close(fd);
  if (!up) return std::string("loopback up: ") + std::strerror(err);
  return {};
}

// Without the lock nothing else keeps these tests apart: a failure ends the test program.
inline const bool kPrivateNamespaces = [] {
  if (const std::string failed = enterPrivateNamespaces(); !failed.empty()) {
    std::fprintf(stderr, "e2e: cannot enter private namespaces (%s)\n", failed.c_str());
    std::_Exit(1);
  }
  return true;
}();

}  // namespace tavo::e2e

#endif
