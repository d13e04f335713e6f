// Sockets, proxies and TLS for the HTTPS transport. Sockets are non-blocking; every wait goes
// through Waiter::wait, which polls the socket together with the stop pipe.
#include "platform/http/conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::http::detail {

namespace {

// One budget for all the addresses of a host together, counted from the end of name resolution.
constexpr auto kConnectTimeout = std::chrono::seconds(12);
// Used twice in dialTcp: as the idle time before the first keep-alive probe and as the gap between
// probes.
constexpr int kKeepAliveSeconds = 30;

// Wraps no other error, unlike clientTimeout(). dialTcp relies on that: this error is not
// ErrDeadlineExceeded, so it gets the address put in front of it.
const Error& ioTimeout() {
  static const Error e("i/o timeout");
  return e;
}

}  // namespace

const Error& connectionClosedByPeer() {
  static const Error e("connection closed by peer during the TLS handshake");
  return e;
}

// Wraps ErrDeadlineExceeded, so that dialTcp and connect recognise it with is() and pass it on
// without a "dial tcp" or "proxyconnect" prefix.
const Error& clientTimeout() {
  static const Error e = Error::wrapping(
      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)", ErrDeadlineExceeded);
  return e;
}

// ---- Waiter ---------------------------------------------------------------------------------

Waiter::Waiter(const Context& ctx, std::optional<Clock::time_point> clientDeadline) : ctx_(ctx) {
  deadline_ = clientDeadline;
  int p[2];
  // Non-blocking, so a stop callback can never hang in write(). If the pipe cannot be made, no
  // callbacks are registered and wait() polls the socket alone; a stop is then noticed only when
  // that poll returns.
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead_.reset(p[0]);
    wakeWrite_.reset(p[1]);
    // The callbacks hold the bare descriptor number, so they must be gone before the pipe closes.
    // The member order sees to it: wakers_ is declared last and destroyed first, and destroying a
    // stop_callback waits for a call running on another thread.
    const int w = p[1];
    for (const auto& s : ctx.stops) {
      wakers_.push_back(std::make_unique<std::stop_callback<std::function<void()>>>(
          s, std::function<void()>([w] { [[maybe_unused]] auto n = ::write(w, "x", 1); })));
    }
  }
}

Waiter::~Waiter() = default;

// The context is asked first: when its error and the client's deadline both apply, the context's
// error is the one reported.
std::optional<Error> Waiter::expired() const {
  if (auto e = ctx_.err()) return e;
  if (deadline_ && Clock::now() >= *deadline_) return clientTimeout();
  return std::nullopt;
}

Status Waiter::wait(int fd, short events, std::optional<Clock::time_point> limit) const {
  for (;;) {
    if (auto e = expired()) return fail(*e);
    auto end = ctx_.deadline;
    if (deadline_ && (!end || *deadline_ < *end)) end = deadline_;
    bool limited = false;
    if (limit && (!end || *limit < *end)) {
      end = limit;
      limited = true;
    }
    int ms = -1;
    if (end) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
      if (left <= 0) {
        if (limited) return fail(ioTimeout());
        continue;  // expired() names the reason
      }
      ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    pollfd p[2] = {{fd, events, 0}, {wakeRead_.get(), POLLIN, 0}};
    const int r = ::poll(p, wakeRead_.valid() ? 2 : 1, ms);
    if (r < 0 && errno != EINTR) return fail("poll: " + sys::errnoText(errno));
    if (r > 0 && p[0].revents != 0) return {};
  }
}

// ---- TLS --------------------------------------------------------------------------------------

namespace {

struct CtxDeleter {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

// The CA set, kept as the certificates' bytes and decoded only when a verification asks for
// an issuer of that name. Decoding a certificate costs OpenSSL 3 some 0.3 ms (its public key
// goes through the provider machinery), and a system's set holds some 150 of which one or two
// are ever used: decoding them all would add 40 ms or more to every command that opens an
// HTTPS connection, on a desktop processor. The names are read at once; that is cheap.
struct NameDeleter {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Name = std::unique_ptr<X509_NAME, NameDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Belongs to the store's lookup, and so to a TLS context that many connections share. `mu` guards
// the entries, since handshakes on different threads may look up issuers at the same time.
struct LazyRoots {
  struct Entry {
    std::string der;
    Name subject;
    bool added = false;    // decoded and handed to the store, which owns it since
    X509* cert = nullptr;  // the store's, valid while the store lives
  };
  std::mutex mu;
  std::vector<Entry> entries;
};

// Null when the bytes are not a certificate. d2i_X509 moves the pointer it is given, hence the
// local copy.
Cert decodeCert(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return Cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The DER bytes of every CERTIFICATE block of a PEM text, in order; a block that does not
// decode is left out, and the ones after it are still read.
std::vector<std::string> pemCertificates(const std::string& pem) {
  std::vector<std::string> out;
  for (const std::string& b64 : pemCertificateBodies(pem)) {
    if (b64.size() % 4 != 0 || b64.size() > static_cast<std::size_t>(INT_MAX)) continue;
    std::string der(b64.size() / 4 * 3, '\0');
    const int n =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                        reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) continue;
    std::size_t size = static_cast<std::size_t>(n);
    for (std::size_t k = b64.size(); k > 0 && b64[k - 1] == '=' && size > 0; --k) --size;  // padding
    der.resize(size);
    out.push_back(std::move(der));
  }
  return out;
}

// The subject name of a DER certificate, read by walking the outer structure only
// (Certificate, then TBSCertificate: [0] version, serial, signature, issuer, validity,
// subject), or nullptr when it does not have that shape.
Name subjectOf(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long left = static_cast<long>(der.size());
  // The next element's header; p moves to its content.
  const auto header = [&](long& len, int& tag, int& cls, bool& constructed) {
    // On success p stands at the content and `left` is what remains from there; the last test
    // makes sure that the content fits in it.
    const unsigned char* start = p;
    const int r = ASN1_get_object(&p, &len, &tag, &cls, left);
    if ((r & 0x80) != 0 || r == 0x21) return false;  // an error, or indefinite length (not DER)
    constructed = (r & V_ASN1_CONSTRUCTED) != 0;
    left -= static_cast<long>(p - start);
    return len <= left;
  };
  long len = 0;
  int tag = 0, cls = 0;
  bool constructed = false;
  for (int level = 0; level < 2; ++level) {  // into Certificate, then TBSCertificate
    if (!header(len, tag, cls, constructed) || !constructed || tag != V_ASN1_SEQUENCE) return nullptr;
    // Narrows the view to the content of this element, so that bytes after it are never taken for
    // its fields.
    left = len;
  }
  // Needs no bound of its own: when the bytes run out, header() fails and the function returns.
  for (int field = 0;; ++field) {
    const unsigned char* start = p;
    const long before = left;
    if (!header(len, tag, cls, constructed)) return nullptr;
    if (field == 0 && cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0) {  // version
      p += len;
      left -= len;
      // The version is optional. Undoing the loop's increment keeps the serial at field 0 with or
      // without it, so the subject is field 4 in both cases.
      --field;
      continue;
    }
    if (field < 4) {  // serial, signature, issuer, validity
      p += len;
      left -= len;
      continue;
    }
    if (!constructed || tag != V_ASN1_SEQUENCE) return nullptr;
    const unsigned char* name = start;
    // d2i_X509_NAME wants the whole element, header included. before - left is the header's
    // length: a 2-byte header with 60 bytes of content makes 62.
    const long size = (before - left) + len;
    return Name(d2i_X509_NAME(nullptr, &name, size));
  }
}

// The store's lookup for issuers by name: every certificate of the set with that subject is
// decoded and added to the store, where the verification then finds it.
int lazyRootsBySubject(X509_LOOKUP* lu, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* ret) {
  // 0 means "not found" to OpenSSL. The set holds certificates only, so a query for a CRL ends
  // here.
  if (type != X509_LU_X509 || name == nullptr) return 0;
  auto* roots = static_cast<LazyRoots*>(X509_LOOKUP_get_method_data(lu));
  X509_STORE* store = X509_LOOKUP_get_store(lu);
  if (roots == nullptr || store == nullptr) return 0;
  std::lock_guard lock(roots->mu);
  X509* first = nullptr;
  for (auto& e : roots->entries) {
    // The search does not stop at the first match: a CA may have several certificates under one
    // name with different keys, and the verification needs all of them to choose from.
    if (X509_NAME_cmp(e.subject.get(), name) != 0) continue;
    if (!e.added) {
      // Set before the decoding, so a certificate that fails to decode is not tried again at each
      // lookup. Its `cert` stays null, and a later entry of the same name can still be the answer.
      e.added = true;
      const Cert cert = decodeCert(e.der);
      if (cert && X509_STORE_add_cert(store, cert.get()) == 1) e.cert = cert.get();
    }
    if (first == nullptr) first = e.cert;
  }
  // A failed decode must not stay in the thread's error queue, where handshakeError would take it
  // for the reason of the handshake's failure.
  ERR_clear_error();
  if (first == nullptr) return 0;
  // As OpenSSL's own lookups do, the answer points at the store's certificate without a
  // reference of its own: the caller takes one.
  if (X509_OBJECT_set1_X509(ret, first) != 1) return 0;
  X509_free(first);
  return 1;
}

X509_LOOKUP_METHOD* lazyRootsMethod() {
  static X509_LOOKUP_METHOD* const m = [] {
    X509_LOOKUP_METHOD* method = X509_LOOKUP_meth_new("tavo CA set");
    if (method == nullptr) return method;
    X509_LOOKUP_meth_set_get_by_subject(method, lazyRootsBySubject);
    X509_LOOKUP_meth_set_free(
        method, [](X509_LOOKUP* lu) { delete static_cast<LazyRoots*>(X509_LOOKUP_get_method_data(lu)); });
    return method;
  }();
  return m;
}

// Gives the store the CA set of `pem`: a certificate whose name cannot be read is decoded and
// added at once, the others when a verification asks for their name.
bool addRoots(X509_STORE* store, const std::string& pem) {
  X509_LOOKUP_METHOD* method = lazyRootsMethod();
  // The store owns the lookup from here on, so no path below frees it.
  X509_LOOKUP* lu = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lu == nullptr) return false;
  auto roots = std::make_unique<LazyRoots>();
  for (std::string& der : pemCertificates(pem)) {
    // The name is a decoded copy that does not point into `der`, which is why the bytes can be
    // moved away beside it.
    if (Name subject = subjectOf(der)) {
      roots->entries.push_back({std::move(der), std::move(subject)});
    } else if (const Cert cert = decodeCert(der)) {
      X509_STORE_add_cert(store, cert.get());
    }
  }
  ERR_clear_error();
  // From here the lookup owns the set: its free function deletes it with the store.
  if (X509_LOOKUP_set_method_data(lu, roots.get()) != 1) return false;
  roots.release();
  return true;
}

// One TLS context per CA set, made again only when the set changes.
Result<SSL_CTX*> tlsContext(const std::string& caPem) {
  static std::mutex mu;
  static std::string lastPem;
  static std::unique_ptr<SSL_CTX, CtxDeleter> ctx;
  // Held while the context is built, so threads that arrive together with the same set build it
  // once.
  std::lock_guard lock(mu);
  if (ctx && lastPem == caPem) return ctx.get();
  std::unique_ptr<SSL_CTX, CtxDeleter> c(SSL_CTX_new(TLS_client_method()));
  if (!c) return fail("tls: cannot create a context");
  SSL_CTX_set_min_proto_version(c.get(), TLS1_2_VERSION);
  // A client context does not insist on a valid certificate by default; without this line a failed
  // verification would not end the handshake.
  SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
  // With partial writes SSL_write returns as soon as a record is out, and Conn::write moves its
  // offset on by that much. The other mode lets a retried write come from a different buffer
  // address.
  SSL_CTX_set_mode(c.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_ENABLE_PARTIAL_WRITE);
  // The ALPN wire format: each name follows its length in one byte, here 8 for "http/1.1". HTTP/2
  // is not offered, so a server should not choose it.
  static constexpr unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(c.get(), alpn, sizeof alpn);
  if (!addRoots(SSL_CTX_get_cert_store(c.get()), caPem)) return fail("tls: cannot create a context");
  // Replaced only after everything above has succeeded: a failure leaves the previous context and
  // its CA text in place, still matching each other.
  ctx = std::move(c);
  lastPem = caPem;
  return ctx.get();
}

// The reason a handshake failed, worded as Go's crypto/tls words the common ones.
std::string handshakeError(SSL* ssl, const std::string& host) {
  // Asked before the error queue, which would say only that the verification failed, not why.
  // X509_V_OK here means that the handshake broke for some other reason.
  const long v = SSL_get_verify_result(ssl);
  if (v != X509_V_OK) {
    std::string why;
    switch (v) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        why = "x509: certificate signed by unknown authority";
        break;
      case X509_V_ERR_CERT_HAS_EXPIRED:
      case X509_V_ERR_CERT_NOT_YET_VALID:
        why = "x509: certificate has expired or is not yet valid";
        break;
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        why = "x509: certificate is not valid for " + host;
        break;
      default:
        why = std::string("x509: certificate: ") + X509_verify_cert_error_string(v);
    }
    return "tls: failed to verify certificate: " + why;
  }
  const unsigned long e = ERR_peek_last_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    return std::string("tls: handshake failure: ") + (reason != nullptr ? reason : "unknown error");
  }
  return "tls: handshake failure";
}

// OpenSSL's socket BIO writes with write(2), which raises SIGPIPE when the peer has gone: the
// process would end without a word. TLS records are therefore sent through this BIO, which
// sends with MSG_NOSIGNAL, so a closed peer is an error (EPIPE) like any other. Reading stays
// with the socket BIO and its end-of-stream rules.
int sendingWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

long sendingCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD: {
      const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(b)));
      if (ptr != nullptr) *static_cast<int*>(ptr) = fd;
      return fd;
    }
    default:
      return 0;
  }
}

BIO_METHOD* sendingMethod() {
  static BIO_METHOD* const m = [] {
    BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tavo socket send");
    if (method == nullptr) return method;
    BIO_meth_set_write(method, sendingWrite);
    BIO_meth_set_ctrl(method, sendingCtrl);
    BIO_meth_set_create(method, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return method;
  }();
  return m;
}

// Binds the session to the socket: reads through the socket BIO, writes through the one above.
bool attachSocket(SSL* s, int fd) {
  BIO_METHOD* method = sendingMethod();
  BIO* rbio = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* wbio = method != nullptr ? BIO_new(method) : nullptr;
  if (rbio == nullptr || wbio == nullptr) {
    BIO_free(rbio);
    BIO_free(wbio);
    return false;
  }
  BIO_set_data(wbio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  SSL_set_bio(s, rbio, wbio);  // the session owns both from here
  return true;
}

// The peer ended the connection while the handshake waited for it: the stream's end, or a
// write that met a closed socket.
bool closedDuringHandshake(int sslError, int savedErrno) {
  if (sslError == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
    return savedErrno == 0 || savedErrno == EPIPE;
  if (sslError == SSL_ERROR_SSL)
    return ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
  return false;
}

bool isIpLiteral(const std::string& host) {
  return url::parseIP(host).has_value();
}

Status startTls(Conn& c, const std::string& host, const std::string& caPem, const Waiter& w) {
  auto ctx = tlsContext(caPem);
  if (!ctx) return fail(ctx.error());
  c.ssl.reset(SSL_new(*ctx));
  if (!c.ssl) return fail("tls: cannot create a session");
  SSL* s = c.ssl.get();
  if (!attachSocket(s, c.fd.get())) return fail("tls: cannot create a session");
  if (isIpLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str());
  } else {
    SSL_set_tlsext_host_name(s, host.c_str());
    SSL_set1_host(s, host.c_str());
  }
  ERR_clear_error();
  for (;;) {
    errno = 0;
    const int r = SSL_connect(s);
    if (r == 1) return {};
    const int savedErrno = errno;
    const int err = SSL_get_error(s, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (auto st = w.wait(c.fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return st;
      continue;
    }
    if (closedDuringHandshake(err, savedErrno)) return fail(connectionClosedByPeer());
    if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0)
      return fail("read: " + sys::errnoText(savedErrno));
    return fail(handshakeError(s, host));
  }
}

// ---- TCP --------------------------------------------------------------------------------------

int portOf(const url::URL& u) {
  const std::string p = u.port();
  if (!p.empty()) return std::atoi(p.c_str());
  if (u.scheme == "https") return 443;
  if (u.scheme == "socks5" || u.scheme == "socks5h") return 1080;
  return 80;
}

// A TCP connection to host:port; errors read as Go's "dial tcp ADDR: connect: ...".
Result<Fd> dialTcp(const std::string& host, int port, const Waiter& w) {
  auto addrs = resolve(host, port, w);
  if (!addrs) return fail(Error::wrapping("dial tcp: " + addrs.error().text(), addrs.error()));
  const auto limit = Clock::now() + kConnectTimeout;
  std::optional<Error> last;
  for (const auto& a : *addrs) {
    const std::string where = "dial tcp " + url::joinHostPort(a.text(), port) + ": ";
    Fd fd(::socket(a.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) {
      last = Error(where + "socket: " + sys::errnoText(errno));
      continue;
    }
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.len);
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
      last = Error(where + "connect: " + sys::errnoText(errno));
      continue;
    }
    if (rc != 0) {
      if (auto st = w.wait(fd.get(), POLLOUT, limit); !st) {
        if (st.error().is(ErrDeadlineExceeded) || st.error().is(ErrCanceled)) return fail(st.error());
        return fail(Error::wrapping(where + st.error().text(), st.error()));
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        last = Error(where + "connect: " + sys::errnoText(soErr));
        continue;
      }
    }
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveSeconds, sizeof kKeepAliveSeconds);
    return fd;
  }
  if (last) return fail(*last);
  return fail("dial tcp " + url::joinHostPort(host, port) + ": no address");
}

// An HTTP CONNECT tunnel through an HTTP proxy already connected on c.
Status connectTunnel(Conn& c, const url::URL& proxy, const std::string& authority, const Waiter& w) {
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.hasUser) req += "Proxy-Authorization: " + proxyAuthorization(proxy) + "\r\n";
  req += "\r\n";
  if (auto st = c.write(req, w); !st) return st;
  // The proxy's answer is read byte by byte: nothing of the tunnelled stream may be consumed.
  std::string head;
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n") && !head.ends_with("\n\n")) {
    char ch = 0;
    auto n = c.read(&ch, 1, w);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(wrap("proxyconnect tcp", httpplain::ErrUnexpectedEOF));
    head += ch;
  }
  const auto sp = head.find(' ');
  const std::string status = sp == std::string::npos ? "" : head.substr(sp + 1, 3);
  if (status != "200") {
    auto end = head.find_first_of("\r\n");
    std::string line =
        head.substr(sp == std::string::npos ? 0 : sp + 1, end == std::string::npos ? end : end - sp - 1);
    return fail("proxyconnect tcp: " + (line.empty() ? std::string("malformed response") : line));
  }
  return {};
}

// A SOCKS5 CONNECT (RFC 1928) by host name, with the user name and password of RFC 1929 when
// the proxy URL carries them.
Status socksConnect(Conn& c, const url::URL& proxy, const std::string& host, int port, const Waiter& w) {
  auto readN = [&](std::size_t n) -> Result<std::string> {
    std::string out;
    while (out.size() < n) {
      char buf[256];
      auto got = c.read(buf, std::min(sizeof buf, n - out.size()), w);
      if (!got) return fail(got.error());
      if (*got == 0) return fail(wrap("socks connect", httpplain::ErrUnexpectedEOF));
      out.append(buf, *got);
    }
    return out;
  };
  const bool auth = proxy.hasUser;
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto st = c.write(hello, w); !st) return st;
  auto method = readN(2);
  if (!method) return fail(method.error());
  if ((*method)[0] != 5) return fail("socks connect: unexpected protocol version");
  if ((*method)[1] == 2 && auth) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255)
      return fail("socks connect: user name or password too long");
    std::string up = "\x01";
    up += static_cast<char>(proxy.user.size());
    up += proxy.user;
    up += static_cast<char>(proxy.password.size());
    up += proxy.password;
    if (auto st = c.write(up, w); !st) return st;
    auto ok = readN(2);
    if (!ok) return fail(ok.error());
    if ((*ok)[1] != 0) return fail("socks connect: username/password authentication failed");
  } else if ((*method)[1] != 0) {
    return fail("socks connect: no acceptable authentication methods");
  }
  if (host.size() > 255) return fail("socks connect: host name too long");
  std::string req("\x05\x01\x00\x03", 4);
  req += static_cast<char>(host.size());
  req += host;
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  if (auto st = c.write(req, w); !st) return st;
  auto head = readN(4);
  if (!head) return fail(head.error());
  if ((*head)[1] != 0)
    return fail("socks connect: request rejected (code " +
                std::to_string(static_cast<unsigned char>((*head)[1])) + ")");
  std::size_t rest = 2;  // the bound address and port, not needed
  switch ((*head)[3]) {
    case 1:
      rest += 4;
      break;
    case 4:
      rest += 16;
      break;
    case 3: {
      auto len = readN(1);
      if (!len) return fail(len.error());
      rest += static_cast<unsigned char>((*len)[0]);
      break;
    }
    default:
      return fail("socks connect: unknown address type");
  }
  auto tail = readN(rest);
  if (!tail) return fail(tail.error());
  return {};
}

}  // namespace

std::string proxyAuthorization(const url::URL& proxy) {
  const std::string in = proxy.user + ":" + proxy.password;
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

// ---- Conn -------------------------------------------------------------------------------------

Result<std::size_t> Conn::read(char* buf, std::size_t cap, const Waiter& w) {
  for (;;) {
    if (ssl) {
      ERR_clear_error();
      const int n = SSL_read(ssl.get(), buf, static_cast<int>(std::min<std::size_t>(cap, 1 << 30)));
      if (n > 0) return static_cast<std::size_t>(n);
      const int err = SSL_get_error(ssl.get(), n);
      if (err == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = w.wait(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st)
          return fail(st.error());
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
        if (errno == 0) return std::size_t{0};  // closed without close_notify
        return fail("read: " + sys::errnoText(errno));
      }
      const char* reason = ERR_reason_error_string(ERR_peek_last_error());
      return fail(std::string("tls: ") + (reason != nullptr ? reason : "read failed"));
    }
    const ssize_t n = ::recv(fd.get(), buf, cap, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (auto st = w.wait(fd.get(), POLLIN); !st) return fail(st.error());
      continue;
    }
    return fail("read: " + sys::errnoText(errno));
  }
}

Status Conn::write(std::string_view data, const Waiter& w) {
  std::size_t off = 0;
  while (off < data.size()) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - off, 1 << 30);
    if (ssl) {
      ERR_clear_error();
      const int n = SSL_write(ssl.get(), data.data() + off, static_cast<int>(chunk));
      if (n > 0) {
        off += static_cast<std::size_t>(n);
        continue;
      }
      const int err = SSL_get_error(ssl.get(), n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (auto st = w.wait(fd.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT); !st) return st;
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno != 0) return fail("write: " + sys::errnoText(errno));
      return fail("tls: write failed");
    }
    const ssize_t n = ::send(fd.get(), data.data() + off, chunk, MSG_NOSIGNAL);
    if (n >= 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (auto st = w.wait(fd.get(), POLLOUT); !st) return st;
      continue;
    }
    return fail("write: " + sys::errnoText(errno));
  }
  return {};
}

bool Conn::idleUsable() const {
  // Data already decrypted is invisible to poll, so it is asked for separately.
  if (ssl && SSL_pending(ssl.get()) > 0) return false;
  pollfd p{fd.get(), POLLIN, 0};
  // A zero time-out only looks. Nothing but 0 will do: readable data, a hang-up and a failed poll
  // all rule the connection out.
  return ::poll(&p, 1, 0) == 0;
}

Result<Conn> connect(const url::URL& target, const std::string& proxy, const std::string& caPem,
                     const Waiter& w) {
  const std::string host = target.hostname();
  const int port = portOf(target);
  Conn c;
  if (proxy.empty()) {
    auto fd = dialTcp(host, port, w);
    if (!fd) return fail(fd.error());
    c.fd = std::move(*fd);
  } else {
    auto p = url::parse(proxy);
    if (!p) return fail(p.error());
    if (p->scheme != "http" && p->scheme != "socks5h") {
      return fail("proxy scheme " + text::quote(p->scheme) + " is not supported");
    }
    auto fd = dialTcp(p->hostname(), portOf(*p), w);
    if (!fd) {
      const bool ctxEnded = fd.error().is(ErrDeadlineExceeded) || fd.error().is(ErrCanceled);
      if (ctxEnded) return fail(fd.error());
      return fail(Error::wrapping("proxyconnect tcp: " + fd.error().text(), fd.error()));
    }
    c.fd = std::move(*fd);
    if (p->scheme == "socks5h") {
      if (auto st = socksConnect(c, *p, host, port, w); !st) return fail(st.error());
    } else if (target.scheme == "https") {
      if (auto st = connectTunnel(c, *p, url::joinHostPort(host, port), w); !st) return fail(st.error());
    }
  }
  if (target.scheme == "https") {
    if (auto st = startTls(c, host, caPem, w); !st) return fail(st.error());
  }
  return c;
}

}  // namespace tavo::http::detail
