// The trusted CA set, found as Go's crypto/x509 finds it on Linux (root_unix.go), so that a
// user's SSL_CERT_FILE or SSL_CERT_DIR means to this program what it means to Go programs.
// The set is handed to the TLS context as one PEM blob.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/http/conn.h"
#include "platform/http/http.h"
#include "platform/sys/sys.h"

namespace tavo::http {

namespace {

constexpr const char* kCertFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Gentoo, OpenWrt
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL 6
    "/etc/ssl/ca-bundle.pem",                             // OpenSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // CentOS, RHEL 7
    "/etc/ssl/cert.pem",                                  // Alpine
};
constexpr const char* kCertDirs[] = {"/etc/ssl/certs", "/etc/pki/tls/certs"};

// Appends every CERTIFICATE block of a PEM text not seen before, as Go's AppendCertsFromPEM
// takes only those blocks.
void appendCerts(const std::string& pem, std::set<std::string>& seen, std::string& out) {
  for (std::string& body : detail::pemCertificateBodies(pem)) {
    if (!seen.insert(body).second) continue;
    out += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t i = 0; i < body.size(); i += 64) {
      out.append(body, i, 64);
      out += '\n';
    }
    out += "-----END CERTIFICATE-----\n";
  }
}

// A directory's entries without the links that point to another entry of the same
// directory (the hashed names that c_rehash makes), as Go's readUniqueDirectoryEntries.
std::vector<std::string> uniqueEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
      if (n > 0 &&
          std::string_view(target, static_cast<std::size_t>(n)).find('/') == std::string_view::npos) {
        continue;
      }
    }
    names.push_back(path);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

namespace detail {

std::vector<std::string> pemCertificateBodies(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const std::size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    std::string body;
    for (std::size_t i = pos + kBegin.size(); i < end; ++i) {
      const char c = pem[i];
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
    }
    pos = end + kEnd.size();
    if (!body.empty()) out.push_back(std::move(body));
  }
  return out;
}

}  // namespace detail

std::string caBundle(const std::optional<std::string>& certFile, const std::optional<std::string>& certDir) {
  std::set<std::string> seen;
  std::string out;

  std::vector<std::string> files;
  if (certFile && !certFile->empty()) {
    files.push_back(*certFile);
  } else {
    files.assign(std::begin(kCertFiles), std::end(kCertFiles));
  }
  for (const auto& f : files) {
    if (auto data = sys::readFile(f)) {
      appendCerts(*data, seen, out);
      break;
    }
  }

  std::vector<std::string> dirs;
  if (certDir && !certDir->empty()) {
    std::size_t start = 0;
    while (start <= certDir->size()) {
      auto colon = certDir->find(':', start);
      if (colon == std::string::npos) colon = certDir->size();
      dirs.push_back(certDir->substr(start, colon - start));
      start = colon + 1;
    }
  } else {
    dirs.assign(std::begin(kCertDirs), std::end(kCertDirs));
  }
  for (const auto& dir : dirs) {
    if (dir.empty()) continue;
    for (const auto& path : uniqueEntries(dir)) {
      if (auto data = sys::readFile(path)) appendCerts(*data, seen, out);
    }
  }
  return out;
}

}  // namespace tavo::http
