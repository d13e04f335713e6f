// The running core of this data directory: finding it, stopping it, and the second half of a
// start (launching the core, the post-start controller work) with the `up` and `down` commands.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "app.h"
#include "internal/brand/brand.h"
#include "internal/proxy/proxy.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

// How long a command waits for the start/stop lock: longer than the slowest start (download,
// readiness wait, node selection).
constexpr auto kRunLockWait = std::chrono::minutes(5);

const Error kTunRefused(
    "TUN device \"Meta\" already exists: another proxy client (or another brand's CLI) is running in "
    "TUN/transparent mode on this machine; stop it first");

}  // namespace

bool wantsDesktopProxy(const store::State& s) {
  return !s.Tun && !s.Transparent && s.RedirPort == 0 && !s.NoProxy;
}

std::vector<core::Listener> coreListeners(const patch::Result& res) {
  std::vector<core::Listener> out;
  out.reserve(res.Listeners.size());
  for (const patch::Listener& l : res.Listeners) out.push_back({l.Kind, l.Network, l.Address, l.Port});
  return out;
}

namespace {

// The desktop whose proxy the settings say was set (settings written before KDE was supported
// name none: GNOME's).
proxy::Desktop desktopSet(const store::State& s) {
  const proxy::Desktop d = proxy::Parse(s.ProxyDesktop);
  return d == proxy::Desktop::None ? proxy::Desktop::GNOME : d;
}

}  // namespace

// ---- The running core -------------------------------------------------------------------

std::optional<core::ProcInfo> app::recordedCore() {
  const core::ProcFS fs = core::ProcFS::system();
  auto p = core::recorded(fs, core::ReadPidRecord(st->Path("mihomo.pid")));
  if (!p || !core::isCore(fs, *p, st->Dir, st->RuntimePath())) return std::nullopt;
  return p;
}

std::vector<core::ProcInfo> app::unrecordedCores() {
  const pid_t recordedPid = core::ReadPid(st->Path("mihomo.pid"));
  std::vector<core::ProcInfo> cores = core::findCores(st->Dir, st->RuntimePath());
  std::erase_if(cores, [&](const core::ProcInfo& p) { return p.pid == recordedPid && recordedCore(); });
  return cores;
}

std::string app::runningSecret() {
  const auto core = recordedCore();
  if (!core) return "";
  std::string secret = st->ExistingSecret();
  if (secret.empty() || !core::Healthy(core->pid, secret)) return "";
  return secret;
}

void app::removePidFile(std::string_view name, pid_t pid) {
  if (core::ReadPid(st->Path(name)) == pid) (void)st->Remove(name);
}

Status app::lockRun() {
  if (runLock && runLock->held()) return {};
  auto lock = core::AcquireRunLock(st->Path(kRunLockFile), core::Clock::now() + kRunLockWait, [] {
    notef("waiting for another {} command on this data directory to finish", brand::CLIName);
  });
  if (!lock) return fail(lock.error());
  runLock = std::move(*lock);
  return {};
}

std::optional<std::string> daemonDataDir(const std::vector<std::string>& words, const std::string& cwd) {
  const auto quiet = [](std::string_view) {};
  globals g;
  flags::FlagSet top(brand::CLIName, quiet);
  g.registerFlags(top);
  if (top.parse(words) != flags::ParseResult::Ok) return std::nullopt;
  const std::vector<std::string> rest = top.args();
  if (rest.empty() || rest.front() != "daemon") return std::nullopt;
  // The daemon's own flags, the global ones among them, as its handler parses them.
  flags::FlagSet fs(brand::CLIName + " daemon", quiet);
  const globals before = g;
  g.registerFlags(fs);
  g = before;
  app a(g);
  runOpts o;
  std::chrono::nanoseconds refreshEvery{};
  a.daemonFlags(fs, o, refreshEvery);
  if (!parseArgs(fs, std::vector<std::string>(rest.begin() + 1, rest.end()))) return std::nullopt;
  if (text::trimSpace(g.dataDir).empty()) return std::nullopt;
  return store::ResolveDir(g.dataDir, cwd);
}

bool app::daemonOwned(const core::PidRecord& rec) {
  const core::ProcFS fs = core::ProcFS::system();
  const auto p = core::recorded(fs, rec);
  if (!p || p->argv.empty() || !core::runsExe(fs, *p, core::selfExe())) return false;
  // The directory its command line names, else (none there) the one its environment gives it.
  auto dir = daemonDataDir(std::vector<std::string>(p->argv.begin() + 1, p->argv.end()), p->cwd);
  if (!dir) dir = daemonDirFromEnvironment(rec.pid);
  return dir && *dir == st->Dir;
}

bool app::stopDaemon() {
  const core::PidRecord rec = core::ReadPidRecord(st->Path("daemon.pid"));
  if (rec.pid <= 0 || rec.pid == ::getpid()) return false;
  if (!core::Alive(rec)) {
    removePidFile("daemon.pid", rec.pid);
    return false;
  }
  if (!daemonOwned(rec)) return false;
  if (core::TermAndWait(rec, std::chrono::seconds(10))) {
    removePidFile("daemon.pid", rec.pid);
    st->RemoveRuntime();
    return true;
  }
  warnf("daemon (pid {}) did not exit in time; stopping the core directly", rec.pid);
  return false;
}

bool app::stopExisting() {
  bool stopped = stopDaemon();
  const core::PidRecord rec = core::ReadPidRecord(st->Path("mihomo.pid"));
  const std::string runtime = st->RuntimePath();
  if (rec.pid > 0) {
    struct Cleanup {
      app& a;
      pid_t pid;
      ~Cleanup() {
        a.removePidFile("mihomo.pid", pid);
        a.st->RemoveRuntime();
      }
    } cleanup{*this, rec.pid};
    if (recordedCore()) {
      if (auto r = core::Terminate(rec); !r) {
        warnf("stop core: {}", r.error().text());
      } else {
        stopped = true;
      }
    } else if (core::Alive(rec.pid)) {
      warnf("stale pid file (pid {} is not our mihomo); ignoring", rec.pid);
    }
  }
  // A core of this data directory that nothing records (its starter died before writing the
  // pid file, or the file was lost) would hold the controller port for good.
  for (const auto& core : core::findCores(st->Dir, runtime)) {
    warnf("stopping a core of this data directory that no pid file records (pid {})", core.pid);
    if (auto r = core::Terminate(core::PidRecord{core.pid, core.start}); !r) {
      warnf("stop core: {}", r.error().text());
    } else {
      stopped = true;
      st->RemoveRuntime();
    }
  }
  return stopped;
}

void app::restoreProxy(store::State& s) {
  if (!s.ProxySet) return;
  if (auto r = proxy::UnsetFor(desktopSet(s));
      !r && !r.error().is(proxy::ErrUnavailable) && !r.error().is(proxy::ErrKDEUnavailable)) {
    warnf("restore system proxy failed: {}", r.error().text());
  }
  s.ProxySet = false;
  s.ProxyDesktop.clear();
  (void)st->SaveState(s);
}

pid_t app::ownCore() {
  if (const auto core = recordedCore()) return core->pid;
  const auto cores = core::findCores(st->Dir, st->RuntimePath());
  return cores.empty() ? 0 : cores.front().pid;
}

Status app::cmdDown(const std::vector<std::string>& args) {
  auto fs = flagSet("down");
  if (auto r = begin(*fs, args); !r) return r;
  store::State s = st->LoadState();
  restoreProxy(s);
  const bool stopped = stopExisting();
  sweepNetwork(s);
  if (stopped) {
    infof("{} is down", brand::Name);
  } else {
    infof("{} is not running", brand::Name);
  }
  return {};
}

// ---- Geodata -----------------------------------------------------------------------------

std::vector<app::geoGap> app::missingGeoData(const patch::GeoUse& use) const {
  std::vector<geoGap> gaps;
  const auto need = [&](core::GeoKind kind, const std::string& by) {
    if (!by.empty() && !core::findGeoFile(st->Dir, kind)) gaps.push_back({kind, by});
  };
  need(use.DatMode ? core::GeoKind::GeoIPDat : core::GeoKind::GeoIP, use.GeoIP);
  need(core::GeoKind::GeoSite, use.GeoSite);
  need(core::GeoKind::ASN, use.ASN);
  return gaps;
}

std::vector<app::geoGap> app::prepareGeoData(const patch::GeoUse& use) {
  core::EnsureGeoData(st->Dir,
                      [this](const std::string& name, int source) { return st->CopyIn(name, source); });
  auto gaps = missingGeoData(use);
  for (const auto& gap : gaps) {
    warnf("{} not found in {} (needed by {}); mihomo will try to download it", core::geoFileNames(gap.kind),
          st->Dir, gap.neededBy);
  }
  return gaps;
}

namespace {

// "geoip.metadb, GeoSite.dat": the files the core downloads.
std::string geoFiles(const std::vector<app::geoGap>& gaps) {
  std::string out;
  for (const auto& gap : gaps) out += (out.empty() ? "" : ", ") + std::string(core::geoFileName(gap.kind));
  return out;
}

}  // namespace

std::string app::geoWaitNote(const std::vector<geoGap>& gaps) const {
  return fmt::format("waiting for mihomo to download geodata ({}; it gives up after {} s)...", geoFiles(gaps),
                     core::kGeoDownloadLimit.count());
}

Error app::geoDataError(const std::vector<geoGap>& gaps, const Error& cause, bool timedOut) const {
  std::string put;
  for (const auto& gap : gaps) put += (put.empty() ? "" : " and ") + core::geoFileNames(gap.kind);
  const std::string what =
      timedOut ? fmt::format("mihomo did not finish downloading geodata ({}) in time", geoFiles(gaps))
               : fmt::format("mihomo could not download geodata ({})", geoFiles(gaps));
  return Error::wrapping(fmt::format("{}; put {} in {}: {}", what, put, st->Dir, cause.text()), cause);
}

// ---- Launching ---------------------------------------------------------------------------

Result<core::Process> app::launch(const session& ses, bool detach, const std::string& exe,
                                  const std::string& logPath, bool& failedAfterStart, bool keepLog) {
  failedAfterStart = false;
  // What an earlier launch of this start logged is not this core's.
  std::error_code ec;
  std::size_t logFrom = keepLog ? static_cast<std::size_t>(std::filesystem::file_size(logPath, ec)) : 0;
  if (ec) logFrom = 0;
  // The pid file is written while the child still waits to become the core: there is no
  // moment in which a core of ours runs without a record, whenever this invocation dies.
  auto proc = core::Start(exe, st->Dir, st->RuntimePath(), logPath, detach, keepLog,
                          [this](pid_t pid) { return st->Write("mihomo.pid", core::PidFileText(pid)); });
  if (!proc) return fail(proc.error());
  const auto start = core::Clock::now();
  // The core does not answer before it has its geodata: a file it has to download makes the
  // wait as long as the core's own limit for that.
  const auto gaps = missingGeoData(ses.res.Geo);
  if (!gaps.empty()) notef("{}", geoWaitNote(gaps));
  const auto ready =
      core::WaitHealthy(start + (gaps.empty() ? std::chrono::seconds(60) : core::kCheckTimeout), proc->Pid(),
                        ses.secret, &proc->Done());
  if (!ready) {
    (void)proc->Stop();
    removePidFile("mihomo.pid", proc->Pid());
    failedAfterStart = true;
    // The core's own reason, when it logged one, says more than that it ended.
    std::string why = ready.error().text();
    std::string reason;
    if (proc->Exited())
      reason = core::LoggedReason(sys::readFile(logPath, sys::kNoLimit, sys::Open::kOwn).value_or(""));
    if (!reason.empty()) why += ": " + reason;
    Error failed =
        Error::wrapping(fmt::format("core failed to start: {} (see {})", why, logPath), ready.error());
    const bool timedOut = !proc->Exited() && !ready.error().is(core::ErrPortHeld());
    if (!gaps.empty() && (timedOut || reason.find("download") != std::string::npos)) {
      failed = geoDataError(gaps, failed, timedOut);
    }
    return fail(failed);
  }
  // The controller answers before the proxy serves: the core opens its listeners only once its
  // providers have loaded, and one it cannot open is only logged. A start is done when the core
  // itself holds the mixed port and the port accepts a connection.
  const auto serving =
      core::WaitServing(start + std::chrono::seconds(60), proc->Pid(), logPath, &proc->Done(), [] {
        notef("waiting for mihomo to open the mixed port (its rule providers may still be loading)...");
      });
  // Every other listener of the configuration too: a port the core could not open is one the
  // user's traffic would miss, or hand to whoever holds it.
  Status listening = serving;
  if (serving) {
    listening = core::WaitListeners(start + std::chrono::seconds(60), proc->Pid(), coreListeners(ses.res),
                                    logPath, logFrom, &proc->Done());
  }
  if (!listening) {
    (void)proc->Stop();
    removePidFile("mihomo.pid", proc->Pid());
    if (listening.error().as<core::PortHeld>() != nullptr) return fail(listening.error());
    return fail(
        Error::wrapping(fmt::format("core failed to start: {} (see {})", listening.error().text(), logPath),
                        listening.error()));
  }
  return proc;
}

void app::dropFailedRuntime() {
  // The configuration a failed start wrote goes with it; a start refused before the running
  // core was stopped leaves that core its file.
  if (ownCore() == 0) st->RemoveRuntime();
}

Status app::refuseStart(const session& ses) {
  // Our own core (an `up` core or a daemon's) is about to be stopped: only a foreign listener
  // on the controller port, and a "Meta" interface that cannot be our TUN core's, refuse now.
  const pid_t ours = ownCore();
  if (core::ControllerHeldByOther(ours)) return fail(core::ErrPortHeld());
  // Nor may another program hold a port the new configuration listens on: the core would only
  // log that it cannot open it, and the user's traffic would go to that program.
  const std::vector<core::Listener> listeners = coreListeners(ses.res);
  if (const auto held = core::heldByOthers(ours, listeners); !held.empty()) {
    return fail(core::portHeldError(held.front()));
  }
  // An address the machine lacks (a --redir-listen of another host) the core cannot open either.
  for (const core::Listener& l : listeners) {
    if (auto r = core::addressPresent(l); !r) return r;
  }
  const bool oursIsTun = ours != 0 && (ses.before.Tun || ses.before.Transparent);
  // A "Meta" link that a TUN core of ours left when it died goes after the stop (sweepNetwork).
  if ((ses.state.Tun || ses.state.Transparent) && !oursIsTun && core::TunDeviceExists(root) &&
      !networkSweepable(ses.before)) {
    return fail(kTunRefused);
  }
  return {};
}

Status app::checkWithCore(session& ses, const std::string& exe) {
  // The core downloads missing geodata while it checks, and gives up after its own limit; a
  // check that ends on that names the files and where they go.
  const auto check = [&]() -> Status {
    const auto gaps = missingGeoData(ses.res.Geo);
    auto r = core::Check(exe, st->Dir, st->RuntimePath(), st->Path("mihomo-check.log"),
                         core::Clock::now() + core::kCheckTimeout, [&] {
                           if (gaps.empty()) {
                             notef("waiting for mihomo to check the configuration...");
                           } else {
                             notef("{}", geoWaitNote(gaps));
                           }
                         });
    if (r || gaps.empty()) return r;
    if (r.error().as<core::CheckTimedOut>() != nullptr) return fail(geoDataError(gaps, r.error(), true));
    if (const auto* refusal = r.error().as<core::Refusal>();
        refusal != nullptr && refusal->Reason.find("download") != std::string::npos) {
      return fail(geoDataError(gaps, r.error(), false));
    }
    return r;
  };
  auto checked = check();
  if (checked || checked.error().as<core::Refusal>() == nullptr || noCustom || !hasCustom) return checked;
  // The custom data is blamed only when the core takes the configuration without it.
  noCustom = true;
  auto res = rebuild(ses.state, ses.raw, ses.secret);
  if (!res || !check()) return checked;
  warnf("custom rules / landing nodes disabled for this start: {}", checked.error().text());
  ses.res = std::move(*res);
  return {};
}

void app::keepRunningCore(const session& ses) {
  // A start refused before the running core was touched leaves that core its configuration
  // file and settings as they were.
  if (ownCore() == 0) return;
  if (ses.previousRuntime) (void)st->WriteRuntime(*ses.previousRuntime);
  (void)st->SaveState(ses.before);
}

Result<core::Process> app::startCore(session& ses, bool detach, const std::function<Status()>& afterStop) {
  auto exe = core::Locate(g.core, st->Dir);
  if (!exe) return fail(exe.error());
  // The core is started in the data directory: a relative path names a file of the caller's.
  if (!exe->starts_with('/')) {
    std::error_code ec;
    if (auto abs = std::filesystem::absolute(*exe, ec); !ec) *exe = abs.string();
  }
  // The core reads geodata only for what needs it: only a missing file that is needed is said.
  (void)prepareGeoData(ses.res.Geo);
  // Everything that can refuse this start is asked before the running core is stopped, the
  // core itself included: it checks the new configuration as it would load it.
  if (auto r = refuseStart(ses); !r) {
    keepRunningCore(ses);
    return fail(r.error());
  }
  if (auto r = checkWithCore(ses, *exe); !r) {
    keepRunningCore(ses);
    return fail(r.error());
  }
  stopExisting();
  sweepNetwork(ses.before);
  if (afterStop) {
    if (auto r = afterStop(); !r) return fail(r.error());
  }
  // A desktop proxy that an earlier start set and this one will not set (or will set on
  // another desktop) would point at nothing.
  if (store::State now = st->LoadState();
      now.ProxySet && !(wantsDesktopProxy(ses.state) && proxy::Choose().desktop == desktopSet(now))) {
    restoreProxy(now);
    ses.state.ProxySet = false;
    ses.state.ProxyDesktop.clear();
  }
  // The new secret replaces the old core's only now that the old core is gone.
  if (auto saved = st->SaveControllerSecret(ses.secret); !saved) return fail(saved.error());
  // Stopping an older core removes the runtime file with it, and that file is the one the
  // new core is about to load: write this start's configuration again.
  if (auto written = st->WriteRuntime(ses.res.YAML); !written) return fail(written.error());
  if (core::ControllerHeldByOther(0)) return fail(core::ErrPortHeld());
  if ((ses.state.Tun || ses.state.Transparent) && core::TunDeviceExists(root)) return fail(kTunRefused);
  const std::string logPath = st->Path("mihomo.log");
  bool failedAfterStart = false;
  auto proc = launch(ses, detach, *exe, logPath, failedAfterStart, false);
  if (proc) keepProfile(ses);
  if (proc || !failedAfterStart || noCustom || !hasCustom) return proc;

  // Once more without the custom data, appending to the log so that the first launch's
  // reason stays readable there. The custom data is blamed only when that start works.
  noCustom = true;
  auto res = rebuild(ses.state, ses.raw, ses.secret);
  if (!res) return proc;
  ses.res = std::move(*res);
  auto retry = launch(ses, detach, *exe, logPath, failedAfterStart, true);
  if (!retry) return proc;
  warnf("custom rules / landing nodes disabled for this start: {}", proc.error().text());
  keepProfile(ses);
  return retry;
}

Status app::applyNode(ctl::Deadline deadline, const ctl::Client& c, std::string group,
                      const std::string& node) {
  if (group.empty()) group = "GLOBAL";
  if (auto r = c.Select(deadline, group, node); !r) return r;
  if (group != "GLOBAL") (void)c.Select(deadline, "GLOBAL", node);
  return {};
}

void app::ensureGlobalOutbound(ctl::Deadline deadline, const ctl::Client& c, const std::string& node,
                               const std::vector<std::string>& options) {
  auto global = c.GetProxy(deadline, "GLOBAL");
  if (!global) return;
  if (!global->Now.empty() && global->Now != "DIRECT" && global->Now != "REJECT") return;
  const auto has = [&](std::string_view name) {
    return std::find(options.begin(), options.end(), name) != options.end();
  };
  std::string target = node;
  if (target.empty()) {
    if (has("Fallback")) {
      target = "Fallback";
    } else if (has("Auto")) {
      target = "Auto";
    } else if (!options.empty()) {
      target = options.front();
    }
  }
  if (!target.empty()) (void)c.Select(deadline, "GLOBAL", target);
}

void app::applyRuntime(session& ses) {
  const auto deadline = ctl::Clock::now() + std::chrono::seconds(15);
  const ctl::Client c = ctl::New(ses.secret);
  store::State& s = ses.state;
  // Without a remembered node the automatic choice is selected explicitly: the core would
  // otherwise bring back its own last manual pick from its cache.
  const std::string target = s.Node.empty() ? patch::AutoName(ses.res.Options) : s.Node;
  if (!target.empty()) {
    Status last;
    for (int attempt = 0; attempt < 6; ++attempt) {
      last = applyNode(deadline, c, s.MainGroup, target);
      if (last || ctl::HTTPStatus(last.error()) != 404) break;
      if (attempt == 5) break;
      const auto wake = std::min(ctl::Clock::now() + std::chrono::milliseconds(500), deadline);
      std::this_thread::sleep_until(wake);
    }
    if (!last) warnf("select node failed: {}", last.error().text());
  }
  if (s.Mode == "global") ensureGlobalOutbound(deadline, c, s.Node, ses.res.Options);

  s.ProxySet = false;
  s.ProxyDesktop.clear();
  ses.proxyNote.clear();
  if (wantsDesktopProxy(s)) {
    const proxy::Choice choice = proxy::Choose();
    if (choice.desktop == proxy::Desktop::None) {
      ses.proxyNote = choice.reason;
    } else if (auto r = proxy::SetFor(choice.desktop, "127.0.0.1", brand::MixedPort()); !r) {
      ses.proxyNote = r.error().text();
    } else {
      s.ProxySet = true;
      s.ProxyDesktop = proxy::Name(choice.desktop);
    }
  }
  if (auto r = st->SaveState(s); !r) warnf("save state: {}", r.error().text());
}

std::string app::describe(const session& ses) const {
  const store::State& s = ses.state;
  std::string out = "mode=" + s.Mode + " node=" + (s.Node.empty() ? std::string("auto") : s.Node);
  if (s.Transparent) {
    out += " transparent-tun=" + s.Stack;
  } else if (s.Tun) {
    out += " tun=" + s.Stack;
  } else if (s.RedirPort != 0) {
    out += fmt::format(" redir={}:{}", s.RedirListen.empty() ? std::string("127.0.0.1") : s.RedirListen,
                       s.RedirPort);
  } else if (s.ProxySet) {
    out += fmt::format(" {}-proxy=on", proxy::Name(desktopSet(s)));
  }
  out += fmt::format(" proxy=127.0.0.1:{}(http+socks5)", brand::MixedPort());
  return out;
}

void app::proxyHelp(const session& ses) const {
  const store::State& s = ses.state;
  if (s.Tun || s.Transparent || s.RedirPort != 0 || s.NoProxy) return;
  const std::string a = fmt::format("127.0.0.1:{}", brand::MixedPort());
  infof("让当前 shell 走代理（命令行工具需要这一步）：");
  infof("  export https_proxy=http://{} http_proxy=http://{} all_proxy=socks5://{}", a, a, a);
  infof("取消：unset http_proxy https_proxy all_proxy");
  infof("或改用透明代理（无需环境变量，全部流量自动走）： {} up --tun", brand::CLIName);
}

Status app::cmdUp(const std::vector<std::string>& args) {
  auto fs = flagSet("up");
  runOpts o;
  runFlags(*fs, o);
  if (auto r = begin(*fs, args); !r) return r;
  auto ses = prepare(o);
  if (!ses) return fail(ses.error());
  auto proc = startCore(*ses, true);
  if (!proc) {
    dropFailedRuntime();
    return fail(proc.error());
  }
  applyRuntime(*ses);
  infof("{} is up: {}", brand::Name, describe(*ses));
  if (!ses->proxyNote.empty()) {
    notef("Desktop proxy not set: {}; only programs given the proxy variables below use it", ses->proxyNote);
  }
  proxyHelp(*ses);
  updateNotice(ses->state);
  return {};
}

}  // namespace tavo
