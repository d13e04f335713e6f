/*
 * Drives the service client over HTTPS against a scripted double on loopback and checks both what
 * the client returns and what the double received. A reply pushed for a method and path answers
 * the next such request; without one, the double answers from the accounts, zone and profile it
 * was given. The suite shares one throw-away CA through the environment, while each test gets its
 * own double and client, so requests do not mix between tests. Tables that need no server call the
 * helpers directly: versions, base URLs, sign-in answers, challenge errors and device names.
 */
#include "internal/api/api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/scrub/scrub.h"
#include "internal/store/store.h"
#include "platform/json/json.h"
#include "service.h"
#include "testkit/testkit.h"

namespace tavo::api {
namespace {

using doubles::Account;
using doubles::closedPort;
using doubles::Recorded;
using doubles::Reply;
using doubles::ScopedEnv;
using doubles::ServiceDouble;
using doubles::ServiceOptions;
using testkit::TempDir;
using testkit::writeFile;

TEST(IdentityTest, CleanVersion) {
  // White space goes first, wherever it stands and including the no-break space, then one leading
  // "v": " v2.1.0\n" gives 2.1.0, but "vv1" keeps its second v. When nothing is left the version
  // is "dev".
  const std::pair<const char*, const char*> cases[] = {
      {"v1.2.3", "1.2.3"}, {"1.2 beta", "1.2beta"}, {"   ", "dev"}, {"vv1", "v1"},
      {"", "dev"},         {" v2.1.0\n", "2.1.0"},  {"v", "dev"},   {"1.0\u00a0rc1", "1.0rc1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanVersion(in), want) << in;
}

TEST(IdentityTest, PlatformDetectionThroughRoot) {
  struct Case {
    std::vector<std::string> files;  // paths relative to the root; a trailing "/" makes a directory
    std::string procVersion;         // content of /proc/version, empty for none
    const char* want;
  };
  // An OpenWrt file wins even when both Merlin signs are present, as the fourth row has them.
  // Merlin needs the koolshare directory or the word with its capital in proc/version, and
  // anything else is Linux.
  const Case cases[] = {
      {{}, "", "Linux"},
      {{"etc/openwrt_release"}, "", "OpenWrt"},
      {{"etc/openwrt_version"}, "", "OpenWrt"},
      {{"etc/openwrt_release", "koolshare/"}, "Linux version 2.6.36.4brcmarm Merlin", "OpenWrt"},
      {{"koolshare/"}, "", "Merlin"},
      {{}, "Linux version 4.1.52 (merlin@asuswrt-Merlin)", "Merlin"},
      {{}, "Linux version 4.1.52 (merlin)", "Linux"},  // exact case only
      {{"koolshare"}, "Linux version 6.1", "Linux"},   // a plain file is not the sign
  };
  for (const auto& c : cases) {
    // A fresh root for each row keeps one row's files from deciding the next. etc and proc are
    // made up front because writeFile does not create parent directories.
    TempDir root;
    ::mkdir((root / "etc").c_str(), 0755);
    ::mkdir((root / "proc").c_str(), 0755);
    for (const auto& f : c.files) {
      if (f.ends_with("/")) {
        ::mkdir((root / f).c_str(), 0755);
      } else {
        writeFile(root / f, "x");
      }
    }
    if (!c.procVersion.empty()) writeFile(root / "proc/version", c.procVersion);
    EXPECT_EQ(PlatformNameAt(root.path()), c.want) << c.procVersion;
  }
}

TEST(IdentityTest, SetVersionDerivesUserAgentAndClientVersion) {
  // Holds only while nothing in this process has called SetVersion yet. The call below changes
  // process-wide state, so the other tests compare with UserAgent() and ClientVersion(), not with
  // fixed text.
  EXPECT_EQ(ClientVersion(), "dev");
  EXPECT_EQ(UserAgent(), "TavoClientFor" + PlatformName() + "/vdev");
  SetVersion("v1.0.18");
  EXPECT_EQ(UserAgent(), "TavoClientFor" + PlatformName() + "/v1.0.18");
  EXPECT_EQ(ClientVersion(), "1.0.18");
  // The builder cleans its argument itself: " 1.2 beta " becomes 1.2beta before the "/v" is put in
  // front.
  EXPECT_EQ(buildUserAgent(" 1.2 beta "), "TavoClientFor" + PlatformName() + "/v1.2beta");
}

// ---- The service client against the service double (HTTPS, throw-away CA) ----------------

// One throw-away CA for the suite, trusted through SSL_CERT_FILE alone.
class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The first directory holds the CA and the server's files. The second stays empty and serves
    // as SSL_CERT_DIR, so that no system certificate is found there.
    dirs_ = new TempDir[2];
    pki_ = new doubles::TestPki(doubles::makeTestPki(dirs_[0].path()));
    // A proxy from the developer's environment would stand between the client and the loopback
    // double, hence both spellings of the variable.
    env_ = new ScopedEnv{{"SSL_CERT_FILE", pki_->caFile},
                         {"SSL_CERT_DIR", dirs_[1].path()},
                         {"HTTPS_PROXY", std::nullopt},
                         {"https_proxy", std::nullopt}};
  }
  static void TearDownTestSuite() {
    // The environment is restored first, while the files it points to still exist.
    delete env_;
    delete pki_;
    delete[] dirs_;
  }
  // Extra doubles made inside a test use these options too, so their certificates are trusted in
  // the same way.
  static ServiceOptions tls() {
    return ServiceOptions{.tls = true, .certFile = pki_->certFile, .keyFile = pki_->keyFile};
  }

  // Declared before client, whose initializer asks this double for its base URL; members are built
  // in the order of declaration.
  ServiceDouble service{tls()};
  Client client{service.base()};
  // The limit covers the whole test, so an exchange that hangs fails instead of blocking the
  // suite.
  const Context ctx = Context::background().withTimeout(std::chrono::seconds(20));

  // Held by static pointers because gtest builds a new fixture object for each test, while these
  // have to last for the whole suite.
  static TempDir* dirs_;
  static doubles::TestPki* pki_;
  static ScopedEnv* env_;
};
TempDir* ApiTest::dirs_ = nullptr;
doubles::TestPki* ApiTest::pki_ = nullptr;
ScopedEnv* ApiTest::env_ = nullptr;

template <class T>
std::string errorText(const Result<T>& r) {
  // Success yields a text that is no expected error, so a comparison fails with a readable message
  // instead of dereferencing a missing error.
  return r ? std::string("(no error)") : r.error().text();
}

// Another call may pick another port, so a test that needs the same dead address twice has to keep
// the string.
std::string closedBase() {
  return "https://127.0.0.1:" + std::to_string(closedPort());
}

TEST_F(ApiTest, RequestJSONRepliesAndErrors) {
  // How the page below is expected in the error: each run of white space becomes one space, and
  // the quote is cut at 120 characters. This start is 58 long, so 62 of the 200 x follow before
  // the "...".
  const std::string shown = "<html> <head><title>502 Bad Gateway</title></head> <body> ";
  const std::string html = "<html>\n  <head><title>502 Bad Gateway</title></head>\n  <body>\t" +
                           std::string(200, 'x') + "</body>\n</html>";
  // 300,000 distinct names and a repeat of the first, whose last value wins: the reading must
  // stay linear (the ctest TIMEOUT of this program catches a quadratic one).
  std::string hostile = R"({"errors":{)";
  std::string hostileWant = "[422] ";
  for (int i = 1; i < 300000; ++i) {
    hostile += "\"n" + std::to_string(i) + "\":\"v\",";
    hostileWant += "n" + std::to_string(i) + ": v; ";
  }
  hostile += R"("n0":"first","n0":["last"]}})";
  hostileWant += "n0: last";
  // Searching from index 1 skips the outer brace and finds that of the errors object. n0 now
  // occurs three times, first as "early" and last as ["last"]; the expected text names it once, at
  // the end, where its last occurrence stands.
  hostile.insert(hostile.find('{', 1) + 1, R"("n0":"early",)");
  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // error text, or "" for success
    // True for 401 and 403 alike, and expected to survive wrapping.
    bool unauthorized;
  };
  // An empty message falls through to the errors object, and without one to the reason phrase. In
  // the row of several kinds, the empty list b is dropped, null c stays with an empty text, and
  // list d gives its first item, 1. A 2xx answer has to be a JSON object, but what follows the
  // first value is ignored.
  const Case cases[] = {
      {"a hostile errors object", Reply::json(422, hostile), hostileWant, false},
      {"401 with message", Reply::json(401, R"({"message":"token expired"})"), "[401] token expired", true},
      {"403 with message", Reply::json(403, R"({"message":"forbidden here"})"), "[403] forbidden here", true},
      {"429", Reply::json(429, R"({"message":"slow down"})"), "[429] slow down", false},
      {"errors object", Reply::json(422, R"({"message":"","errors":{"email":["is invalid"]}})"),
       "[422] email: is invalid", false},
      {"errors of several kinds", Reply::json(422, R"({"errors":{"a":"x","b":[],"c":null,"d":[1,2]}})"),
       "[422] a: x; c: ; d: 1", false},
      {"reason phrase", Reply::json(404, R"({"message":""})"), "[404] Not Found", false},
      {"HTML page", Reply::text(502, html, "text/html"),
       "[502] " + shown + std::string(120 - shown.size(), 'x') + "...", false},
      {"empty body", Reply::text(502, ""), "[502] empty response", false},
      {"2xx not JSON", Reply::text(200, "ok"), "[200] server returned non-JSON response: ok", false},
      {"2xx null", Reply::json(200, "null"), "[200] server returned non-JSON response: null", false},
      {"2xx list", Reply::json(200, "[1]"), "[200] server returned non-JSON response: [1]", false},
      {"first value only", Reply::json(200, R"({"data":{"n":1}} trailing)"), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.push("GET", "/api/v1/x/y", c.reply);
    auto r = client.requestJSON(ctx, "GET", "/api/v1/x/y", std::nullopt, "");
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // Reads through the data member, so the row also shows that the text after the JSON value
      // did no harm.
      EXPECT_EQ(str(dataOf(*r).find("n")), "1");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(IsUnauthorized(r.error()), c.unauthorized);
    // Callers add context to errors, and the sign-in check must still see the status underneath.
    EXPECT_EQ(IsUnauthorized(wrap("context", r.error())), c.unauthorized);
    ASSERT_NE(r.error().as<Error>(), nullptr);
  }
}

TEST_F(ApiTest, RequestHeadersAsTheServiceExpects) {
  service.push("POST", "/api/v1/x/y", Reply::json(200, "{}"));
  service.push("GET", "/api/v1/x/y", Reply::json(200, "{}"));
  ASSERT_TRUE(
      client.requestJSON(ctx, "POST", "/api/v1/x/y", std::string(R"({"a":"b"})"), "stored-auth-value"));
  ASSERT_TRUE(client.requestJSON(ctx, "GET", "/api/v1/x/y", std::nullopt, ""));
  // Requests are listed by path whatever their method, in order of arrival: the POST is seen[0]
  // and the GET seen[1].
  const auto seen = service.requests("/api/v1/x/y");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("user-agent"), UserAgent());
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  EXPECT_EQ(seen[0].header("authorization"), "stored-auth-value");  // no scheme word in front
  EXPECT_EQ(seen[0].body, R"({"a":"b"})");
  // Neither header is sent empty: without a body there is no content type, and an empty auth value
  // leaves the authorization header out.
  EXPECT_FALSE(seen[1].hasHeader("content-type"));
  EXPECT_FALSE(seen[1].hasHeader("authorization"));
}

TEST_F(ApiTest, NumbersKeepTheirDigits) {
  // 9007199254740993 is 2^53 + 1, which a double cannot hold: parsed as one it would come back as
  // 9007199254740992. The digits therefore have to survive until the conversion to an integer.
  service.push("GET", "/n",
               Reply::json(200, R"({"data":{"big":9007199254740993,"text":" 12.9 ","neg":-7.8,)"
                                R"("flag":true,"huge":1e400,"str":"9007199254740993"}})"));
  auto r = client.requestJSON(ctx, "GET", "/n", std::nullopt, "");
  ASSERT_TRUE(r) << r.error().text();
  const json::Value& d = dataOf(*r);
  EXPECT_EQ(toInt64(d.find("big")), 9007199254740993LL);
  EXPECT_EQ(toInt64(d.find("str")), 9007199254740993LL);
  // Fractions are cut toward zero, so 12.9 gives 12 and -7.8 gives -7, and text is trimmed first.
  // What is no usable number, such as true, 1e400 or a missing member, gives 0.
  EXPECT_EQ(toInt64(d.find("text")), 12);
  EXPECT_EQ(toInt64(d.find("neg")), -7);
  EXPECT_EQ(toInt64(d.find("flag")), 0);
  EXPECT_EQ(toInt64(d.find("huge")), 0);
  EXPECT_EQ(toInt64(d.find("missing")), 0);
  EXPECT_EQ(str(d.find("big")), "9007199254740993");
  EXPECT_EQ(str(d.find("flag")), "true");
}

TEST(ApiBase, NormalizeAPIBase) {
  // An accepted base is https with a host, an optional port and at most a closing slash. The
  // scheme is put in lower case and the slash dropped, but the host keeps its case. A path, user
  // name, query or fragment refuses it, and a bare "?" is enough.
  const std::pair<const char*, const char*> cases[] = {
      {"https://Zone.Example:8443/", "https://Zone.Example:8443"},
      {"  https://zone.example  ", "https://zone.example"},
      {"HTTPS://zone.example", "https://zone.example"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"http://zone.example", ""},
      {"https://zone.example/api", ""},
      {"https://user@zone.example", ""},
      {"https://zone.example?x=1", ""},
      {"https://zone.example?", ""},
      {"https://zone.example#top", ""},
      {"https://:8443", ""},
      {"https:zone.example", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    const auto [got, ok] = NormalizeAPIBase(in);
    EXPECT_EQ(got, want) << in;
    // The flag and the text have to agree: an empty result comes with false, any other with true.
    EXPECT_EQ(ok, *want != '\0') << in;
  }
  EXPECT_EQ(HostOf("https://zone.example:8443/x?y"), "zone.example:8443");
  // Text that is no URL comes back unchanged, so a message always has something to show.
  EXPECT_EQ(HostOf("not a url at all"), "not a url at all");
}

TEST(ApiBase, EnvironmentOverrides) {
  // Blanks around the base and its closing slashes go, and a segment loses its slashes. The blank
  // passport segment counts as unset, which leaves the built-in "portal".
  ScopedEnv env{{"TAVO_API_BASE", " https://override.example:9443/// "},
                {"TAVO_SEG_USER", "/acc/"},
                {"TAVO_SEG_PASSPORT", "  "}};
  const Client c = New();
  EXPECT_EQ(c.CurrentBase(), "https://override.example:9443");
  // The override replaces the default as well as the current base, so a fallback would stay on the
  // overriding host.
  EXPECT_EQ(c.DefaultBase(), "https://override.example:9443");
  EXPECT_EQ(c.SegUser, "acc");
  EXPECT_EQ(c.SegPassport, "portal");
  EXPECT_EQ(path(c.SegUser, "getSubscribe"), "/api/v1/acc/getSubscribe");
}

TEST_F(ApiTest, ZoneProbe) {
  // Valid JSON as a whole, but its padding alone is longer than 4096 bytes. A reader that stops
  // there sees an unclosed string, so the last row fails only when the cap is applied.
  const std::string padded =
      R"({"zone":"eu","api":"https://eu.example","pad":")" + std::string(5000, 'p') + "\"}";
  struct Case {
    const char* name;
    Reply reply;
    std::string label;  // or the error text when api is empty
    std::string api;
  };
  // A bad label costs only the label: one with a space or of 17 letters becomes "?" and the origin
  // is still used. A bad origin fails the whole probe, by the rules of NormalizeAPIBase.
  const Case cases[] = {
      {"label and origin", Reply::json(200, R"({"zone":" eu-1 ","api":"https://EU.example:8443/","x":1})"),
       "eu-1", "https://EU.example:8443"},
      {"label with a space", Reply::json(200, R"({"zone":"eu west","api":"https://eu.example"})"), "?",
       "https://eu.example"},
      {"label too long", Reply::json(200, R"({"zone":"abcdefghijklmnopq","api":"https://eu.example"})"), "?",
       "https://eu.example"},
      {"origin with a path", Reply::json(200, R"({"zone":"eu","api":"https://eu.example/v1"})"),
       "invalid api", ""},
      {"plain http origin", Reply::json(200, R"({"zone":"eu","api":"http://eu.example"})"), "invalid api",
       ""},
      {"status", Reply::json(503, R"({"zone":"eu","api":"https://eu.example"})"), "HTTP 503", ""},
      {"redirect not followed", Reply::redirect(302, "/elsewhere"), "HTTP 302", ""},
      {"not JSON", Reply::text(200, "zone=eu"), "not a JSON object", ""},
      {"wrong member type", Reply::json(200, R"({"zone":5,"api":"https://eu.example"})"), "not a JSON object",
       ""},
      {"cut at 4096 bytes", Reply::json(200, padded), "not a JSON object", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.push("GET", "/zone", c.reply);
    // The two extra slashes have to go: the double answers only if the request arrives at exactly
    // "/zone".
    auto z = ProbeZone(ctx, nullptr, service.base() + "//");
    // An empty api marks a row that fails, and label then holds the error text.
    if (c.api.empty()) {
      EXPECT_EQ(errorText(z), c.label);
    } else {
      ASSERT_TRUE(z) << z.error().text();
      EXPECT_EQ(z->Label, c.label);
      EXPECT_EQ(z->API, c.api);
    }
  }
  // The redirect row gave its status as the error; nothing may have asked for its target.
  EXPECT_TRUE(service.requests("/elsewhere").empty());
  const auto sent = service.requests("/zone");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("user-agent"), UserAgent());
  EXPECT_EQ(sent[0].header("accept"), "application/json");

  // A refused connection is reported as a network error, a malformed base as an invalid URL.
  auto down = ProbeZone(ctx, nullptr, closedBase());
  EXPECT_TRUE(errorText(down).starts_with("network error: ")) << errorText(down);
  EXPECT_EQ(errorText(ProbeZone(ctx, nullptr, "https://bad host")), "invalid api base url");
}

// The Resolve hook with the zone cache of a store whose clock the test sets.
TEST_F(ApiTest, ZoneCacheFreshStaleAndFuture) {
  TempDir data;
  // A fixed clock makes the ages in the table exact and lets the stored time be compared as a
  // number.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
  auto st = store::Open(data.path(), store::Options{.root = "/", .now = [now] { return now; }});
  ASSERT_TRUE(st) << st.error().text();
  const std::string cachedHost = "127.0.0.1:" + std::to_string(service.port());
  using std::chrono::hours;
  struct Case {
    const char* name;
    std::optional<hours> age;  // of the cache entry; nullopt: no cache
    bool probeUp;
    std::string want;  // base returned
    std::string note;  // "" for none
    bool probed;
  };
  const std::string deadBase = closedBase();
  // The limit of freshness lies between the 23 and 25 hours used here, and an entry from the
  // future is not fresh either. When the probe fails, an old entry is still preferred to the
  // default base.
  const Case cases[] = {
      {"fresh cache", hours(23), false, "https://" + cachedHost, "", false},
      {"stale cache, probe down", hours(25), false, "https://" + cachedHost, "using " + cachedHost, true},
      {"future cache, probe down", hours(-2), false, "https://" + cachedHost, "using " + cachedHost, true},
      {"no cache, probe down", std::nullopt, false, deadBase, "using " + HostOf(deadBase), true},
      {"stale cache, probe up", hours(25), true, "https://zone.example:8443",
       "api: zone probe: zone=eu api=zone.example:8443", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by the rows, so the entry of the row before has to go first. Its result
    // does not matter, as there may be nothing to clear.
    static_cast<void>(st->ClearZone());
    if (c.age) {
      // A negative age gives a time ahead of the clock: with -2 hours the entry is two hours in
      // the future.
      ASSERT_TRUE(st->SaveZone(cachedHost, now - *c.age));
    }
    service.setZone("eu", "https://zone.example:8443");
    // The double keeps the requests of earlier rows, so only the difference counts.
    const std::size_t before = service.requests("/zone").size();
    std::vector<std::string> notes;
    // The probe goes to the default base, so a dead one makes it fail without touching the double.
    const std::string defaultBase = c.probeUp ? service.base() : deadBase;
    const std::string got =
        resolveAPIBase(ctx, defaultBase, *st, [&](const std::string& n) { notes.push_back(n); });
    EXPECT_EQ(got, c.want);
    // A probe of the dead base leaves no request to count; in those rows the note shows that it
    // was tried.
    EXPECT_EQ(service.requests("/zone").size() - before, c.probeUp && c.probed ? 1u : 0u);
    if (c.note.empty()) {
      EXPECT_TRUE(notes.empty());
    } else {
      // One note for each resolution, even when the probe failed and an old entry was used.
      ASSERT_EQ(notes.size(), 1u);
      EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
      if (!c.probeUp) {
        EXPECT_TRUE(notes[0].starts_with("api: zone probe failed (network error: ")) << notes[0];
      }
    }
    if (c.probeUp) {
      const auto saved = st->LoadZone();
      ASSERT_TRUE(saved);
      // The store keeps host and port without the scheme, stamped with its own clock.
      EXPECT_EQ(saved->Host, "zone.example:8443");
      EXPECT_EQ(saved->At, 1'800'000'000);
    } else if (c.age) {
      // A failed probe must not make the entry look younger. With an age of 25 hours, which is
      // 90,000 seconds, the time stays 1,799,910,000.
      EXPECT_EQ(st->LoadZone()->At, 1'800'000'000 - std::chrono::seconds(*c.age).count());  // untouched
    }
  }
}

TEST_F(ApiTest, RefusedZoneFallsBackOnceToTheDefault) {
  TempDir data;
  auto st = store::Open(data.path());
  ASSERT_TRUE(st) << st.error().text();
  // Puts a zone file in place, so that its absence further down shows the fallback removed it.
  ASSERT_TRUE(st->SaveZone("127.0.0.1:1", st->now()));
  // Kept in a variable because the note has to name this very port.
  const std::string zoneBase = closedBase();
  int resolves = 0;
  std::vector<std::string> notes;
  client.Resolve = [&](const Context&, const std::string&) {
    ++resolves;
    return zoneBase + "/";
  };
  // Wires the hook to the real fallBack, so the test covers both its effects: the cleared cache
  // and the note.
  client.OnFallback = [&](const std::string& failed, const std::string& next) {
    fallBack(*st, failed, next, [&](const std::string& n) { notes.push_back(n); });
  };
  service.push("GET", "/api/v1/x/y", Reply::json(200, R"({"ok":1})"));
  auto r = client.requestJSON(ctx, "GET", "/api/v1/x/y", std::nullopt, "");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(service.requests("/api/v1/x/y").size(), 1u);  // the third attempt, on the default base
  EXPECT_EQ(client.CurrentBase(), service.base());
  EXPECT_FALSE(st->Exists(store::kZoneFile));
  ASSERT_EQ(notes.size(), 1u);
  // The note carries hosts without scheme, and the count of 2 matches the two tries on the zone
  // base before the default is used.
  EXPECT_EQ(notes[0], "api: " + HostOf(zoneBase) + " unreachable (2 connection failures), falling back to " +
                          HostOf(service.base()));

  // Pinned: later calls stay on the default, Resolve is not asked again.
  ASSERT_TRUE(client.requestJSON(ctx, "GET", "/zone", std::nullopt, ""));
  EXPECT_EQ(resolves, 1);
}

TEST_F(ApiTest, ConnectionFailureBookkeeping) {
  // Against a zone base: two tries, then the fallback; the default itself is final at once.
  const std::string zone = "https://zone.example";
  int fallbacks = 0;
  client.Resolve = [&](const Context&, const std::string&) { return zone; };
  client.OnFallback = [&](const std::string&, const std::string&) { ++fallbacks; };
  // Makes the zone the current base, without which its failures would count as those of a stale
  // base. The failures are then reported by hand, so nothing here connects to zone.example.
  client.resolveBase(ctx);
  EXPECT_TRUE(client.noteConnFailure(zone));
  client.noteReached(zone);  // a reply resets the count
  EXPECT_TRUE(client.noteConnFailure(zone));
  EXPECT_EQ(fallbacks, 0);
  EXPECT_TRUE(client.noteConnFailure(zone));  // second in a row: fall back, try again
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(client.CurrentBase(), client.DefaultBase());
  EXPECT_FALSE(client.noteConnFailure(client.DefaultBase()));  // no fourth attempt
  EXPECT_TRUE(client.noteConnFailure(zone));  // a stale base: the caller retries on the current one
  EXPECT_EQ(fallbacks, 1);

  // Both bases refusing: the error after the third attempt.
  Client both(closedBase());
  int notes = 0;
  both.Resolve = [&](const Context&, const std::string&) { return closedBase(); };
  both.OnFallback = [&](const std::string&, const std::string&) { ++notes; };
  auto r = both.requestJSON(ctx, "GET", "/x", std::nullopt, "");
  EXPECT_TRUE(errorText(r).starts_with("network error: ")) << errorText(r);
  // One fallback for the whole request: failing on the default base must not trigger another.
  EXPECT_EQ(notes, 1);
}

TEST_F(ApiTest, RepliesAndDeadlinesAreNotConnectionFailures) {
  ServiceDouble zone{tls()};
  // Two replies are queued although only one may be fetched: a client that retried on 503 would
  // get an answer again, and the request count would be 2.
  zone.push("GET", "/api/v1/x/y", Reply::json(503, R"({"message":"busy"})"));
  zone.push("GET", "/api/v1/x/y", Reply::json(503, R"({"message":"busy"})"));
  int fallbacks = 0;
  client.Resolve = [&](const Context&, const std::string&) { return zone.base(); };
  client.OnFallback = [&](const std::string&, const std::string&) { ++fallbacks; };
  auto busy = client.requestJSON(ctx, "GET", "/api/v1/x/y", std::nullopt, "");
  EXPECT_EQ(errorText(busy), "[503] busy");
  EXPECT_EQ(zone.requests("/api/v1/x/y").size(), 1u);
  EXPECT_EQ(fallbacks, 0);

  Client late(service.base());
  late.Resolve = [&](const Context&, const std::string&) { return closedBase(); };
  late.OnFallback = [&](const std::string&, const std::string&) { ++fallbacks; };
  // The deadline has passed before the call starts. The zone base is dead as well, so the timeout
  // text shows that no connection failure was counted.
  auto expired =
      late.requestJSON(Context::background().withDeadline(http::Clock::now() - std::chrono::seconds(1)),
                       "GET", "/api/v1/x/y", std::nullopt, "");
  EXPECT_EQ(errorText(expired), "network error: request timed out");
  EXPECT_EQ(fallbacks, 0);
  // The default base was not tried either, although a fallback would have led there.
  EXPECT_TRUE(service.requests().empty());

  // A deadline is no connection failure either: one attempt, no fallback.
  Client onZone(closedBase());
  onZone.Resolve = [&](const Context&, const std::string&) { return service.base(); };
  onZone.OnFallback = [&](const std::string&, const std::string&) { ++fallbacks; };
  service.push("GET", "/slow", Reply{.hang = true});
  auto slow = onZone.requestJSON(Context::background().withTimeout(std::chrono::milliseconds(300)), "GET",
                                 "/slow", std::nullopt, "");
  EXPECT_EQ(errorText(slow), "network error: request timed out");
  EXPECT_EQ(service.requests("/slow").size(), 1u);
  EXPECT_EQ(fallbacks, 0);
}

// ---- Sign-in ---------------------------------------------------------------------------

TEST(ApiLogin, LoginResultTable) {
  struct Case {
    const char* name;
    const char* reply;
    std::string auth;
    std::optional<Challenge> challenge;
    std::string error;
  };
  // A data object hides the top level even when it is empty. The two-step challenge lasts 300
  // whatever the reply says, here 30, while the e-mail one takes 900 from the text "900"; there 0
  // falls back to 600, and a missing or negative resend wait to 60. A challenge without a ticket
  // is none, and its kind must be a string in exact case.
  const Case cases[] = {
      {"auth in data", R"({"data":{"auth_data":"AUTH-in-data-1"}})", "AUTH-in-data-1", std::nullopt, ""},
      {"auth at the top", R"({"auth_data":"AUTH-at-top-2"})", "AUTH-at-top-2", std::nullopt, ""},
      {"empty data hides the top", R"({"data":{},"auth_data":"AUTH-hidden-3"})", "", std::nullopt,
       "no auth token in login response"},
      {"two-step", R"({"data":{"two_factor":"verify","ticket":"T-two-step-1","expires_in":30}})", "",
       Challenge{"two_factor", "T-two-step-1", "", 300, 0}, ""},
      {"two-step without ticket", R"({"data":{"two_factor":"verify"}})", "", std::nullopt,
       "no auth token in login response"},
      {"e-mail",
       R"({"data":{"device_verify":"email","ticket":"T-mail-1","email":"d***@x.example","expires_in":"900"}})",
       "", Challenge{"email", "T-mail-1", "d***@x.example", 900, 60}, ""},
      {"e-mail defaults",
       R"({"data":{"device_verify":"email","ticket":"T-mail-2","expires_in":0,"resend_after":-5}})", "",
       Challenge{"email", "T-mail-2", "", 600, 60}, ""},
      {"setup", R"({"data":{"two_factor":"setup","ticket":"T-setup-1"}})", "", std::nullopt,
       "this account must finish setting up two-step verification on the website first"},
      {"a boolean is no word", R"({"data":{"two_factor":true,"ticket":"T-bool-1"}})", "", std::nullopt,
       "no auth token in login response"},
      {"case matters", R"({"data":{"device_verify":"Email","ticket":"T-case-1"}})", "", std::nullopt,
       "no auth token in login response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is dereferenced unchecked, so every reply in the table has to be valid JSON.
    auto r = loginResult(*json::parse(c.reply));
    if (!c.error.empty()) {
      EXPECT_EQ(errorText(r), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->AuthData, c.auth);
    ASSERT_EQ(r->Next.has_value(), c.challenge.has_value());
    if (c.challenge) {
      EXPECT_EQ(r->Next->Kind, c.challenge->Kind);
      EXPECT_EQ(r->Next->Ticket, c.challenge->Ticket);
      EXPECT_EQ(r->Next->MaskedEmail, c.challenge->MaskedEmail);
      EXPECT_EQ(r->Next->ExpiresIn, c.challenge->ExpiresIn);
      EXPECT_EQ(r->Next->ResendAfter, c.challenge->ResendAfter);
      EXPECT_EQ(scrub::Text(c.challenge->Ticket), "[redacted]");  // registered the moment it was read
    } else {
      EXPECT_EQ(scrub::Text(c.auth), "[redacted]");
    }
  }
  // Without a data member the top level is read, so the setup answer is recognised there too.
  auto setup = loginResult(*json::parse(R"({"two_factor":"setup"})"));
  ASSERT_FALSE(setup);
  EXPECT_TRUE(setup.error().is(ErrTwoFactorSetup));
  // Callers compare with the error value, not its text, so the identity has to last through a
  // wrap.
  EXPECT_TRUE(wrap("login", setup.error()).is(ErrTwoFactorSetup));
}

TEST(ApiLogin, ChallengeEndings) {
  struct Case {
    tavo::Error err;
    // Whether the user has to begin the sign-in again.
    bool ends;
    // Whether the ticket itself is lost. In this table a dead ticket also ends the challenge, but
    // not the other way round.
    bool dead;
  };
  // A 429, or a message about too many attempts, ends the challenge and leaves the ticket alive; a
  // reply that speaks of the ticket does both. Case does not matter, and messages outside ASCII
  // are recognised too. The word alone is not enough: with status 0, or in an error without a
  // status, it decides nothing.
  const Case cases[] = {
      {makeError(429, "too many requests"), true, false},
      {makeError(429, "slow"), true, false},
      {makeError(400, "Ticket expired"), true, true},
      {makeError(400, "ticket not found"), true, true},
      {makeError(403, "\u9a8c\u8bc1\u6b21\u6570\u8fc7\u591a"), true, false},
      {makeError(400, "\u7968\u636e\u65e0\u6548"), true, true},
      {makeError(400, "Too Many attempts"), true, false},
      {makeError(400, "invalid code"), false, false},
      {makeError(0, "network error: ticket host unreachable"), false, false},
      {tavo::Error("ticket"), false, false},
      {wrap("verify", makeError(400, "ticket gone")), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EndsChallenge(c.err), c.ends) << c.err.text();
    EXPECT_EQ(TicketDead(c.err), c.dead) << c.err.text();
  }
}

TEST_F(ApiTest, SignInConversation) {
  // With both checks switched on, one sign-in passes through all stages: password, two-step code,
  // e-mail code. The password holds the characters that the JSON writer escapes.
  service.addAccount(Account{.email = "amy@example.com",
                             .password = "pa<ss>&word",
                             .authData = "auth-amy-0123456789",
                             .twoFactor = "verify",
                             .newDeviceCheck = true,
                             .subscribeToken = "sub-amy-0123456789"});
  const Device dev{std::string(64, 'a'), "Linux \u00b7 box", "cli"};

  auto wrong = client.Login(ctx, "amy@example.com", "nope", dev);
  EXPECT_EQ(errorText(wrong), "[401] wrong email or password");

  auto first = client.Login(ctx, "amy@example.com", "pa<ss>&word", dev);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(first->Next);
  EXPECT_EQ(first->Next->Kind, "two_factor");
  // back() is the latest request; the attempt with the wrong password was recorded before it.
  const auto login = service.requests(service.passportPath("auth/login")).back();
  // Members go out sorted by name. The signs <, > and & are sent as six-character escapes, which a
  // raw string leaves as written, while the middle dot is sent as plain UTF-8.
  EXPECT_EQ(login.body, R"({"app_version":")" + ClientVersion() + R"(","device_id":")" + dev.ID +
                            R"(","device_name":"Linux · box","email":"amy@example.com",)"
                            R"("password":"pa\u003css\u003e\u0026word","platform":"cli","two_factor":1})");

  auto bad = client.VerifyLogin(ctx, *first->Next, "000000", dev);
  EXPECT_EQ(errorText(bad), "[400] invalid code");
  // A mistyped code leaves the challenge open, which is why the same ticket is used again below.
  EXPECT_FALSE(EndsChallenge(bad.error()));

  // The blank and the newline of a pasted code are trimmed, as the recorded body shows with plain
  // 123456.
  auto second = client.VerifyLogin(ctx, *first->Next, " 123456\n", dev);
  ASSERT_TRUE(second) << second.error().text();
  // The right code does not finish the sign-in: the new-device check answers with a second
  // challenge and another ticket.
  ASSERT_TRUE(second->Next);
  EXPECT_EQ(second->Next->Kind, "email");
  EXPECT_EQ(second->Next->MaskedEmail, "d***@example.com");
  EXPECT_EQ(second->Next->ExpiresIn, 600);
  // The two-step answer carries the device identifier beside code and ticket, whereas the e-mail
  // answer further down sends only those two. The challenge's kind chooses both path and body.
  const auto verify = service.requests(service.passportPath("auth/twoFactor/verify")).back();
  EXPECT_EQ(verify.body,
            R"({"code":"123456","device_id":")" + dev.ID + R"(","ticket":")" + first->Next->Ticket + "\"}");

  auto wait = client.ResendLoginCode(ctx, *second->Next);
  ASSERT_TRUE(wait) << wait.error().text();
  // The new wait in seconds until another code may be asked for, not a new challenge: the old
  // ticket stays in use.
  EXPECT_EQ(*wait, 60);
  EXPECT_EQ(service.requests(service.passportPath("auth/deviceVerify/resend")).back().body,
            R"({"ticket":")" + second->Next->Ticket + "\"}");

  auto done = client.VerifyLogin(ctx, *second->Next, "654321", dev);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->AuthData, "auth-amy-0123456789");
  EXPECT_EQ(service.requests(service.passportPath("auth/deviceVerify")).back().body,
            R"({"code":"654321","ticket":")" + second->Next->Ticket + "\"}");

  // The ticket is spent: the server says so, and that ends the challenge.
  auto again = client.VerifyLogin(ctx, *second->Next, "654321", dev);
  EXPECT_EQ(errorText(again), "[400] ticket not found");
  EXPECT_TRUE(TicketDead(again.error()));
  auto resend = client.ResendLoginCode(ctx, *second->Next);
  EXPECT_TRUE(TicketDead(resend.error()));

  // Trust is asked for only once there is auth data, which travels in the header while the body
  // describes the device alone.
  ASSERT_TRUE(client.TrustDevice(ctx, done->AuthData, dev));
  EXPECT_EQ(service.trustedDevices("amy@example.com"), std::vector<std::string>{dev.ID});
  const auto trust = service.requests(service.userPath("device/trust")).back();
  EXPECT_EQ(trust.header("authorization"), "auth-amy-0123456789");
  EXPECT_EQ(trust.body, R"({"app_version":")" + ClientVersion() + R"(","device_id":")" + dev.ID +
                            R"(","device_name":"Linux · box","platform":"cli"})");
}

TEST_F(ApiTest, DeviceWithoutIdentifierSendsNoDeviceMembers) {
  service.addAccount(Account{.email = "bo@example.com", .password = "pw", .authData = "auth-bo-0123456789"});
  // An empty identifier switches off the whole device description, although name and platform are
  // filled in.
  const Device none{"", "Linux · box", "cli"};
  auto r = client.Login(ctx, "bo@example.com", "pw", none);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->AuthData, "auth-bo-0123456789");
  // app_version is gone together with the three device members, but two_factor is still sent.
  EXPECT_EQ(service.requests(service.passportPath("auth/login")).back().body,
            R"({"email":"bo@example.com","password":"pw","two_factor":1})");
  auto trust = client.TrustDevice(ctx, "auth-bo-0123456789", none);
  // With no member to send, the body is the JSON text null and not an empty object.
  EXPECT_EQ(service.requests(service.userPath("device/trust")).back().body, "null");
}

// ---- Subscription ---------------------------------------------------------------------------

TEST_F(ApiTest, GetSubscribeAndTheGate) {
  service.addAccount(Account{.email = "cy@example.com", .password = "pw", .authData = "auth-cy-0123456789"});
  const std::string p = service.userPath("getSubscribe");
  // The pushed reply takes the place of the double's own answer for this one call.
  service.push(
      "GET", p,
      Reply::json(200,
                  R"({"data":{"subscribe_url":"https://sub.example/s/tok-cy-0123456789?token=q123456789",)"
                  R"("u":1073741824,"d":"2147483648","transfer_enable":0}})"));
  auto info = client.GetSubscribe(ctx, "auth-cy-0123456789");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->URL, "https://sub.example/s/tok-cy-0123456789?token=q123456789");
  // The upload is a number and the download a string, and both count: 1073741824 + 2147483648 =
  // 3221225472.
  EXPECT_EQ(info->Used(), 3221225472LL);
  EXPECT_EQ(info->TransferEnable, 0);
  // The reply has no expiry member, and a missing number reads as 0.
  EXPECT_EQ(info->ExpiredAt, 0);
  // The last part of the URL's path became a secret when the reply was read, so it is hidden in
  // other texts too, even without the URL around it.
  EXPECT_EQ(scrub::Text("see tok-cy-0123456789"), "see [redacted]");
  EXPECT_EQ(service.requests(p).back().header("authorization"), "auth-cy-0123456789");

  // data has to be an object: a list, or a URL at the top level, is refused as an unexpected
  // answer. An object that lacks the URL gets a message of its own.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"data":[{"subscribe_url":"https://sub.example/x"}]})", "unexpected getSubscribe response"},
      {R"({"subscribe_url":"https://sub.example/x"})", "unexpected getSubscribe response"},
      {R"({"data":{"u":1}})", "no subscribe_url in response"},
  };
  for (const auto& [reply, want] : bad) {
    service.push("GET", p, Reply::json(200, reply));
    EXPECT_EQ(errorText(client.GetSubscribe(ctx, "auth-cy-0123456789")), want) << reply;
  }

  ASSERT_TRUE(client.OpenSubscribe(ctx, "auth-cy-0123456789"));
  EXPECT_EQ(service.requests(service.userPath("openSubscribe")).back().method, "POST");
  // From here on the double rejects this auth value, so the same call that has just succeeded
  // gives a 401.
  service.expire("auth-cy-0123456789");
  auto gate = client.OpenSubscribe(ctx, "auth-cy-0123456789");
  ASSERT_FALSE(gate);
  EXPECT_EQ(gate.error().text(), "[401] token expired");
  EXPECT_TRUE(IsUnauthorized(gate.error()));
}

TEST_F(ApiTest, DownloadProfile) {
  const std::string profile =
      *testkit::readFile(std::string(TAVO_SOURCE_DIR) + "/tests/fixtures/api/profile.yaml");
  service.addAccount(Account{.email = "di@example.com", .subscribeToken = "tok-di-0123456789"});
  service.setProfile(profile);
  const std::string sub = service.base() + "/sub/tok-di-0123456789";

  struct Query {
    std::string url;
    bool tags;
    std::string sent;  // the query the server saw
  };
  // The flag is joined with "&" or starts the query, and is not added a second time when present.
  // Without tags the query is sent as it came. Blanks around the URL are trimmed.
  const Query queries[] = {
      {sub + "?token=x", true, "token=x&flag=tags"},
      {sub, true, "flag=tags"},
      {sub + "?a=1&flag=tags", true, "a=1&flag=tags"},
      {sub + "?token=x", false, "token=x"},
      {"  " + sub + "  ", false, ""},
  };
  for (const auto& q : queries) {
    SCOPED_TRACE(q.url);
    auto body = client.DownloadProfile(ctx, q.url, q.tags);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, profile);
    const auto seen = service.requests("/sub/tok-di-0123456789").back();
    EXPECT_EQ(seen.query, q.sent);
    EXPECT_EQ(seen.header("accept"), "text/yaml, application/yaml, */*");
    // What authorises the download is part of the URL; the header must not follow to a host that
    // only serves profiles.
    EXPECT_FALSE(seen.hasHeader("authorization"));
  }

  struct Case {
    const char* name;
    Reply reply;
    std::string want;  // error text, or "" for the profile
  };
  // A status of 200 is not enough: the text must also look like a profile. The other way round,
  // the 404 holds the word "proxies:" and still fails by its status. The redirect row ends at the
  // account's own path, where the profile is served.
  const Case cases[] = {
      {"base64 node list", Reply::text(200, "c3M6Ly9ZV1Z6TFRFeU9DMW5ZMjA2Y0dGemN3QDEuMi4zLjQ6NDQz\n"),
       "[200] subscription content is not a clash config"},
      {"white space only", Reply::text(200, " \n\t "), "[200] subscription download failed (HTTP 200)"},
      {"not found", Reply::text(404, "proxies: none here"), "[404] subscription download failed (HTTP 404)"},
      {"followed redirect", Reply::redirect(302, "/sub/tok-di-0123456789"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.push("GET", "/s/one", c.reply);
    auto body = client.DownloadProfile(ctx, service.base() + "/s/one", false);
    if (c.want.empty()) {
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_EQ(*body, profile);
    } else {
      EXPECT_EQ(errorText(body), c.want);
    }
  }

  // An unchanged count shows that both malformed URLs were refused before anything was sent.
  const std::size_t before = service.requests().size();
  EXPECT_EQ(errorText(client.DownloadProfile(ctx, "sub.example/s/tok", false)), "invalid subscribe url");
  EXPECT_EQ(errorText(client.DownloadProfile(ctx, "", false)), "invalid subscribe url");
  EXPECT_EQ(service.requests().size(), before);
  // Only HTTP and HTTPS: a subscription URL cannot make the client read a local file.
  EXPECT_EQ(errorText(client.DownloadProfile(ctx, "file:///etc/passwd", false)), "invalid subscribe url");
  // Another scheme with a host gets past the URL check and is refused by the transport instead,
  // hence the different text.
  EXPECT_EQ(errorText(client.DownloadProfile(ctx, "ftp://127.0.0.1/x", false)),
            "network error: unsupported protocol scheme \"ftp\"");
  // The comma operator queues the reply before the download runs. The empty 403 counts as
  // unauthorized just as one with a message does.
  auto unauthorized = (service.push("GET", "/s/two", Reply::text(403, "")),
                       client.DownloadProfile(ctx, service.base() + "/s/two", false));
  EXPECT_TRUE(IsUnauthorized(unauthorized.error()));
}

TEST_F(ApiTest, BodiesAreCutAtSixteenMiB) {
  // A profile over the cap is refused whole: cut, it could read as a smaller valid profile.
  // One of exactly the cap is taken, and a leading byte-order mark is dropped.
  const std::string bom = "\xEF\xBB\xBF";
  // "proxies:" and its newline are 9 bytes, so the second body is one byte over the cap and the
  // third exactly at it. These two rows would catch a comparison that is off by one.
  struct Case {
    std::string body;
    std::string want;  // the error, or "" for the body without its mark
  } cases[] = {
      {"proxies:\n" + std::string(kMaxReply + (1u << 20), '#'), "[200] subscription larger than 16 MiB"},
      {"proxies:\n" + std::string(kMaxReply - 9 + 1, '#'), "[200] subscription larger than 16 MiB"},
      {"proxies:\n" + std::string(kMaxReply - 9, '#'), ""},
      {bom + "proxies: []\nrules: [MATCH,DIRECT]\n", ""},
  };
  for (const auto& c : cases) {
    // With a Content-Length the size is known before the body, while a chunked one can only be
    // counted as it arrives. Both ways have to stop at the same byte.
    for (const bool chunked : {false, true}) {
      SCOPED_TRACE(std::to_string(c.body.size()) + (chunked ? " chunked" : " Content-Length"));
      Reply r = Reply::text(200, c.body, "application/octet-stream");
      r.chunked = chunked;
      service.push("GET", "/big", r);
      auto body = client.DownloadProfile(ctx, service.base() + "/big", false);
      if (!c.want.empty()) {
        EXPECT_EQ(errorText(body), c.want);
        continue;
      }
      ASSERT_TRUE(body) << body.error().text();
      EXPECT_EQ(*body, c.body.starts_with(bom) ? c.body.substr(bom.size()) : c.body);
    }
  }
  // An API reply cut short is not a JSON object any more.
  std::string json = R"({"data":{"pad":")" + std::string(kMaxReply, 'x') + "\"}}";
  service.push("GET", "/api/v1/x/big", Reply::json(200, json));
  auto r = client.requestJSON(ctx, "GET", "/api/v1/x/big", std::nullopt, "");
  EXPECT_TRUE(errorText(r).starts_with("[200] server returned non-JSON response: {\"data\":{\"pad\":\"xxx"))
      << errorText(r).substr(0, 200);
  // The error quotes only a short start of the 16 MiB, marked by the dots.
  EXPECT_TRUE(errorText(r).ends_with("..."));
}

TEST_F(ApiTest, NoSecretInAnyErrorText) {
  const std::string auth = "auth-secret-0123456789";
  const std::string token = "subtok-secret-0123456789";
  // Carries a secret twice, in the last part of the path and in a query value; both are searched
  // for on their own below.
  const std::string subURL = service.base() + "/sub/" + token + "?key=subkey-secret-01";
  service.addAccount(Account{.email = "ed@example.com",
                             .password = "pw",
                             .authData = auth,
                             .twoFactor = "verify",
                             .subscribeToken = token});
  auto step = client.Login(ctx, "ed@example.com", "pw", Device{});
  ASSERT_TRUE(step && step->Next) << errorText(step);
  const std::string ticket = step->Next->Ticket;
  std::vector<std::string> texts;
  // The server quoting secrets back, in a message, an errors object and an HTML page.
  service.push("POST", service.passportPath("auth/twoFactor/verify"),
               Reply::json(400, R"({"message":"ticket )" + ticket + R"( rejected"})"));
  texts.push_back(errorText(client.VerifyLogin(ctx, *step->Next, "1", Device{})));
  // The pushed refusal was used up by the call before, so this one reaches the double's own check
  // and the ticket still works.
  auto signedIn = client.VerifyLogin(ctx, *step->Next, "123456", Device{});
  ASSERT_TRUE(signedIn) << signedIn.error().text();
  ASSERT_EQ(signedIn->AuthData, auth);
  service.push("GET", service.userPath("getSubscribe"),
               Reply::json(200, R"({"data":{"subscribe_url":")" + subURL + R"("}})"));
  // This success is needed: reading the reply is what registers the URL's secrets, and the replies
  // after it quote them back.
  ASSERT_TRUE(client.GetSubscribe(ctx, auth));
  service.push("GET", service.userPath("getSubscribe"),
               Reply::json(422, R"({"errors":{"auth":[")" + auth + R"("]}})"));
  texts.push_back(errorText(client.GetSubscribe(ctx, auth)));
  service.push("POST", service.userPath("openSubscribe"),
               Reply::text(502, "<p>upstream " + subURL + " failed for " + auth + "</p>", "text/html"));
  texts.push_back(errorText(client.OpenSubscribe(ctx, auth)));
  service.push("POST", service.userPath("openSubscribe"), Reply::text(200, "not json " + token));
  texts.push_back(errorText(client.OpenSubscribe(ctx, auth)));
  // Transport failures of the download, whose URL carries the token.
  const std::string deadSub = "https://127.0.0.1:" + std::to_string(closedPort()) + "/sub/" + token;
  texts.push_back(errorText(client.DownloadProfile(ctx, deadSub, true)));
  // The bracket of the IPv6 address is never closed, so the target cannot be parsed. The error may
  // say that, but not repeat the Location, which holds the token.
  service.push("GET", "/sub/" + token, Reply::redirect(302, "http://[::1/" + token));
  texts.push_back(errorText(client.DownloadProfile(ctx, subURL, false)));

  // Guards the index used next: six failures were collected, and the last is the broken redirect.
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[5], "network error: redirect target invalid");
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    // A call that succeeded would pass the search below without proving anything.
    EXPECT_NE(t, "(no error)");
    for (const std::string& secret : {auth, token, ticket, subURL, std::string("subkey-secret-01")}) {
      EXPECT_EQ(t.find(secret), std::string::npos) << secret << " in " << t;
    }
  }
}

// Answers to the sign-in, verification and subscription calls can carry secrets that are not
// registered for redaction yet (a damaged sign-in answer holds the auth data): their raw body
// is never quoted, whatever the status.
TEST_F(ApiTest, SecretAnswersAreNeverQuoted) {
  // Never handed out in a valid answer, so redaction does not know it. It stays hidden only if the
  // body is not quoted at all.
  const std::string planted = "planted-auth-0123456789";
  // Both closing braces are missing: the auth data is readable to the eye, but the text is no
  // JSON.
  const std::string damaged = R"({"data": {"auth_data": ")" + planted + R"(", "email": "x@example.com")";
  // Made by hand, since the double's replies are pushed and no real ticket is needed.
  const Challenge ch{.Kind = "email", .Ticket = "ticket-0123456789"};
  struct Call {
    const char* name;
    std::string method, path;
    std::function<std::string()> run;
  };
  const Call calls[] = {
      {"sign-in", "POST", service.passportPath("auth/login"),
       [&] { return errorText(client.Login(ctx, "x@example.com", "pw", Device{})); }},
      {"e-mail code", "POST", service.passportPath("auth/deviceVerify"),
       [&] { return errorText(client.VerifyLogin(ctx, ch, "123456", Device{})); }},
      {"subscription", "GET", service.userPath("getSubscribe"),
       [&] { return errorText(client.GetSubscribe(ctx, "auth-x-0123456789")); }},
  };
  struct Answer {
    const char* name;
    Reply reply;
    std::string want;
  };
  // The expected texts end where a quote would begin: the damaged 2xx gives the general sentence,
  // and the error page only its reason phrase.
  const Answer answers[] = {
      {"2xx cut short", Reply::text(200, damaged), "[200] server returned non-JSON response"},
      {"error page", Reply::text(502, "<p>" + damaged + "</p>", "text/html"), "[502] Bad Gateway"},
  };
  for (const auto& call : calls) {
    for (const auto& a : answers) {
      SCOPED_TRACE(std::string(call.name) + ", " + a.name);
      service.push(call.method, call.path, a.reply);
      const std::string got = call.run();
      // The exact text is compared first; the search for the planted value then names the leak
      // itself if the wording ever changes.
      EXPECT_EQ(got, a.want);
      EXPECT_EQ(got.find(planted), std::string::npos);
    }
  }
  // Other calls still quote what the server said.
  service.push("POST", "/api/v1/x/y", Reply::text(200, "ok"));
  EXPECT_EQ(errorText(client.requestJSON(ctx, "POST", "/api/v1/x/y", std::nullopt, "")),
            "[200] server returned non-JSON response: ok");
}

// The service relies on a 2xx for device trust: no content, or any body, is success.
TEST_F(ApiTest, DeviceTrustTakesAny2xx) {
  const Device dev{std::string(64, 'b'), "box", "cli"};
  const std::string p = service.userPath("device/trust");
  struct Case {
    const char* name;
    Reply reply;
    bool ok;
  };
  // The plain text and the null would be refused by requestJSON as non-JSON replies, so trust must
  // judge by the status alone.
  const Case cases[] = {
      {"204 without a body", Reply::text(204, ""), true},
      {"202 with text", Reply::text(202, "accepted"), true},
      {"200 null", Reply::json(200, "null"), true},
      {"200 object", Reply::json(200, "{}"), true},
      {"500", Reply::text(500, ""), false},
      {"401", Reply::json(401, R"({"message":"token expired"})"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.push("POST", p, c.reply);
    EXPECT_EQ(client.TrustDevice(ctx, "auth-z-0123456789", dev).has_value(), c.ok);
  }
}

// ---- Redirects of the sign-in, the device trust and the download ---------------------------

// Every redirect status against every kind of target, for each call that carries something
// secret. Same origin: followed as the status says. Another https origin: a GET is followed
// (a subscription served from a CDN), a 301/302/303 of a POST goes on as a GET without the
// body, a 307/308 that would repeat the body is refused. Plain http: always refused. A user
// name and password in the Location are never sent. What the far end received is checked on
// every row.
TEST_F(ApiTest, RedirectsNeverHandASecretToAnotherHost) {
  // Its certificate is trusted like that of service, so a refused redirect cannot be mistaken for
  // a TLS failure.
  ServiceDouble other{tls()};  // another https origin
  ServiceDouble plain;         // an http origin
  const std::string password = "pw-redirected-0123456789";
  const std::string ticket = "ticket-redirected-0123456789";
  const std::string auth = "auth-redirected-0123456789";
  const std::string code = "246810";
  const std::string subPath = "/sub/tok-redirected-0123456789";
  // One body serves all the POST calls: the sign-in steps read auth_data, the resend reads the
  // wait of 45, and the trust needs neither.
  const std::string answer = R"({"data":{"auth_data":"auth-moved-0123456789","resend_after":45}})";
  const Device dev{std::string(64, 'c'), "box", "cli"};

  struct Call {
    const char* name;
    std::string method, path;
    std::vector<std::string> secrets;  // what travels in the body or the Authorization header
    bool authorized;                   // sends the Authorization header
    std::function<std::string()> run;  // "" on success, else the error text
  };
  // Folds a result into one string: empty when it holds the expected value, "wrong answer" when it
  // holds another, else the error text.
  auto outcome = [](const auto& r, auto ok) {
    return r ? (ok(*r) ? std::string() : std::string("wrong answer")) : r.error().text();
  };
  const Call calls[] = {
      {"sign-in",
       "POST",
       service.passportPath("auth/login"),
       {password},
       false,
       [&] {
         return outcome(client.Login(ctx, "r@example.com", password, dev),
                        [](const LoginStep& s) { return s.AuthData == "auth-moved-0123456789"; });
       }},
      {"two-step code",
       "POST",
       service.passportPath("auth/twoFactor/verify"),
       {ticket, code},
       false,
       [&] {
         return outcome(client.VerifyLogin(ctx, Challenge{.Kind = "two_factor", .Ticket = ticket}, code, dev),
                        [](const LoginStep& s) { return s.AuthData == "auth-moved-0123456789"; });
       }},
      {"e-mail code",
       "POST",
       service.passportPath("auth/deviceVerify"),
       {ticket, code},
       false,
       [&] {
         return outcome(client.VerifyLogin(ctx, Challenge{.Kind = "email", .Ticket = ticket}, code, dev),
                        [](const LoginStep& s) { return s.AuthData == "auth-moved-0123456789"; });
       }},
      {"resend",
       "POST",
       service.passportPath("auth/deviceVerify/resend"),
       {ticket},
       false,
       [&] {
         return outcome(client.ResendLoginCode(ctx, Challenge{.Kind = "email", .Ticket = ticket}),
                        [](std::int64_t w) { return w == 45; });
       }},
      {"device trust",
       "POST",
       service.userPath("device/trust"),
       {auth},
       true,
       [&] {
         // Checked by hand because device trust returns no value that outcome could look at.
         auto st = client.TrustDevice(ctx, auth, dev);
         return st ? std::string() : st.error().text();
       }},
      {"download",
       "GET",
       subPath,
       {},
       false,
       [&] {
         return outcome(client.DownloadProfile(ctx, service.base() + subPath, false),
                        [](const std::string& b) { return b == "proxies: []\n"; });
       }},
  };

  enum class To { Same, SameWithUser, Other, OtherWithUser, Plain };
  const std::pair<To, const char*> targets[] = {{To::Same, "same origin"},
                                                {To::SameWithUser, "same origin with user:pw@"},
                                                {To::Other, "another https origin"},
                                                {To::OtherWithUser, "another https origin with user:pw@"},
                                                {To::Plain, "http://"}};
  const std::string userInfo = "user:pw-in-url-0123456789@";
  auto hostOf = [](const ServiceDouble& d) { return "127.0.0.1:" + std::to_string(d.port()); };

  int row = 0;
  for (const auto& call : calls) {
    for (const int status : {301, 302, 303, 307, 308}) {
      for (const auto& [to, toName] : targets) {
        SCOPED_TRACE(std::string(call.name) + ", " + std::to_string(status) + " to " + toName);
        // A path of its own for each of the 6 x 5 x 5 = 150 rows, so the requests found under it
        // belong to this row alone.
        const std::string path = "/moved/" + std::to_string(++row);
        const bool same = to == To::Same || to == To::SameWithUser;
        // The double the redirect leads to. For the same origin it is the one that sends the
        // redirect.
        ServiceDouble& far = same ? service : to == To::Plain ? plain : other;
        const std::string scheme = to == To::Plain ? "http://" : "https://";
        const bool withUser = to == To::SameWithUser || to == To::OtherWithUser;
        service.push(call.method, call.path,
                     Reply::redirect(status, scheme + (withUser ? userInfo : "") + hostOf(far) + path));

        // These two statuses repeat the method and the body; the other three turn a POST into a
        // GET without one.
        const bool keepsBody = status == 307 || status == 308;
        const bool hasBody = call.method == "POST";  // every POST here carries one
        // A 307 of the sign-in to the other origin is refused because it would repeat the
        // password. A 302 to the same place is followed as an empty GET, and so is a 307 of the
        // download, which has no body to give away.
        const bool followed = to != To::Plain && (same || !(keepsBody && hasBody));
        const std::string method = keepsBody ? call.method : "GET";
        if (followed) {
          // Queued only when the request is expected to arrive.
          far.push(method, path,
                   call.method == "GET" ? Reply::text(200, "proxies: []\n") : Reply::json(200, answer));
        }
        const std::string got = call.run();
        const auto seen = far.requests(path);
        if (!followed) {
          EXPECT_TRUE(seen.empty());
          // The refusal names the origin alone: neither the path nor the user name and password of
          // the Location appear in it.
          const std::string want =
              to == To::Plain
                  ? "network error: redirect to insecure URL refused: http://" + hostOf(far)
                  : "network error: redirect of the request body to another origin refused: https://" +
                        hostOf(far);
          EXPECT_EQ(got, want);
          continue;
        }
        EXPECT_EQ(got, "");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, method);
        // The body goes again only with a 307 or 308, and only to the same origin.
        if (keepsBody && same) {
          // Compared with the body of the first request, so it is repeated byte for byte.
          EXPECT_EQ(seen[0].body, service.requests(call.path).back().body);
        } else {
          EXPECT_EQ(seen[0].body, "");
        }
        // The sign-in's own Authorization stays with its origin; the user-info is never sent.
        EXPECT_EQ(seen[0].header("authorization"), call.authorized && same ? auth : "");
        for (const auto& [name, value] : seen[0].headers) {
          EXPECT_EQ(value.find("pw-in-url"), std::string::npos) << name;
          EXPECT_EQ(value.find("dXNlcjpwdy1pbi11cmw"), std::string::npos)
              << name;  // base64 of "user:pw-in-url"
        }
        if (!same) {
          for (const auto& secret : call.secrets) EXPECT_EQ(seen[0].body.find(secret), std::string::npos);
        }
      }
    }
  }
  // Neither wrong target ever heard a secret, whatever the row.
  for (const ServiceDouble* d : {&other, &plain}) {
    // Looks at all that arrived during the test and not just at the expected paths, so a stray
    // request is caught too.
    for (const auto& r : d->requests()) {
      for (const std::string& secret : {password, ticket, code, auth}) {
        EXPECT_EQ(r.body.find(secret), std::string::npos) << r.path;
        EXPECT_EQ(r.header("authorization").find(secret), std::string::npos) << r.path;
      }
    }
  }
  // Stronger than the search above: over plain http not even an empty request may go out.
  EXPECT_TRUE(plain.requests().empty());
}

// ---- Device identity ---------------------------------------------------------------------

TEST(ApiDevice, DeviceNameTable) {
  struct Case {
    std::string platform;
    std::string model;
    std::string host;
    std::string arch;
    std::string want;
  };
  // The model comes first, with white space folded, unless it is a maker's placeholder. Next is
  // the host name, unless it is localhost or repeats the platform in any case. The architecture is
  // last, with arm shown as armv7 and 386 as x86. The long host is cut to 56 characters, which
  // with the 8 of "Linux · " makes 64.
  const Case cases[] = {
      {"OpenWrt", "Xiaomi  Mi Router\nAX3000", "OpenWrt", "arm", "OpenWrt \u00b7 Xiaomi Mi Router AX3000"},
      {"OpenWrt", "Default string", "openwrt", "arm", "OpenWrt \u00b7 armv7"},
      {"OpenWrt", "To Be Filled By O.E.M.", "router-7", "arm64", "OpenWrt \u00b7 router-7"},
      {"Linux", "", " workstation-7 ", "amd64", "Linux \u00b7 workstation-7"},
      {"Linux", "", "localhost", "arm", "Linux \u00b7 armv7"},
      {"Merlin", "", "MERLIN", "386", "Merlin \u00b7 x86"},
      {"Linux", "", "linux", "riscv64", "Linux \u00b7 riscv64"},
      {"Linux", "", "", "", "Linux"},
      {"Linux", "", std::string(80, 'h'), "amd64", "Linux \u00b7 " + std::string(56, 'h')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(deviceName(c.platform, c.model, c.host, c.arch), c.want) << c.model << "/" << c.host;
  }
}

TEST(ApiDevice, PlatformAndNameFromTheSystemFiles) {
  TempDir openwrt;
  ::mkdir((openwrt / "etc").c_str(), 0755);
  ::mkdir((openwrt / "tmp").c_str(), 0755);
  ::mkdir((openwrt / "tmp/sysinfo").c_str(), 0755);
  ::mkdir((openwrt / "koolshare").c_str(), 0755);  // Merlin signs too: OpenWrt wins
  writeFile(openwrt / "etc/openwrt_release", "x");
  // The file ends with a newline, which must not reach the name.
  writeFile(openwrt / "tmp/sysinfo/model", "GL.iNet GL-MT3000\n");
  EXPECT_EQ(DevicePlatformAt(openwrt.path()), "openwrt");
  EXPECT_EQ(DeviceNameAt(openwrt.path(), "OpenWrt"), "OpenWrt \u00b7 GL.iNet GL-MT3000");

  TempDir merlin;
  ::mkdir((merlin / "koolshare").c_str(), 0755);
  writeFile(merlin / "model-ignored", "x");
  EXPECT_EQ(DevicePlatformAt(merlin.path()), "merlin");
  EXPECT_TRUE(DeviceNameAt(merlin.path(), "RT-AX86U").starts_with("Merlin \u00b7 "));

  TempDir desktop;
  // Without either system's signs the platform is "cli", not the "Linux" that PlatformNameAt gives
  // for such a root.
  EXPECT_EQ(DevicePlatformAt(desktop.path()), "cli");

  const Device none{"", "x", "cli"};
  // The identifier alone decides whether there are fields; the name and platform given here do not
  // matter.
  EXPECT_TRUE(none.fields().empty());
  const Device dev{std::string(64, 'f'), "Linux \u00b7 x", "cli"};
  const auto f = dev.fields();
  // Identifier, name, platform and, added by the client itself, the app version, which comes last
  // here although the bodies sent are sorted.
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[3], (std::pair<std::string, std::string>{"app_version", ClientVersion()}));
}

}  // namespace
}  // namespace tavo::api
