// A throw-away CA and server certificate, made at run time with OpenSSL so that no key or
// certificate is ever committed. P-256 keys keep it fast.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include "service.h"

namespace tavo::doubles {

namespace {

// The deleters let unique_ptr release the OpenSSL objects and the file on every exit path,
// including when die throws halfway.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

[[noreturn]] void die(const std::string& what) {
  throw std::runtime_error("test pki: " + what);
}

Key newKey() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) die("key generation failed");
  return k;
}

// The context names the subject and issuer certificates because some values are computed from
// them: "hash" from the subject's public key, "keyid" from the issuer's key identifier.
// X509_add_ext stores a copy, so ext still frees its own object.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) die("extension " + std::string(value));
}

// A null issuer makes a self-signed certificate, and issuerKey must then be the private half of
// key itself. The public key and names are set before the extensions, and the signature comes last
// because it covers them all.
Cert makeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  Cert c(X509_new());
  if (!c) die("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // DER integers are signed: a first byte of 0x80 or more would need an extra zero byte. Masking,
  // say, 0xff to 0x7f keeps the serial within 16 bytes.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(c.get()));
  // Starting an hour in the past tolerates a clock that runs slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 7 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* iss = issuer != nullptr ? issuer : c.get();
  if (ca) {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(c.get(), iss, NID_subject_key_identifier, "hash");
  } else {
    addExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    addExt(c.get(), iss, NID_key_usage, "critical,digitalSignature");
    addExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
    // service.test: a name that tests map to 127.0.0.1 in a hosts file of their own.
    addExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost,DNS:service.test");
    addExt(c.get(), iss, NID_authority_key_identifier, "keyid");
  }
  // X509_sign returns the signature's size, so only 0 means failure.
  if (X509_sign(c.get(), issuerKey, EVP_sha256()) == 0) die("signing failed");
  return c;
}

// Writes one object: the certificate if given, otherwise the key. The key goes out unencrypted, so
// loading it needs no passphrase.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "w"));
  if (!f) die("cannot write " + path);
  const int ok = cert != nullptr ? PEM_write_X509(f.get(), cert)
                                 : PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) die("cannot write " + path);
}

}  // namespace

// The CA must come first, since the server certificate takes its issuer name, key identifier and
// signature from it. The directory must already exist. The CA's key is not written, so nothing
// more can be signed with it after the return.
TestPki makeTestPki(const std::string& dir) {
  const Key caKey = newKey();
  const Cert ca = makeCert(caKey.get(), "tavo test CA", nullptr, caKey.get(), true);
  const Key serverKey = newKey();
  const Cert server = makeCert(serverKey.get(), "127.0.0.1", ca.get(), caKey.get(), false);
  TestPki pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  writePem(pki.caFile, ca.get(), nullptr);
  writePem(pki.certFile, server.get(), nullptr);
  writePem(pki.keyFile, nullptr, serverKey.get());
  return pki;
}

}  // namespace tavo::doubles
