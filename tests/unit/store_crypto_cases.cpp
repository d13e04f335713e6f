// The sealed-file envelope and the machine-bound key.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "internal/store/store.h"
#include "store_testing.h"
#include "testkit/testkit.h"

namespace tavo::store {
namespace {

using testing::fileMode;
using testing::formatKey;
using testing::kMachineID;
using testing::Sandbox;
using testkit::readFile;
using testkit::writeFile;

const std::string kNotSealed = "not tavo-encrypted data";
const std::string kTooShort = "ciphertext too short";
const std::string kAuthFailed =
    "decrypt failed (wrong machine / corrupted): cipher: message authentication failed";

std::string errorOf(const Result<std::string>& r) {
  return r ? "opened" : r.error().text();
}

std::string keyText(const Store& st) {
  const auto k = st.key();
  return k ? std::string(k->begin(), k->end()) : "error: " + k.error().text();
}

TEST(StoreEnvelope, SizesAndFreshNonces) {
  Sandbox sb;
  for (const std::size_t n : {0u, 1u, 31u, 4096u, 70000u}) {
    SCOPED_TRACE(n);
    std::string plain(n, '\0');
    for (std::size_t i = 0; i < n; ++i) plain[i] = static_cast<char>(i * 7);
    const auto a = sb.st.encrypt(plain);
    const auto b = sb.st.encrypt(plain);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), n + 36);
    EXPECT_EQ(a->substr(0, 8), "TAVOENC1");
    EXPECT_NE(a->substr(8, 12), b->substr(8, 12)) << "nonce reused";
    EXPECT_EQ(sb.st.decrypt(*a).value_or("?"), plain);
    EXPECT_EQ(sb.st.decrypt(*b).value_or("?"), plain);
  }
}

// Every byte of a sealed file matters, and each kind of damage has its own message.
TEST(StoreEnvelope, EveryFlipAndCutIsRefused) {
  Sandbox sb;
  for (const std::string plain : {"", "hello"}) {
    const auto sealed = sb.st.encrypt(plain);
    ASSERT_TRUE(sealed);
    for (std::size_t i = 0; i < sealed->size(); ++i) {
      for (const unsigned char mask : {0x01, 0x80}) {
        std::string bad = *sealed;
        bad[i] = static_cast<char>(bad[i] ^ mask);
        EXPECT_EQ(errorOf(sb.st.decrypt(bad)), i < 8 ? kNotSealed : kAuthFailed) << "flip at " << i;
      }
    }
    for (std::size_t len = 0; len < sealed->size(); ++len) {
      const std::string want = len < 8 ? kNotSealed : len < 20 ? kTooShort : kAuthFailed;
      EXPECT_EQ(errorOf(sb.st.decrypt(sealed->substr(0, len))), want) << "cut to " << len;
    }
  }
}

// The magic is checked before anything else: reading a foreign file on a machine without an
// id must not create the key file.
TEST(StoreEnvelope, ForeignDataNeverCreatesTheKeyFile) {
  Sandbox sb(std::nullopt);
  const std::string inputs[] = {"",
                                "ABCDEFG",
                                "TAVOENC",
                                std::string("PK\x03\x04\x14\0\0\0", 8) + "zip",
                                "TAVOENC2" + std::string(40, 'x'),
                                "{\"email\": \"a@b\"}\n"};
  for (const auto& in : inputs) EXPECT_EQ(errorOf(sb.st.decrypt(in)), kNotSealed) << in;
  writeFile(sb.path("credentials.enc"), "{\"auth_data\": \"x\"}");
  EXPECT_EQ(errorOf(sb.st.readEncrypted("credentials.enc")), kNotSealed);
  EXPECT_FALSE(sb.st.Exists("enckey"));
}

// The device secret: the machine id when a usable one exists, else "dk:" + the key file.
TEST(StoreKey, DeviceSecretChoice) {
  if (!testing::diskBackedTemp())
    GTEST_SKIP() << "temporary files are memory-backed here: no machine id can be used";
  const std::string id(kMachineID);
  struct Case {
    const char* name;
    std::optional<std::string> etcID, dbusID, keyFile;
    std::string wantSecret;  // "dk:" + key file content when it starts with "dk:"
  };
  const Case cases[] = {
      {"id with a newline", id + "\n", std::nullopt, std::nullopt, id},
      {"id with blanks", "  " + id + " \t\n", std::nullopt, std::nullopt, id},
      {"16 characters are enough", "0123456789abcdef", std::nullopt, std::nullopt, "0123456789abcdef"},
      {"short id: the D-Bus one", "0123456789abcde", "dbus-id-0123456789", std::nullopt,
       "dbus-id-0123456789"},
      {"no id: a new key file", std::nullopt, "", std::nullopt, "dk:"},
      {"short ids: the existing key file, whatever its length", "short", "short too", "abc", "dk:abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb(std::nullopt);
    if (c.etcID) writeFile(sb.root + "/etc/machine-id", *c.etcID);
    if (c.dbusID) {
      std::filesystem::create_directories(sb.root + "/var/lib/dbus");
      writeFile(sb.root + "/var/lib/dbus/machine-id", *c.dbusID);
    }
    if (c.keyFile) writeFile(sb.path("enckey"), *c.keyFile);
    const std::string first = keyText(sb.st);
    std::string secret = c.wantSecret;
    if (secret.starts_with("dk:")) {
      const auto stored = readFile(sb.path("enckey"));
      ASSERT_TRUE(stored);
      if (!c.keyFile) {
        EXPECT_EQ(stored->size(), 32u);
        EXPECT_EQ(fileMode(sb.path("enckey")), 0600);
      }
      secret = "dk:" + *stored;
    } else {
      EXPECT_FALSE(sb.st.Exists("enckey"));
    }
    EXPECT_EQ(first, formatKey(secret));
    EXPECT_EQ(keyText(sb.st), first) << "key not stable";
  }
}

// An id regenerated at each boot would lock the files away after a restart.
TEST(StoreKey, IdOnTmpfsIsIgnored) {
  std::string shm = "/dev/shm/tavo-test-XXXXXX";
  if (::mkdtemp(shm.data()) == nullptr || !onVolatileFS(shm)) GTEST_SKIP() << "no tmpfs at /dev/shm";
  std::filesystem::create_directories(shm + "/etc");
  writeFile(shm + "/etc/machine-id", std::string(kMachineID) + "\n");
  EXPECT_EQ(machineID(shm), "");
  Sandbox sb(std::nullopt);
  Store st = sb.otherMachine(shm);
  EXPECT_NE(keyText(st), formatKey(kMachineID));
  EXPECT_TRUE(st.Exists("enckey"));
  testkit::removeTree(shm);
}

TEST(StoreKey, UnreadableKeyFileStopsEverySeal) {
  Sandbox sb(std::nullopt);
  ::mkdir(sb.path("enckey").c_str(), 0700);
  const std::string want = "refusing " + sb.path("enckey") + ": not a regular file";
  EXPECT_EQ(errorOf(sb.st.encrypt("x")), want);
  // Key derivation comes before the length check.
  EXPECT_EQ(errorOf(sb.st.decrypt("TAVOENC1")), want);
  const auto w = sb.st.writeEncrypted("sealed", "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), want);
  EXPECT_FALSE(sb.st.Exists("sealed"));
}

// The format itself, not only the round trip: a file sealed here opens with a decryption
// written from the published layout, and the other way round.
TEST(StoreEnvelope, PublishedFormat) {
  if (!testing::diskBackedTemp())
    GTEST_SKIP() << "temporary files are memory-backed here: no machine id can be used";
  Sandbox sb;
  const std::string key = formatKey(kMachineID);
  ASSERT_TRUE(sb.st.writeEncrypted("profile.enc", "proxies:\n  - name: a\n"));
  EXPECT_EQ(testing::openEnvelope(readFile(sb.path("profile.enc")).value_or(""), key).value_or("?"),
            "proxies:\n  - name: a\n");

  writeFile(sb.path("landing.enc"),
            testing::sealEnvelope(R"([{"name":"n","rawYaml":"y","relay":""}])", key, "0123456789ab"));
  const auto landing = sb.st.LoadLanding();
  ASSERT_TRUE(landing);
  ASSERT_EQ(landing->size(), 1u);
  EXPECT_EQ((*landing)[0].RawYAML, "y");
}

// A file sealed once and kept in the tree: what one build wrote, every later build opens.
TEST(StoreEnvelope, OpensTheKeptFixture) {
  if (!testing::diskBackedTemp())
    GTEST_SKIP() << "temporary files are memory-backed here: no machine id can be used";
  const std::string fixtures = TAVO_STORE_FIXTURES;
  Sandbox sb(readFile(fixtures + "/machine-id").value());
  std::filesystem::copy_file(fixtures + "/credentials.enc", sb.path("credentials.enc"));
  const std::string plain = readFile(fixtures + "/credentials.json").value();
  EXPECT_EQ(sb.st.readEncrypted("credentials.enc").value_or("?"), plain);

  auto c = sb.st.LoadCredentials();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Email, "fixture@example.org");
  EXPECT_EQ(c->SubscribeURL, "https://sub.example/api/v1/client/subscribe?token=fixture");
  // Saving the same record at the same time gives the same plaintext, byte for byte.
  sb.clock = TimePoint(std::chrono::seconds(c->SavedAt));
  ASSERT_TRUE(sb.st.SaveCredentials(*c));
  EXPECT_EQ(sb.st.readEncrypted("credentials.enc").value_or("?"), plain);
}

TEST(StoreEnvelope, AnotherMachineCannotOpen) {
  Sandbox here;
  Sandbox there("ffffffffffffffffffffffffffffffff");
  const auto sealed = here.st.encrypt("secret");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(errorOf(there.st.decrypt(*sealed)), kAuthFailed);
}

}  // namespace
}  // namespace tavo::store
