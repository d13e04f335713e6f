#include "platform/http/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/http/conn.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "service.h"
#include "testkit/testkit.h"

namespace tavo::http {
namespace {

using doubles::closedPort;
using doubles::RawListener;
using doubles::RecordingProxy;
using doubles::Reply;
using doubles::ScopedEnv;
using doubles::ServiceDouble;
using doubles::ServiceOptions;
using testkit::TempDir;
using testkit::writeFile;

// A throw-away CA with an HTTPS double signed by it, trusted through SSL_CERT_FILE alone.
struct TlsService {
  TempDir dir;
  TempDir emptyDir;
  doubles::TestPki pki = doubles::makeTestPki(dir.path());
  ScopedEnv env{{"SSL_CERT_FILE", pki.caFile}, {"SSL_CERT_DIR", emptyDir.path()}};
  ServiceDouble service{ServiceOptions{.tls = true, .certFile = pki.certFile, .keyFile = pki.keyFile}};
};

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

const Context kCtx = Context::background();

// ---- TLS and the CA set ------------------------------------------------------------------

// One request to the double: answered when its CA is trusted, else refused for the certificate.
void expectTrusted(const ServiceDouble& service, bool trusted) {
  auto r = Client().send(kCtx, get(service.base() + "/zone"));
  if (trusted) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
  } else {
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().text().find("certificate"), std::string::npos) << r.error().text();
  }
}

TEST(HttpTls, TrustsTheCaSetThatTheEnvironmentNames) {
  TempDir dir;
  TempDir other;
  TempDir empty;
  TempDir caDir;
  const auto pki = doubles::makeTestPki(dir.path());
  const auto otherPki = doubles::makeTestPki(other.path());
  writeFile(caDir / "private-ca.pem", *testkit::readFile(pki.caFile));
  ServiceDouble service{ServiceOptions{.tls = true, .certFile = pki.certFile, .keyFile = pki.keyFile}};

  struct Case {
    const char* name;
    std::optional<std::string> certFile;
    std::optional<std::string> certDir;
    bool trusted;
  };
  const Case cases[] = {
      {"the CA file", pki.caFile, empty.path(), true},
      {"another CA only", otherPki.caFile, empty.path(), false},
      {"a missing file, the CA in a directory", dir / "missing.pem", caDir.path(), true},
      {"several directories", otherPki.caFile, empty.path() + ":" + caDir.path(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env{{"SSL_CERT_FILE", c.certFile}, {"SSL_CERT_DIR", c.certDir}};
    expectTrusted(service, c.trusted);
  }
}

TEST(HttpTls, FindsItsIssuerAmongManyOfTheSameNameAndPastDamagedOnes) {
  // Every test CA is called "tavo test CA": the issuer is found by name and then by key, and a
  // block that does not decode costs only itself, as in Go's AppendCertsFromPEM.
  TempDir dir;
  TempDir empty;
  const auto pki = doubles::makeTestPki(dir.path());
  std::string others;
  for (int i = 0; i < 3; ++i) {
    TempDir d;
    others += *testkit::readFile(doubles::makeTestPki(d.path()).caFile);
  }
  const std::string right = *testkit::readFile(pki.caFile);
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIB!!!!notbase64\n-----END CERTIFICATE-----\n";
  const std::string truncated = "-----BEGIN CERTIFICATE-----\nMIIBCgKCAQEA\n-----END CERTIFICATE-----\n";
  ServiceDouble service{ServiceOptions{.tls = true, .certFile = pki.certFile, .keyFile = pki.keyFile}};
  const struct {
    const char* name;
    std::string bundle;
    bool trusted;
  } cases[] = {
      {"others first", others + right, true},
      {"others after", right + others, true},
      {"damaged and truncated blocks first", damaged + truncated + right, true},
      {"others only", others + damaged, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own: the CA set is read again only when the variables change.
    const std::string file = dir / ("bundle" + std::to_string(++n) + ".pem");
    writeFile(file, c.bundle);
    ScopedEnv env{{"SSL_CERT_FILE", file}, {"SSL_CERT_DIR", empty.path()}};
    expectTrusted(service, c.trusted);
  }
}

TEST(HttpTls, CaBundleReadsLikeGo) {
  TempDir dir;
  TempDir a;
  TempDir b;
  const auto ca1 = *testkit::readFile(doubles::makeTestPki(a.path()).caFile);
  const auto ca2 = *testkit::readFile(doubles::makeTestPki(b.path()).caFile);
  const std::string key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  writeFile(dir / "bundle.pem", ca1 + key + ca1);
  ::mkdir((dir / "certs").c_str(), 0755);
  writeFile(dir / "certs/one.pem", ca1);
  writeFile(dir / "certs/two.pem", ca2);
  // The hashed name of a rehashed directory points to an entry beside it: read once only.
  ASSERT_EQ(::symlink("two.pem", (dir / "certs/abcd1234.0").c_str()), 0);

  auto count = [](const std::string& pem) {
    std::size_t n = 0;
    for (auto p = pem.find("BEGIN CERTIFICATE"); p != std::string::npos;
         p = pem.find("BEGIN CERTIFICATE", p + 1))
      ++n;
    return n;
  };
  const std::string fileOnly = caBundle(dir / "bundle.pem", dir / "none");
  EXPECT_EQ(count(fileOnly), 1u);  // duplicates and key blocks left out
  EXPECT_EQ(fileOnly.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(count(caBundle(dir / "bundle.pem", dir / "certs")), 2u);
  EXPECT_EQ(count(caBundle(dir / "missing.pem", dir / "certs")), 2u);
  EXPECT_EQ(caBundle(dir / "missing.pem", dir / "none"), "");
}

// ---- The request on the wire --------------------------------------------------------------

TEST(HttpRequest, SendsExactlyWhatItIsGiven) {
  ServiceDouble service;
  service.on("POST", "/echo", [](const doubles::Recorded&) { return Reply::json(201, R"({"ok":true})"); });
  service.on("GET", "/echo", [](const doubles::Recorded&) { return Reply::json(200, R"({"ok":true})"); });

  Request post;
  post.method = "POST";
  post.url = service.base() + "/echo?x=1";
  post.headers = {
      {"User-Agent", "TestAgent/1"}, {"Content-Type", "application/json"}, {"Authorization", "raw-auth"}};
  post.body = std::string(2 << 20, 'b');  // large enough that a client might ask for 100-continue
  auto r = Client().send(kCtx, post);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, R"({"ok":true})");

  Request empty;
  empty.method = "POST";
  empty.url = service.base() + "/echo";
  ASSERT_TRUE(Client().send(kCtx, empty));
  ASSERT_TRUE(Client().send(kCtx, get(service.base() + "/echo")));

  const auto seen = service.requests("/echo");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].body, *post.body);
  EXPECT_EQ(seen[0].header("user-agent"), "TestAgent/1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "raw-auth");
  EXPECT_FALSE(seen[0].hasHeader("expect"));
  EXPECT_FALSE(seen[0].hasHeader("accept"));
  // A POST without a body: "Content-Length: 0" and no form type made up by the transport.
  EXPECT_EQ(seen[1].header("content-length"), "0");
  EXPECT_FALSE(seen[1].hasHeader("content-type"));
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_FALSE(seen[2].hasHeader("content-type"));
  EXPECT_FALSE(seen[2].hasHeader("user-agent"));
}

TEST(HttpRequest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  ServiceDouble service;
  Request r = get(service.base() + "/zone");
  r.headers = {{"Authorization", "secret-auth\r\nX-Injected: 1"}};
  auto res = Client().send(kCtx, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text().find("secret-auth"), std::string::npos) << res.error().text();
  EXPECT_TRUE(service.requests().empty());
}

// ---- Deadlines, cancellation and the connection event -----------------------------------

TEST(HttpDeadline, EndsARequestThatGetsNoAnswer) {
  TlsService tls;
  tls.service.push("GET", "/slow", Reply{.hang = true});
  tls.service.push("GET", "/slow", Reply{.hang = true});
  const std::string url = tls.service.base() + "/slow";

  // The caller's deadline.
  std::atomic<bool> connected{false};
  Request r = get(url);
  r.onConnection = [&] { connected = true; };
  auto res = Client().send(kCtx.withTimeout(std::chrono::milliseconds(300)), r);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(res.error().text(), "Get " + text::quote(url) + ": context deadline exceeded");
  ASSERT_NE(res.error().as<UrlError>(), nullptr);
  EXPECT_EQ(res.error().as<UrlError>()->op, "Get");
  EXPECT_TRUE(connected) << "the request had a connection before it timed out";

  // The client's whole-request limit.
  auto limited = Client(Options{.timeout = std::chrono::milliseconds(300)}).send(kCtx, get(url));
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().text().find("Client.Timeout"), std::string::npos) << limited.error().text();

  // A context that has already run out sends nothing.
  auto expired = Client().send(kCtx.withDeadline(Clock::now() - std::chrono::seconds(1)),
                               get(tls.service.base() + "/zone"));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().is(ErrDeadlineExceeded));
  EXPECT_TRUE(tls.service.requests("/zone").empty());
}

TEST(HttpDeadline, StopRequestCancelsAtOnce) {
  ServiceDouble service;
  std::promise<void> arrived;
  service.on("GET", "/slow", [&](const doubles::Recorded&) {
    arrived.set_value();
    return Reply{.hang = true};
  });
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return Client().send(kCtx.withTimeout(std::chrono::minutes(5)).withStop(stop.get_token()),
                         get(service.base() + "/slow"));
  });
  arrived.get_future().wait();
  stop.request_stop();
  auto res = pending.get();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrCanceled)) << res.error().text();
}

TEST(HttpConnectionEvent, FiresOnlyWhenAConnectionWasObtained) {
  ServiceDouble service;
  int events = 0;
  Request ok = get(service.base() + "/zone");
  ok.onConnection = [&] { ++events; };
  const Client client;
  ASSERT_TRUE(client.send(kCtx, ok));
  ASSERT_TRUE(client.send(kCtx, ok));  // a reused connection counts too
  EXPECT_EQ(events, 2);

  events = 0;
  Request refused = get("http://127.0.0.1:" + std::to_string(closedPort()) + "/zone");
  refused.onConnection = [&] { ++events; };
  auto res = client.send(kCtx, refused);
  ASSERT_FALSE(res);
  EXPECT_EQ(events, 0);
  EXPECT_FALSE(res.error().is(ErrDeadlineExceeded));
}

// ---- Body cap ----------------------------------------------------------------------------

TEST(HttpBody, CapHoldsWithAndWithoutContentLength) {
  ServiceDouble service;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t cap;
    bool chunked;
  };
  const Case cases[] = {
      {"beyond 16 MiB, Content-Length", kDefaultMaxBody + (1u << 20), kDefaultMaxBody, false},
      {"beyond 16 MiB, chunked", kDefaultMaxBody + (1u << 20), kDefaultMaxBody, true},
      {"one byte over, chunked", 4097, 4096, true},
      {"exactly the cap, Content-Length", 4096, 4096, false},
      {"exactly the cap, chunked", 4096, 4096, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = Reply::text(200, std::string(c.size, 'x'), "application/octet-stream");
    reply.chunked = c.chunked;
    service.push("GET", "/big", reply);
    Request r = get(service.base() + "/big");
    r.maxBody = c.cap;
    auto res = Client().send(kCtx, r);
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body.size(), std::min(c.size, c.cap));
    EXPECT_EQ(res->truncated, c.size > c.cap);
  }
}

// ---- Redirects ---------------------------------------------------------------------------

TEST(HttpRedirect, MethodAndBodyFollowTheStatus) {
  ServiceDouble service;
  service.push("POST", "/a", Reply::redirect(307, "/b"));
  service.push("POST", "/b", Reply::redirect(302, service.base() + "/c"));
  service.push("GET", "/c", Reply::redirect(308, "c2"));
  service.push("GET", "/c2", Reply::json(200, "{}"));
  Request r;
  r.method = "POST";
  r.url = service.base() + "/a";
  r.body = R"({"k":"v"})";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "same-origin-auth"}};
  auto res = Client().send(kCtx, r);
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->url, service.base() + "/c2");

  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 4u);
  const std::pair<const char*, const char*> want[] = {
      {"POST", R"({"k":"v"})"}, {"POST", R"({"k":"v"})"}, {"GET", ""}, {"GET", ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(seen[i].path);
    EXPECT_EQ(seen[i].method, want[i].first);
    EXPECT_EQ(seen[i].body, want[i].second);
    EXPECT_EQ(seen[i].header("authorization"), "same-origin-auth");  // one origin throughout
    EXPECT_EQ(seen[i].hasHeader("content-type"), i < 2);
  }
}

TEST(HttpRedirect, CredentialsNeverTravelToAnotherHost) {
  TlsService tls;
  ServiceDouble other{ServiceOptions{.tls = true, .certFile = tls.pki.certFile, .keyFile = tls.pki.keyFile}};
  const std::string localhostSamePort = "https://localhost:" + std::to_string(tls.service.port());
  const std::string otherPort = other.base();
  const std::pair<std::string, ServiceDouble*> targets[] = {{localhostSamePort, &tls.service},
                                                            {otherPort, &other}};
  for (const auto& [target, server] : targets) {
    SCOPED_TRACE(target);
    tls.service.push("GET", "/from", Reply::redirect(302, target + "/to"));
    server->push("GET", "/to", Reply::json(200, "{}"));
    Request r = get(tls.service.base() + "/from");
    r.headers = {{"Authorization", "secret-auth-data"}, {"User-Agent", "TestAgent/1"}};
    auto res = Client().send(kCtx, r);
    ASSERT_TRUE(res) << res.error().text();
    const auto to = server->requests("/to");
    ASSERT_EQ(to.size(), 1u);
    EXPECT_FALSE(to[0].hasHeader("authorization"));
    EXPECT_EQ(to[0].header("user-agent"), "TestAgent/1");
    EXPECT_EQ(tls.service.requests("/from").back().header("authorization"), "secret-auth-data");
  }
}

TEST(HttpRedirect, StopsAfterTenHops) {
  ServiceDouble service;
  for (int i = 0; i < 10; ++i) {
    service.push("GET", "/r" + std::to_string(i), Reply::redirect(302, "/r" + std::to_string(i + 1)));
  }
  service.push("GET", "/r10", Reply::json(200, "{}"));
  auto ten = Client().send(kCtx, get(service.base() + "/r0"));
  ASSERT_TRUE(ten) << ten.error().text();
  EXPECT_EQ(ten->url, service.base() + "/r10");

  for (int i = 0; i < 11; ++i) {
    service.push("GET", "/s" + std::to_string(i), Reply::redirect(301, "/s" + std::to_string(i + 1)));
  }
  auto eleven = Client().send(kCtx, get(service.base() + "/s0"));
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error().text().find("stopped after 10 redirects"), std::string::npos)
      << eleven.error().text();
  EXPECT_TRUE(service.requests("/s11").empty());
}

TEST(HttpRedirect, OnlyHttpAndHttpsAreFollowed) {
  ServiceDouble service;
  TempDir dir;
  writeFile(dir / "secret.txt", "local file content");
  const std::string targets[] = {"file://" + (dir / "secret.txt"), "ftp://127.0.0.1/x",
                                 "gopher://127.0.0.1/x"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    service.push("GET", "/go", Reply::redirect(302, target));
    auto res = Client().send(kCtx, get(service.base() + "/go"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().text().find("unsupported protocol scheme"), std::string::npos)
        << res.error().text();
  }
  // Nor can a caller hand over such a URL directly.
  auto direct = Client().send(kCtx, get("file://" + (dir / "secret.txt")));
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().text().find("unsupported protocol scheme \"file\""), std::string::npos);
}

TEST(HttpRedirect, PolicyPerClient) {
  ServiceDouble service;
  service.push("GET", "/zone", Reply::redirect(302, "/elsewhere"));
  service.push("GET", "/bad", Reply::redirect(302, "http://[::1"));
  service.push("GET", "/bare", Reply{.status = 302});
  const Client following;
  const Client stopping = following.withRedirects(Redirects::None);

  auto answer = stopping.send(kCtx, get(service.base() + "/zone"));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->header("location"), "/elsewhere");
  EXPECT_TRUE(service.requests("/elsewhere").empty());

  auto bad = following.send(kCtx, get(service.base() + "/bad"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("failed to parse Location header \"http://[::1\""), std::string::npos)
      << bad.error().text();
  EXPECT_TRUE(bad.error().is(ErrBadLocation));

  auto bare = following.send(kCtx, get(service.base() + "/bare"));  // a 3xx without Location is an answer
  ASSERT_TRUE(bare) << bare.error().text();
  EXPECT_EQ(bare->status, 302);
}

TEST(HttpRedirect, RefusalsNameTheAnsweringURLAndOnlyTheTargetsOrigin) {
  TlsService tls;
  ServiceDouble plain;
  const std::string from = tls.service.base() + "/from";
  const std::string host = "127.0.0.1:" + std::to_string(plain.port());
  tls.service.push("GET", "/from",
                   Reply::redirect(302, "http://u:pw-0123456789@" + host + "/sub/token-0123456789"));
  auto res = Client().send(kCtx, get(from));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().text(),
            "Get " + text::quote(from) + ": redirect to insecure URL refused: http://" + host);
  ASSERT_NE(res.error().as<UrlError>(), nullptr);
  EXPECT_EQ(res.error().as<UrlError>()->url, from);
  EXPECT_TRUE(plain.requests().empty());

  // A followed hop drops the user-info: the final URL does not show it either.
  tls.service.push("GET", "/from",
                   Reply::redirect(307, "https://u:pw-0123456789@localhost:" +
                                            std::to_string(tls.service.port()) + "/to"));
  tls.service.push("GET", "/to", Reply::json(200, "{}"));
  auto followed = Client().send(kCtx, get(from));
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->url, "https://localhost:" + std::to_string(tls.service.port()) + "/to");
  EXPECT_FALSE(tls.service.requests("/to").back().hasHeader("authorization"));
}

// ---- Servers that misbehave below HTTP ----------------------------------------------------

// Framing that can make one answer read as two is refused, by the HTTPS client and by the
// plain client of the controller alike (they share the reading of an answer).
TEST(HttpBody, ContradictingLengthsAreMalformed) {
  struct Case {
    const char* name;
    std::string head;
    std::string want;  // the error, or "" for the body "hello"
  };
  const Case cases[] = {
      {"two different lengths", "Content-Length: 5\r\nContent-Length: 6\r\n",
       "malformed HTTP response: conflicting Content-Length headers \"5\" and \"6\""},
      {"the same length twice", "Content-Length: 5\r\ncontent-length:  5\r\n", ""},
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
       "malformed HTTP response: Content-Length with Transfer-Encoding chunked"},
      {"chunked and length", "Transfer-Encoding: Chunked\r\nContent-Length: 12\r\n",
       "malformed HTTP response: Content-Length with Transfer-Encoding chunked"},
      {"chunked alone", "Transfer-Encoding: chunked\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool chunked = c.head.find("hunked") != std::string::npos;
    const std::string answer = "HTTP/1.1 200 OK\r\n" + c.head + "\r\n" +
                               (chunked ? std::string("5\r\nhello\r\n0\r\n\r\n") : "hello");
    RawListener server(RawListener::Mode::Answer, answer);
    const std::string url = server.url("http") + "/x";

    auto viaClient = Client().send(kCtx, get(url));
    httpplain::Request plainReq;
    plainReq.port = server.port();
    plainReq.target = "/x";
    plainReq.deadline = httpplain::Clock::now() + std::chrono::seconds(10);
    auto viaPlain = httpplain::send(plainReq);
    if (c.want.empty()) {
      ASSERT_TRUE(viaClient) << viaClient.error().text();
      EXPECT_EQ(viaClient->body, "hello");
      ASSERT_TRUE(viaPlain) << viaPlain.error().text();
      EXPECT_EQ(viaPlain->body, "hello");
      continue;
    }
    ASSERT_FALSE(viaClient);
    EXPECT_EQ(viaClient.error().text(), "Get " + text::quote(url) + ": " + c.want);
    ASSERT_FALSE(viaPlain);
    EXPECT_EQ(viaPlain.error().text(), c.want);
  }
}

// A peer that closes the connection early: before the head is complete the HTTPS client says
// "EOF" as Go's transport does, the plain client "unexpected EOF"; within the body both say
// "unexpected EOF". Callers recognise each by identity.
TEST(HttpBody, StreamEndingEarlyHasAnIdentity) {
  struct Case {
    const char* name;
    std::string answer;
    bool inBody;
  };
  const Case cases[] = {
      {"no answer at all", "", false},
      {"cut in the status line", "HTTP/1.1 20", false},
      {"cut in the headers", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", false},
      {"cut in a body of known length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", true},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\nhello", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawListener server(RawListener::Mode::Answer, c.answer);
    const std::string url = server.url("http") + "/x";

    auto viaClient = Client().send(kCtx, get(url));
    ASSERT_FALSE(viaClient);
    if (c.inBody) {
      EXPECT_TRUE(viaClient.error().is(httpplain::ErrUnexpectedEOF)) << viaClient.error().text();
      EXPECT_EQ(viaClient.error().text(), "Get " + text::quote(url) + ": unexpected EOF");
    } else {
      EXPECT_TRUE(viaClient.error().is(ErrEOF)) << viaClient.error().text();
      EXPECT_FALSE(viaClient.error().is(httpplain::ErrUnexpectedEOF));
      EXPECT_EQ(viaClient.error().text(), "Get " + text::quote(url) + ": EOF");
    }

    httpplain::Request plainReq;
    plainReq.port = server.port();
    plainReq.target = "/x";
    plainReq.deadline = httpplain::Clock::now() + std::chrono::seconds(10);
    auto viaPlain = httpplain::send(plainReq);
    if (c.inBody) {
      ASSERT_TRUE(viaPlain) << viaPlain.error().text();
      ASSERT_TRUE(viaPlain->bodyError.has_value());
      EXPECT_TRUE(viaPlain->bodyError->is(httpplain::ErrUnexpectedEOF)) << viaPlain->bodyError->text();
    } else {
      ASSERT_FALSE(viaPlain);
      EXPECT_TRUE(viaPlain.error().is(httpplain::ErrUnexpectedEOF)) << viaPlain.error().text();
    }
  }
}

// A server that takes the connection and drops it before or during the handshake: an error
// with its reason, never SIGPIPE (set to its default action here, so a signal would end the
// test program; cpp-httplib's servers ignore it otherwise). Several rounds, since which of
// the peer's FIN and RST the client meets first is a race.
TEST(HttpTls, PeerClosingBeforeOrDuringTheHandshakeIsAnError) {
  struct DefaultSigpipe {
    void (*saved)(int) = ::signal(SIGPIPE, SIG_DFL);
    ~DefaultSigpipe() { ::signal(SIGPIPE, saved); }
  } sigpipe;
  for (const auto mode : {RawListener::Mode::CloseAtOnce, RawListener::Mode::CloseAfterHello,
                          RawListener::Mode::TunnelThenClose}) {
    RawListener server(mode);
    const bool proxied = mode == RawListener::Mode::TunnelThenClose;
    const std::string proxy = server.url("http");
    ScopedEnv env{{"HTTPS_PROXY", proxied ? std::optional(proxy) : std::nullopt},
                  {"https_proxy", std::nullopt},
                  {"NO_PROXY", std::nullopt},
                  {"no_proxy", std::nullopt}};
    const std::string url = proxied ? "https://service.test/" : server.url("https") + "/";
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      auto res = Client().send(kCtx, get(url));
      ASSERT_FALSE(res);
      const std::string& t = res.error().text();
      EXPECT_TRUE(t == "Get " + text::quote(url) + ": connection closed by peer during the TLS handshake" ||
                  t == "Get " + text::quote(url) + ": read: connection reset by peer")
          << t;
    }
  }
}

// ---- Proxy -------------------------------------------------------------------------------

TEST(HttpProxy, ChoiceFollowsGo) {
  struct Case {
    const char* target;
    ProxyEnv env;
    std::string want;  // proxy URL, "" for direct, "error" for a failure
  };
  const ProxyEnv both{.httpProxy = "http://hp:3128", .httpsProxy = "http://sp:3128"};
  auto with = [&](std::string noProxy) {
    ProxyEnv e = both;
    e.noProxy = std::move(noProxy);
    return e;
  };
  const Case cases[] = {
      {"https://api.example/x", both, "http://sp:3128"},
      {"http://api.example/x", both, "http://hp:3128"},
      {"https://api.example/x", ProxyEnv{.httpProxy = "http://hp:3128"}, ""},
      {"https://127.0.0.1:8443/", both, ""},
      {"https://127.5.6.7/", both, ""},
      {"http://[::1]:80/", both, ""},
      {"http://localhost:9090/", both, ""},
      {"https://api.example/", with("*"), ""},
      {"https://api.example/", with("example"), ""},
      {"https://api.example/", with(" .example "), ""},
      {"https://api.example/", with("*.example"), ""},
      {"https://notexample/", with("example"), "http://sp:3128"},
      {"https://api.example/", with("api.example:443"), ""},
      {"https://api.example/", with("api.example:8443"), "http://sp:3128"},
      {"https://10.1.2.3/", with("10.0.0.0/8"), ""},
      {"https://10.1.2.3/", with("10.1.2.3"), ""},
      {"https://11.1.2.3/", with("10.0.0.0/8,foo"), "http://sp:3128"},
      {"https://[2001:db8::1]/", with("2001:db8::/32"), ""},
      {"https://API.EXAMPLE/", with("api.example"), ""},
      {"https://api.example/", ProxyEnv{.httpsProxy = "sp:1080"}, "http://sp:1080"},
      {"https://api.example/", ProxyEnv{.httpsProxy = "socks5://sp:1080"}, "socks5h://sp:1080"},
      {"http://api.example/", ProxyEnv{.httpProxy = "http://hp:3128", .cgi = true}, "error"},
      {"https://api.example/", ProxyEnv{.httpsProxy = "http://sp:3128", .cgi = true}, "http://sp:3128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " no_proxy=" + c.env.noProxy);
    auto target = url::parse(c.target);
    ASSERT_TRUE(target);
    auto got = proxyFor(*target, c.env);
    if (c.want == "error") {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
  }

  ScopedEnv env{{"HTTPS_PROXY", std::nullopt},
                {"https_proxy", "http://lower:1"},
                {"HTTP_PROXY", "http://upper:2"},
                {"http_proxy", "http://lower:2"},
                {"NO_PROXY", ""},
                {"no_proxy", "x.example"},
                {"REQUEST_METHOD", std::nullopt}};
  const ProxyEnv e = ProxyEnv::fromEnvironment();
  EXPECT_EQ(e.httpsProxy, "http://lower:1");
  EXPECT_EQ(e.httpProxy, "http://upper:2");
  EXPECT_EQ(e.noProxy, "x.example");
  EXPECT_FALSE(e.cgi);
}

TEST(HttpProxy, LoopbackIsNeverProxied) {
  TlsService tls;
  ServiceDouble plain;
  RecordingProxy proxy;
  ScopedEnv env{{"HTTP_PROXY", proxy.url()},  {"HTTPS_PROXY", proxy.url()}, {"http_proxy", proxy.url()},
                {"https_proxy", proxy.url()}, {"ALL_PROXY", proxy.url()},   {"NO_PROXY", std::nullopt},
                {"no_proxy", std::nullopt}};
  const std::string direct[] = {tls.service.base() + "/zone", plain.base() + "/zone",
                                "https://localhost:" + std::to_string(tls.service.port()) + "/zone"};
  for (const auto& u : direct) {
    SCOPED_TRACE(u);
    auto r = Client().send(kCtx, get(u));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_TRUE(proxy.requestLines().empty());

  // The same environment sends a request for any other host to the proxy (which answers
  // itself; nothing leaves the machine).
  auto viaHttp = Client().send(kCtx, get("http://service.test/x"));
  ASSERT_TRUE(viaHttp) << viaHttp.error().text();
  EXPECT_EQ(viaHttp->body, "proxied");
  auto viaHttps = Client().send(kCtx, get("https://service.test/x"));
  EXPECT_FALSE(viaHttps);
  const auto lines = proxy.requestLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GET http://service.test/x HTTP/1.1");
  EXPECT_EQ(lines[1], "CONNECT service.test:443 HTTP/1.1");
}

// The proxy choice above is the only one: NO_PROXY is never applied again with another
// matching, where ".vm" would also cover "vm" (Go's covers only names under vm).
TEST(HttpProxy, TheEnvironmentIsReadOnce) {
  RecordingProxy proxy;
  ScopedEnv env{{"HTTP_PROXY", proxy.url()}, {"http_proxy", proxy.url()}, {"NO_PROXY", ".vm"},
                {"no_proxy", ".vm"},         {"ALL_PROXY", std::nullopt}, {"all_proxy", std::nullopt}};
  auto r = Client().send(kCtx, get("http://vm/x"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "proxied");
  EXPECT_EQ(proxy.requestLines(), std::vector<std::string>{"GET http://vm/x HTTP/1.1"});
}

// A tunnelling proxy on loopback, speaking HTTP CONNECT or SOCKS5 (host names, user name and
// password required when set): every target is reached at 127.0.0.1 on the port asked for.
// Records what each client asked for ("CONNECT host:port" or "SOCKS host:port user").
class TunnelProxy {
 public:
  explicit TunnelProxy(bool socks, std::string user = "", std::string pass = "")
      : socks_(socks), user_(std::move(user)), pass_(std::move(pass)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        workers_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~TunnelProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    std::lock_guard lock(mu_);
    for (auto& w : workers_) w.join();
  }
  std::string url() const {
    const std::string auth = user_.empty() ? "" : user_ + ":" + pass_ + "@";
    return (socks_ ? "socks5://" : "http://") + auth + "127.0.0.1:" + std::to_string(port_);
  }
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  static bool readN(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  void note(std::string s) {
    std::lock_guard lock(mu_);
    asked_.push_back(std::move(s));
  }
  void serve(int c) {
    std::string host;
    int port = 0;
    std::string b;
    if (socks_) {
      if (!readN(c, b, 2) || !readN(c, b, static_cast<unsigned char>(b[1]))) return (void)::close(c);
      const bool wantAuth = !user_.empty();
      ::send(c, wantAuth ? "\x05\x02" : "\x05\x00", 2, MSG_NOSIGNAL);
      std::string who;
      if (wantAuth) {
        std::string u, p;
        if (!readN(c, b, 2) || !readN(c, u, static_cast<unsigned char>(b[1])) || !readN(c, b, 1) ||
            !readN(c, p, static_cast<unsigned char>(b[0]))) {
          return (void)::close(c);
        }
        const bool ok = u == user_ && p == pass_;
        ::send(c, ok ? "\x01\x00" : "\x01\x01", 2, MSG_NOSIGNAL);
        if (!ok) return (void)::close(c);
        who = " " + u;
      }
      if (!readN(c, b, 5) || b[3] != 3 || !readN(c, host, static_cast<unsigned char>(b[4])) ||
          !readN(c, b, 2)) {
        return (void)::close(c);
      }
      port = (static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]);
      note("SOCKS " + host + ":" + std::to_string(port) + who);
      ::send(c, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10, MSG_NOSIGNAL);
    } else {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos && readN(c, b, 1)) head += b;
      const auto sp = head.find(' ');
      const auto colon = head.rfind(':', head.find(" HTTP/"));
      if (!head.starts_with("CONNECT ") || sp == std::string::npos || colon == std::string::npos)
        return (void)::close(c);
      host = head.substr(sp + 1, colon - sp - 1);
      port = std::atoi(head.c_str() + colon + 1);
      note("CONNECT " + host + ":" + std::to_string(port));
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    }
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      while (::poll(p, 2, 5000) > 0) {
        const int from = (p[0].revents != 0) ? c : up;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        if (n <= 0 || ::send(from == c ? up : c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
    }
    ::close(up);
    ::close(c);
  }

  bool socks_;
  std::string user_, pass_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::vector<std::thread> workers_;
  std::thread accepter_;
};

TEST(HttpProxy, TunnelsHttpsThroughConnectAndSocks5) {
  TlsService tls;
  const std::string target = "https://service.test:" + std::to_string(tls.service.port()) + "/zone";
  TunnelProxy connectProxy(false);
  TunnelProxy socksProxy(true, "proxy user", "p@ss");
  const std::pair<TunnelProxy*, std::string> cases[] = {
      {&connectProxy, "CONNECT service.test:" + std::to_string(tls.service.port())},
      {&socksProxy, "SOCKS service.test:" + std::to_string(tls.service.port()) + " proxy user"},
  };
  for (const auto& [proxy, want] : cases) {
    SCOPED_TRACE(proxy->url());
    // The proxy's own credentials are percent-encoded in the URL.
    std::string proxyUrl = proxy->url();
    if (auto at = proxyUrl.find("proxy user:p@ss@"); at != std::string::npos) {
      proxyUrl.replace(at, 16, "proxy%20user:p%40ss@");
    }
    ScopedEnv env{{"HTTPS_PROXY", proxyUrl}, {"NO_PROXY", std::nullopt}, {"no_proxy", std::nullopt}};
    auto r = Client().send(kCtx, get(target));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(proxy->asked(), std::vector<std::string>{want});
  }
}

// ---- Name resolution without the system resolver (fully static builds) ---------------------

TEST(HttpResolve, HostsFileAndResolverConfiguration) {
  const std::string hosts =
      "# comment 10.0.0.9 router.lan\n"
      "127.0.0.1\tlocalhost\n"
      "192.168.1.1  Router.Lan router   # the gateway\n"
      "fd00::1 router.lan\n"
      "10.0.0.2\n"
      "10.0.0.3 other.lan\r\n";
  EXPECT_EQ(detail::hostsLookup(hosts, "router.lan"), (std::vector<std::string>{"192.168.1.1", "fd00::1"}));
  EXPECT_EQ(detail::hostsLookup(hosts, "ROUTER"), (std::vector<std::string>{"192.168.1.1"}));
  EXPECT_EQ(detail::hostsLookup(hosts, "other.lan"), (std::vector<std::string>{"10.0.0.3"}));
  EXPECT_TRUE(detail::hostsLookup(hosts, "comment").empty());
  EXPECT_TRUE(detail::hostsLookup(hosts, "10.0.0.2").empty());

  const auto cfg = detail::DnsConfig::parse(
      "# resolv.conf written by the router\nnameserver 127.0.0.53\nnameserver ::1 ; second\n"
      "search lan home.arpa\noptions edns0 ndots:2\n");
  EXPECT_EQ(cfg.servers, (std::vector<std::string>{"127.0.0.53", "::1"}));
  EXPECT_EQ(cfg.search, (std::vector<std::string>{"lan", "home.arpa"}));
  EXPECT_EQ(cfg.ndots, 2);
  EXPECT_EQ(detail::DnsConfig::parse("").servers, (std::vector<std::string>{"127.0.0.1", "::1"}));
}

// A DNS server on a loopback UDP port: answers A queries for the names it knows, NXDOMAIN for
// others, empty AAAA answers, and nothing at all while `silent` is set.
class DnsDouble {
 public:
  explicit DnsDouble(std::map<std::string, std::string> names) : names_(std::move(names)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 100000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~DnsDouble() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }
  std::atomic<bool> silent{false};
  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  void serve() {
    while (!stop_) {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 17 || silent) continue;
      std::string q(buf, static_cast<std::size_t>(n));
      std::string name;
      std::size_t off = 12;
      while (off < q.size() && q[off] != 0) {
        const auto l = static_cast<std::size_t>(q[off]);
        if (!name.empty()) name += '.';
        name += q.substr(off + 1, l);
        off += 1 + l;
      }
      const bool isA = q[off + 2] == 1;
      {
        std::lock_guard lock(mu_);
        asked_.push_back(name + (isA ? " A" : " AAAA"));
      }
      std::string r = q.substr(0, off + 5);
      r[2] = static_cast<char>(0x81);
      r[3] = static_cast<char>(0x80);
      const auto it = names_.find(name);
      if (it == names_.end()) {
        r[3] = static_cast<char>(0x83);  // NXDOMAIN
      } else if (isA) {
        r[7] = 1;  // one answer: a pointer to the question's name, A, IN, TTL 60, 4 bytes
        r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04", 12);
        in_addr ip{};
        ::inet_pton(AF_INET, it->second.c_str(), &ip);
        r.append(reinterpret_cast<const char*>(&ip), 4);
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  std::map<std::string, std::string> names_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

TEST(HttpResolve, DnsLookupAsksTheConfiguredServers) {
  DnsDouble dns({{"router.lan", "127.0.0.7"}, {"api.example", "127.0.0.8"}});
  detail::DnsConfig cfg;
  cfg.servers = {"127.0.0.1:" + std::to_string(closedPort()), dns.server()};  // the first refuses
  cfg.search = {"lan"};
  const detail::Waiter w(kCtx, std::nullopt);

  auto viaSearch = detail::dnsLookup("router", 443, cfg, w);
  ASSERT_TRUE(viaSearch) << viaSearch.error().text();
  ASSERT_EQ(viaSearch->size(), 1u);
  EXPECT_EQ((*viaSearch)[0].text(), "127.0.0.7");
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&(*viaSearch)[0].addr)->sin_port), 443);

  auto direct = detail::dnsLookup("api.example.", 80, cfg, w);
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ((*direct)[0].text(), "127.0.0.8");

  auto missing = detail::dnsLookup("missing.example", 80, cfg, w);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "lookup missing.example: no such host");

  // A server that never answers: the caller's deadline ends the wait, not the resolver's own.
  dns.silent = true;
  const Context shortCtx = kCtx.withTimeout(std::chrono::milliseconds(300));
  const detail::Waiter shortWait(shortCtx, std::nullopt);
  const auto t0 = Clock::now();
  auto silent = detail::dnsLookup("router.lan", 80, cfg, shortWait);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().is(ErrDeadlineExceeded)) << silent.error().text();
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));
}

}  // namespace
}  // namespace tavo::http
