// The account commands: `login`, which signs in and leaves the data directory ready for `up`.
//
// Sign-in is a conversation the server leads: the password, then maybe a two-step code, then
// maybe a new-device e-mail code. In a terminal the whole conversation happens in one run.
// Without one (scripts, router web pages, --json) the run stops at the first challenge,
// keeps it sealed in "login_pending.enc" and exits with 3; later runs finish it with --code,
// ask for another mail with --resend or drop it with --cancel. Every outcome has a JSON
// form whose "restart" member tells a front end whether the user must start over with the
// password.
#include "cmd_auth.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <limits>

#include "internal/brand/brand.h"
#include "platform/text/text.h"

namespace tavo {

Status loginFail(app& a, const Error& err, bool restart) {
  if (!a.g.json) return fail(err);
  // A front end shows the server's own words where there are some: not the status in
  // brackets, not our "login failed: " context, and never an HTML error page.
  std::string message = err.text();
  const bool setup = err.is(api::ErrTwoFactorSetup);
  if (const api::Error* apiErr = err.as<api::Error>();
      apiErr != nullptr && (apiErr->Status >= 400 || setup)) {
    const std::string_view words = text::trimSpace(apiErr->Message);
    if (!words.empty() && !words.starts_with('<')) message = apiErr->Message;
  }
  json::Value reply = json::Value::object();
  reply.add("error", json::Value::string(scrub::Text(message)));
  reply.add("ok", json::Value::boolean(false));
  if (setup) reply.add("reason", json::Value::string("two_factor_setup"));
  reply.add("restart", json::Value::boolean(restart));
  (void)printJSON(reply);
  return fail(silentExit(1));
}

namespace {

// Each call to the service gets its own limit: a minute for the sign-in calls, a few
// seconds for device trust, which is retried at the next sign-in or start anyway.
constexpr auto kCallLimit = std::chrono::seconds(60);
constexpr auto kTrustLimit = std::chrono::seconds(4);

api::Context callContext() {
  return api::Context::background().withTimeout(kCallLimit);
}

std::int64_t unixSeconds(store::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The server picks the seconds in a challenge; an absurd value must not overflow.
std::int64_t addSat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t subSat(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string trimmed(std::string_view s) {
  return std::string(text::trimSpace(s));
}

// Members are added in name order: the replies are read as maps and printed sorted.
json::Value okReply() {
  return json::Value::object().add("ok", json::Value::boolean(true));
}

std::string maskedOr(std::string_view masked) {
  return masked.empty() ? std::string("your account email") : std::string(masked);
}

// This machine's description with the stored device id (a warning when the id has trouble).
api::Device device(app& a) {
  const store::DeviceResult loaded = a.st->LoadDevice();
  if (loaded.err) warnf("device id: {}", loaded.err->text());
  // A record comes back even when saving a new id failed; without one, no device members.
  return api::ThisDevice(loaded.device ? loaded.device->ID : std::string());
}

// The object under --json, else the text on standard output. Never fails.
Status loginReply(app& a, const json::Value& object, std::string_view message) {
  if (a.g.json) {
    (void)printJSON(object);
  } else {
    infof("{}", message);
  }
  return {};
}

// The interactive code loop: meets the challenge, and any that follow it, at the terminal.
Result<std::string> promptChallenge(app& a, api::Challenge challenge, const api::Device& dev) {
  // No limit of our own on attempts or resends: the server ends the challenge.
  for (;;) {
    const bool twoFactor = challenge.Kind == "two_factor";
    if (twoFactor) {
      notef(
          "Two-step verification: enter the 6-digit code from your authenticator app, or one of your "
          "recovery codes");
    } else {
      notef(
          "New device: a verification code was sent to {} (check the spam folder if it is not in the inbox)",
          maskedOr(challenge.MaskedEmail));
    }
    auto line = promptLine(twoFactor ? "Code: " : "Code (r = resend): ");
    if (!line) return fail(line.error());
    const std::string answer = trimmed(*line);
    if (answer.empty()) continue;

    if (challenge.Kind == "email") {
      const std::string word = text::asciiLower(answer);
      if (word == "r" || word == "resend") {
        auto wait = a.api->ResendLoginCode(callContext(), challenge);
        if (wait) {
          notef("Code sent again (you can resend after {} seconds)", *wait);
        } else if (api::TicketDead(wait.error())) {
          return fail(wrap("login failed", wait.error()));
        } else {
          warnf("resend failed: {}", wait.error().text());
        }
        continue;
      }
    }

    auto step = a.api->VerifyLogin(callContext(), challenge, answer, dev);
    if (!step) {
      if (step.error().is(api::ErrTwoFactorSetup) || api::EndsChallenge(step.error())) {
        return fail(wrap("login failed", step.error()));
      }
      warnf("{}", step.error().text());  // a wrong code: the user may try another
      continue;
    }
    if (step->Next) {
      challenge = std::move(*step->Next);
      continue;
    }
    return std::move(step->AuthData);
  }
}

// Saves the challenge as the pending login and ends the invocation with exit code 3.
Status needCode(app& a, const std::string& email, const api::Challenge& challenge) {
  const std::int64_t now = unixSeconds(a.st->now());
  const store::PendingLogin pending{
      .Email = email,
      .Kind = challenge.Kind,
      .Ticket = challenge.Ticket,
      .MaskedEmail = challenge.MaskedEmail,
      .ExpiresAt = addSat(now, challenge.ExpiresIn),
      .ResendAt = challenge.ResendAfter > 0 ? addSat(now, challenge.ResendAfter) : 0,
  };
  if (auto r = a.st->SavePendingLogin(pending); !r)
    return loginFail(a, wrap("save pending login", r.error()), false);

  if (a.g.json) {
    (void)printJSON(pendingJSON(pending, false, now));
    return fail(silentExit(3));
  }
  // The minutes are fixed words; the saved expiry follows the challenge.
  const std::string& cli = brand::CLIName;
  if (challenge.Kind == "two_factor") {
    return fail(needCodeError(fmt::format(
        "two-step verification required: run `{} login` in a terminal, or finish within 5 minutes with "
        "`{} login --code <6-digit code or recovery code>`",
        cli, cli)));
  }
  return fail(
      needCodeError(fmt::format("new device: a verification code was sent to {} (check the spam folder too); "
                                "run `{} login` in a terminal, "
                                "or finish within 10 minutes with `{} login --code <code>`",
                                maskedOr(challenge.MaskedEmail), cli, cli)));
}

// After the server accepted the sign-in: subscription, credentials, gate, device trust, tags.
Status finishLogin(app& a, const std::string& email, const std::string& auth, bool restart) {
  auto info = a.api->GetSubscribe(callContext(), auth);
  if (!info) return loginFail(a, wrap("fetch subscription failed", info.error()), restart);

  store::Credentials creds{.Email = email, .AuthData = auth, .SubscribeURL = info->URL};
  // From here on the stored records change (credentials, device trust, settings): under the
  // lock, which the prompts before never hold.
  if (auto r = a.lockRun(); !r) return loginFail(a, r.error(), restart);
  if (auto r = a.st->SaveCredentials(creds); !r) return loginFail(a, r.error(), restart);

  (void)a.api->OpenSubscribe(callContext(), auth);  // the gate; `up` checks it again
  a.trustDeviceOnce(auth, email);

  store::State settings = a.st->LoadState();
  if (a.g.noTags) {
    settings.Tags = false;
  } else if (a.g.tags) {
    settings.Tags = true;
  }
  (void)a.st->SaveState(settings);

  if (a.g.json) {
    (void)printJSON(
        json::Value::object().add("email", json::Value::string(email)).add("ok", json::Value::boolean(true)));
    return {};
  }
  infof("Logged in as {}", email);
  printPlan(*info);
  return {};
}

// `login --code`: sends the code with the pending login's ticket.
Status finishPendingLogin(app& a, const std::string& code) {
  auto pending = a.st->LoadPendingLogin();
  if (!pending) {
    return loginFail(a, Error("no pending login (it was finished, discarded or expired); sign in again"),
                     true);
  }
  const api::Challenge challenge{
      .Kind = pending->Kind, .Ticket = pending->Ticket, .MaskedEmail = pending->MaskedEmail};
  scrub::Register(challenge.Ticket);

  const api::Device dev = device(a);
  auto step = a.api->VerifyLogin(callContext(), challenge, code, dev);
  if (!step) {
    // A wrong code keeps the pending login for another try; an ended challenge does not.
    const bool ends = step.error().is(api::ErrTwoFactorSetup) || api::EndsChallenge(step.error());
    if (ends) a.st->ClearPendingLogin();
    return loginFail(a, step.error(), ends);
  }
  // Another challenge (the new-device mail after a two-step code): it replaces this one.
  if (step->Next) return needCode(a, pending->Email, *step->Next);
  a.st->ClearPendingLogin();
  return finishLogin(a, pending->Email, step->AuthData, true);
}

// `login --resend`: asks for another e-mail code for the pending login.
Status resendLoginCode(app& a) {
  auto pending = a.st->LoadPendingLogin();
  if (!pending) return loginFail(a, Error("no pending email verification; sign in again"), true);
  if (pending->Kind != "email") {
    return loginFail(
        a, Error("two-step verification codes come from your authenticator app and cannot be resent"), false);
  }
  scrub::Register(pending->Ticket);
  // The server decides whether it is too early; ResendAt is only reported.
  auto wait =
      a.api->ResendLoginCode(callContext(), api::Challenge{.Kind = pending->Kind, .Ticket = pending->Ticket});
  if (!wait) {
    const bool dead = api::TicketDead(wait.error());
    if (dead) a.st->ClearPendingLogin();
    return loginFail(a, wait.error(), dead);
  }
  const std::int64_t now = unixSeconds(a.st->now());
  pending->ResendAt = addSat(now, *wait);
  (void)a.st->SavePendingLogin(*pending);  // only the reported wait would be stale
  return loginReply(a, pendingJSON(*pending, true, now),
                    fmt::format("Verification code sent again to {}", maskedOr(pending->MaskedEmail)));
}

// End of input where the sign-in asks for the e-mail or the password, and no terminal to ask
// at: the way forward is --email with the password on standard input. The cause stays
// reachable.
Error noTerminalHint(const Error& err) {
  if (!err.is(ErrEOF) || ::isatty(0) != 0) return err;
  return Error::wrapping(fmt::format("{} (no terminal to ask at: use {} login --email E --password-stdin "
                                     "with the password on standard input)",
                                     err.text(), brand::CLIName),
                         err);
}

// --code / --code-stdin: finish the pending login with a code.
Status codeStep(app& a, const std::string& codeFlag, bool codeStdin) {
  std::string code = trimmed(codeFlag);
  if (codeStdin) {
    auto line = readLine();
    if (!line) return loginFail(a, wrap("read code from stdin", line.error()), false);
    code = trimmed(*line);
  }
  if (code.empty()) return loginFail(a, Error("verification code is empty"), false);
  return finishPendingLogin(a, code);
}

// The password, then the challenge at the terminal or as a pending login.
Status passwordStep(app& a, const std::string& emailFlag, bool passwordStdin) {
  std::string email = trimmed(emailFlag);
  std::string password;
  if (passwordStdin) {
    if (email.empty()) return loginFail(a, Error("--password-stdin requires --email"), false);
    auto line = readLine();
    if (!line) return loginFail(a, wrap("read password from stdin", line.error()), false);
    password = std::move(*line);
  } else {
    if (email.empty()) {
      auto line = promptLine("Email: ");
      if (!line) {
        writeErr("\n");  // the prompt's line was never ended by an answer
        return fail(noTerminalHint(line.error()));
      }
      email = trimmed(*line);
    }
    auto secret = readPassword("Password: ");
    if (!secret) return fail(noTerminalHint(secret.error()));
    password = std::move(*secret);
  }
  if (email.empty() || password.empty()) return loginFail(a, Error("email and password are required"), false);
  // A service message that echoes what it was sent must not print the password.
  scrub::Register(password);

  a.st->ClearPendingLogin();  // a new sign-in discards any pending one
  const api::Device dev = device(a);
  auto step = a.api->Login(callContext(), email, password, dev);
  if (!step) return loginFail(a, wrap("login failed", step.error()), false);

  std::string auth = std::move(step->AuthData);
  if (step->Next) {
    if (passwordStdin || a.g.json || ::isatty(0) == 0) return needCode(a, email, *step->Next);
    auto got = promptChallenge(a, *step->Next, dev);
    if (!got) return fail(got.error());
    auth = std::move(*got);
  }
  return finishLogin(a, email, auth, false);
}

}  // namespace

// ---- Helpers shared with status ----------------------------------------------------------

json::Value pendingJSON(const store::PendingLogin& pending, bool ok, std::int64_t now) {
  const auto secondsLeft = [now](std::int64_t at) { return std::max<std::int64_t>(subSat(at, now), 0); };
  json::Value v = json::Value::object();
  v.add("expires_in", json::Value::number(secondsLeft(pending.ExpiresAt)));
  if (!pending.MaskedEmail.empty()) v.add("masked_email", json::Value::string(pending.MaskedEmail));
  v.add("need", json::Value::string(pending.Kind));
  v.add("ok", json::Value::boolean(ok));
  if (pending.Kind == "email") v.add("resend_after", json::Value::number(secondsLeft(pending.ResendAt)));
  return v;
}

json::Value pendingJSON(const store::PendingLogin& pending, bool ok) {
  return pendingJSON(pending, ok, unixSeconds(std::chrono::system_clock::now()));
}

void printPlan(const api::SubscribeInfo& info) {
  const std::int64_t used = addSat(info.Upload, info.Download);
  if (info.TransferEnable > 0) {
    infof("Traffic:   {} used of {}", humanBytes(used), humanBytes(info.TransferEnable));
  } else {
    infof("Traffic:   {} used", humanBytes(used));
  }
  if (info.ExpiredAt <= 0) {
    infof("Expires:   never");
    return;
  }
  const auto t = static_cast<std::time_t>(info.ExpiredAt);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) {
    // Beyond what the calendar functions can represent: show the instant itself.
    infof("Expires:   @{}", info.ExpiredAt);
    return;
  }
  infof("Expires:   {:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// ---- login ----------------------------------------------------------------------------

Status app::cmdLogin(const std::vector<std::string>& args) {
  auto fs = flagSet("login");
  std::string email;
  std::string code;
  bool passwordStdin = false;
  bool codeStdin = false;
  bool resend = false;
  bool cancel = false;
  fs->stringVar(&email, "email", "", "account email (prompted if omitted)");
  fs->boolVar(&passwordStdin, "password-stdin", false, "read the password from the first line of stdin");
  fs->stringVar(&code, "code", "",
                "finish a pending login with this verification code (2FA code, recovery code or email code)");
  fs->boolVar(&codeStdin, "code-stdin", false,
              "read the verification code of a pending login from the first line of stdin");
  fs->boolVar(&resend, "resend", false, "send the email verification code of a pending login again");
  fs->boolVar(&cancel, "cancel", false, "discard a pending login");
  if (auto r = begin(*fs, args); !r) return r;

  // --cancel wins over everything, --resend over a code; the code counts as given when the
  // flag is not empty before trimming, so a blank code is reported, not ignored.
  if (cancel) {
    st->ClearPendingLogin();
    return loginReply(*this, okReply(), "Pending login discarded");
  }
  if (resend) return resendLoginCode(*this);
  if (!code.empty() || codeStdin) return codeStep(*this, code, codeStdin);
  return passwordStep(*this, email, passwordStdin);
}

void app::trustDeviceOnce(const std::string& auth, const std::string& email) {
  store::DeviceResult loaded = st->LoadDevice();
  if (loaded.err || !loaded.device) return;
  store::DeviceInfo& dev = *loaded.device;
  if (dev.TrustedBy(email)) return;
  const auto ctx = api::Context::background().withTimeout(kTrustLimit);
  if (!api->TrustDevice(ctx, auth, api::ThisDevice(dev.ID))) return;
  dev.TrustedFor.push_back(store::AccountKey(email));
  (void)st->SaveDevice(dev);
}

// ---- logout ----------------------------------------------------------------------------

Status app::cmdLogout(const std::vector<std::string>& args) {
  auto fs = flagSet("logout");
  if (auto r = begin(*fs, args); !r) return r;
  store::State s = st->LoadState();
  restoreProxy(s);
  if (stopExisting()) infof("Core stopped");
  sweepNetwork(s);
  if (auto r = st->ClearCredentials(); !r) return r;
  infof("Logged out");
  return {};
}

}  // namespace tavo
