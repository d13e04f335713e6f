// The update command against a manifest served over HTTPS by the service double.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <filesystem>

#include "service.h"
#include "service_fixture.h"
#include "testkit/testkit.h"

namespace tavo {
namespace {

using testkit::runCli;
using testkit::RunOptions;

class UpdateTest : public e2e::ServiceTest {
 protected:
  RunOptions opts() const {
    RunOptions o;
    o.env = serviceEnv();
    o.env["TAVO_UPDATE_URL"] = " " + svc_->base() + "/manifest.json ";
    o.env["TAVO_DATA_DIR"] = dir_ / "data";
    return o;
  }
};

TEST_F(UpdateTest, NewerReleaseWithNotesAndMinimum) {
  svc_->setManifest(R"({"linux": {"version": "1.0.19", "url": "https://dl.example/tavo-1.0.19.tgz",
                      "notes": "Faster start\r\nFixes <b>", "min": "2.0"}})");
  const auto r = runCli({"update"}, opts());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "New version available: v1.0.19 (current v1.0.18)\n"
            "Download: https://dl.example/tavo-1.0.19.tgz\n"
            "Notes:\n  Faster start\n  Fixes <b>\n"
            "Install: extract the tarball and replace " +
                std::filesystem::canonical(testkit::cliPath()).string() +
                " with its tavo-cli, then `tavo-cli down && tavo-cli up`\n");
  EXPECT_EQ(r.err,
            "warning: v1.0.18 is below the minimum supported version; please upgrade to keep the service "
            "working\n");
  const auto reqs = svc_->requests("/manifest.json");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("accept"), "application/json");
  EXPECT_TRUE(reqs[0].header("user-agent").starts_with("TavoClientFor")) << reqs[0].header("user-agent");

  // The result is remembered in the run settings.
  const auto state = testkit::readFile(dir_ / "data/state.json");
  ASSERT_TRUE(state.has_value());
  EXPECT_NE(state->find("\"update_latest\": \"1.0.19\""), std::string::npos) << *state;
  EXPECT_NE(state->find("\"update_checked_at\": "), std::string::npos);

  const auto j = runCli({"update", "--json"}, opts());
  EXPECT_EQ(j.code, 0);
  EXPECT_EQ(j.out,
            "{\n  \"platform\": \"linux\",\n  \"current\": \"1.0.18\",\n  \"latest\": \"1.0.19\",\n"
            "  \"available\": true,\n  \"url\": \"https://dl.example/tavo-1.0.19.tgz\",\n"
            "  \"notes\": \"Faster start\\nFixes \\u003cb\\u003e\",\n  \"force\": true\n}\n");
}

TEST_F(UpdateTest, UpToDate) {
  // The suffix is dropped, so 1.0.18-rc1 counts as 1.0.18 and is not newer; the bad URL then
  // causes no error.
  svc_->setManifest(R"({"linux": {"version": "1.0.18-rc1", "url": "not even a url"}})");
  const auto r = runCli({"update"}, opts());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "tavo-cli v1.0.18 is up to date (TavoClientForLinux/v1.0.18)\n");
  const auto j = runCli({"--json", "update"}, opts());
  EXPECT_EQ(j.out,
            "{\n  \"platform\": \"linux\",\n  \"current\": \"1.0.18\",\n  \"latest\": \"1.0.18\",\n"
            "  \"available\": false,\n  \"force\": false\n}\n");
}

TEST_F(UpdateTest, Failures) {
  struct Case {
    doubles::Reply reply;
    std::string err;
  };
  // The ftp address fails here because 1.0.19 is newer, unlike the bad URL in UpToDate.
  const Case cases[] = {
      {doubles::Reply::json(404, "{}"), "error: update check failed: manifest HTTP 404\n"},
      {doubles::Reply::text(200, "<html>"), "error: update check failed: manifest is not valid JSON\n"},
      {doubles::Reply::json(200, R"({"linux": {"version": "1.0.18.1.2"}})"),
       "error: update check failed: manifest version invalid\n"},
      {doubles::Reply::json(200, R"({"linux": {"version": "1.0.19", "url": "ftp://dl.example/x"}})"),
       "error: update check failed: manifest download url invalid\n"},
  };
  for (const auto& c : cases) {
    svc_->push("GET", "/manifest.json", c.reply);
    const auto r = runCli({"update"}, opts());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(UpdateTest, UntrustedCertificateIsANetworkError) {
  RunOptions o = opts();
  // Neither trust location exists, so the double's certificate has no known issuer.
  o.env["SSL_CERT_FILE"] = dir_ / "nothing.pem";
  o.env["SSL_CERT_DIR"] = dir_ / "nothing";
  const auto r = runCli({"update"}, o);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("error: update check failed: network error: ")) << r.err;
}

}  // namespace
}  // namespace tavo
