// Geodata end to end: which files a start copies into the data directory (any name the core
// takes, in any case, from beside the executable), which rules need them, the warning exactly
// when a needed file is missing, and a start or reload that waits for the core's download and
// ends in an error that names geodata, the file and where it goes.
#include <filesystem>

#include "start_fixture.h"

namespace tavo {
namespace {

using namespace e2e;
using testkit::RunResult;

class GeodataTest : public StartTest {
 protected:
  void SetUp() override {
    StartTest::SetUp();
    // A copy of the program in a folder of its own: its directory and that directory's "core"
    // folder are the first places geodata is taken from.
    std::filesystem::create_directories(dir_ / "bin/core");
    std::filesystem::copy_file(testkit::cliPath(), dir_ / "bin/tavo-cli");
    ::chmod((dir_ / "bin").c_str(), 0755);
    ::chmod((dir_ / "bin/core").c_str(), 0755);
  }

  RunResult up(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv{dir_ / "bin/tavo-cli", "up", "--no-proxy"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto r = testkit::run(argv, options());
    outputs_ += r.out + r.err;
    return r;
  }

  // A profile of the fixture's nodes and groups with these rules (and top-level lines).
  static std::string profileWith(const std::string& rules, const std::string& top = "") {
    std::string p = kProfile;
    p = p.substr(0, p.find("rules:\n"));
    return top + p + "rules:\n" + rules + "  - MATCH,Proxy\n";
  }

  // The geodata-looking files of a folder, sorted (not the core's cache.db).
  static std::vector<std::string> geoFilesIn(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
      const std::string n = e.path().filename().string();
      std::string lower = n;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.ends_with(".mmdb") || lower.ends_with(".dat") || lower == "geoip.db" ||
          lower.ends_with(".metadb")) {
        names.push_back(n);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  void clearGeoFiles() {
    for (const std::string& d : {data(), dir_ / "bin", dir_ / "bin/core"}) {
      for (const auto& n : geoFilesIn(d)) std::filesystem::remove(d + "/" + n);
    }
  }

  std::string warning(const std::string& files, const std::string& by) {
    return "warning: " + files + " not found in " + data() + " (needed by " + by +
           "); mihomo will try to download it\n";
  }
};

// Which file each kind of rule needs, which names and cases count, where they are found, and the
// warning exactly when a needed file is nowhere.
TEST_F(GeodataTest, FilesNamesRulesAndPlaces) {
  struct Case {
    std::string name;
    std::string profile;
    std::vector<std::string> inData, besideExe, inCoreDir;  // files placed first
    std::vector<std::string> dataAfter;                     // the data directory's geodata after `up`
    std::string warnings;                                   // what `up` warns (no download wait here)
  };
  const std::string geoipRule = "  - GEOIP,CN,DIRECT\n";
  const std::string geositeRule = "  - GEOSITE,cn,DIRECT\n";
  const Case cases[] = {
      {"no rule needs geodata, none anywhere",
       profileWith("  - DOMAIN,a.example,DIRECT\n"),
       {},
       {},
       {},
       {},
       ""},
      {"GEOIP,LAN needs none", profileWith("  - GEOIP,LAN,DIRECT\n"), {}, {}, {}, {}, ""},
      {"Country.mmdb beside the executable",
       profileWith(geoipRule),
       {},
       {"Country.mmdb"},
       {},
       {"Country.mmdb"},
       ""},
      {"lower-case country.mmdb in its core folder",
       profileWith(geoipRule),
       {},
       {},
       {"country.mmdb"},
       {"country.mmdb"},
       ""},
      {"GEOIP.METADB already in the data directory",
       profileWith(geoipRule),
       {"GEOIP.METADB"},
       {"Country.mmdb"},
       {},
       {"GEOIP.METADB"},
       ""},
      {"the core's pick of two: Country.mmdb",
       profileWith(geoipRule),
       {},
       {"geoip.metadb", "Country.mmdb"},
       {},
       {"Country.mmdb"},
       ""},
      {"GEOSITE with geosite.dat", profileWith(geositeRule), {}, {"geosite.dat"}, {}, {"geosite.dat"}, ""},
      {"every kind is copied, needed or not",
       profileWith("  - DOMAIN,a.example,DIRECT\n"),
       {},
       {"GeoIP.dat", "GeoSite.dat"},
       {"ASN.mmdb", "geoip.db"},
       {"ASN.mmdb", "GeoIP.dat", "GeoSite.dat", "geoip.db"},
       ""},
      {"geodata-mode reads GeoIP.dat",
       profileWith(geoipRule, "geodata-mode: true\n"),
       {},
       {"GeoIP.dat"},
       {},
       {"GeoIP.dat"},
       ""},
      {"the DNS fallback filter",
       profileWith("", "dns: {enable: true, fallback: [8.8.8.8]}\n"),
       {},
       {},
       {"Country.mmdb"},
       {"Country.mmdb"},
       ""},
      {"nested in a logical rule",
       profileWith("  - AND,((NETWORK,TCP),(GEOSITE,cn)),DIRECT\n"),
       {},
       {},
       {"GeoSite.DAT"},
       {"GeoSite.DAT"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearGeoFiles();
    for (const auto& f : c.inData) testkit::writeFile(data() + "/" + f, "placeholder " + f);
    for (const auto& f : c.besideExe) testkit::writeFile(dir_ / "bin" + "/" + f, "beside " + f, 0644);
    for (const auto& f : c.inCoreDir) testkit::writeFile(dir_ / "bin/core" + "/" + f, "core dir " + f, 0644);
    svc_->setProfile(c.profile);
    const auto r = up();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, c.warnings);
    EXPECT_EQ(geoFilesIn(data()), c.dataAfter);
    for (const auto& f : c.besideExe) {
      if (std::find(c.dataAfter.begin(), c.dataAfter.end(), f) != c.dataAfter.end()) {
        EXPECT_EQ(testkit::readFile(data() + "/" + f), "beside " + f);
      }
    }
    ASSERT_EQ(cli({"down"}).code, 0);
  }
}

// A needed file that is nowhere: the warning names it and the data directory, the core's
// download is waited for (and said so after a few seconds), and the start ends in an error
// that names geodata and where to put the file; the running core keeps serving.
TEST_F(GeodataTest, AMissingFileIsWarnedAboutWaitedForAndNamed) {
  ASSERT_EQ(up().code, 0);
  const pid_t running = pidIn(data() + "/mihomo.pid");
  coreEnv_["STANDIN_GEODATA_WAIT_MS"] = "3500";
  const std::string cantDownload =
      "Get \"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/{}\": dial tcp: lookup "
      "github.com: i/o timeout\n";
  const auto url = [&](const std::string& file) {
    std::string s = cantDownload;
    return s.replace(s.find("{}"), 2, file);
  };

  svc_->setProfile(profileWith("  - GEOIP,CN,DIRECT\n"));
  const auto geoip = up();
  EXPECT_EQ(geoip.code, 1);
  EXPECT_EQ(geoip.err,
            warning("geoip.metadb or Country.mmdb", "GEOIP rules") +
                "waiting for mihomo to download geodata (geoip.metadb; it gives up after 90 s)...\n"
                "error: mihomo could not download geodata (geoip.metadb); put geoip.metadb or "
                "Country.mmdb in " +
                data() +
                ": mihomo refused the configuration: rules[0] [GEOIP,CN,DIRECT] error: can't "
                "download MMDB: " +
                url("geoip.metadb"));
  EXPECT_EQ(pidIn(data() + "/mihomo.pid"), running);
  EXPECT_FALSE(ended(running));

  // Two files at once, one of them for the DNS section; no wait long enough for the note.
  coreEnv_["STANDIN_GEODATA_WAIT_MS"] = "200";
  svc_->setProfile(
      profileWith("  - GEOSITE,cn,DIRECT\n", "geodata-mode: true\ndns: {fallback: [8.8.8.8]}\n"));
  const auto both = up();
  EXPECT_EQ(both.code, 1);
  EXPECT_EQ(both.err,
            warning("GeoIP.dat", "the DNS fallback filter") + warning("GeoSite.dat", "GEOSITE rules") +
                "error: mihomo could not download geodata (GeoIP.dat, GeoSite.dat); put GeoIP.dat and "
                "GeoSite.dat in " +
                data() +
                ": mihomo refused the configuration: rules[0] [GEOSITE,cn,DIRECT] error: can't "
                "download GeoSite.dat: " +
                url("geosite.dat"));
  EXPECT_FALSE(ended(running));

  // Put in place, the same profile starts without a word.
  testkit::writeFile(data() + "/geoip.dat", "placeholder");
  testkit::writeFile(dir_ / "bin/core/GEOSITE.dat", "placeholder", 0644);
  const auto fixed = up();
  EXPECT_EQ(fixed.code, 0) << fixed.err;
  EXPECT_EQ(fixed.err, "");
  expectNoSecrets();
}

// A link planted beside the executable in a folder other users can write is not followed; a
// folder only we (or root) can write is trusted with links.
TEST_F(GeodataTest, PlantedLinksAreNotFollowed) {
  testkit::writeFile(dir_ / "private.txt", "not geodata", 0600);
  ::symlink((dir_ / "private.txt").c_str(), (dir_ / "bin/Country.mmdb").c_str());
  ::chmod((dir_ / "bin").c_str(), 01777);
  svc_->setProfile(profileWith("  - GEOIP,CN,DIRECT\n"));
  const auto planted = up();
  EXPECT_EQ(planted.code, 1);
  EXPECT_TRUE(planted.err.starts_with(warning("geoip.metadb or Country.mmdb", "GEOIP rules"))) << planted.err;
  EXPECT_EQ(geoFilesIn(data()), std::vector<std::string>{});

  ::chmod((dir_ / "bin").c_str(), 0755);
  const auto trusted = up();
  EXPECT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_EQ(testkit::readFile(data() + "/Country.mmdb"), "not geodata");
}

}  // namespace
}  // namespace tavo
