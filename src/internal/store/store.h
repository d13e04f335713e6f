// The data directory and everything the client keeps between invocations.
//
// A Store is a path and nothing else: it holds no open handles and no cache, every operation
// goes to the file system when it is called. Files are replaced atomically and durably (a
// temporary file created exclusively in the same directory, fsync, rename, fsync of the
// directory), written with mode 0600 in a directory of mode 0700. Nothing in the data and
// runtime directories is opened through a symbolic link or when it is not a regular file.
// Secret files are sealed in an envelope keyed to the machine:
//
//   "TAVOENC1" | 12-byte nonce | AES-256-GCM ciphertext | 16-byte tag     (no associated data)
//
// with key = SHA-256("qorvel-sealing-r02" NUL || device secret), where the device secret is
// the machine id (/etc/machine-id, else /var/lib/dbus/machine-id; at least 16 characters, not
// on a memory-backed file system) or "dk:" followed by the bytes of the file "enckey".
//
// The file formats here are an interface: what one build writes, the next one must read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/brand/brand.h"
#include "platform/errors/errors.h"
#include "platform/sys/sys.h"

namespace tavo::store {

// Returned by LoadCredentials when there is no usable sign-in; the dispatcher maps it,
// or any error that wraps it, to exit code 2.
inline const Error ErrNotLoggedIn{"not logged in (run `" + brand::CLIName + " login` first)"};

// LoadLanding's error for a "landing.enc" that exists but cannot be opened or parsed.
inline const Error ErrLandingUnreadable{
    "landing.enc cannot be decrypted (device key changed); it will be replaced on the next `" +
    brand::CLIName + " landing add`"};

// Wrapped by every file-system error whose cause is a missing file (ENOENT).
inline const Error& ErrNotExist = sys::ErrNotExist;

// The errno of a failed system call, reachable with as<SysErrno>() on the errors built here.
using SysErrno = sys::Errno;

inline bool isNotExist(const Error& err) {
  return err.is(ErrNotExist);
}

// Wrapped by the refusal of an entry that is a symbolic link, FIFO, socket, device or
// directory where a file of ours belongs: "refusing PATH: not a regular file".
inline const Error& ErrNotRegular = sys::ErrNotRegular;

inline bool isNotRegular(const Error& err) {
  return err.is(ErrNotRegular);
}

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// The file names of the data directory.
inline constexpr std::string_view kCredentialsFile = "credentials.enc";
inline constexpr std::string_view kLegacyCredentialsFile = "credentials.json";
inline constexpr std::string_view kDeviceFile = "device.enc";
inline constexpr std::string_view kPendingLoginFile = "login_pending.enc";
inline constexpr std::string_view kZoneFile = "api_zone.json";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kRulesFile = "custom_rules.json";
inline constexpr std::string_view kLandingFile = "landing.enc";
inline constexpr std::string_view kProfileFile = "profile.enc";
inline constexpr std::string_view kSecretFile = "controller_secret";
inline constexpr std::string_view kKeyFile = "enckey";
inline constexpr std::string_view kCorePidFile = "mihomo.pid";
inline constexpr std::string_view kDaemonPidFile = "daemon.pid";
// Legacy plain copies that never stay in the data directory.
inline constexpr std::string_view kProfileLegacyFile = "profile.yaml";
inline constexpr std::string_view kRuntimeFile = "runtime.yaml";

// Open's refusal of a directory that is not the user's own (another owner, writable by
// everyone, sticky); recognised by identity.
inline const Error ErrUnsafeDataDir{"unsafe data dir"};

// Write's temporary files older than this are leftovers of a killed process.
inline constexpr std::chrono::minutes kStaleTemporary{10};

// ---- records ---------------------------------------------------------------------------

// "credentials.enc": sealed, JSON indented by two spaces plus a newline.
struct Credentials {
  std::string Email;         // "email"
  std::string AuthData;      // "auth_data" (secret)
  std::string SubscribeURL;  // "subscribe_url" (secret)
  std::int64_t SavedAt = 0;  // "saved_at", Unix seconds, set by SaveCredentials
};

// "device.enc": sealed, compact JSON.
struct DeviceInfo {
  std::string ID;                       // "id": 64 lower-case hexadecimal characters
  bool Trusted = false;                 // "trusted", omitted when false; carried through
  std::vector<std::string> TrustedFor;  // "trusted_for", omitted when empty: AccountKey values

  // True when AccountKey(email) is one of TrustedFor.
  bool TrustedBy(std::string_view email) const;
};

// "login_pending.enc": sealed, compact JSON. A sign-in that stopped at a verification code.
struct PendingLogin {
  std::string Email;           // "email"
  std::string Kind;            // "kind"
  std::string Ticket;          // "ticket"
  std::string MaskedEmail;     // "masked_email", omitted when empty
  std::int64_t ExpiresAt = 0;  // "expires_at": Unix seconds; 0 or less: no known expiry
  std::int64_t ResendAt = 0;   // "resend_at", omitted when 0
};

// "api_zone.json": plain compact JSON.
struct ZoneCache {
  std::string Host;     // "host": host[:port] of the API base the zone probe chose
  std::int64_t At = 0;  // "at": Unix seconds of the save

  // True when the entry is younger than maxAge at `now` (strictly); never for a future At.
  bool Fresh(TimePoint now, std::chrono::seconds maxAge) const;
};

// "state.json": plain JSON indented by two spaces plus a newline. Zero values are Go's: a
// default-constructed State is empty; LoadState fills the defaults "rule" and "auto".
struct State {
  std::string Mode;                     // "mode"
  std::string Node;                     // "node"
  bool Tun = false;                     // "tun"
  bool Transparent = false;             // "transparent"
  std::int64_t RedirPort = 0;           // "redir_port", omitted when 0
  std::string RedirListen;              // "redir_listen", omitted when empty
  std::int64_t TProxyPort = 0;          // "tproxy_port", omitted when 0
  bool RealIPDNS = false;               // "real_ip_dns", omitted when false
  std::string Stack;                    // "stack", omitted when empty
  bool AllowLAN = false;                // "allow_lan"
  bool NoProxy = false;                 // "no_proxy"
  bool Tags = false;                    // "tags"
  std::string MainGroup;                // "main_group", omitted when empty
  bool ProxySet = false;                // "proxy_set"
  std::string ProxyDesktop;             // "proxy_desktop", omitted when empty: which desktop's proxy
                                        // ProxySet is about ("gnome", "kde"; empty: GNOME)
  std::string DNSMode;                  // "dns_mode", omitted when empty
  std::vector<std::string> DNSServers;  // "dns_servers", omitted when empty
  bool DNSNoHijack = false;             // "dns_no_hijack", omitted when false
  std::int64_t UpdateCheckedAt = 0;     // "update_checked_at", omitted when 0
  std::string UpdateLatest;             // "update_latest", omitted when empty
  bool NoIPv6 = false;                  // "no_ipv6", omitted when false
  std::vector<std::string> LANAllow;    // "lan_allow", omitted when empty
};

// One custom routing rule, an element of "custom_rules.json".
struct Rule {
  std::string Type;     // "type"
  std::string Payload;  // "payload"
  std::string Target;   // "target"
  bool Front = false;   // "front", always written
};

// One landing node, an element of the sealed "landing.enc".
struct Landing {
  std::string Name;      // "name"
  std::string RawYAML;   // "rawYaml": a complete proxy definition, secrets included
  std::string Relay;     // "relay"
  std::string Position;  // "position", omitted when empty
  std::string After;     // "after", omitted when empty
};

// What LoadDevice gives: a record, an error, or both (a new record whose save failed).
struct DeviceResult {
  std::optional<DeviceInfo> device;
  std::optional<Error> err;
};

// The first 8 bytes of SHA-256 of the trimmed, lower-cased address, in hexadecimal.
std::string AccountKey(std::string_view email);

// ---- the store -------------------------------------------------------------------------

// Where the store looks for the system's own files and which time it takes as now.
// Production uses the defaults; tests point `root` at a temporary tree and set the clock.
struct Options {
  std::string root = "/";  // prefix of /etc/machine-id, /var/lib/dbus/machine-id, /dev/shm, /run, /tmp
  Clock now;               // empty: the system clock
};

struct Store {
  std::string Dir;         // absolute path of the data directory
  std::string Root = "/";  // see Options::root
  Clock Now;               // see Options::now

  // Dir joined with a file name.
  std::string Path(std::string_view name) const;
  // True when the entry (not what a link there points to) exists and is not a directory; any
  // failure to look it up is false.
  bool Exists(std::string_view name) const;
  // The whole file; the system error is returned as it is (test it with isNotExist), an entry
  // that is not a regular file is refused (isNotRegular) without blocking.
  Result<std::string> Read(std::string_view name) const;
  // Atomic, durable replacement with mode 0600: "write NAME: CAUSE" on failure, and then
  // neither a changed target nor a temporary file is left behind. Success means the new
  // content survives a power cut: the file and then the directory are flushed.
  Status Write(std::string_view name, std::string_view data) const;
  // Write with the bytes read from the descriptor until its end (a copy of a file), with the
  // same guarantees; "write NAME: read the source: CAUSE" when the source cannot be read.
  Status CopyIn(std::string_view name, int source) const;
  // Removes a file; a missing one counts as removed.
  Status Remove(std::string_view name) const;
  // Removes a secret file so that a power cut at any moment leaves either the old file or a
  // temporary that the next Open sweeps, never the name holding noise: the entry is renamed to
  // a temporary name, the directory flushed, the file overwritten with random bytes and
  // flushed, then unlinked and the directory flushed again. An entry that is not a regular
  // file of this user is only unlinked. Best effort: never fails visibly.
  void shredRemove(std::string_view name) const;

  // The per-user directory in memory-backed storage for the runtime configuration: the usual
  // Slug-uid directory when it is a private directory of this user (tightened to 0700 when
  // wider), else a private one made for this user next to it (Slug-uid.XXXXXX, created
  // exclusively, mode 0700, owner checked), else Dir when there is no base at all.
  std::string RuntimeDir() const;
  // "runtime-" + 8 hexadecimal digits of SHA-256(Dir) + ".yaml": one per data directory.
  std::string RuntimeName() const;
  std::string RuntimePath() const;
  // Writes the runtime configuration through an exclusively created temporary of an
  // unpredictable name (mode 0600, rename over the old one) and returns its path.
  Result<std::string> WriteRuntime(std::string_view data) const;
  // Overwrites and removes the runtime configuration; best effort.
  void RemoveRuntime() const;
  // "/dev/shm" or "/run" (under Root) when a new file of a unique name can be created there
  // without blocking, else "/tmp" when it is a directory, else empty.
  std::string ramBase() const;

  // Sealed files.
  Result<std::array<unsigned char, 32>> key() const;
  Result<std::string> encrypt(std::string_view plaintext) const;
  Result<std::string> decrypt(std::string_view data) const;
  Status writeEncrypted(std::string_view name, std::string_view plaintext) const;
  Result<std::string> readEncrypted(std::string_view name) const;

  // Account records.
  Result<Credentials> LoadCredentials() const;   // the only error is ErrNotLoggedIn
  Status SaveCredentials(Credentials& c) const;  // sets c.SavedAt to now
  bool LoggedIn() const;
  Status ClearCredentials() const;  // never fails
  DeviceResult LoadDevice() const;
  Status SaveDevice(const DeviceInfo& d) const;
  // A missing, damaged or stale record is an error that isNotExist recognises.
  Result<PendingLogin> LoadPendingLogin() const;
  Status SavePendingLogin(const PendingLogin& p) const;
  void ClearPendingLogin() const;
  std::optional<ZoneCache> LoadZone() const;
  Status SaveZone(std::string_view host, TimePoint at) const;
  Status ClearZone() const;

  // Settings, lists, profile cache and controller secret.
  State LoadState() const;
  Status SaveState(const State& s) const;
  Result<std::vector<Rule>> LoadRules() const;
  Status SaveRules(const std::vector<Rule>& rules) const;
  // A missing file is an empty list; a damaged one an empty list and ErrLandingUnreadable.
  Result<std::vector<Landing>> LoadLanding() const;
  Status SaveLanding(const std::vector<Landing>& nodes) const;
  Result<std::string> LoadProfile() const;
  Status SaveProfile(std::string_view profile) const;
  // A fresh controller secret (32 hex digits), stored as "controller_secret".
  Result<std::string> NewControllerSecret() const;
  // A fresh controller secret, not yet stored; SaveControllerSecret stores one.
  static Result<std::string> MakeControllerSecret();
  Status SaveControllerSecret(std::string_view secret) const;
  std::string ExistingSecret() const;

  // Called by Open only: moves a legacy "credentials.json" into the envelope and shreds the
  // plain copies of the profile and the runtime configuration that are provably the old
  // client's (legacyCopy; the latter not while the core named by "mihomo.pid" runs).
  void migrateAndSweep() const;
  // True when "credentials.json" is a sign-in of the old client (a Credentials record with
  // auth data), which migration and logout may remove.
  bool legacyCredentials() const;
  // True when the old client provably lived here: legacyCredentials, or the plain
  // "runtime.yaml" holds the stored controller secret.
  bool oldClientHere() const;
  // True when the plain "profile.yaml" or "runtime.yaml" may go: the old client lived here
  // (oldClient) and the entry is a regular file of this user. Anything else is
  // the user's own file and stays.
  bool legacyCopy(std::string_view name, bool oldClient) const;
  // Shreds the temporary files of our own names (Write's and shredRemove's) older than
  // kStaleTemporary.
  void removeStaleTemporaries() const;
  // True when any file this program writes is in Dir.
  bool holdsOwnFiles() const;
  // True when "mihomo.pid" names a process that exists.
  bool coreAlive() const;

  TimePoint now() const;
  // The body of Write: `fill` writes the content into the descriptor of the temporary file
  // (named `tmp`).
  Status writeWith(std::string_view name,
                   const std::function<Status(int fd, const std::string& tmp)>& fill) const;
};

// The data directory when none is given: Env("DATA_DIR"), else /etc/<slug> for root, else
// $XDG_CONFIG_HOME/<slug>, else ./.<slug> without a home, else ~/.config/<slug>.
std::string DefaultDir();
// The same for a process of another environment: `root` for effective uid 0, `env` its
// variables (none when unset).
std::string DefaultDirFrom(bool root,
                           const std::function<std::optional<std::string>(const std::string&)>& env);

// A data directory's path as Open makes it: `dir` (not empty) taken relative to `cwd` when it
// is not absolute, then cleaned.
std::string ResolveDir(std::string_view dir, const std::string& cwd);
// Resolves (empty: DefaultDir), makes absolute, creates with mode 0700, refuses a directory
// owned by another user, writable by everyone or sticky (ErrUnsafeDataDir), tightens an
// existing one to 0700 only when it holds our files, removes stale temporary files, then runs
// migrateAndSweep. Fails with "create data dir: %w".
Result<Store> Open(std::string_view dir, Options opts = {});

// The machine id under `root`, or empty when there is no usable one.
std::string machineID(std::string_view root = "/");

// True when the path (links resolved) lies on tmpfs or ramfs.
bool onVolatileFS(const std::string& path);

}  // namespace tavo::store
