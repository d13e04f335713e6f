// The persisted records: exact file forms, lenient loading and the load rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "store_testing.h"
#include "testkit/testkit.h"

namespace tavo::store {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;
using testkit::readFile;
using testkit::writeFile;

// Checks the store's persisted records by saving them through a Store, comparing the bytes on disk
// or inside the envelope with literal text, and loading them back. Most tests build their own
// Sandbox, whose store, data directory and clock stand apart from the real machine. Table cases
// plant a file, sealed with writeEncrypted or written raw, and then call one loader. The loaders
// differ in how they treat damage: state falls back to defaults, a device is replaced, a dead
// pending login is deleted, and rules and landing nodes report an error. Changing a key name, key
// order, indentation or error text breaks these tests.
const std::string kID64(64, 'a');

TEST(StoreCredentials, SaveForm) {
  Sandbox sb;
  Credentials c{.Email = "a@example.org",
                .AuthData = "tok<&>",
                .SubscribeURL = "https://s.example/x?a=1&b=2",
                .SavedAt = 5};
  ASSERT_TRUE(sb.st.SaveCredentials(c));
  EXPECT_EQ(c.SavedAt, sb.nowUnix()) << "the caller's record carries the save time";
  // A failed read turns into "?" through value_or, so it shows up as a plain mismatch with the
  // expected text. The same idiom serves in the other tests.
  EXPECT_EQ(sb.st.readEncrypted("credentials.enc").value_or("?"),
            "{\n"
            "  \"email\": \"a@example.org\",\n"
            "  \"auth_data\": \"tok\\u003c\\u0026\\u003e\",\n"
            "  \"subscribe_url\": \"https://s.example/x?a=1\\u0026b=2\",\n"
            "  \"saved_at\": 1700000000\n"
            "}\n");
  const auto back = sb.st.LoadCredentials();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AuthData, "tok<&>");
  EXPECT_TRUE(sb.st.LoggedIn());
}

// Whatever is wrong with the file, the one error that comes out is ErrNotLoggedIn itself.
TEST(StoreCredentials, LoadOnlyEverFailsWithNotLoggedIn) {
  // At most one of sealed and raw is set; with neither, no file is planted. The entries here are
  // regular files or absent. For a FIFO or a link at this name,
  // StoreFiles.HostileEntriesAreRefusedNotFollowed expects ErrNotRegular instead.
  struct Case {
    const char* name;
    std::optional<std::string> sealed;  // plaintext sealed into the file
    std::optional<std::string> raw;     // or raw bytes written as they are
    bool ok;
  };
  // Only auth_data and subscribe_url are required: the second case has no email and still loads.
  // Keys match in any case, unknown keys are ignored, and the last duplicate wins, so a token "t"
  // followed by "" counts as empty. One wrongly typed key rejects the whole record, even an
  // optional one such as saved_at; LoadState is more lenient.
  const Case cases[] = {
      {"complete", R"({"email":"a","auth_data":"t","subscribe_url":"u","unknown":[1]})", std::nullopt, true},
      {"keys in another case", R"({"Auth_Data":"t","SUBSCRIBE_URL":"u"})", std::nullopt, true},
      {"missing file", std::nullopt, std::nullopt, false},
      {"no subscribe_url", R"({"email":"a","auth_data":"t"})", std::nullopt, false},
      {"empty auth_data", R"({"auth_data":"","subscribe_url":"u"})", std::nullopt, false},
      {"later duplicate empties the token", R"({"auth_data":"t","subscribe_url":"u","auth_data":""})",
       std::nullopt, false},
      {"not JSON", "auth_data=t", std::nullopt, false},
      {"wrongly typed key", R"({"auth_data":"t","subscribe_url":"u","saved_at":"now"})", std::nullopt, false},
      {"a JSON array", R"([{"auth_data":"t","subscribe_url":"u"}])", std::nullopt, false},
      {"not sealed", std::nullopt, R"({"auth_data":"t","subscribe_url":"u"})", false},
      {"damaged seal", std::nullopt, "TAVOENC1" + std::string(40, 'x'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sandbox for each case keeps a file planted by an earlier one from deciding the
    // result, which matters above all for the missing file.
    Sandbox sb;
    if (c.sealed) {
      ASSERT_TRUE(sb.st.writeEncrypted("credentials.enc", *c.sealed));
    }
    if (c.raw) writeFile(sb.path("credentials.enc"), *c.raw);
    const auto got = sb.st.LoadCredentials();
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_TRUE(got.error() == ErrNotLoggedIn);
    }
    // LoggedIn has to agree with LoadCredentials, so a file that merely exists does not count as a
    // sign-in.
    EXPECT_EQ(sb.st.LoggedIn(), c.ok);
  }
}

TEST(StoreCredentials, ClearKeepsDeviceAndSettings) {
  Sandbox sb;
  // With /dev/shm present under the sandbox root, WriteRuntime puts its file there. Without a
  // usable base it would fall back to the data directory, and the check of the runtime path at the
  // end would no longer cover a file outside it.
  std::filesystem::create_directories(sb.root + "/dev/shm");
  const std::vector<std::string> removed = {"credentials.enc",   "profile.enc",      "controller_secret",
                                            "login_pending.enc", "credentials.json", "profile.yaml",
                                            "runtime.yaml"};
  const std::vector<std::string> kept = {"device.enc",    "state.json", "custom_rules.json", "landing.enc",
                                         "api_zone.json", "mihomo.pid", "daemon.pid",        "mihomo.log"};
  // The content "x" is no valid record of any kind, so the sealed files and the secret have to go
  // by name, without being opened first. Only credentials.json needs real content, which is
  // written over the "x" below.
  for (const auto& n : removed) writeFile(sb.path(n), "x");
  for (const auto& n : kept) writeFile(sb.path(n), "x");
  // The plain legacy files go because the old client's sign-in is here.
  writeFile(sb.path("credentials.json"), R"({"auth_data":"t","subscribe_url":"u"})");
  const auto runtime = sb.st.WriteRuntime("secret: s\n");
  ASSERT_TRUE(runtime);
  EXPECT_TRUE(sb.st.ClearCredentials());
  for (const auto& n : removed) EXPECT_FALSE(sb.st.Exists(n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(sb.st.Exists(n)) << n;
  // A mode of -1 means that there is no entry at that path, so logout also took the runtime file
  // out of shared memory.
  EXPECT_EQ(testing::fileMode(*runtime), -1);
}

// Without the old client's sign-in, plain files of those names are the user's own (a data
// directory given as ".") and logout leaves them, as it leaves a foreign file a link points to.
TEST(StoreCredentials, ClearLeavesTheUsersFiles) {
  Sandbox sb;
  const std::string outside = sb.tmp / "outside";
  writeFile(outside, "not ours");
  writeFile(sb.path("profile.yaml"), "mine\n");
  writeFile(sb.path("runtime.yaml"), "mine too\n");
  // This JSON parses but has no auth_data, so it does not prove an old sign-in, and the three
  // plain files must survive.
  writeFile(sb.path("credentials.json"), R"({"email":"notes"})");
  ASSERT_EQ(::symlink(outside.c_str(), sb.path("profile.enc").c_str()), 0);
  // A secret of the store's own shows that the clearing really ran: it goes while the plain files
  // beside it stay.
  ASSERT_TRUE(sb.st.SaveControllerSecret("0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(sb.st.ClearCredentials());
  EXPECT_EQ(testkit::readFile(sb.path("profile.yaml")).value_or("?"), "mine\n");
  EXPECT_EQ(testkit::readFile(sb.path("runtime.yaml")).value_or("?"), "mine too\n");
  EXPECT_EQ(testkit::readFile(sb.path("credentials.json")).value_or("?"), R"({"email":"notes"})");
  // The link itself may go, but its target must be neither overwritten nor removed. Shredding
  // through the link would have destroyed these bytes.
  EXPECT_EQ(testkit::readFile(outside).value_or("?"), "not ours");
  EXPECT_FALSE(sb.st.Exists("profile.enc"));
  EXPECT_FALSE(sb.st.Exists("controller_secret"));
}

// The key depends on the trimmed, lower-cased address, so "ABC  " and "\t abc\n" both become "abc"
// and share one key. Stored trust lists hold these keys, so a change in the normalising or in the
// key itself would make existing entries stop matching.
TEST(StoreAccount, KeysAndTrust) {
  struct Case {
    const char* email;
    const char* key;
  };
  const Case cases[] = {
      {"ABC  ", "ba7816bf8f01cfea"},
      {"\t abc\n", "ba7816bf8f01cfea"},
      {"ÄBC", "6af7acc9ce244857"},  // lower case beyond ASCII: "äbc"
  };
  for (const auto& c : cases) EXPECT_EQ(AccountKey(c.email), c.key) << c.email;

  // TrustedFor holds account keys, not addresses; TrustedBy has to turn its argument into a key
  // before it searches. Trusted is left unset here, so the list alone gives the answer.
  const DeviceInfo d{.ID = kID64, .TrustedFor = {AccountKey("user@example.org")}};
  EXPECT_TRUE(d.TrustedBy("  User@Example.ORG "));
  EXPECT_FALSE(d.TrustedBy("other@example.org"));
  // An empty list trusts nobody, not even the empty address.
  EXPECT_FALSE(DeviceInfo{}.TrustedBy(""));
}

// The first LoadDevice in an empty directory creates and stores an id of 64 lower-case hex digits.
// The sealed JSON has no spaces and no final newline, and leaves out trusted and trusted_for while
// they are false and empty.
TEST(StoreDevice, IdIsKeptAndFormIsCompact) {
  Sandbox sb;
  const auto first = sb.st.LoadDevice();
  ASSERT_TRUE(first.device);
  EXPECT_FALSE(first.err);
  EXPECT_TRUE(testing::lowerHex(first.device->ID, 64));
  EXPECT_EQ(sb.st.readEncrypted("device.enc").value_or("?"), R"({"id":")" + first.device->ID + R"("})");

  DeviceInfo d = *first.device;
  d.Trusted = true;
  d.TrustedFor = {"0123456789abcdef"};
  ASSERT_TRUE(sb.st.SaveDevice(d));
  EXPECT_EQ(sb.st.readEncrypted("device.enc").value_or("?"),
            R"({"id":")" + d.ID + R"(","trusted":true,"trusted_for":["0123456789abcdef"]})");
  const auto again = sb.st.LoadDevice();
  ASSERT_TRUE(again.device);
  EXPECT_EQ(again.device->ID, d.ID);
  EXPECT_TRUE(again.device->Trusted);
  EXPECT_EQ(again.device->TrustedFor, d.TrustedFor);
}

// A device file that does not open, or holds a malformed id, is replaced at once by a new
// id with an empty trust list.
TEST(StoreDevice, UnusableFileIsReplaced) {
  struct Case {
    const char* name;
    std::optional<std::string> sealed, raw;
  };
  // The malformed ids carry a trust list, so a list taken over from a rejected record would be
  // noticed. Other cases hold the well-formed kID64 in a record that is unusable for another
  // reason, and that id must not be rescued from it.
  const Case cases[] = {
      {"upper-case id", R"({"id":")" + std::string(64, 'A') + R"(","trusted_for":["k"]})", std::nullopt},
      {"63 characters", R"({"id":")" + std::string(63, 'a') + R"(","trusted_for":["k"]})", std::nullopt},
      {"not JSON", "id=" + kID64, std::nullopt},
      {"wrongly typed trust list", R"({"id":")" + kID64 + R"(","trusted_for":"k"})", std::nullopt},
      {"sealed elsewhere", std::nullopt, "TAVOENC1" + std::string(60, 'z')},
      {"not sealed", std::nullopt, R"({"id":")" + kID64 + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (c.sealed) {
      ASSERT_TRUE(sb.st.writeEncrypted("device.enc", *c.sealed));
    }
    if (c.raw) writeFile(sb.path("device.enc"), *c.raw);
    const auto got = sb.st.LoadDevice();
    ASSERT_TRUE(got.device);
    EXPECT_FALSE(got.err);
    // Sixty-four 'A' in lower case would be exactly kID64, so this also catches an upper-case id
    // that is folded instead of rejected.
    EXPECT_NE(got.device->ID, kID64);
    EXPECT_TRUE(got.device->TrustedFor.empty());
    // If the new id were kept only in memory, the second load would make another one and the two
    // would differ. A failed second load gives an empty id, which differs as well.
    EXPECT_EQ(sb.st.LoadDevice().device.value_or(DeviceInfo{}).ID, got.device->ID)
        << "new id not written at once";
  }
}

TEST(StoreDevice, ReadFailureKeepsTheOldIdentity) {
  Sandbox sb;
  ::mkdir(sb.path("device.enc").c_str(), 0700);
  // A directory stands where the file belongs, so the content cannot be read at all. That is an
  // error with no device, unlike a readable but damaged file: making a new id here would change
  // the identity because of a read failure.
  const auto got = sb.st.LoadDevice();
  EXPECT_FALSE(got.device);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err->text(), "read device id: refusing " + sb.path("device.enc") + ": not a regular file");
}

// The first record has neither masked_email nor resend_at, and both keys are left out; the second
// shows them written. expires_at is written even when it is 0. Saving does not check the expiry: a
// record already 100 s past it is stored.
TEST(StorePending, FormAndGrace) {
  Sandbox sb;
  const std::int64_t now = sb.nowUnix();
  const PendingLogin p{.Email = "a@b", .Kind = "email", .Ticket = "t1", .ExpiresAt = now - 100};
  ASSERT_TRUE(sb.st.SavePendingLogin(p));
  EXPECT_EQ(sb.st.readEncrypted("login_pending.enc").value_or("?"),
            R"({"email":"a@b","kind":"email","ticket":"t1","expires_at":)" + std::to_string(now - 100) + "}");
  ASSERT_TRUE(sb.st.SavePendingLogin(
      {.Email = "a@b", .Kind = "k", .Ticket = "t", .MaskedEmail = "a***@b", .ExpiresAt = 0, .ResendAt = 7}));
  EXPECT_EQ(
      sb.st.readEncrypted("login_pending.enc").value_or("?"),
      R"({"email":"a@b","kind":"k","ticket":"t","masked_email":"a***@b","expires_at":0,"resend_at":7})");

  struct Case {
    const char* name;
    std::optional<std::string> sealed, raw;
    // Stands for both results: whether the load returns the record and whether the file is still
    // there afterwards.
    bool kept;
  };
  // Joins the strings without any JSON escaping, so ticket and email must not contain quotes or
  // backslashes.
  const auto rec = [](const std::string& ticket, const std::string& email, std::int64_t exp) {
    return R"({"email":")" + email + R"(","kind":"email","ticket":")" + ticket + R"(","expires_at":)" +
           std::to_string(exp) + "}";
  };
  // The grace is 120 s and includes its last second: now - 120 is kept, now - 121 is not. Zero or
  // a negative expiry means none. INT64_MAX must survive too, though adding the grace to it would
  // overflow.
  const Case cases[] = {
      {"100 s past expiry", rec("t", "a@b", now - 100), std::nullopt, true},
      {"120 s past expiry", rec("t", "a@b", now - 120), std::nullopt, true},
      {"121 s past expiry", rec("t", "a@b", now - 121), std::nullopt, false},
      {"no expiry", rec("t", "a@b", 0), std::nullopt, true},
      {"negative expiry", rec("t", "a@b", -5), std::nullopt, true},
      {"expiry at the top of the range", rec("t", "a@b", INT64_MAX), std::nullopt, true},
      {"empty ticket", rec("", "a@b", 0), std::nullopt, false},
      {"empty email", rec("t", "", 0), std::nullopt, false},
      {"not JSON", "ticket", std::nullopt, false},
      {"wrongly typed expiry", R"({"email":"a","ticket":"t","expires_at":"soon"})", std::nullopt, false},
      {"fractional expiry", R"({"email":"a","ticket":"t","expires_at":1.5})", std::nullopt, false},
      {"not sealed", std::nullopt, rec("t", "a@b", 0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expiry times were worked out from the outer sandbox's clock, so the cases at 120 and 121
    // s need this sandbox's clock to agree with it to the second.
    Sandbox box;
    if (c.sealed) {
      ASSERT_TRUE(box.st.writeEncrypted("login_pending.enc", *c.sealed));
    }
    if (c.raw) writeFile(box.path("login_pending.enc"), *c.raw);
    const auto got = box.st.LoadPendingLogin();
    EXPECT_EQ(got.has_value(), c.kept);
    if (!got) {
      // A dead or damaged record gives the same kind of error as a missing file, so a caller has
      // just one case of no pending login to handle.
      EXPECT_TRUE(isNotExist(got.error())) << got.error().text();
    }
    EXPECT_EQ(box.st.Exists("login_pending.enc"), c.kept) << "a dead record is shredded";
  }

  Sandbox empty;
  const auto none = empty.st.LoadPendingLogin();
  ASSERT_FALSE(none);
  EXPECT_TRUE(isNotExist(none.error()));
}

// SaveZone is given its time and stores it in whole seconds, as compact JSON without a final
// newline.
TEST(StoreZone, FormLoadAndFreshness) {
  Sandbox sb;
  ASSERT_TRUE(sb.st.SaveZone("api.example:8443", sb.clock));
  EXPECT_EQ(readFile(sb.path("api_zone.json")).value_or("?"),
            R"({"host":"api.example:8443","at":1700000000})");
  const auto z = sb.st.LoadZone();
  ASSERT_TRUE(z);
  EXPECT_EQ(z->Host, "api.example:8443");
  EXPECT_EQ(z->At, 1700000000);

  // An empty host or a wrongly typed time makes the whole record unusable; no part of it is
  // returned.
  for (const std::string bad : {"{", R"({"host":""})", R"({"host":"h","at":"x"})", "[]"}) {
    writeFile(sb.path("api_zone.json"), bad);
    EXPECT_FALSE(sb.st.LoadZone()) << bad;
  }
  ASSERT_TRUE(sb.st.ClearZone());
  EXPECT_FALSE(sb.st.LoadZone());
  EXPECT_TRUE(sb.st.ClearZone()) << "clearing twice is fine";

  const TimePoint now = sb.clock;
  struct Case {
    const char* name;
    TimePoint at;
    TimePoint now;
    bool fresh;
  };
  // Fresh means an age of at least zero and strictly below the limit. At now - 24h + 1s, read at
  // now + 999ms, the age is 23:59:59.999 and passes; exactly 24 h fails. In the last case the age
  // is -0.5 s, which rounding toward zero would turn into 0 and wrongly accept.
  const Case cases[] = {
      {"23 h 59 min old", now - 23h - 59min, now, true},
      {"24 h old exactly", now - 24h, now, false},
      {"24 h and a fraction of a second", now - 24h, now + 500ms, false},
      {"23 h 59 min 59 s and a fraction", now - 24h + 1s, now + 999ms, true},
      {"saved this instant", now, now, true},
      {"one minute in the future", now + 1min, now, false},
      {"one second in the future", now + 1s, now + 500ms, false},
  };
  for (const auto& c : cases) {
    // At holds whole seconds only, so the cases put their fractions into the now column, where
    // they are not lost.
    const ZoneCache zc{
        .Host = "h", .At = std::chrono::duration_cast<std::chrono::seconds>(c.at.time_since_epoch()).count()};
    EXPECT_EQ(zc.Fresh(c.now, 24h), c.fresh) << c.name;
  }
  // Extreme stored times must give false without overflowing, whether in the subtraction or in a
  // conversion to the clock's finer units.
  EXPECT_FALSE((ZoneCache{.Host = "h", .At = INT64_MIN}).Fresh(now, 24h));
  EXPECT_FALSE((ZoneCache{.Host = "h", .At = INT64_MAX}).Fresh(now, 24h));
}

// A wrongly typed key is skipped and the others still taken; a file that is not JSON at all
// leaves every default.
TEST(StoreState, LenientLoad) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string mode, dnsMode, node;
    bool tun;
    std::vector<std::string> servers;
  };
  // Damage to the syntax and damage to one key differ. The trailing comma discards the whole file,
  // so mode stays "rule" although "global" was already read, while a tun of "yes" costs only tun.
  // Null counts as absent. In the server list the stray 2 becomes an empty string and keeps its
  // place, giving three entries.
  const Case cases[] = {
      {"missing", std::nullopt, "rule", "auto", "", false, {}},
      {"not JSON", "mode: global", "rule", "auto", "", false, {}},
      {"syntax error after good keys", R"({"mode":"global","node":"n",})", "rule", "auto", "", false, {}},
      {"empty mode", R"({"mode":""})", "rule", "auto", "", false, {}},
      {"wrongly typed tun", R"({"mode":"global","tun":"yes","node":"n"})", "global", "auto", "n", false, {}},
      {"wrongly typed mode", R"({"mode":1,"tun":true})", "rule", "auto", "", true, {}},
      {"keys in another case, unknown keys",
       R"({"MODE":"direct","Dns_Mode":"custom","other":{"a":[1]}})",
       "direct",
       "custom",
       "",
       false,
       {}},
      {"later duplicate wins", R"({"mode":"global","mode":"direct"})", "direct", "auto", "", false, {}},
      {"nulls leave defaults",
       R"({"mode":null,"tun":null,"dns_servers":null})",
       "rule",
       "auto",
       "",
       false,
       {}},
      {"server list with a stray number",
       R"({"dns_servers":["1.1.1.1",2,"8.8.8.8"]})",
       "rule",
       "auto",
       "",
       false,
       {"1.1.1.1", "", "8.8.8.8"}},
      {"a JSON array", R"([{"mode":"global"}])", "rule", "auto", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    if (c.file) writeFile(sb.path("state.json"), *c.file);
    // LoadState returns a State and not a result, so a caller sees the defaults and is not told
    // that the file was missing or bad.
    const State s = sb.st.LoadState();
    EXPECT_EQ(s.Mode, c.mode);
    EXPECT_EQ(s.DNSMode, c.dnsMode);
    EXPECT_EQ(s.Node, c.node);
    EXPECT_EQ(s.Tun, c.tun);
    EXPECT_EQ(s.DNSServers, c.servers);
  }
}

TEST(StoreState, SaveForm) {
  Sandbox sb;
  // Loading from an empty directory gives the defaults. Saving them shows which keys are always
  // written, such as an empty node and a false tun, and which appear only when set, such as
  // redir_port, stack and dns_servers.
  ASSERT_TRUE(sb.st.SaveState(sb.st.LoadState()));
  EXPECT_EQ(readFile(sb.path("state.json")).value_or("?"),
            "{\n"
            "  \"mode\": \"rule\",\n"
            "  \"node\": \"\",\n"
            "  \"tun\": false,\n"
            "  \"transparent\": false,\n"
            "  \"allow_lan\": false,\n"
            "  \"no_proxy\": false,\n"
            "  \"tags\": false,\n"
            "  \"proxy_set\": false,\n"
            "  \"dns_mode\": \"auto\"\n"
            "}\n");

  // The fields have values that differ from their defaults, so the optional keys appear and their
  // place in the order is fixed too. The node name stays as UTF-8 in the file and is not escaped.
  const State full{.Mode = "global",
                   .Node = "香港 01",
                   .Tun = true,
                   .Transparent = true,
                   .RedirPort = 7892,
                   .RedirListen = "0.0.0.0",
                   .TProxyPort = 7893,
                   .RealIPDNS = true,
                   .Stack = "system",
                   .AllowLAN = true,
                   .NoProxy = true,
                   .Tags = true,
                   .MainGroup = "Proxy",
                   .ProxySet = true,
                   .DNSMode = "custom",
                   .DNSServers = {"1.1.1.1", "8.8.8.8"},
                   .DNSNoHijack = true,
                   .UpdateCheckedAt = 1700000000,
                   .UpdateLatest = "1.0.19"};
  ASSERT_TRUE(sb.st.SaveState(full));
  EXPECT_EQ(readFile(sb.path("state.json")).value_or("?"),
            "{\n"
            "  \"mode\": \"global\",\n"
            "  \"node\": \"香港 01\",\n"
            "  \"tun\": true,\n"
            "  \"transparent\": true,\n"
            "  \"redir_port\": 7892,\n"
            "  \"redir_listen\": \"0.0.0.0\",\n"
            "  \"tproxy_port\": 7893,\n"
            "  \"real_ip_dns\": true,\n"
            "  \"stack\": \"system\",\n"
            "  \"allow_lan\": true,\n"
            "  \"no_proxy\": true,\n"
            "  \"tags\": true,\n"
            "  \"main_group\": \"Proxy\",\n"
            "  \"proxy_set\": true,\n"
            "  \"dns_mode\": \"custom\",\n"
            "  \"dns_servers\": [\n"
            "    \"1.1.1.1\",\n"
            "    \"8.8.8.8\"\n"
            "  ],\n"
            "  \"dns_no_hijack\": true,\n"
            "  \"update_checked_at\": 1700000000,\n"
            "  \"update_latest\": \"1.0.19\"\n"
            "}\n");
  const State back = sb.st.LoadState();
  EXPECT_EQ(back.Node, full.Node);
  EXPECT_EQ(back.RedirPort, 7892);
  EXPECT_EQ(back.DNSServers, full.DNSServers);
  EXPECT_EQ(back.UpdateCheckedAt, 1700000000);
  EXPECT_TRUE(back.DNSNoHijack);
}

TEST(StoreRules, SaveFormAndLoadRules) {
  Sandbox sb;
  ASSERT_TRUE(sb.st.SaveRules({}));
  EXPECT_EQ(readFile(sb.path("custom_rules.json")).value_or("?"), "[]\n");
  // The fallback list has one rule, so a failed load gives size 1 and cannot pass for the expected
  // empty list.
  EXPECT_EQ(sb.st.LoadRules().value_or(std::vector<Rule>{{"x"}}).size(), 0u);

  ASSERT_TRUE(sb.st.SaveRules(
      {{"DOMAIN-SUFFIX", "example.org", "DIRECT", true}, {"IP-CIDR", "10.0.0.0/8", "Proxy", false}}));
  // Rules always carry front, also when it is false; on loading it may be absent.
  EXPECT_EQ(readFile(sb.path("custom_rules.json")).value_or("?"),
            "[\n"
            "  {\n"
            "    \"type\": \"DOMAIN-SUFFIX\",\n"
            "    \"payload\": \"example.org\",\n"
            "    \"target\": \"DIRECT\",\n"
            "    \"front\": true\n"
            "  },\n"
            "  {\n"
            "    \"type\": \"IP-CIDR\",\n"
            "    \"payload\": \"10.0.0.0/8\",\n"
            "    \"target\": \"Proxy\",\n"
            "    \"front\": false\n"
            "  }\n"
            "]\n");

  struct Case {
    const char* name;
    std::string file;
    std::vector<std::string> payloads;  // of the rules kept, in order
    // Empty means that the load must succeed; otherwise it is the full error text.
    std::string err;
  };
  // A rule without a target, or with an empty one, is dropped quietly: of the payloads 1 to 4,
  // only 1 and 4 remain, in order. A wrong type fails the whole list instead. The messages follow
  // the wording of Go's JSON package and are compared in full.
  const Case cases[] = {
      {"incomplete elements dropped",
       R"([{"type":"A","payload":"1","target":"T"},{"type":"B","payload":"2","target":""},{"type":"C","payload":"3"},{"type":"D","payload":"4","target":"T","front":true}])",
       {"1", "4"},
       ""},
      {"null is an empty list", "null", {}, ""},
      {"not JSON", "[{", {}, "parse custom_rules.json: unexpected end of JSON input"},
      {"wrongly typed front",
       R"([{"type":"A","payload":"1","target":"T","front":"yes"}])",
       {},
       "parse custom_rules.json: json: cannot unmarshal string into Go struct field Rule.front of type bool"},
      {"an object",
       R"({"type":"A"})",
       {},
       "parse custom_rules.json: json: cannot unmarshal object into Go value of type []store.Rule"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one sandbox, which works because each write replaces the whole file before
    // the load.
    writeFile(sb.path("custom_rules.json"), c.file);
    const auto got = sb.st.LoadRules();
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    std::vector<std::string> payloads;
    for (const auto& r : *got) payloads.push_back(r.Payload);
    EXPECT_EQ(payloads, c.payloads);
  }

  Sandbox other;
  EXPECT_TRUE(other.st.LoadRules()) << "a missing file is an empty list";
  ::mkdir(other.path("custom_rules.json").c_str(), 0700);
  // A missing file is an empty list, but a directory in its place is an error, so unreadable rules
  // are not mistaken for no rules.
  const auto unreadable = other.st.LoadRules();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().text(),
            "refusing " + other.path("custom_rules.json") + ": not a regular file");
}

TEST(StoreLanding, FormAndUnreadableFile) {
  Sandbox sb;
  EXPECT_TRUE(sb.st.LoadLanding()) << "a missing file is an empty list";
  ASSERT_TRUE(sb.st.SaveLanding({}));
  EXPECT_EQ(sb.st.readEncrypted("landing.enc").value_or("?"), "[]");

  // The values are, in order, name, raw YAML, relay, position and after, as the JSON below shows.
  const std::vector<Landing> nodes = {{"home", "name: home\ntype: ss\npassword: p\n", "HK 01", "", ""},
                                      {"office", "type: socks5", "", "front", "home"}};
  ASSERT_TRUE(sb.st.SaveLanding(nodes));
  // In these raw literals \n is a backslash and an n, which is the JSON escape for the line breaks
  // in the node's YAML. relay is written even when empty, while position and after are left out.
  EXPECT_EQ(sb.st.readEncrypted("landing.enc").value_or("?"),
            R"([{"name":"home","rawYaml":"name: home\ntype: ss\npassword: p\n","relay":"HK 01"},)"
            R"({"name":"office","rawYaml":"type: socks5","relay":"","position":"front","after":"home"}])");

  ASSERT_TRUE(sb.st.writeEncrypted("landing.enc",
                                   R"([{"name":"a","rawYaml":"y"},{"name":"","rawYaml":"y"},{"name":"b"}])"));
  const auto kept = sb.st.LoadLanding();
  ASSERT_TRUE(kept);
  // The size must be certain before element 0 is read. Of the three entries only "a" has both a
  // name and a rawYaml; the other two are dropped.
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Name, "a");

  struct Case {
    const char* name;
    // Returns nothing because gtest's ASSERT macros need a void function. A failed ASSERT leaves
    // only the lambda, not the test.
    std::function<void(Sandbox&)> plant;
  };
  const Case cases[] = {
      {"sealed on another machine",
       [](Sandbox& s) {
         // The argument is the machine id of this second sandbox. A file sealed under it is a
         // proper envelope, yet cannot be opened under the id of the first.
         Sandbox elsewhere("eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee");
         ASSERT_TRUE(elsewhere.st.SaveLanding({{"n", "y", "", "", ""}}));
         writeFile(s.path("landing.enc"), readFile(elsewhere.path("landing.enc")).value());
       }},
      {"not JSON inside", [](Sandbox& s) { ASSERT_TRUE(s.st.writeEncrypted("landing.enc", "name: n")); }},
      {"not sealed", [](Sandbox& s) { writeFile(s.path("landing.enc"), "[]"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    c.plant(box);
    const std::string before = readFile(box.path("landing.enc")).value();
    const auto got = box.st.LoadLanding();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error() == ErrLandingUnreadable);
    // Unlike a bad device file, which is replaced on load, a bad landing file keeps its bytes
    // until the next save.
    EXPECT_EQ(readFile(box.path("landing.enc")).value_or("?"), before) << "the file stays in place";
    // The next save replaces it.
    ASSERT_TRUE(box.st.SaveLanding({{"n", "y", "", "", ""}}));
    EXPECT_EQ(box.st.LoadLanding().value_or(std::vector<Landing>{}).size(), 1u);
  }
}

TEST(StoreProfile, KeptByteForByte) {
  Sandbox sb;
  const auto missing = sb.st.LoadProfile();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
  // The explicit length is what keeps the NUL byte, since a string built from the bare literal
  // would end there. Carriage returns, bytes beyond ASCII and 100000 further characters would
  // reveal a change of text or a cut.
  const std::string profile =
      std::string("proxies:\r\n  - {name: \"\xe9\xa6\x99\", x: \0}\n", 33) + std::string(100000, 'p');
  ASSERT_TRUE(sb.st.SaveProfile(profile));
  EXPECT_EQ(sb.st.LoadProfile().value_or("?"), profile);
  writeFile(sb.path("profile.enc"), "proxies: []\n");
  // A plain profile under the sealed name is refused, not handed back as if it had been decrypted.
  EXPECT_EQ(sb.st.LoadProfile().error().text(), "not tavo-encrypted data");
}

// The stored secret is 32 lower-case hex digits and a newline; ExistingSecret returns it without
// the newline, and gives an empty string when there is no file.
TEST(StoreSecret, NewAndExisting) {
  Sandbox sb;
  EXPECT_EQ(sb.st.ExistingSecret(), "");
  const auto s = sb.st.NewControllerSecret();
  ASSERT_TRUE(s);
  EXPECT_TRUE(testing::lowerHex(*s, 32));
  EXPECT_EQ(readFile(sb.path("controller_secret")).value_or("?"), *s + "\n");
  EXPECT_EQ(sb.st.ExistingSecret(), *s);
  // A failed renewal falls back to the old secret through value_or, so it fails this check just as
  // a repeated secret would.
  EXPECT_NE(sb.st.NewControllerSecret().value_or(*s), *s) << "renewed at every start";

  struct Case {
    std::string file;
    std::string want;
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // Reading accepts more than writing produces: upper-case digits pass and come back unchanged,
  // and surrounding white space is trimmed. After that exactly 32 hex digits are needed, so 31, 33
  // or a final "g" give an empty string, the same answer as for a missing file.
  const Case cases[] = {
      {upper, upper},    {" \t" + upper + "\r\n", upper}, {upper.substr(0, 31), ""},
      {upper + "0", ""}, {upper.substr(0, 31) + "g", ""}, {"", ""},
  };
  for (const auto& c : cases) {
    writeFile(sb.path("controller_secret"), c.file);
    EXPECT_EQ(sb.st.ExistingSecret(), c.want) << c.file;
  }
}

}  // namespace
}  // namespace tavo::store
