// The login command against the service double over HTTPS: every road of the sign-in
// conversation (direct, two-step, new-device mail, both in a row), in a terminal and without
// one, the pending login between invocations, the files a sign-in leaves, and that no auth
// data, ticket or subscription token ever reaches standard output or standard error.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "platform/json/json.h"
#include "service.h"
#include "service_fixture.h"
#include "testkit/testkit.h"

extern char** environ;

namespace tavo {
namespace {

using testkit::RunOptions;
using testkit::RunResult;
using Env = std::map<std::string, std::optional<std::string>>;

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string withoutCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

// ---- A program on a pseudo-terminal -------------------------------------------------------

// Runs tavo-cli with a pseudo-terminal as its standard input, output and error, the way a
// person at a terminal runs it: input is echoed unless the program switches echo off.
class PtyRun {
 public:
  PtyRun(const std::vector<std::string>& args, const Env& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv(*e);
      if (const auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        vars[k] = *v;
      } else {
        vars.erase(k);
      }
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
    std::vector<std::string> argv{testkit::cliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cenv;
    for (auto& s : envStrings) cenv.push_back(s.data());
    cenv.push_back(nullptr);
    std::vector<char*> cargv;
    for (auto& s : argv) cargv.push_back(s.data());
    cargv.push_back(nullptr);

    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }

  ~PtyRun() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  bool started() const { return pid_ > 0 && master_ >= 0; }

  // Waits until `want` appears in the output after everything earlier expects consumed.
  testing::AssertionResult expect(std::string_view want) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      if (const auto at = out_.find(want, consumed_); at != std::string::npos) {
        consumed_ = at + want.size();
        return testing::AssertionSuccess();
      }
      if (eof_ || !readSome(deadline)) {
        return testing::AssertionFailure()
               << "waited for " << testing::PrintToString(std::string(want)) << "; the terminal shows:\n"
               << transcript();
      }
    }
  }

  // Types a line and presses Enter (a carriage return, as a terminal sends it).
  void send(std::string_view line) { type(std::string(line) + "\r"); }

  // Types the keys as they are.
  void type(std::string_view typed) {
    std::size_t off = 0;
    while (off < typed.size()) {
      const ssize_t n = ::write(master_, typed.data() + off, typed.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  // Waits until the program has switched the terminal's echo off. No event announces a
  // change of terminal settings, so this looks again each time output arrives or 10 ms pass.
  testing::AssertionResult waitEchoOff() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      termios t{};
      if (::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) == 0) return testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() > deadline) return testing::AssertionFailure() << "echo stayed on";
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) readOnce();
    }
  }

  // Reads the rest of the output and returns the exit code.
  int finish() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!eof_ && readSome(deadline)) {
    }
    int status = 0;
    if (!eof_) ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Everything the terminal showed, with the terminal's carriage returns taken out.
  std::string transcript() const { return withoutCR(out_); }

  pid_t pid() const { return pid_; }
  // True when the terminal echoes what is typed (read through the controlling side).
  bool echoOn() const {
    termios t{};
    return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  static constexpr auto kWait = std::chrono::seconds(30);

  bool readSome(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{master_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) return true;
    if (r <= 0) return false;
    readOnce();
    return true;
  }

  void readOnce() {
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      out_.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      eof_ = true;  // EIO: the program has closed its side of the terminal
    }
  }

  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  bool eof_ = false;
  std::string out_;
  std::size_t consumed_ = 0;
};

// ---- The fixture ------------------------------------------------------------------------

constexpr std::int64_t kGiB = 1024LL * 1024 * 1024;
// 2024-12-31 16:00 UTC: already 2025-01-01 in the zone the tests set (UTC+8).
constexpr std::int64_t kExpiry = 1735660800;

const std::string kTwoStepError =
    "error: two-step verification required: run `tavo-cli login` in a terminal, or finish within 5 minutes "
    "with "
    "`tavo-cli login --code <6-digit code or recovery code>`\n";
const std::string kNewDeviceError =
    "error: new device: a verification code was sent to d***@example.com (check the spam folder too); run "
    "`tavo-cli login` in a terminal, or finish within 10 minutes with `tavo-cli login --code <code>`\n";

class LoginTest : public e2e::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    svc_->setProfile("proxies: []\n");

    // Signs in at once; a plan with a limit and an end.
    account({.email = "alice@example.com",
             .authData = "auth-alice-5c1d0e7a94b2",
             .subscribeToken = "subtok-alice-8e3f61a0",
             .upload = kGiB / 2,
             .download = kGiB / 2,
             .transferEnable = 100 * kGiB,
             .expiredAt = kExpiry});
    // The same account typed in another letter case (the double compares addresses exactly).
    account({.email = "ALICE@Example.COM",
             .authData = "auth-alice-5c1d0e7a94b2",
             .subscribeToken = "subtok-alice-8e3f61a0"});
    account({.email = "bob@example.com",
             .authData = "auth-bob-77a0c3e91f64",
             .subscribeToken = "subtok-bob-2b9c4d17"});
    account({.email = "tfa@example.com",
             .authData = "auth-tfa-0b6e2d8c3a51",
             .twoFactor = "verify",
             .subscribeToken = "subtok-tfa-5a7e90c2"});
    account({.email = "dev@example.com",
             .authData = "auth-dev-9f2a4b6c8d01",
             .newDeviceCheck = true,
             .subscribeToken = "subtok-dev-c4e1f839"});
    account({.email = "both@example.com",
             .authData = "auth-both-3d5f7b9e1c2a",
             .twoFactor = "verify",
             .newDeviceCheck = true,
             .subscribeToken = "subtok-both-e02b6a4d"});
    account({.email = "setup@example.com",
             .authData = "auth-setup-6a8c0e2b4d7f",
             .twoFactor = "setup",
             .subscribeToken = "subtok-setup-71c3e5a9"});

    // A fresh zone answer, so that the first call prints no zone note of its own.
    auto opened = store::Open(dataDir());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    st_ = std::move(*opened);
    ASSERT_TRUE(st_->SaveZone("127.0.0.1:" + std::to_string(svc_->port()), std::chrono::system_clock::now()));
  }

  // No capture of this test may show a secret that the double handed out.
  void TearDown() override {
    std::vector<std::string> secrets = secrets_;
    for (const auto& t : svc_->issuedTickets()) secrets.push_back(t);
    for (const auto& [label, text] : captures_) {
      for (const auto& s : secrets) {
        EXPECT_EQ(text.find(s), std::string::npos) << label << " shows the secret " << s << ":\n" << text;
      }
    }
  }

  void account(doubles::Account a) {
    if (a.password.empty()) a.password = kPassword;
    secrets_.push_back(a.authData);
    secrets_.push_back(a.subscribeToken);
    svc_->addAccount(std::move(a));
  }

  std::string dataDir() const { return dir_ / "data"; }

  Env env() const {
    Env e = serviceEnv();
    e.insert({{"TAVO_DATA_DIR", dataDir()},
              {"HOME", dir_.path()},
              {"TZ", "XST-8"},
              {"TAVO_SEG_PASSPORT", std::nullopt},
              {"TAVO_SEG_USER", std::nullopt}});
    return e;
  }

  // tavo-cli with these words; standard input is the given text, or /dev/null.
  RunResult cli(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    RunOptions o;
    o.env = env();
    o.stdinText = std::move(input);
    RunResult r = testkit::runCli(args, o);
    std::string label;
    for (const auto& a : args) label += " " + a;
    captures_.emplace_back("stdout of" + label, r.out);
    captures_.emplace_back("stderr of" + label, r.err);
    return r;
  }

  // A sign-in with the password piped in.
  RunResult signIn(const std::string& email, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"login", "--email", email, "--password-stdin"};
    args.insert(args.end(), extra.begin(), extra.end());
    return cli(args, kPassword + "\n");
  }

  std::unique_ptr<PtyRun> terminal(const std::vector<std::string>& args) {
    auto t = std::make_unique<PtyRun>(args, env());
    EXPECT_TRUE(t->started());
    return t;
  }

  void keep(const PtyRun& t) { captures_.emplace_back("terminal", t.transcript()); }

  std::optional<store::PendingLogin> pending() const {
    auto p = st_->LoadPendingLogin();
    if (!p) return std::nullopt;
    return *p;
  }

  std::size_t count(std::string_view path) const { return svc_->requests(path).size(); }
  std::string passport(std::string_view e) const { return svc_->passportPath(e); }
  std::string user(std::string_view e) const { return svc_->userPath(e); }

  static inline const std::string kPassword = "  correct horse 42 ";  // blanks are part of it

  std::optional<store::Store> st_;
  std::vector<std::string> secrets_;
  std::vector<std::pair<std::string, std::string>> captures_;
};

std::string json(std::initializer_list<std::string> members) {
  std::string out = "{\n";
  bool first = true;
  for (const auto& m : members) {
    if (!first) out += ",\n";
    out += "  " + m;
    first = false;
  }
  return out + "\n}\n";
}

// ---- Direct sign-in and the files it leaves ---------------------------------------------------

TEST_F(LoginTest, DirectSignInLeavesCredentialsDeviceAndPlan) {
  const std::int64_t before = unixNow();
  const auto r = signIn(" alice@example.com ");
  const std::int64_t after = unixNow();
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Logged in as alice@example.com\nTraffic:   1.0 GB used of 100.0 GB\nExpires:   2025-01-01\n");
  EXPECT_EQ(r.err, "");

  // The password goes out exactly as piped (no trimming), with the stored device id.
  const auto logins = svc_->requests(passport("auth/login"));
  ASSERT_EQ(logins.size(), 1u);
  auto body = json::parse(logins[0].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("email")->text, "alice@example.com");
  EXPECT_EQ(body->find("password")->text, kPassword);

  // "credentials.enc": the record as JSON indented by two spaces plus a newline.
  const std::string url = svc_->base() + "/sub/subtok-alice-8e3f61a0";
  auto creds = st_->readEncrypted(store::kCredentialsFile);
  ASSERT_TRUE(creds.has_value()) << creds.error().text();
  const std::string head =
      "{\n  \"email\": \"alice@example.com\",\n  \"auth_data\": \"auth-alice-5c1d0e7a94b2\",\n"
      "  \"subscribe_url\": \"" +
      url + "\",\n  \"saved_at\": ";
  ASSERT_TRUE(creds->starts_with(head)) << *creds;
  ASSERT_TRUE(creds->ends_with("\n}\n")) << *creds;
  const std::int64_t savedAt = std::stoll(creds->substr(head.size()));
  EXPECT_GE(savedAt, before);
  EXPECT_LE(savedAt, after);

  // "device.enc": a 64-hex id, trusted for this account after the trust call, which carried
  // the auth data and the id that the sign-in sent.
  auto dev = st_->readEncrypted(store::kDeviceFile);
  ASSERT_TRUE(dev.has_value());
  auto devJSON = json::parse(*dev);
  ASSERT_TRUE(devJSON.has_value()) << *dev;
  const std::string id = devJSON->find("id")->text;
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_EQ(body->find("device_id")->text, id);
  EXPECT_EQ(*dev,
            "{\"id\":\"" + id + "\",\"trusted_for\":[\"" + store::AccountKey("alice@example.com") + "\"]}");
  const auto trust = svc_->requests(user("device/trust"));
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(trust[0].header("authorization"), "auth-alice-5c1d0e7a94b2");
  EXPECT_EQ(svc_->trustedDevices("alice@example.com"), std::vector<std::string>{id});

  // The gate was opened, and nothing is left pending.
  EXPECT_EQ(count(user("openSubscribe")), 1u);
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));

  // Under --json only the reply object.
  const auto j = signIn("alice@example.com", {"--json"});
  EXPECT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out, json({"\"email\": \"alice@example.com\"", "\"ok\": true"}));
  EXPECT_EQ(j.err, "");
}

TEST_F(LoginTest, DeviceIsTrustedOncePerAccount) {
  // A refused trust call is not remembered (and not shown), so the next sign-in asks again.
  svc_->push("POST", user("device/trust"), doubles::Reply::json(503, R"({"message":"busy"})"));
  const auto refused = signIn("alice@example.com");
  ASSERT_EQ(refused.code, 0) << refused.err;
  EXPECT_EQ(refused.err, "");
  EXPECT_EQ(count(user("device/trust")), 1u);
  EXPECT_FALSE(st_->LoadDevice().device->TrustedBy("alice@example.com"));
  ASSERT_EQ(signIn("alice@example.com").code, 0);
  EXPECT_EQ(count(user("device/trust")), 2u);
  EXPECT_TRUE(st_->LoadDevice().device->TrustedBy("alice@example.com"));

  // Same account, other letter case and blanks around it: no further trust call.
  const auto again = signIn("  ALICE@Example.COM  ");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(count(user("device/trust")), 2u);

  // Another account on the same device: one call, and both keys are kept.
  ASSERT_EQ(signIn("bob@example.com").code, 0);
  EXPECT_EQ(count(user("device/trust")), 3u);
  auto dev = st_->LoadDevice();
  ASSERT_TRUE(dev.device.has_value());
  EXPECT_EQ(dev.device->TrustedFor, (std::vector<std::string>{store::AccountKey("alice@example.com"),
                                                              store::AccountKey("bob@example.com")}));
}

TEST_F(LoginTest, TagsChoiceReachesRunSettings) {
  struct Step {
    std::vector<std::string> flags;
    bool tags;
  };
  const Step steps[] = {
      {{"--tags"}, true},     {{}, true},  // unchanged without either flag
      {{"--no-tags"}, false}, {{"--tags"}, true}, {{"--tags", "--no-tags"}, false},  // --no-tags wins
  };
  for (const auto& s : steps) {
    const auto r = signIn("alice@example.com", s.flags);
    ASSERT_EQ(r.code, 0) << r.err;
    auto state = testkit::readFile(dataDir() + "/state.json");
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(state->find(s.tags ? "\"tags\": true" : "\"tags\": false"), std::string::npos)
        << testing::PrintToString(s.flags) << "\n"
        << *state;
  }
}

// ---- Without a terminal: stop at the challenge, exit 3 ---------------------------------------

TEST_F(LoginTest, NonInteractiveSignInStopsAtTheChallenge) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string email;
    std::string input;
    std::string out;
    std::string err;
    std::string kind;
    std::int64_t life;
    std::int64_t resendWait;
  };
  const Case cases[] = {
      {"two-step",
       {"login", "--email", "tfa@example.com", "--password-stdin"},
       "tfa@example.com",
       kPassword + "\n",
       "",
       kTwoStepError,
       "two_factor",
       300,
       0},
      {"new device",
       {"login", "--email", "dev@example.com", "--password-stdin"},
       "dev@example.com",
       kPassword + "\n",
       "",
       kNewDeviceError,
       "email",
       600,
       60},
      // Piped input without --password-stdin: the password is read without a prompt.
      {"piped password",
       {"login", "--email", "tfa@example.com"},
       "tfa@example.com",
       kPassword,
       "",
       kTwoStepError,
       "two_factor",
       300,
       0},
      {"two-step json",
       {"--json", "login", "--email", "tfa@example.com", "--password-stdin"},
       "tfa@example.com",
       kPassword + "\n",
       json({"\"expires_in\": 300", "\"need\": \"two_factor\"", "\"ok\": false"}),
       "",
       "two_factor",
       300,
       0},
      {"new device json",
       {"login", "--json", "--email", "dev@example.com", "--password-stdin"},
       "dev@example.com",
       kPassword + "\n",
       json({"\"expires_in\": 600", "\"masked_email\": \"d***@example.com\"", "\"need\": \"email\"",
             "\"ok\": false", "\"resend_after\": 60"}),
       "",
       "email",
       600,
       60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t ticketsBefore = svc_->issuedTickets().size();
    const std::int64_t before = unixNow();
    const auto r = cli(c.args, c.input);
    const std::int64_t after = unixNow();
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);

    const auto p = pending();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->Kind, c.kind);
    EXPECT_EQ(p->Email, c.email);
    ASSERT_EQ(svc_->issuedTickets().size(), ticketsBefore + 1);
    EXPECT_EQ(p->Ticket, svc_->issuedTickets().back());
    EXPECT_EQ(p->MaskedEmail, c.kind == "email" ? "d***@example.com" : "");
    EXPECT_GE(p->ExpiresAt, before + c.life);
    EXPECT_LE(p->ExpiresAt, after + c.life);
    if (c.resendWait == 0) {
      EXPECT_EQ(p->ResendAt, 0);
    } else {
      EXPECT_GE(p->ResendAt, before + c.resendWait);
      EXPECT_LE(p->ResendAt, after + c.resendWait);
    }
    EXPECT_FALSE(st_->Exists(store::kCredentialsFile));
  }
}

// ---- --code --------------------------------------------------------------------------------

TEST_F(LoginTest, CodeWrongThenTooManyThenRight) {
  ASSERT_EQ(signIn("tfa@example.com").code, 3);
  const std::string ticket = pending()->Ticket;

  // A wrong code: the server's words, the pending login kept for another try.
  const auto wrong = cli({"login", "--code", "000000", "--json"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, json({"\"error\": \"invalid code\"", "\"ok\": false", "\"restart\": false"}));
  EXPECT_EQ(wrong.err, "");
  ASSERT_TRUE(pending().has_value());
  const auto wrongText = cli({"login", "--code", " 000000 "});
  EXPECT_EQ(wrongText.code, 1);
  EXPECT_EQ(wrongText.err, "error: [400] invalid code\n");
  ASSERT_TRUE(pending().has_value());
  auto verifies = svc_->requests(passport("auth/twoFactor/verify"));
  ASSERT_EQ(verifies.size(), 2u);
  auto body = json::parse(verifies[1].body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->find("ticket")->text, ticket);
  EXPECT_EQ(body->find("code")->text, "000000");

  // Too many tries: the challenge is over, nothing is left pending.
  svc_->push("POST", passport("auth/twoFactor/verify"),
             doubles::Reply::json(429, R"({"message":"too many attempts"})"));
  const auto ended = cli({"login", "--code", "111111", "--json"});
  EXPECT_EQ(ended.code, 1);
  EXPECT_EQ(ended.out, json({"\"error\": \"too many attempts\"", "\"ok\": false", "\"restart\": true"}));
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));

  // A fresh sign-in and the right code, read from standard input.
  ASSERT_EQ(signIn("tfa@example.com").code, 3);
  const auto right = cli({"login", "--code-stdin"}, " 123456 \n");
  EXPECT_EQ(right.code, 0) << right.err;
  EXPECT_EQ(right.out, "Logged in as tfa@example.com\nTraffic:   0 B used\nExpires:   never\n");
  EXPECT_EQ(right.err, "");
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));
  auto creds = st_->LoadCredentials();
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->Email, "tfa@example.com");
  EXPECT_EQ(creds->AuthData, "auth-tfa-0b6e2d8c3a51");
}

TEST_F(LoginTest, CodeInputErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;   // text form
    std::string json;  // "error" member under --json
    bool restart;
  };
  const Case cases[] = {
      {"blank code",
       {"--code", "   "},
       std::nullopt,
       "verification code is empty",
       "verification code is empty",
       false},
      {"blank code from stdin",
       {"--code-stdin"},
       " \n",
       "verification code is empty",
       "verification code is empty",
       false},
      {"stdin empty", {"--code-stdin"}, "", "read code from stdin: EOF", "read code from stdin: EOF", false},
      {"nothing pending",
       {"--code", "123456"},
       std::nullopt,
       "no pending login (it was finished, discarded or expired); sign in again",
       "no pending login (it was finished, discarded or expired); sign in again",
       true},
      {"--password-stdin without --email",
       {"--password-stdin"},
       "pw\n",
       "--password-stdin requires --email",
       "--password-stdin requires --email",
       false},
      {"empty password",
       {"--email", "alice@example.com", "--password-stdin"},
       "\n",
       "email and password are required",
       "email and password are required",
       false},
      {"password stdin empty",
       {"--email", "alice@example.com", "--password-stdin"},
       "",
       "read password from stdin: EOF",
       "read password from stdin: EOF",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto text = cli(args, c.input);
    EXPECT_EQ(text.code, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "error: " + c.err + "\n");
    args.push_back("--json");
    const auto j = cli(args, c.input);
    EXPECT_EQ(j.code, 1);
    EXPECT_EQ(j.out, json({"\"error\": \"" + c.json + "\"", "\"ok\": false",
                           std::string("\"restart\": ") + (c.restart ? "true" : "false")}));
    EXPECT_EQ(j.err, "");
  }
  // None of these reached the service.
  EXPECT_EQ(svc_->requests().size(), 0u);
}

TEST_F(LoginTest, CodeAfterTheGraceTimeFindsNothing) {
  ASSERT_EQ(signIn("tfa@example.com").code, 3);
  auto p = pending();
  ASSERT_TRUE(p.has_value());
  p->ExpiresAt = unixNow() - 121;  // the store keeps a ticket 120 s past its expiry
  ASSERT_TRUE(st_->SavePendingLogin(*p));

  const auto r = cli({"login", "--code", "123456", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            json({"\"error\": \"no pending login (it was finished, discarded or expired); sign in again\"",
                  "\"ok\": false", "\"restart\": true"}));
  EXPECT_EQ(count(passport("auth/twoFactor/verify")), 0u);
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));
}

TEST_F(LoginTest, TwoStepThenNewDeviceMailWithCodes) {
  ASSERT_EQ(signIn("both@example.com").code, 3);
  EXPECT_EQ(pending()->Kind, "two_factor");

  // The accepted two-step code leads to the new-device mail: a new pending login, exit 3 again.
  const auto second = cli({"login", "--code", "123456"});
  EXPECT_EQ(second.code, 3);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, kNewDeviceError);
  const auto p = pending();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Kind, "email");
  EXPECT_EQ(p->Email, "both@example.com");
  EXPECT_EQ(p->Ticket, svc_->issuedTickets().back());

  const auto done = cli({"login", "--code", "654321", "--json"});
  EXPECT_EQ(done.code, 0) << done.err;
  EXPECT_EQ(done.out, json({"\"email\": \"both@example.com\"", "\"ok\": true"}));
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));
  EXPECT_TRUE(st_->LoggedIn());
}

TEST_F(LoginTest, SubscriptionFailureAfterCodeMeansStartingOver) {
  ASSERT_EQ(signIn("tfa@example.com").code, 3);
  svc_->push("GET", user("getSubscribe"), doubles::Reply::json(500, R"({"message":"database unavailable"})"));
  const auto r = cli({"login", "--code", "123456", "--json"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, json({"\"error\": \"database unavailable\"", "\"ok\": false", "\"restart\": true"}));
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));
  EXPECT_FALSE(st_->Exists(store::kCredentialsFile));

  // The same failure after a password sign-in concerns no pending login.
  svc_->push("GET", user("getSubscribe"), doubles::Reply::json(500, R"({"message":"database unavailable"})"));
  const auto direct = signIn("alice@example.com");
  EXPECT_EQ(direct.code, 1);
  EXPECT_EQ(direct.err, "error: fetch subscription failed: [500] database unavailable\n");
  EXPECT_FALSE(st_->Exists(store::kCredentialsFile));
}

// ---- --resend and --cancel ------------------------------------------------------------------

TEST_F(LoginTest, ResendOnBothKinds) {
  // Nothing pending.
  const auto none = cli({"login", "--resend", "--json"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, json({"\"error\": \"no pending email verification; sign in again\"", "\"ok\": false",
                            "\"restart\": true"}));

  // A two-step code cannot be mailed again; the pending login stays.
  ASSERT_EQ(signIn("tfa@example.com").code, 3);
  const auto twoStep = cli({"login", "--resend"});
  EXPECT_EQ(twoStep.code, 1);
  EXPECT_EQ(twoStep.err,
            "error: two-step verification codes come from your authenticator app and cannot be resent\n");
  const auto twoStepJSON = cli({"login", "--resend", "--json"});
  EXPECT_EQ(
      twoStepJSON.out,
      json(
          {"\"error\": \"two-step verification codes come from your authenticator app and cannot be resent\"",
           "\"ok\": false", "\"restart\": false"}));
  EXPECT_TRUE(pending().has_value());
  EXPECT_EQ(count(passport("auth/deviceVerify/resend")), 0u);

  // An e-mail code is sent again; --resend wins over a code given with it.
  const std::int64_t challengedAt = unixNow();
  ASSERT_EQ(signIn("dev@example.com").code, 3);
  const std::string ticket = pending()->Ticket;
  const auto text = cli({"login", "--resend", "--code", "654321"});
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "Verification code sent again to d***@example.com\n");
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(count(passport("auth/deviceVerify")), 0u);
  const auto resends = svc_->requests(passport("auth/deviceVerify/resend"));
  ASSERT_EQ(resends.size(), 1u);
  EXPECT_EQ(resends[0].body, "{\"ticket\":\"" + ticket + "\"}");

  // The server's wait is reported and remembered.
  svc_->push("POST", passport("auth/deviceVerify/resend"),
             doubles::Reply::json(200, R"({"data":{"resend_after":90}})"));
  const std::int64_t before = unixNow();
  const auto j = cli({"login", "--resend", "--json"});
  const std::int64_t after = unixNow();
  EXPECT_EQ(j.code, 0) << j.err;
  auto reply = json::parse(j.out);
  ASSERT_TRUE(reply.has_value()) << j.out;
  std::vector<std::string> names;
  for (const auto& [k, v] : reply->members) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"expires_in", "masked_email", "need", "ok", "resend_after"}));
  EXPECT_EQ(reply->find("ok")->flag, true);
  EXPECT_EQ(reply->find("need")->text, "email");
  EXPECT_EQ(reply->find("resend_after")->text, "90");
  const std::int64_t expiresIn = std::stoll(reply->find("expires_in")->text);
  EXPECT_LE(expiresIn, 600);
  EXPECT_GE(expiresIn, 600 - (after - challengedAt));
  const auto p = pending();
  ASSERT_TRUE(p.has_value());
  EXPECT_GE(p->ResendAt, before + 90);
  EXPECT_LE(p->ResendAt, after + 90);

  // A dead ticket ends the pending login.
  svc_->push("POST", passport("auth/deviceVerify/resend"),
             doubles::Reply::json(400, R"({"message":"ticket expired"})"));
  const auto dead = cli({"login", "--resend", "--json"});
  EXPECT_EQ(dead.code, 1);
  EXPECT_EQ(dead.out, json({"\"error\": \"ticket expired\"", "\"ok\": false", "\"restart\": true"}));
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));
}

TEST_F(LoginTest, CancelWithAndWithoutPendingLogin) {
  ASSERT_EQ(signIn("dev@example.com").code, 3);
  ASSERT_TRUE(st_->Exists(store::kPendingLoginFile));
  const std::size_t requests = svc_->requests().size();

  const auto r = cli({"login", "--cancel", "--code", "654321"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Pending login discarded\n");
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));

  const auto again = cli({"login", "--cancel", "--resend", "--json"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(again.out, json({"\"ok\": true"}));
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(svc_->requests().size(), requests);  // the service heard nothing of either
}

// ---- Failures of the password step ----------------------------------------------------------

TEST_F(LoginTest, SignInFailures) {
  struct Case {
    std::string name;
    std::string email;
    std::optional<doubles::Reply> reply;
    std::string err;
    std::string json;  // the JSON reply's members after "error"
  };
  const Case cases[] = {
      {"wrong password", "nobody@example.com", std::nullopt,
       "error: login failed: [401] wrong email or password\n",
       "\"error\": \"wrong email or password\",\n  \"ok\": false,\n  \"restart\": false"},
      {"two-step setup", "setup@example.com", std::nullopt,
       "error: login failed: this account must finish setting up two-step verification on the website "
       "first\n",
       "\"error\": \"this account must finish setting up two-step verification on the website first\",\n"
       "  \"ok\": false,\n  \"reason\": \"two_factor_setup\",\n  \"restart\": false"},
      // An error page in answer to a sign-in is never quoted (it can echo what was sent): the
      // status's reason phrase instead.
      {"html page", "alice@example.com",
       doubles::Reply::text(502, "<html><body>Bad Gateway</body></html>", "text/html"),
       "error: login failed: [502] Bad Gateway\n",
       "\"error\": \"Bad Gateway\",\n  \"ok\": false,\n  \"restart\": false"},
      // A service message with terminal controls, a forged second error line, a bidirectional
      // override and the password echoed back: escaped, one line, the password redacted.
      {"hostile message", "alice@example.com",
       doubles::Reply::json(400,
                            R"({"message":"\u001b[2J\u001b]0;owned\u0007bad \r\nerror: forged \u202eevil, )"
                            R"(you sent correct horse 42"})"),
       "error: login failed: [400] \\x1b[2J\\x1b]0;owned\\abad \\r\\nerror: forged \\u202eevil, you sent "
       "[redacted]\n",
       "\"error\": \"\\u001b[2J\\u001b]0;owned\\u0007bad \\r\\nerror: forged \u202e"
       "evil, you sent [redacted]\",\n  \"ok\": false,\n  \"restart\": false"},
      // A reply without auth data or challenge is not a server message either.
      {"no token", "alice@example.com", doubles::Reply::json(200, R"({"data":{"two_factor":"verify"}})"),
       "error: login failed: no auth token in login response\n",
       "\"error\": \"login failed: no auth token in login response\",\n  \"ok\": false,\n  \"restart\": "
       "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool asJSON : {false, true}) {
      if (c.reply) svc_->push("POST", passport("auth/login"), *c.reply);
      const auto r =
          signIn(c.email, asJSON ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
      EXPECT_EQ(r.code, 1);
      if (asJSON) {
        EXPECT_EQ(r.out, "{\n  " + c.json + "\n}\n");
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        // Nothing that a terminal acts on reaches it raw.
        for (const std::string raw : {"\x1b", "\a", "\r", "\u202e"}) {
          EXPECT_EQ(r.err.find(raw), std::string::npos) << testing::PrintToString(raw);
        }
      }
    }
  }
  EXPECT_FALSE(st_->Exists(store::kCredentialsFile));
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));
}

// ---- A service that redirects elsewhere or drops the connection ------------------------------

// The password and the code never leave for another host or plain HTTP; a server that drops
// the connection is an error with its reason (not a silent death by SIGPIPE). Each refusal
// leaves the data directory exactly as it was.
TEST_F(LoginTest, RefusedRedirectsAndDroppedConnectionsLeaveNothingBehind) {
  doubles::ServiceDouble other{
      doubles::ServiceOptions{.tls = true, .certFile = pki_.certFile, .keyFile = pki_.keyFile}};
  doubles::ServiceDouble plain;
  auto hostOf = [](const doubles::ServiceDouble& d) { return "127.0.0.1:" + std::to_string(d.port()); };
  const std::string toOther =
      "error: login failed: network error: redirect of the request body to another origin "
      "refused: https://" +
      hostOf(other) + "\n";
  const std::string toPlain =
      "error: login failed: network error: redirect to insecure URL refused: http://" + hostOf(plain) + "\n";
  const struct {
    const char* name;
    doubles::Reply reply;
    std::string err;
  } cases[] = {
      {"307 to another host", doubles::Reply::redirect(307, other.base() + "/login"), toOther},
      {"308 to another host with user-info",
       doubles::Reply::redirect(308, "https://u:p@" + hostOf(other) + "/login"), toOther},
      {"308 to http", doubles::Reply::redirect(308, plain.base() + "/login"), toPlain},
      {"302 to http with user-info", doubles::Reply::redirect(302, "http://u:p@" + hostOf(plain) + "/login"),
       toPlain},
  };
  // The device identity is made by the first attempt whatever its outcome: one beforehand.
  ASSERT_EQ(signIn("nobody@example.com").code, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = testkit::snapshotTree(dataDir());
    svc_->push("POST", passport("auth/login"), c.reply);
    const auto r = signIn("alice@example.com");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(testkit::snapshotTree(dataDir()), before);
  }

  // The code of a pending two-step sign-in: refused the same way, the pending login kept.
  ASSERT_EQ(signIn("tfa@example.com").code, 3);
  const auto pendingBefore = testkit::snapshotTree(dataDir());
  svc_->push("POST", passport("auth/twoFactor/verify"),
             doubles::Reply::redirect(307, other.base() + "/verify"));
  const auto code = cli({"login", "--code", "123456"});
  EXPECT_EQ(code.code, 1);
  EXPECT_EQ(code.err,
            "error: network error: redirect of the request body to another origin refused: https://" +
                hostOf(other) + "\n");
  EXPECT_EQ(testkit::snapshotTree(dataDir()), pendingBefore);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(cli({"login", "--code", "123456"}).code, 0);  // the ticket is still good

  // A server that takes the connection and drops it, at once or after the ClientHello, and
  // a proxy that grants the tunnel and drops it (the ClientHello then always meets a closed
  // socket).
  ASSERT_TRUE(st_->ClearZone());
  for (const auto mode :
       {doubles::RawListener::Mode::CloseAtOnce, doubles::RawListener::Mode::CloseAfterHello,
        doubles::RawListener::Mode::TunnelThenClose}) {
    doubles::RawListener dropping(mode);
    const bool tunnel = mode == doubles::RawListener::Mode::TunnelThenClose;
    const auto before = testkit::snapshotTree(dataDir());
    RunOptions o;
    o.env = env();
    o.env["TAVO_API_BASE"] = tunnel ? "https://service.test" : dropping.url("https");
    if (tunnel) o.env["HTTPS_PROXY"] = dropping.url("http");
    o.stdinText = kPassword + "\n";
    const auto r = testkit::runCli({"login", "--email", "bob@example.com", "--password-stdin"}, o);
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string closed = "network error: connection closed by peer during the TLS handshake";
    const std::string reset = "network error: read: connection reset by peer";
    EXPECT_TRUE(r.err.ends_with("error: login failed: " + closed + "\n") ||
                r.err.ends_with("error: login failed: " + reset + "\n"))
        << r.err;
    EXPECT_TRUE(r.err.starts_with("api: zone probe failed (network error: ")) << r.err;
    EXPECT_EQ(testkit::snapshotTree(dataDir()), before);
  }
}

// A new sign-in discards a pending one before it talks to the service.
TEST_F(LoginTest, NewSignInDiscardsPendingLogin) {
  ASSERT_EQ(signIn("dev@example.com").code, 3);
  ASSERT_EQ(signIn("alice@example.com").code, 0);
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));
}

// ---- In a terminal ---------------------------------------------------------------------------

const std::string kTwoStepNote =
    "Two-step verification: enter the 6-digit code from your authenticator app, or one of your recovery "
    "codes\n";
const std::string kNewDeviceNote =
    "New device: a verification code was sent to d***@example.com (check the spam folder if it is not in the "
    "inbox)\n";

TEST_F(LoginTest, TerminalTwoStepWithAWrongCodeFirst) {
  const std::string password = "hunter2-unechoed";
  svc_->addAccount({.email = "tty@example.com",
                    .password = password,
                    .authData = "auth-tty-4e6a8c0b2d19",
                    .twoFactor = "verify",
                    .subscribeToken = "subtok-tty-9d1b3f57"});
  secrets_.insert(secrets_.end(), {"auth-tty-4e6a8c0b2d19", "subtok-tty-9d1b3f57"});

  auto t = terminal({"login"});
  ASSERT_TRUE(t->expect("Email: "));
  t->send("tty@example.com");
  ASSERT_TRUE(t->expect("Password: "));
  ASSERT_TRUE(t->waitEchoOff());
  t->send(password);
  ASSERT_TRUE(t->expect("Code: "));
  t->send("000000");
  ASSERT_TRUE(t->expect("Code: "));
  t->send("123456");
  EXPECT_EQ(t->finish(), 0);
  keep(*t);
  EXPECT_EQ(t->transcript(),
            "Email: tty@example.com\n"
            "Password: \n" +
                kTwoStepNote +
                "Code: 000000\n"
                "warning: [400] invalid code\n" +
                kTwoStepNote +
                "Code: 123456\n"
                "Logged in as tty@example.com\n"
                "Traffic:   0 B used\n"
                "Expires:   never\n");
  EXPECT_EQ(t->transcript().find(password), std::string::npos);
  EXPECT_TRUE(st_->LoggedIn());
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));  // nothing is written in this mode
}

// Ctrl-D at the e-mail prompt of a terminal: the error on its own line, and no advice about
// a missing terminal (that is for sign-ins without one).
TEST_F(LoginTest, TerminalEndOfInputAtTheEmailPrompt) {
  auto t = terminal({"login"});
  ASSERT_TRUE(t->expect("Email: "));
  t->type("\x04");
  EXPECT_EQ(t->finish(), 1);
  keep(*t);
  EXPECT_EQ(t->transcript(), "Email: \nerror: EOF\n");
}

TEST_F(LoginTest, TerminalMailCodeWithResendAndAnEmptyAnswer) {
  auto t = terminal({"login", "--email", "dev@example.com"});
  ASSERT_TRUE(t->expect("Password: "));
  ASSERT_TRUE(t->waitEchoOff());
  t->send(kPassword);
  ASSERT_TRUE(t->expect("Code (r = resend): "));
  t->send("R");
  ASSERT_TRUE(t->expect("Code (r = resend): "));
  t->send("");
  ASSERT_TRUE(t->expect("Code (r = resend): "));
  t->send("654321");
  EXPECT_EQ(t->finish(), 0);
  keep(*t);
  EXPECT_EQ(t->transcript(), "Password: \n" + kNewDeviceNote +
                                 "Code (r = resend): R\n"
                                 "Code sent again (you can resend after 60 seconds)\n" +
                                 kNewDeviceNote + "Code (r = resend): \n" + kNewDeviceNote +
                                 "Code (r = resend): 654321\n"
                                 "Logged in as dev@example.com\n"
                                 "Traffic:   0 B used\n"
                                 "Expires:   never\n");
  EXPECT_EQ(count(passport("auth/deviceVerify/resend")), 1u);
  EXPECT_EQ(count(passport("auth/deviceVerify")), 1u);
  EXPECT_FALSE(st_->Exists(store::kPendingLoginFile));
}

TEST_F(LoginTest, TerminalTwoStepSwitchesToTheMailCode) {
  auto t = terminal({"login", "--email", "both@example.com"});
  ASSERT_TRUE(t->expect("Password: "));
  ASSERT_TRUE(t->waitEchoOff());
  t->send(kPassword);
  ASSERT_TRUE(t->expect("Code: "));
  t->send("r");  // sent as a code here: two-step codes are not mailed
  ASSERT_TRUE(t->expect("Code: "));
  t->send("123456");
  ASSERT_TRUE(t->expect("Code (r = resend): "));
  t->send("654321");
  EXPECT_EQ(t->finish(), 0);
  keep(*t);
  EXPECT_EQ(t->transcript(), "Password: \n" + kTwoStepNote + "Code: r\nwarning: [400] invalid code\n" +
                                 kTwoStepNote + "Code: 123456\n" + kNewDeviceNote +
                                 "Code (r = resend): 654321\n"
                                 "Logged in as both@example.com\n"
                                 "Traffic:   0 B used\n"
                                 "Expires:   never\n");
  EXPECT_EQ(count(passport("auth/deviceVerify/resend")), 0u);
}

TEST_F(LoginTest, TerminalChallengeEndsOrInputEnds) {
  // The server ends the challenge: the loop stops with the server's error.
  {
    svc_->push("POST", passport("auth/twoFactor/verify"),
               doubles::Reply::json(429, R"({"message":"too many attempts"})"));
    auto t = terminal({"login", "--email", "tfa@example.com"});
    ASSERT_TRUE(t->expect("Password: "));
    ASSERT_TRUE(t->waitEchoOff());
    t->send(kPassword);
    ASSERT_TRUE(t->expect("Code: "));
    t->send("000000");
    EXPECT_EQ(t->finish(), 1);
    keep(*t);
    EXPECT_TRUE(t->transcript().ends_with("Code: 000000\nerror: login failed: [429] too many attempts\n"))
        << t->transcript();
  }
  // A failed resend is only a warning; a resend that finds the ticket gone ends the loop.
  {
    svc_->push("POST", passport("auth/deviceVerify/resend"),
               doubles::Reply::json(503, R"({"message":"busy"})"));
    svc_->push("POST", passport("auth/deviceVerify/resend"),
               doubles::Reply::json(400, R"({"message":"ticket expired"})"));
    auto t = terminal({"login", "--email", "dev@example.com"});
    ASSERT_TRUE(t->expect("Password: "));
    ASSERT_TRUE(t->waitEchoOff());
    t->send(kPassword);
    ASSERT_TRUE(t->expect("Code (r = resend): "));
    t->send("resend");
    ASSERT_TRUE(t->expect("Code (r = resend): "));
    t->send("Resend");
    EXPECT_EQ(t->finish(), 1);
    keep(*t);
    EXPECT_TRUE(t->transcript().ends_with(
        "Code (r = resend): resend\nwarning: resend failed: [503] busy\n" + kNewDeviceNote +
        "Code (r = resend): Resend\nerror: login failed: [400] ticket expired\n"))
        << t->transcript();
  }
  // End of input at the code prompt.
  {
    auto t = terminal({"login", "--email", "tfa@example.com"});
    ASSERT_TRUE(t->expect("Password: "));
    ASSERT_TRUE(t->waitEchoOff());
    t->send(kPassword);
    ASSERT_TRUE(t->expect("Code: "));
    t->type("\x04");  // Ctrl-D on an empty line
    EXPECT_EQ(t->finish(), 1);
    keep(*t);
    EXPECT_TRUE(t->transcript().ends_with("error: EOF\n")) << t->transcript();
  }
  // --json in a terminal still stops at the challenge and prints only the pending object.
  {
    auto t = terminal({"login", "--json", "--email", "tfa@example.com"});
    ASSERT_TRUE(t->expect("Password: "));
    ASSERT_TRUE(t->waitEchoOff());
    t->send(kPassword);
    EXPECT_EQ(t->finish(), 3);
    keep(*t);
    EXPECT_EQ(t->transcript(),
              "Password: \n" + json({"\"expires_in\": 300", "\"need\": \"two_factor\"", "\"ok\": false"}));
    EXPECT_TRUE(pending().has_value());
  }
  EXPECT_FALSE(st_->LoggedIn());
}

// Ctrl-C or a termination request at the password prompt gives the terminal its echo back,
// then ends the program as the signal does.
TEST_F(LoginTest, SignalsAtThePasswordPromptRestoreTheTerminal) {
  struct Case {
    const char* name;
    int sig;
    bool typed;  // Ctrl-C typed on the terminal rather than sent by kill
  };
  const Case cases[] = {{"Ctrl-C", SIGINT, true}, {"SIGINT", SIGINT, false}, {"SIGTERM", SIGTERM, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = terminal({"login", "--email", "tfa@example.com"});
    ASSERT_TRUE(t->expect("Password: "));
    ASSERT_TRUE(t->waitEchoOff());
    if (c.typed) {
      // Ctrl-C comes after the typed half in the terminal's own order, so that half is read
      // with echo off; a signal from kill has no such order with typing, so none is typed then.
      t->type("half");
      t->type("\x03");
    } else {
      ::kill(t->pid(), c.sig);
    }
    EXPECT_EQ(t->finish(), 128 + c.sig);
    EXPECT_TRUE(t->echoOn());
    EXPECT_EQ(t->transcript().find("half"), std::string::npos) << t->transcript();
  }
  EXPECT_FALSE(st_->LoggedIn());
}

}  // namespace
}  // namespace tavo
