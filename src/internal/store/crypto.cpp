// The sealed-file envelope and the machine-bound key.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <string>

#include "internal/store/detail.h"
#include "internal/store/store.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::store {

namespace {

// A sealed file is the magic, the nonce, the ciphertext and the GCM tag, with nothing between
// them. GCM keeps the length of the text, so 5 bytes of plaintext become 8 + 12 + 5 + 16 = 41.
// encrypt and decrypt both take their offsets from these constants, so changing one makes existing
// files unreadable.
constexpr std::string_view kMagic = "TAVOENC1";
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
constexpr std::size_t kHeaderLen = kMagic.size() + kNonceLen;
// 18 ASCII characters and a zero byte.
constexpr std::string_view kLabel{"qorvel-sealing-r02\0", 19};

// Releases the context on each return path, so the early failures in encrypt and decrypt need no
// cleanup of their own.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Wipes a buffer of secret bytes when it goes out of scope.
template <class Buf>
struct Wipe {
  // A reference, so the wipe covers what the buffer holds at scope end, even if assigned later.
  // Declare the buffer before its Wipe: locals die in reverse order, and the wipe must still find
  // it alive.
  Buf& buf;
  ~Wipe() {
    if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  }
};

std::string opensslReason() {
  // Takes the oldest entry of the thread's error queue and drops the rest, so that a later failure
  // cannot quote a stale reason.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error cryptoError(std::string_view what) {
  return Error(std::string(what) + ": " + opensslReason());
}

// The cipher's own complaint, as Go's crypto/cipher words it.
Error authError() {
  static const Error kOpen{"cipher: message authentication failed"};
  // A failed open may leave entries in the queue, which the next cryptoError would report as its
  // own.
  ERR_clear_error();
  return wrap("decrypt failed (wrong machine / corrupted)", kOpen);
}

// OpenSSL takes lengths as int, so longer input goes in pieces: 2500000000 bytes are passed as
// 1073741823, 1073741823 and 352516354.
constexpr int kMaxChunk = INT_MAX / 2;

int chunk(std::size_t left) {
  // The minimum is taken as size_t, before the narrowing cast, so a huge length is capped and does
  // not wrap.
  return static_cast<int>(std::min<std::size_t>(left, kMaxChunk));
}

}  // namespace

namespace detail {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t off = 0; off < n;) {
    const int c = chunk(n - off);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + off), c) != 1)
      return fail(cryptoError("random source"));
    off += static_cast<std::size_t>(c);
  }
  return out;
}

std::string sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  // The digest is binary and may contain zero bytes, hence the explicit length.
  return std::string(reinterpret_cast<const char*>(md), len);
}

}  // namespace detail

std::string machineID(std::string_view root) {
  // The first usable id wins. The order is part of the key: if the two files differ, swapping them
  // would lock out files already sealed.
  for (const std::string_view p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    const std::string path = detail::underRoot(root, p);
    // An id on tmpfs is regenerated at every boot: keying files to it would lose them.
    if (onVolatileFS(path)) continue;
    const auto content = sys::readFile(path);
    if (!content) continue;
    // Trimmed so that a trailing newline does not enter the key. With no id of at least 16 bytes,
    // the empty result sends key() to its stored secret.
    const std::string_view id = text::trimSpace(*content);
    if (id.size() >= 16) return std::string(id);
  }
  return "";
}

Result<std::array<unsigned char, 32>> Store::key() const {
  // The key is SHA-256 over kLabel followed by a secret, derived anew on each call: the machine
  // id, or "dk:" and the content of kKeyFile. If the id changes or disappears, the key changes too
  // and earlier files no longer open.
  std::string secret;
  Wipe<std::string> wipeSecret{secret};
  if (std::string id = machineID(Root); !id.empty()) {
    secret = std::move(id);
  } else {
    auto stored = Read(kKeyFile);
    if (stored) {
      secret = "dk:" + *stored;
      OPENSSL_cleanse(stored->data(), stored->size());
    } else if (isNotExist(stored.error())) {
      // Only a missing key file leads here. Replacing one that merely failed to read would lose
      // the key of files already sealed.
      auto fresh = detail::randomBytes(32);
      if (!fresh) return fail(fresh.error());
      Wipe<std::string> wipeFresh{*fresh};
      // Stored before use: data sealed under an unsaved key could not be opened by a later call.
      if (auto w = Write(kKeyFile, *fresh); !w) return fail(w.error());
      secret = "dk:" + *fresh;
    } else {
      return fail(stored.error());
    }
  }
  std::string material = std::string(kLabel) + secret;
  Wipe<std::string> wipeMaterial{material};
  std::string digest = detail::sha256(material);
  Wipe<std::string> wipeDigest{digest};
  std::array<unsigned char, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

Result<std::string> Store::encrypt(std::string_view plaintext) const {
  auto k = key();
  if (!k) return fail(k.error());
  Wipe<std::array<unsigned char, 32>> wipeKey{*k};
  // A fresh nonce for each call, because GCM breaks down when a nonce repeats under one key.
  const auto nonce = detail::randomBytes(kNonceLen);
  if (!nonce) return fail(nonce.error());

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The cipher comes first, then the nonce length, then key and nonce, since the length decides
  // how many nonce bytes are read.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k->data(),
                         reinterpret_cast<const unsigned char*>(nonce->data())) != 1) {
    return fail(cryptoError("seal"));
  }
  std::string out;
  out.reserve(kHeaderLen + plaintext.size() + kTagLen);
  out.append(kMagic);
  out.append(*nonce);
  // Sized in full before dst is taken; a later reallocation would leave dst dangling.
  out.resize(kHeaderLen + plaintext.size() + kTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + kHeaderLen);
  const auto* src = reinterpret_cast<const unsigned char*>(plaintext.data());
  std::size_t written = 0;
  for (std::size_t off = 0; off < plaintext.size();) {
    const int c = chunk(plaintext.size() - off);
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + written, &len, src + off, c) != 1)
      return fail(cryptoError("seal"));
    written += static_cast<std::size_t>(len);
    off += static_cast<std::size_t>(c);
  }
  int len = 0;
  // Writes no bytes in GCM but completes the tag, so it must precede the request for the tag.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + written, &len) != 1) return fail(cryptoError("seal"));
  written += static_cast<std::size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen), dst + written) != 1) {
    return fail(cryptoError("seal"));
  }
  return out;
}

Result<std::string> Store::decrypt(std::string_view data) const {
  // The magic is checked before the key is derived, so a foreign file never creates "enckey".
  if (data.size() < kMagic.size() || data.substr(0, kMagic.size()) != kMagic)
    return fail("not tavo-encrypted data");
  auto k = key();
  if (!k) return fail(k.error());
  Wipe<std::array<unsigned char, 32>> wipeKey{*k};
  // With the right magic, 8 to 19 bytes fail here; 20 to 35 bytes hold a nonce but no whole tag
  // and fail as an authentication error.
  if (data.size() < kHeaderLen) return fail("ciphertext too short");
  const std::string_view nonce = data.substr(kMagic.size(), kNonceLen);
  const std::string_view sealed = data.substr(kHeaderLen);
  if (sealed.size() < kTagLen) return fail(authError());
  const std::string_view body = sealed.substr(0, sealed.size() - kTagLen);
  std::string tag(sealed.substr(body.size()));

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, k->data(),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1) {
    return fail(cryptoError("open"));
  }
  std::string out(body.size(), '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  const auto* src = reinterpret_cast<const unsigned char*>(body.data());
  std::size_t written = 0;
  for (std::size_t off = 0; off < body.size();) {
    const int c = chunk(body.size() - off);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst + written, &len, src + off, c) != 1) {
      OPENSSL_cleanse(out.data(), out.size());
      return fail(authError());
    }
    written += static_cast<std::size_t>(len);
    off += static_cast<std::size_t>(c);
  }
  int len = 0;
  // The tag must be set before the final step, which compares it. Until that succeeds the text in
  // out is unverified, so failure wipes it instead of returning it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + written, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(authError());
  }
  out.resize(written + static_cast<std::size_t>(len));
  return out;
}

Status Store::writeEncrypted(std::string_view name, std::string_view plaintext) const {
  const auto sealed = encrypt(plaintext);
  if (!sealed) return fail(sealed.error());
  return Write(name, *sealed);
}

Result<std::string> Store::readEncrypted(std::string_view name) const {
  const auto raw = Read(name);
  // The read error passes through unchanged, which lets loaders tell a missing file from one that
  // does not decrypt.
  if (!raw) return fail(raw.error());
  return decrypt(*raw);
}

}  // namespace tavo::store
