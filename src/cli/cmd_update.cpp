// The update command and the passive new-version notice.
#include <ctime>

#include "app.h"
#include "internal/api/api.h"
#include "internal/brand/brand.h"

namespace tavo {

namespace {

std::int64_t unixNow() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

void warnNewer(const std::string& latest) {
  warnf("new version v{} available (current v{}): see `{} update`", latest, buildVersion(), brand::CLIName);
}

// Notes a check's outcome in the run settings: checked now, and the version found (or none).
void rememberUpdate(store::State& settings, const std::optional<update::Info>& result) {
  settings.UpdateCheckedAt = unixNow();
  settings.UpdateLatest = result ? result->Version : std::string();
}

}  // namespace

Status app::cmdUpdate(const std::vector<std::string>& args) {
  auto fs = flagSet("update");
  if (auto r = begin(*fs, args); !r) return r;

  const std::string& current = buildVersion();
  if (!update::IsRelease(current)) {
    return fail(fmt::format("development build ({}) does not check for updates", current));
  }
  // The download that fits how this copy was installed (an OpenWrt package: its architecture's).
  const update::Installation installed = update::DetectInstallation(update::SelfExe());
  auto result = update::Check(http::Context::background().withTimeout(std::chrono::seconds(20)), current,
                              installed.packageArch);
  if (!result) return fail(wrap("update check failed", result.error()));
  const std::optional<update::Info>& info = *result;

  if (open() && lockRun()) {
    store::State settings = st->LoadState();
    rememberUpdate(settings, info);
    (void)st->SaveState(settings);
  }

  if (g.json) {
    json::Value reply = json::Value::object();
    reply.add("platform", json::Value::string(update::PlatformKey()));
    reply.add("current", json::Value::string(current));
    reply.add("latest", json::Value::string(info ? info->Version : current));
    reply.add("available", json::Value::boolean(info.has_value()));
    if (info && !info->URL.empty()) reply.add("url", json::Value::string(info->URL));
    if (info && !info->Notes.empty()) reply.add("notes", json::Value::string(scrub::Text(info->Notes)));
    reply.add("force", json::Value::boolean(info && info->Force));
    return printJSON(reply);
  }

  if (!info) {
    infof("{} v{} is up to date ({})", brand::CLIName, current, api::UserAgent());
    return {};
  }
  infof("New version available: v{} (current v{})", info->Version, current);
  infof("Download: {}", info->URL);
  if (!info->Notes.empty()) {
    // Line by line: the notes' own line breaks stay, anything else unprintable is escaped.
    std::string notes = "Notes:";
    std::string_view rest = info->Notes;
    for (std::size_t nl = 0; nl != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      nl = rest.find('\n');
      notes += "\n  " + shown(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
    }
    writeOut(notes + "\n");
  }
  if (info->Force) {
    warnf("v{} is below the minimum supported version; please upgrade to keep the service working", current);
  }
  infof("{}", update::InstallHint(installed, *info));
  return {};
}

void app::updateNotice(store::State& settings) {
  const std::string& current = buildVersion();
  if (!update::IsRelease(current)) return;
  const std::int64_t age = unixNow() - settings.UpdateCheckedAt;
  if (age >= 0 && age < 86400) {
    if (!settings.UpdateLatest.empty() && update::Compare(settings.UpdateLatest, current) > 0) {
      warnNewer(settings.UpdateLatest);
    }
    return;
  }
  auto result = update::Check(http::Context::background().withTimeout(std::chrono::seconds(5)), current);
  if (!result) return;  // nothing printed, nothing remembered: the next start tries again
  rememberUpdate(settings, *result);
  if (st) (void)st->SaveState(settings);
  if (*result) warnNewer((*result)->Version);
}

}  // namespace tavo
