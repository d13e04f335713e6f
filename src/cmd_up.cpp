// The running core of this data directory: finding it, stopping it, and the second half of a
// start (launching the core, the post-start controller work) with the `up` and `down` commands.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "app.h"
#include "internal/brand/brand.h"
#include "internal/proxy/proxy.h"

namespace tavo {

// ---- The running core -------------------------------------------------------------------

std::string app::runningSecret() {
  const pid_t pid = core::ReadPid(st->Path("mihomo.pid"));
  if (pid <= 0 || !core::Alive(pid) || !core::Owned(pid, st->Dir)) return "";
  std::string secret = st->ExistingSecret();
  if (secret.empty() || !core::Healthy(pid, secret)) return "";
  return secret;
}

bool app::stopDaemon() {
  const pid_t pid = core::ReadPid(st->Path("daemon.pid"));
  if (pid <= 0 || pid == ::getpid()) return false;
  if (!core::Alive(pid)) {
    (void)st->Remove("daemon.pid");
    return false;
  }
  if (!core::DaemonOwned(pid, st->Dir)) return false;
  if (core::TermAndWait(pid, std::chrono::seconds(10))) {
    (void)st->Remove("daemon.pid");
    st->RemoveRuntime();
    return true;
  }
  warnf("daemon (pid {}) did not exit in time; stopping the core directly", pid);
  return false;
}

bool app::stopExisting() {
  const bool stoppedDaemon = stopDaemon();
  const pid_t pid = core::ReadPid(st->Path("mihomo.pid"));
  if (pid <= 0) return stoppedDaemon;
  struct Cleanup {
    const store::Store& s;
    ~Cleanup() {
      (void)s.Remove("mihomo.pid");
      s.RemoveRuntime();
    }
  } cleanup{*st};
  if (!core::Alive(pid)) return false;
  if (core::Owned(pid, st->Dir)) {
    if (auto r = core::Terminate(pid); !r) {
      warnf("stop core: {}", r.error().text());
      return stoppedDaemon;
    }
    return true;
  }
  warnf("stale pid file (pid {} is not our mihomo); ignoring", pid);
  return false;
}

void app::restoreProxy(store::State& s) {
  if (!s.ProxySet) return;
  if (auto r = proxy::Unset(); !r && !r.error().is(proxy::ErrUnavailable)) {
    warnf("restore system proxy failed: {}", r.error().text());
  }
  s.ProxySet = false;
  (void)st->SaveState(s);
}

Status app::cmdDown(const std::vector<std::string>& args) {
  auto fs = flagSet("down");
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  store::State s = st->LoadState();
  restoreProxy(s);
  if (stopExisting()) {
    infof("{} is down", brand::Name);
  } else {
    infof("{} is not running", brand::Name);
  }
  return {};
}

// ---- Launching ---------------------------------------------------------------------------

Result<core::Process> app::launch(const session& ses, bool detach, const std::string& exe, const std::string& logPath,
                                  bool& failedAfterStart) {
  failedAfterStart = false;
  auto proc = core::Start(exe, st->Dir, st->RuntimePath(), logPath, detach);
  if (!proc) return fail(proc.error());
  if (auto w = st->Write("mihomo.pid", fmt::format("{}\n", proc->Pid())); !w) {
    (void)proc->Stop();
    return fail(w.error());
  }
  const auto ready = core::WaitHealthy(core::Clock::now() + std::chrono::seconds(60), proc->Pid(), ses.secret,
                                       &proc->Done());
  if (!ready) {
    (void)proc->Stop();
    (void)st->Remove("mihomo.pid");
    failedAfterStart = true;
    return fail(Error::wrapping(fmt::format("core failed to start: {} (see {})", ready.error().text(), logPath),
                                ready.error()));
  }
  return proc;
}

Result<core::Process> app::startCore(session& ses, bool detach) {
  auto exe = core::Locate(g.core, st->Dir);
  if (!exe) return fail(exe.error());
  if (!core::EnsureGeoData(st->Dir)) {
    warnf("geoip.metadb not found in {} (needed by GEOIP rules); mihomo will try to download it", st->Dir);
  }
  stopExisting();
  // Stopping an older core removes the runtime file with it, and that file is the one the
  // new core is about to load: write this start's configuration again.
  if (auto written = st->WriteRuntime(ses.res.YAML); !written) return fail(written.error());
  if (core::ControllerHeldByOther(0)) return fail(core::ErrPortHeld());
  if ((ses.state.Tun || ses.state.Transparent) && core::TunDeviceExists(root)) {
    return fail(
        "TUN device \"Meta\" already exists: another proxy client (or another brand's CLI) is running in "
        "TUN/transparent mode on this machine; stop it first");
  }
  const std::string logPath = st->Path("mihomo.log");
  bool failedAfterStart = false;
  auto proc = launch(ses, detach, *exe, logPath, failedAfterStart);
  if (proc || !failedAfterStart || noCustom || !hasCustom) return proc;

  noCustom = true;
  warnf("custom rules / landing nodes disabled for this start: {}", proc.error().text());
  auto res = rebuild(ses.state, ses.raw, ses.secret);
  if (!res) return proc;
  ses.res = std::move(*res);
  return launch(ses, detach, *exe, logPath, failedAfterStart);
}

Status app::applyNode(ctl::Deadline deadline, const ctl::Client& c, std::string group, const std::string& node) {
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
  const auto has = [&](std::string_view name) { return std::find(options.begin(), options.end(), name) != options.end(); };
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
  if (!s.Node.empty()) {
    Status last;
    for (int attempt = 0; attempt < 6; ++attempt) {
      last = applyNode(deadline, c, s.MainGroup, s.Node);
      if (last || last.error().text().find("404") == std::string::npos) break;
      if (attempt == 5) break;
      const auto wake = std::min(ctl::Clock::now() + std::chrono::milliseconds(500), deadline);
      std::this_thread::sleep_until(wake);
    }
    if (!last) warnf("select node failed: {}", last.error().text());
  }
  if (s.Mode == "global") ensureGlobalOutbound(deadline, c, s.Node, ses.res.Options);

  s.ProxySet = false;
  if (!s.Tun && !s.Transparent && s.RedirPort == 0 && !s.NoProxy && proxy::Available()) {
    if (proxy::Set("127.0.0.1", brand::MixedPort())) s.ProxySet = true;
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
    out += fmt::format(" redir={}:{}", s.RedirListen.empty() ? std::string("127.0.0.1") : s.RedirListen, s.RedirPort);
  } else if (s.ProxySet) {
    out += " gnome-proxy=on";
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
  if (auto r = parseArgs(*fs, args); !r) return r;
  if (auto r = open(); !r) return r;
  auto ses = prepare(o);
  if (!ses) return fail(ses.error());
  auto proc = startCore(*ses, true);
  if (!proc) {
    st->RemoveRuntime();  // the configuration this start wrote
    return fail(proc.error());
  }
  applyRuntime(*ses);
  infof("{} is up: {}", brand::Name, describe(*ses));
  proxyHelp(*ses);
  updateNotice(ses->state);
  return {};
}

}  // namespace tavo
