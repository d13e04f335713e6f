// Opening sealed files from arbitrary bytes. The first byte chooses how the rest reaches the
// loaders: as the file's bytes themselves (a damaged or forged envelope), or sealed with this
// machine's key (a well-formed envelope around arbitrary content, which reaches the records'
// readers). No input may crash a loader.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "check.h"
#include "internal/store/store.h"

using tavo::fuzz::check;
namespace fs = std::filesystem;

namespace {

tavo::store::Store* store = nullptr;
std::string scratch;

void writeFile(const fs::path& p, std::string_view bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void removeScratch() {
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = (fs::temp_directory_path() / "tavo-fuzz-store-XXXXXX").string();
  check(::mkdtemp(tmpl.data()) != nullptr, "cannot create a scratch directory");
  scratch = tmpl;
  std::atexit(removeScratch);
  fs::create_directories(fs::path(scratch) / "root/etc");
  writeFile(fs::path(scratch) / "root/etc/machine-id", "3f1c0e9a7b2d48c6a5e1f0b9d8c7a6e5\n");
  auto opened = tavo::store::Open((fs::path(scratch) / "data").string(), {.root = scratch + "/root"});
  check(opened.has_value(), "cannot open the scratch store", opened ? "" : opened.error().text());
  store = new tavo::store::Store(*opened);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string bytes(rest);
  if (data[0] & 1) {
    auto sealed = store->encrypt(rest);
    check(sealed.has_value(), "sealing failed", sealed ? "" : sealed.error().text());
    auto opened = store->decrypt(*sealed);
    check(opened.has_value() && *opened == rest, "a sealed text does not open to itself");
    bytes = std::move(*sealed);
  } else {
    (void)store->decrypt(rest);
  }

  for (const char* name : {"credentials.enc", "device.enc", "landing.enc", "login_pending.enc"}) {
    writeFile(fs::path(store->Dir) / name, bytes);
  }
  (void)store->LoadCredentials();
  (void)store->LoadDevice();
  (void)store->LoadLanding();
  (void)store->LoadPendingLogin();
  return 0;
}
