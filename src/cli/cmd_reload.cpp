// Changes applied to a running core without restarting it: the hot reload from the cached
// profile, the change step of the rule and landing commands (with its rollback), and the
// `refresh` and `tags` commands.
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "app.h"
#include "internal/brand/brand.h"

namespace tavo {

namespace {

// A reload the core never answered: it may still be applying it, so nothing is rolled back.
struct ReloadUnanswered {};
// A reload the core applied without one of the configuration's listeners: it is taken back.
struct ListenerLost {};

// Says once, on standard error, that a step is still being waited for when it takes longer
// than a few seconds; silent when it ends sooner.
class SlowNote {
 public:
  explicit SlowNote(std::string line)
      : waiter_([this, line = std::move(line)] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, core::kSlowNotice, [this] { return done_; })) notef("{}", line);
        }) {}
  ~SlowNote() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    waiter_.join();
  }
  SlowNote(const SlowNote&) = delete;
  SlowNote& operator=(const SlowNote&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread waiter_;
};

}  // namespace

Result<patch::Result> app::reloadRuntime(store::State& s, const std::string& profile,
                                         const std::string& secret) {
  auto res = rebuild(s, profile, secret);
  if (!res) return fail(res.error());
  const ctl::Client c = ctl::New(secret);
  const auto gaps = prepareGeoData(res->Geo);
  const std::string logPath = st->Path("mihomo.log");
  std::error_code ec;
  std::size_t logFrom = static_cast<std::size_t>(std::filesystem::file_size(logPath, ec));
  if (ec) logFrom = 0;
  {
    // The core answers once it has parsed and applied the configuration, which takes as long as
    // its geodata downloads do: the wait is bounded by the core's own limit, not by ours.
    SlowNote note(gaps.empty()
                      ? "waiting for mihomo to apply the new configuration (it may be downloading geodata)..."
                      : geoWaitNote(gaps));
    const auto r = c.Reload(ctl::Clock::now() + ctl::kReloadTimeout, st->RuntimePath());
    if (!r && r.error().is(ctl::ErrUnreachable)) {
      return fail(Error::withPayload(
          "reload config: controller unreachable (the core did not answer; it may still apply the change)",
          ReloadUnanswered{}, &r.error()));
    }
    // A configuration the core refused because it could not download the geodata it lacks.
    if (const auto* refused = r ? nullptr : r.error().as<ctl::HTTPError>();
        refused != nullptr && !gaps.empty() && refused->Message.find("download") != std::string::npos) {
      return fail(wrap("reload config", geoDataError(gaps, r.error(), false)));
    }
    if (!r) return fail(wrap("reload config", r.error()));
  }
  // The core opens a listener that a reload adds (or one it does not hold yet) and only logs
  // one it cannot open: a configuration in force without one of its ports is not a success.
  if (const pid_t pid = ownCore(); pid != 0) {
    if (auto r = core::WaitListeners(core::Clock::now() + std::chrono::seconds(5), pid, coreListeners(*res),
                                     logPath, logFrom, nullptr);
        !r) {
      return fail(Error::withPayload("reload config: " + r.error().text(), ListenerLost{}, &r.error()));
    }
  }
  const auto deadline = ctl::Clock::now() + std::chrono::seconds(15);
  // Without a remembered node the automatic choice is selected explicitly, as at a start: the
  // core would otherwise bring back its own last manual pick once that node is listed again.
  const std::string target = s.Node.empty() ? patch::AutoName(res->Options) : s.Node;
  if (!target.empty()) {
    if (auto r = applyNode(deadline, c, s.MainGroup, target); !r)
      warnf("restore node failed: {}", r.error().text());
  }
  if (s.Mode == "global") ensureGlobalOutbound(deadline, c, s.Node, res->Options);
  return res;
}

Status app::reloadFromCache(store::State& s, const std::string& secret) {
  if (secret.empty()) return {};
  auto profile = st->LoadProfile();
  if (!profile) {
    return fail(Error::wrapping(
        fmt::format("no cached subscription to rebuild from (run `{} refresh`)", brand::CLIName),
        profile.error()));
  }
  if (auto r = reloadRuntime(s, *profile, secret); !r) return fail(r.error());
  return {};
}

Status app::applyChange(const std::function<Status()>& rollback) {
  store::State s = st->LoadState();
  const std::string secret = runningSecret();
  if (secret.empty()) {
    deferredNote = fmt::format("(core not running: takes effect on next {} up)", brand::CLIName);
    return {};
  }
  if (auto r = reloadFromCache(s, secret); !r) {
    // Only a reload the core answered is known not to be in force: one it did not answer may
    // still win, and the stored change then matches what the core ends with.
    if (r.error().as<ReloadUnanswered>() != nullptr) return fail(r.error());
    if (rollback()) {
      store::State again = st->LoadState();
      (void)reloadFromCache(again, secret);
    }
    return fail(Error::wrapping(r.error().text() + " (change reverted)", r.error()));
  }
  deferredNote = "(reloaded)";
  return {};
}

Status app::cmdRefresh(const std::vector<std::string>& args) {
  auto fs = flagSet("refresh");
  if (auto r = begin(*fs, args); !r) return r;
  auto creds = st->LoadCredentials();
  if (!creds) return fail(creds.error());
  store::State s = st->LoadState();
  if (g.noTags) {
    s.Tags = false;
  } else if (g.tags) {
    s.Tags = true;
  }
  (void)st->SaveState(s);

  auto refreshed = refreshSubscription(*creds, s);
  if (!refreshed) return fail(refreshed.error());
  if (refreshed->reloaded) {
    infof("Subscription refreshed and reloaded: {} nodes", refreshed->nodes);
  } else {
    infof("Subscription refreshed: {} nodes", refreshed->nodes);
  }
  return {};
}

Result<app::Refreshed> app::refreshSubscription(const store::Credentials& creds, store::State& s) {
  // The cache is replaced only by a download that builds (and, with the core running, that the
  // core took): a bad download leaves both the cache and the core as they were.
  auto profile = fetchProfile(creds, false);
  if (!profile) return fail(profile.error());
  if (const std::string secret = runningSecret(); !secret.empty()) {
    const store::State before = s;
    auto res = reloadRuntime(s, *profile, secret);
    if (!res && res.error().as<ListenerLost>() != nullptr) {
      // The core took the download but lost a port with it: back to the cached profile.
      store::State again = before;
      (void)reloadFromCache(again, secret);
      s = again;
      return fail(Error::wrapping(res.error().text() + " (change reverted)", res.error()));
    }
    if (!res) return fail(res.error());
    if (auto kept = keepProfile(s, *profile, true); !kept) return fail(kept.error());
    return Refreshed{res->Nodes.size(), true};
  }
  auto inventory = patch::InspectWith(*profile, {}, false);
  if (!inventory) return fail(inventory.error());
  if (auto kept = keepProfile(s, *profile, false); !kept) return fail(kept.error());
  return Refreshed{inventory->Nodes.size(), false};
}

Status app::cmdTags(const std::vector<std::string>& args) {
  auto fs = flagSet("tags");
  if (auto r = begin(*fs, args); !r) return r;
  const auto& words = fs->args();
  store::State s = st->LoadState();
  if (words.empty()) {
    infof("Operator tags: {}", s.Tags ? "on" : "off");
    return {};
  }
  const std::string& word = words.front();
  if (word != "on" && word != "off") return fail(fmt::format("usage: {} tags [on|off]", brand::CLIName));
  const bool on = word == "on";
  if (s.Tags == on) {
    infof("Operator tags: {}", word);
    return {};
  }
  s.Tags = on;
  if (auto r = st->SaveState(s); !r) return r;
  const std::string secret = runningSecret();

  if (on && !secret.empty() && brand::CarrierTags()) {
    if (auto cached = st->LoadProfile(); cached && !patch::Tagged(*cached)) {
      if (auto creds = st->LoadCredentials()) {
        auto fresh = fetchProfile(*creds, false);
        Status kept = fresh ? keepProfile(s, *fresh, false) : Status(fail(fresh.error()));
        if (!kept) warnf("download subscription with operator tags: {}", kept.error().text());
      }
    }
  }
  if (!s.Node.empty()) {
    if (auto inventory = inspectCached()) {
      const std::string match = patch::ResolveName(s.Node, inventory->Options, inventory->Renamed);
      if (!match.empty() && match != s.Node) {
        s.Node = match;
        (void)st->SaveState(s);
      }
    }
  }
  if (!secret.empty() && brand::CarrierTags()) {
    if (auto r = reloadFromCache(s, secret); !r) return r;
    infof("Operator tags: {} (reloaded)", word);
    return {};
  }
  infof("Operator tags: {}", word);
  return {};
}

}  // namespace tavo
