// The update check: reads the release manifest published by the service, decides whether
// its entry for this platform is newer than the running build, and validates what it is
// about to show. The client never installs anything by itself.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/http/http.h"

namespace tavo::update {

// A newer release.
struct Info {
  std::string Version;  // the entry's version, trimmed
  std::string URL;      // the validated download URL, re-serialised
  std::string Notes;    // sanitised, may be empty
  bool Force = false;   // the running build is older than the entry's "min"
};

// Env("UPDATE_URL") trimmed when set, else the brand's default manifest URL.
std::string ManifestURL();
// PlatformName() in lower case: "openwrt", "merlin" or "linux".
std::string PlatformKey();
// The key under an entry's "urls" that this build's processor reads.
std::string_view ArchKey();

struct Version {
  std::array<std::int64_t, 4> parts{};
};
// The numeric part of a version: one leading "v" dropped, cut at the first "-", "+" or
// space, one to four dot-separated components that fit a signed 32-bit integer.
std::optional<Version> parse(std::string_view v);
bool IsRelease(std::string_view version);
// -1, 0 or 1; a text that is not a version sorts below one that is.
int Compare(std::string_view a, std::string_view b);

// Keeps line feeds, tabs and printable characters (no DEL, no C1 controls), trims, and cuts
// at 2000 code points with a trailing "…". Invalid UTF-8 becomes U+FFFD.
std::string sanitizeNotes(std::string_view text);

// The manifest's entry for `key`, judged against the running version `current`. The download
// URL is the entry's "urls" value under `preferred` (an OpenWrt package architecture) when it
// has one, else under ArchKey(), else its "url".
// No entry, no version, or nothing newer: no Info and no error.
Result<std::optional<Info>> Evaluate(std::string_view manifest, std::string_view key,
                                     std::string_view current, std::string_view preferred = {});

// Fetches the manifest (GET ManifestURL, redirects followed, at most 256 KiB read) within
// the context's limit, then Evaluate. A current version that is not a release makes no request.
Result<std::optional<Info>> Check(const http::Context& ctx, std::string_view current,
                                  std::string_view preferred = {});

// How the running copy was installed, which decides how a newer release is installed.
struct Installation {
  enum class Kind { OpenWrtPackage, Merlin, DebianPackage, Plain };
  Kind kind = Kind::Plain;
  std::string exe;          // the running executable
  std::string packageArch;  // an OpenWrt package's architecture ("aarch64_cortex-a53")
};
// An OpenWrt package when opkg lists the executable as a file of the package named CLIName;
// a Debian package when dpkg does; Merlin on Merlin; else a copy put in place by hand. `root`
// prefixes the package databases (tests point it at a tree).
Installation DetectInstallation(const std::string& exe, const std::string& root = "/");
// The executable this process runs.
std::string SelfExe();
// The line that says how to install `info` for this installation.
std::string InstallHint(const Installation& inst, const Info& info);

}  // namespace tavo::update
