/*
 * Gives store tests a throwaway root and data directory with a controllable clock, plus
 * independent means to check what a store leaves on disk. A Sandbox opens a store against its own
 * directories. The envelope helpers build and open the encrypted format directly through OpenSSL,
 * using a 32-byte key such as formatKey derives. The remaining helpers match names, inspect modes
 * and directories, and run code in a forked process.
 */
#include "store_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace tavo::store::testing {

Sandbox::Sandbox(std::optional<std::string> machineId) : root(tmp / "root"), dir(tmp / "data") {
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/etc").c_str(), 0755);
  // Without a machineId the file is left absent, so that case can be tested too.
  if (machineId) testkit::writeFile(root + "/etc/machine-id", *machineId + "\n", 0444);
  // The callback captures this and reads the clock member at each call, so changing clock moves
  // the store's time. It is valid only while this Sandbox stays at the same address.
  auto opened = Open(dir, Options{.root = root, .now = [this] { return clock; }});
  if (!opened) throw std::runtime_error(opened.error().text());
  st = *opened;
}

std::int64_t Sandbox::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.time_since_epoch()).count();
}

// Changes Root on a copy, so st keeps its own root.
Store Sandbox::otherMachine(const std::string& otherRoot) const {
  Store s = st;
  s.Root = otherRoot;
  return s;
}

bool diskBackedTemp() {
  testkit::TempDir t;
  return !onVolatileFS(t.path());
}

// SHA-256 over the label followed by the secret; the result is 32 raw bytes, not hex.
std::string formatKey(std::string_view deviceSecret) {
  const std::string material = std::string(kLabel) + std::string(deviceSecret);
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

namespace {
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
}  // namespace

// Layout is 8 bytes of magic, a 12-byte nonce, the ciphertext and a 16-byte tag. A 41-byte input
// therefore carries 41 - 36 = 5 bytes of ciphertext. The key must hold 32 bytes, since its length
// isn't checked here.
std::optional<std::string> openEnvelope(std::string_view data, std::string_view key) {
  if (data.size() < 36 || data.substr(0, 8) != "TAVOENC1") return std::nullopt;
  const std::string_view nonce = data.substr(8, 12);
  const std::string_view ct = data.substr(20, data.size() - 36);
  std::string tag(data.substr(data.size() - 16));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(ct.size() + 16, '\0');
  int len = 0, fin = 0;
  // The tag has to be set before the final call, which is where GCM compares it; a wrong key or
  // altered byte ends in nullopt.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, u8(ct),
                        static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &fin) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

// Inverse of openEnvelope. The nonce must be exactly 12 bytes, or the fixed offsets used there no
// longer line up.
std::string sealEnvelope(std::string_view plaintext, std::string_view key, std::string_view nonce) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  std::string ct(plaintext.size() + 16, '\0');
  int len = 0, fin = 0;
  unsigned char tag[16];
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u8(key), u8(nonce));
  EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()), &len, u8(plaintext),
                    static_cast<int>(plaintext.size()));
  EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(ct.data()) + len, &fin);
  // GCM has a tag to hand out only after the final call.
  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag);
  ct.resize(static_cast<std::size_t>(len + fin));
  return "TAVOENC1" + std::string(nonce) + ct + std::string(reinterpret_cast<char*>(tag), 16);
}

bool globMatch(std::string_view pattern, std::string_view s) {
  if (pattern.empty()) return s.empty();
  const char p = pattern.front();
  if (p == '*') {
    // The bound includes s.size(), so a star can take nothing or the whole rest.
    for (std::size_t i = 0; i <= s.size(); ++i) {
      if (globMatch(pattern.substr(1), s.substr(i))) return true;
    }
    return false;
  }
  // Stands for one or more digits, trying the longest run first. "a#" against "a12" takes both
  // digits and matches; against "a" n is 0, the loop is skipped and the match fails.
  if (p == '#') {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    for (std::size_t i = n; i >= 1; --i) {
      if (globMatch(pattern.substr(1), s.substr(i))) return true;
    }
    return false;
  }
  return !s.empty() && s.front() == p && globMatch(pattern.substr(1), s.substr(1));
}

bool lowerHex(std::string_view s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

int fileMode(const std::string& path) {
  struct stat st {};
  // lstat reports on a symlink itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  struct Close {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Close> d(::opendir(dir.c_str()));
  // A directory that can't be opened looks the same as an empty one.
  if (!d) return out;
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns what fn produced in the child, or a "child: ..." message on failure. Changes fn makes to
// memory stay in the child.
std::string inChild(const std::function<std::string()>& fn, std::optional<uid_t> uid) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "child: pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "child: fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // Groups go first, because after setuid to an unprivileged user the process may no longer
    // change them.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(*uid) != 0)) ::_exit(3);
    const std::string out = fn();
    std::string_view rest = out;
    while (!rest.empty()) {
      const ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(4);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Drain the pipe before waiting: a child with more output than the pipe holds would block in
  // write and never exit.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This prints the raw wait status, so on Linux exit code 3 shows as 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child: status " + std::to_string(status);
  return out;
}

// The umask belongs to the whole process, so other threads see the change until the destructor
// restores it.
UmaskScope::UmaskScope(mode_t m) : old_(::umask(m)) {}
UmaskScope::~UmaskScope() {
  ::umask(old_);
}

}  // namespace tavo::store::testing
