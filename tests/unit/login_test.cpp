// The pure parts of the login command: the pending-login object, the plan lines and the
// JSON form of a failure.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "app.h"
#include "cmd_auth.h"
#include "internal/api/api.h"

namespace tavo {
namespace {

// The two ends of the 64-bit range. With them a plain subtraction such as kMin - now, or a sum
// such as kMax + 1, would overflow a signed integer, so the cases that use them check that the
// code under test limits its arithmetic.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Standard output of the process, taken for the life of the object.
class StdoutCapture {
 public:
  // The first flush sends out text that is still buffered in stdio. Without it, output printed
  // before the capture would be written after the redirection and show up as part of the captured
  // text.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    // A file in memory takes any amount of text without a reader. A pipe could fill up and block
    // the very code that is being captured.
    file_ = ::memfd_create("stdout", 0);
    ::dup2(file_, 1);
  }
  // Puts standard output back even when a failed ASSERT leaves the test early. After an explicit
  // take() this second call does nothing.
  ~StdoutCapture() { take(); }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Ends the capture and returns what was written. It works once: a later call finds saved_ at -1
  // and returns an empty string.
  std::string take() {
    if (saved_ < 0) return {};
    // The flush must come while descriptor 1 still points at the memory file. After the dup2
    // below, the buffered text would go to the real output and be missing from the result.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
    std::string out;
    char buf[4096];
    ssize_t n = 0;
    // Descriptor 1 was a duplicate of file_, so both share one file position, which the writes
    // left at the end. pread takes its own offset and so reads from the start without a seek. The
    // loop ends at 0, the end of the file, or at -1, an error.
    for (off_t off = 0; (n = ::pread(file_, buf, sizeof buf, off)) > 0; off += n)
      out.append(buf, static_cast<std::size_t>(n));
    ::close(file_);
    return out;
  }

 private:
  int saved_ = -1;
  int file_ = -1;
};

// pendingJSON gets the current time as an argument, so the durations are exact: an ExpiresAt of
// now + 300 must give expires_in 300. The resend_after member belongs to the mail kind only, and
// masked_email appears only where the pending login has one.
TEST(PendingJSON, MembersByKind) {
  const std::int64_t now = 1'700'000'000;
  struct Case {
    std::string name;
    store::PendingLogin pending;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"two-step: no address, no resend member",
       {.Email = "a@b.c", .Kind = "two_factor", .Ticket = "t", .ExpiresAt = now + 300},
       false,
       "{\n  \"expires_in\": 300,\n  \"need\": \"two_factor\",\n  \"ok\": false\n}"},
      {"mail after a resend",
       {.Email = "a@b.c",
        .Kind = "email",
        .Ticket = "t",
        .MaskedEmail = "a***@b.c",
        .ExpiresAt = now + 540,
        .ResendAt = now + 45},
       true,
       "{\n  \"expires_in\": 540,\n  \"masked_email\": \"a***@b.c\",\n  \"need\": \"email\",\n  \"ok\": "
       "true,\n"
       "  \"resend_after\": 45\n}"},
      {"mail in the grace time, no resend time: zeros, never negative",
       {.Email = "a@b.c", .Kind = "email", .Ticket = "t", .ExpiresAt = now - 100, .ResendAt = 0},
       false,
       "{\n  \"expires_in\": 0,\n  \"need\": \"email\",\n  \"ok\": false,\n  \"resend_after\": 0\n}"},
      // Stored values far out of range must neither wrap around nor trap.
      {"extreme stored times",
       {.Email = "a@b.c", .Kind = "email", .Ticket = "t", .ExpiresAt = kMin, .ResendAt = kMax},
       false,
       "{\n  \"expires_in\": 0,\n  \"need\": \"email\",\n  \"ok\": false,\n  \"resend_after\": " +
           std::to_string(kMax - now) + "\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::marshalIndent(pendingJSON(c.pending, c.ok, now)), c.want);
  }
}

TEST(PrintPlan, TrafficAndLocalExpiryDate) {
  // A zone without daylight saving, eight hours east of UTC, given without the zone database.
  const char* oldTZ = std::getenv("TZ");
  // Copied before setenv, which may change or free the string that getenv pointed to.
  const std::string saved = oldTZ != nullptr ? oldTZ : "";
  ::setenv("TZ", "XST-8", 1);
  ::tzset();

  constexpr std::int64_t GiB = 1024LL * 1024 * 1024;
  struct Case {
    api::SubscribeInfo info;
    std::string want;
  };
  // Upload and Download are added: two halves of a GiB give 1.0 GB. A TransferEnable of 0 or -1
  // drops the "of" part, and an ExpiredAt of 0 or -5 means never, while 1 is already a real date.
  // In the last case the sum stops at kMax, about 2^63 bytes, which is 8 units of 2^60 and prints
  // as 8.0 EB.
  const Case cases[] = {
      {{}, "Traffic:   0 B used\nExpires:   never\n"},
      {{.Upload = GiB / 2, .Download = GiB / 2, .TransferEnable = 100 * GiB, .ExpiredAt = 1735660800},
       // 2024-12-31 16:00 UTC is already New Year's Day in this zone.
       "Traffic:   1.0 GB used of 100.0 GB\nExpires:   2025-01-01\n"},
      {{.Upload = 1536, .TransferEnable = -1, .ExpiredAt = -5}, "Traffic:   1.5 KB used\nExpires:   never\n"},
      {{.ExpiredAt = 1}, "Traffic:   0 B used\nExpires:   1970-01-01\n"},
      // Server figures out of range: no overflow in the sum, no date past the calendar's end.
      {{.Upload = kMax, .Download = 1, .ExpiredAt = kMax},
       "Traffic:   8.0 EB used\nExpires:   @9223372036854775807\n"},
  };
  for (const auto& c : cases) {
    StdoutCapture out;
    printPlan(c.info);
    // take() runs before the comparison can report, so a failure message goes to the real standard
    // output and not into the capture.
    EXPECT_EQ(out.take(), c.want);
  }

  // An unset TZ and an empty one mean different things to the C library, so the variable is
  // removed again if it was not there. Tests that run later in this process depend on this.
  if (oldTZ != nullptr) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(LoginFail, JSONShowsTheServerWordsOnly) {
  struct Case {
    std::string name;
    Error err;
    bool restart;
    std::string want;
  };
  // A message from the server with a status of 400 or more is shown bare, without "login failed: "
  // or "[401]". When it is blank or looks like a page, or the status is lower, the full error text
  // is used instead.
  const Case cases[] = {
      {"server message without status and context",
       wrap("login failed", api::makeError(401, "wrong password")), false,
       "{\n  \"error\": \"wrong password\",\n  \"ok\": false,\n  \"restart\": false\n}\n"},
      {"kept untrimmed", api::makeError(400, " invalid code "), true,
       "{\n  \"error\": \" invalid code \",\n  \"ok\": false,\n  \"restart\": true\n}\n"},
      {"below 400: the whole text",
       wrap("login failed", api::makeError(0, "network error: request timed out")), false,
       "{\n  \"error\": \"login failed: network error: request timed out\",\n  \"ok\": false,\n"
       "  \"restart\": false\n}\n"},
      {"a page, also after blanks: the whole text",
       wrap("login failed", api::makeError(503, " <!DOCTYPE html>")), false,
       "{\n  \"error\": \"login failed: [503]  \\u003c!DOCTYPE html\\u003e\",\n  \"ok\": false,\n"
       "  \"restart\": false\n}\n"},
      {"blank message: the whole text", api::makeError(500, "  "), false,
       "{\n  \"error\": \"[500]   \",\n  \"ok\": false,\n  \"restart\": false\n}\n"},
      {"two-step setup, wrapped", wrap("login failed", api::ErrTwoFactorSetup), false,
       "{\n  \"error\": \"this account must finish setting up two-step verification on the website first\",\n"
       "  \"ok\": false,\n  \"reason\": \"two_factor_setup\",\n  \"restart\": false\n}\n"},
      {"our own message", Error("verification code is empty"), false,
       "{\n  \"error\": \"verification code is empty\",\n  \"ok\": false,\n  \"restart\": false\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    globals g;
    g.json = true;
    app a(g);
    StdoutCapture out;
    const Status r = loginFail(a, c.err, c.restart);
    EXPECT_EQ(out.take(), c.want);
    ASSERT_FALSE(r.has_value());
    // The failure object is already printed in JSON mode, so the returned error is a SilentExit
    // that carries only exit code 1.
    ASSERT_NE(r.error().as<SilentExit>(), nullptr);
    EXPECT_EQ(r.error().as<SilentExit>()->code, 1);
  }

  // Without --json the error itself goes back to the dispatcher, and nothing is printed.
  globals g;
  app a(g);
  const Error err = wrap("login failed", api::ErrTwoFactorSetup);
  StdoutCapture out;
  const Status r = loginFail(a, err, true);
  EXPECT_EQ(out.take(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error() == err);
}

}  // namespace
}  // namespace tavo
