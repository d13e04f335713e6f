// The command layer: the per-invocation object `app` whose methods are the command
// handlers, and the flag plumbing every handler shares. What they print goes through
// console.h.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "console.h"
#include "internal/api/api.h"
#include "internal/core/core.h"
#include "internal/ctl/ctl.h"
#include "internal/patch/patch.h"
#include "internal/scrub/scrub.h"
#include "internal/store/store.h"
#include "internal/update/update.h"
#include "platform/errors/errors.h"
#include "platform/flags/flags.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace tavo {

// ---- Error kinds of the front end ------------------------------------------------------

// Ends the process with `code` and no further message (the flag parser has already spoken).
struct SilentExit {
  int code;
};
Error silentExit(int code);

// Sign-in stopped at a verification code; maps to exit code 3.
struct NeedCode {};
Error needCodeError(std::string msg);

// ---- Global flags ----------------------------------------------------------------------

struct globals {
  std::string dataDir;
  std::string core;
  bool json = false;
  bool tags = false;
  bool noTags = false;

  // Binds the five global flags to a flag set, in their fixed order.
  void registerFlags(flags::FlagSet& fs);
};

// ---- Start flags ------------------------------------------------------------------------

// A repeatable text flag: each value is trimmed and appended; an empty one is refused.
struct multiFlag {
  std::vector<std::string> values;
  std::string text() const;  // the values joined with ","
};

// The parsed start flags of `up` and `daemon` (zero values when a flag is absent).
struct runOpts {
  std::string mode;
  std::string node;
  std::string stack;
  bool tun = false;
  bool transparent = false;
  std::int64_t redirPort = 0;
  std::string redirListen;
  std::int64_t tproxyPort = 0;
  bool realIPDNS = false;
  bool noProxy = false;
  bool allowLAN = false;
  std::string dnsMode;
  multiFlag dnsServers;
  bool dnsHijack = false;
  bool noDNSHijack = false;
  bool noIPv6 = false;
  multiFlag lanAllow;
};

// A prepared start: what the second half of a start (launching the core) works from.
struct session {
  store::Credentials creds;
  store::State before;    // the settings as this start found them
  store::State state;     // merged and already saved
  patch::Result res;      // the build whose runtime configuration was written
  std::string secret;     // the controller secret made for this start (stored once the old core is gone)
  std::string raw;        // the subscription profile the build used
  std::string proxyNote;  // why the start set no desktop proxy although the settings ask for one
  std::optional<std::string> previousRuntime;  // the runtime file the running core was started on
};

// Validates the DNS flags and merges them into the settings.
Status applyDNSFlags(store::State& st, const runOpts& o);
// The DNS mode and servers for one build: stored custom servers that are unusable fall back
// to mode "auto" for this build, with a warning unless `quiet`.
std::pair<std::string, std::vector<std::string>> effectiveDNS(const store::State& st, bool quiet = false);
// The settings ask for the desktop proxy: none of TUN, transparent, redirect or --no-proxy.
bool wantsDesktopProxy(const store::State& s);
// The sockets a runtime configuration has the core open, as the core module checks them.
std::vector<core::Listener> coreListeners(const patch::Result& res);
// The stored landing nodes as the builder takes them.
std::vector<patch::Landing> patchLanding(const std::vector<store::Landing>& nodes);
// Registers the secret-bearing values of each landing node's proxy definition for redaction.
void registerLandingSecrets(const std::vector<store::Landing>& nodes);

// ---- The command-layer object ----------------------------------------------------------

// The file of the data directory whose lock the commands that change stored settings hold.
inline constexpr std::string_view kRunLockFile = "run.lock";

struct app {
  explicit app(globals& gl) : g(gl) {}

  globals& g;
  std::string root = "/";          // prefix of the system paths read (/sys); tests use a tree
  std::optional<store::Store> st;  // set by open()
  std::optional<api::Client> api;  // set by open()
  std::string deferredNote;
  bool noCustom = false;
  bool hasCustom = false;
  bool landingWarned = false;
  bool helpToStdout = false;  // `help COMMAND`: flag listings go to standard output
  bool dnsWarned = false;
  std::optional<core::RunLock> runLock;  // held by the commands that change stored settings

  // The flag set of one sub-command ("tavo-cli up"): writes its messages to standard
  // error and carries the global flags bound to this invocation's globals.
  std::unique_ptr<flags::FlagSet> flagSet(std::string_view command);

  // The opening every handler shares, after it has put its own flags on `fs`: the words
  // parsed, then the store opened and the run lock taken as the command table says.
  Status begin(flags::FlagSet& fs, const std::vector<std::string>& args);

  Status cmdLogin(const std::vector<std::string>& args);
  Status cmdLogout(const std::vector<std::string>& args);
  Status cmdUp(const std::vector<std::string>& args);
  Status cmdDown(const std::vector<std::string>& args);
  Status cmdDaemon(const std::vector<std::string>& args);
  Status cmdStatus(const std::vector<std::string>& args);
  Status cmdMode(const std::vector<std::string>& args);
  Status cmdNode(const std::vector<std::string>& args);
  Status cmdRefresh(const std::vector<std::string>& args);
  Status cmdTags(const std::vector<std::string>& args);
  Status cmdRule(const std::vector<std::string>& args);
  Status cmdLanding(const std::vector<std::string>& args);
  Status cmdGroup(const std::vector<std::string>& args);
  Status cmdConns(const std::vector<std::string>& args);
  Status cmdUpdate(const std::vector<std::string>& args);
  Status cmdCompletion(const std::vector<std::string>& args);

  // Opens the store and the API client once per invocation, and registers the secrets the
  // store holds for redaction before anything can print them.
  Status open();

  // The node and group inventory of the cached profile, with the landing nodes and the user's
  // tag setting, for commands that cannot or need not ask the core.
  Result<patch::Result> inspectCached();

  // The passive new-version notice at the end of a start: at most one manifest request a day.
  void updateNotice(store::State& settings);

  // ---- The start road (cmd_run.cpp) ----
  // Registers the start flags on a command's flag set, after the global flags.
  void runFlags(flags::FlagSet& fs, runOpts& o);
  // The flags of `daemon`: the start flags and its refresh schedule.
  void daemonFlags(flags::FlagSet& fs, runOpts& o, std::chrono::nanoseconds& refreshEvery);
  // The landing nodes, or none (with one warning per invocation) when the file is unreadable.
  std::vector<store::Landing> loadLanding();
  // Build options from the settings, the custom data and the secret; the caller adds the profile.
  Result<patch::Options> buildOptions(const store::State& st, const std::string& secret);
  // Validates the flags into the settings, downloads the profile, makes a controller secret
  // and writes the runtime configuration.
  Result<session> prepare(const runOpts& o);
  // The subscription gate, device trust, the download, and the sealed cache as a fallback.
  // A fresh download is not cached here: see keepProfile.
  Result<std::string> fetchProfile(const store::Credentials& creds, bool allowCache);
  // Set by fetchProfile: the profile it returned is a fresh download, not yet in the cache.
  bool profileFresh = false;
  // Stores a fresh download as the cached profile once it is known to build; a profile that
  // does not build leaves the cache as it was and fails with Build's error.
  Status keepProfile(const store::State& settings, const std::string& profile, bool built);
  // The same for a start's profile once its core is serving it; a failure only warns.
  void keepProfile(const session& ses);
  // Builds and writes the runtime configuration; resolves the remembered node; saves the settings.
  Result<patch::Result> rebuild(store::State& st, const std::string& profile, const std::string& secret);

  // ---- The running core (cmd_up.cpp) ----
  // Takes this data directory's lock for the rest of the invocation (waiting for another
  // command that holds it); nothing when already held. Every command that changes stored
  // settings holds it from before it reads them until it has written them (and applied them
  // to the running core); commands that only read take no lock.
  Status lockRun();
  // Removes the pid file only while it still names that process.
  void removePidFile(std::string_view name, pid_t pid);
  // The core "mihomo.pid" records, when it runs and is this data directory's.
  std::optional<core::ProcInfo> recordedCore();
  // The cores of this data directory that run without a record in "mihomo.pid".
  std::vector<core::ProcInfo> unrecordedCores();
  // The pid of this data directory's running core (the recorded one, else one found without a
  // record), or 0.
  pid_t ownCore();
  // The record names a daemon of this data directory: this program, run as `daemon` for it.
  bool daemonOwned(const core::PidRecord& rec);
  // The controller secret of this data directory's running core, or empty when none answers.
  std::string runningSecret();
  // Stops a daemon of this data directory; true when one was stopped.
  bool stopDaemon();
  // Stops a daemon and then a core of this data directory; true when something was stopped.
  bool stopExisting();
  // Undoes the desktop proxy when this client set it, and saves the settings.
  void restoreProxy(store::State& s);
  // The nftables table, policy rules and "Meta" link a TUN core that died left behind,
  // removed with a warning, when the settings it ran with (`ran`) had TUN or transparent mode,
  // no core of this data directory runs and no process holds a "Meta" TUN device
  // (cmd_netclean.cpp).
  void sweepNetwork(const store::State& ran);
  bool networkSweepable(const store::State& ran);

  // ---- Geodata (cmd_up.cpp) ----
  // A geodata file that the configuration needs and the data directory lacks.
  struct geoGap {
    core::GeoKind kind;
    std::string neededBy;  // "GEOIP rules", "the DNS fallback filter" ...
  };
  // Copies the geodata files the core accepts from the usual places into the data directory,
  // then warns about and lists what `use` needs that is still missing.
  std::vector<geoGap> prepareGeoData(const patch::GeoUse& use);
  std::vector<geoGap> missingGeoData(const patch::GeoUse& use) const;
  // The note while the core downloads the missing files, and the error of a check or start
  // that failed on them (naming the files and where they go, the core's reason after it).
  std::string geoWaitNote(const std::vector<geoGap>& gaps) const;
  Error geoDataError(const std::vector<geoGap>& gaps, const Error& cause, bool timedOut) const;

  // ---- Launching (cmd_up.cpp) ----
  // The checks that can refuse the session's start while the running core is still there.
  void dropFailedRuntime();
  Status refuseStart(const session& ses);
  // The core's own check of the session's runtime configuration (once more without the custom
  // data when it refuses it with them); a refusal names the core's reason.
  Status checkWithCore(session& ses, const std::string& exe);
  // After a refused start: a running core of ours gets back its runtime file and settings.
  void keepRunningCore(const session& ses);
  // Refusal checks, then the older daemon and core stopped (`afterStop` runs right then),
  // the controller secret and runtime file stored, and the core launched (once more without
  // the custom data when it fails with it).
  Result<core::Process> startCore(session& ses, bool detach, const std::function<Status()>& afterStop = {});
  // The core on the session's runtime configuration, healthy; `failedAfterStart` tells a
  // core that started but never became ready (or died) from a start that never happened.
  // `keepLog` appends to the core's log instead of starting it afresh.
  Result<core::Process> launch(const session& ses, bool detach, const std::string& exe,
                               const std::string& logPath, bool& failedAfterStart, bool keepLog);
  // Remembered node, GLOBAL's outbound in global mode, desktop proxy, saved settings.
  void applyRuntime(session& ses);
  Status applyNode(ctl::Deadline deadline, const ctl::Client& c, std::string group, const std::string& node);
  void ensureGlobalOutbound(ctl::Deadline deadline, const ctl::Client& c, const std::string& node,
                            const std::vector<std::string>& options);
  std::string describe(const session& ses) const;
  void proxyHelp(const session& ses) const;

  // ---- Hot reload (cmd_reload.cpp) ----
  // Rebuilds from the profile and the settings, hands the result to the running core and
  // selects the remembered node again.
  Result<patch::Result> reloadRuntime(store::State& s, const std::string& profile, const std::string& secret);
  // The same from the cached profile; nothing when the secret is empty (no core running).
  Status reloadFromCache(store::State& s, const std::string& secret);
  // After a command stored new custom data: reloads a running core, and on failure stores the
  // previous data again through `rollback` and reloads that. Sets deferredNote.
  Status applyChange(const std::function<Status()>& rollback);

  // The subscription downloaded again: with the core running, rebuilt and handed to it; the
  // cached profile replaced only by a download that builds (and that the running core took).
  // The caller holds the start/stop lock. `refresh` and the daemon's reloads go through it.
  struct Refreshed {
    std::size_t nodes = 0;
    bool reloaded = false;  // the running core took it
  };
  Result<Refreshed> refreshSubscription(const store::Credentials& creds, store::State& s);

  // ---- Mode and node (cmd_select.cpp) ----
  // Selects the node in the group (and in GLOBAL); connections through the old selection are
  // closed when the selection changed.
  Status switchNode(ctl::Deadline deadline, const ctl::Client& c, std::string group, const std::string& node);
  // `node test` of a group (the main group when empty): through the running core, or as TCP
  // handshakes with the nodes' servers when it is stopped.
  Status nodeTest(const std::string& group);

  // ---- Sign-in (cmd_auth.cpp) ----
  // Asks the service once per account to trust this device; silent, failures are retried later.
  void trustDeviceOnce(const std::string& auth, const std::string& email);
};

// The data directory of a daemon of this program that names none on its command line: what
// its environment and user give (TAVO_DATA_DIR, /etc/<slug> for root, XDG_CONFIG_HOME,
// HOME), as an absolute path. None for any other process or when /proc does not tell.
std::optional<std::string> daemonDirFromEnvironment(pid_t pid);

// The data directory that a command line of this program runs `daemon` for (the words after
// the program's name, as dispatch reads them; a relative directory taken from `cwd`); none
// when it is another command, does not parse, or names no directory.
std::optional<std::string> daemonDataDir(const std::vector<std::string>& words, const std::string& cwd);

// Parses a sub-command's words with flags and positional words interleaved in any order;
// afterwards fs.args() holds exactly the positional words.
Status parseArgs(flags::FlagSet& fs, const std::vector<std::string>& args);

// ---- Node choice (cmd_select.cpp) ---------------------------------------------------------

// Closes the live connections through any of the names and says how many, when any.
void closeVia(ctl::Deadline deadline, const ctl::Client& c, const std::vector<std::string>& names);

// ---- Sign-in (cmd_auth.cpp) ----------------------------------------------------------------

// A pending login as the JSON front ends read it: "ok", "need", "expires_in", "masked_email"
// when known, "resend_after" for e-mail codes; seconds counted from `now` (Unix seconds).
json::Value pendingJSON(const store::PendingLogin& pending, bool ok, std::int64_t now);
json::Value pendingJSON(const store::PendingLogin& pending, bool ok);

// ---- Entry -----------------------------------------------------------------------------

// Sets the file-creation mask to 077 before anything else runs.
void setUmask();
// A peer or reader that goes away (a server closing mid-request, a closed output pipe) is an
// error of the write that met it, never a silent end of the process: SIGPIPE is ignored.
// Child processes get the default action back before they start.
void ignoreBrokenPipes();
// Global parsing, dispatch and exit code for the arguments after the program name.
int run(const std::vector<std::string>& args);
// Prints a failing handler's error (redacted) and picks the exit code.
int exitCode(const Status& result);
// The build version after normalisation: trimmed, one leading "v" dropped, "dev" if empty.
std::string normalizeVersion(std::string_view v);
// The normalised build version of this process.
const std::string& buildVersion();

}  // namespace tavo
