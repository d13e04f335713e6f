/*
 * Turns the text of a release manifest into an offer, nothing, or an error, and words the matching
 * install instruction. Check fetches the body and hands it to Evaluate, which decodes the entries,
 * picks the one for this platform, compares versions and validates the address. DetectInstallation
 * separately works out how the running executable was put in place, and InstallHint combines that
 * with the offer. Nothing is kept between calls. An empty optional means there is nothing to
 * offer, while a failed Result means the manifest could not be fetched or used.
 */
#include "internal/update/update.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/brand/brand.h"
#include "platform/json/json.h"
#include "platform/sys/sys.h"
#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::update {

namespace {
constexpr std::size_t kMaxManifest = 256 * 1024;
}  // namespace

std::string ManifestURL() {
  const char* env = std::getenv(brand::Env("UPDATE_URL").c_str());
  if (env != nullptr) {
    // A variable holding only white space counts as unset, so the default still applies.
    const std::string_view v = text::trimSpace(env);
    if (!v.empty()) return std::string(v);
  }
  return brand::ManifestURLDefault;
}

std::string PlatformKey() {
  return text::asciiLower(api::PlatformName());
}

std::string_view ArchKey() {
  // The manifest names 32-bit ARM builds after the ARMv7 routers they are made for.
  const std::string_view arch = api::buildArch();
  return arch == "arm" ? std::string_view("armv7") : arch;
}

std::optional<Version> parse(std::string_view v) {
  v = text::trimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  // Suffixes are dropped, not ranked: "1.4.2-rc1" and "1.4.2" give the same parts, so Compare
  // returns 0 and neither is offered over the other.
  if (const auto cut = v.find_first_of("-+ "); cut != std::string_view::npos) v = v.substr(0, cut);
  if (v.empty()) return std::nullopt;
  Version out;
  std::size_t part = 0;
  std::size_t start = 0;
  for (;;) {
    // Tested before the write below, so a fifth component such as in "1.2.3.4.5" is refused
    // instead of running past the array.
    if (part == 4) return std::nullopt;
    const std::size_t dot = v.find('.', start);
    const std::string_view piece =
        v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches a leading, doubled or trailing dot: ".1", "1..2" and "1." all produce an empty
    // piece.
    if (piece.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
      // Checking after every digit keeps n small enough that the next multiplication cannot
      // overflow 64 bits, however long the digit string is.
      if (n > 2147483647) return std::nullopt;
    }
    out.parts[part++] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool IsRelease(std::string_view version) {
  return parse(version).has_value();
}

int Compare(std::string_view a, std::string_view b) {
  const auto pa = parse(a);
  const auto pb = parse(b);
  if (!pa && !pb) return 0;
  if (!pa) return -1;
  if (!pb) return 1;
  // The first differing component decides, compared as a number: "1.10" is above "1.9".
  for (std::size_t i = 0; i < 4; ++i) {
    if (pa->parts[i] != pb->parts[i]) return pa->parts[i] > pb->parts[i] ? 1 : -1;
  }
  return 0;
}

std::string sanitizeNotes(std::string_view in) {
  std::string kept;
  kept.reserve(in.size());
  while (!in.empty()) {
    const text::Decoded d = text::decodeRune(in);
    const char32_t r = d.rune;
    // Carriage returns go too, which turns CRLF into a plain line feed. Without ESC and the C1
    // range, no terminal escape sequence can begin in the shown text.
    const bool keep = r == '\n' || r == '\t' || (r >= 32 && r != 127 && !(r >= 128 && r <= 159));
    if (keep) text::appendRune(kept, r);
    in.remove_prefix(d.width);
  }
  const std::string_view trimmed = text::trimSpace(kept);
  std::size_t count = 0;
  std::size_t i = 0;
  // Steps by whole code points, so the cut never splits a character. A text of exactly 2000 is
  // returned unchanged, and a longer one ends up with 2001, counting the ellipsis.
  while (i < trimmed.size() && count < 2000) {
    i += text::decodeRune(trimmed.substr(i)).width;
    ++count;
  }
  if (i < trimmed.size()) return std::string(trimmed.substr(0, i)) + "\u2026";
  return std::string(trimmed);
}

namespace {

// ^v?\d{1,6}(\.\d{1,6}){0,3}([-+][0-9A-Za-z.-]{1,20})?$
bool matchesVersionPattern(std::string_view v) {
  // Stricter than parse(), which ignores whatever follows the cut and allows longer numbers:
  // "1234567" parses but fails here because a component has at most six digits.
  std::size_t i = 0;
  if (i < v.size() && v[i] == 'v') ++i;
  for (int component = 0;; ++component) {
    std::size_t digits = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      ++i;
      ++digits;
    }
    if (digits < 1 || digits > 6) return false;
    // After the fourth component a dot is no longer consumed, so "1.2.3.4.5" leaves the loop at
    // its last dot and fails the suffix test below.
    if (i < v.size() && v[i] == '.' && component < 3) {
      ++i;
      continue;
    }
    break;
  }
  if (i == v.size()) return true;
  if (v[i] != '-' && v[i] != '+') return false;
  ++i;
  const std::size_t suffix = v.size() - i;
  if (suffix < 1 || suffix > 20) return false;
  for (; i < v.size(); ++i) {
    const char c = v[i];
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One manifest entry as the service's Go-style decoder reads it: member names match the
// fields case-insensitively, the last matching member wins, null leaves a field empty, and
// any other type than the field's makes the whole manifest undecodable.
struct Entry {
  std::string version, url, notes, min;
  std::vector<std::pair<std::string, std::string>> urls;
};

std::optional<Entry> decodeEntry(const json::Value& v) {
  Entry e;
  // A null entry decodes to empty fields, which Evaluate then treats as having no version.
  if (v.isNull()) return e;
  if (!v.isObject()) return std::nullopt;
  for (const auto& [name, member] : v.members) {
    std::string* field = nullptr;
    if (text::equalFold(name, "version"))
      field = &e.version;
    else if (text::equalFold(name, "url"))
      field = &e.url;
    else if (text::equalFold(name, "notes"))
      field = &e.notes;
    else if (text::equalFold(name, "min"))
      field = &e.min;
    if (field != nullptr) {
      // Skipping a null keeps what an earlier member of the same name stored, while a later string
      // overwrites it.
      if (member.isNull()) continue;
      if (!member.isString()) return std::nullopt;
      *field = member.text;
    } else if (text::equalFold(name, "urls")) {
      if (member.isNull()) continue;
      if (!member.isObject()) return std::nullopt;
      for (const auto& [arch, target] : member.members) {
        if (target.isNull()) continue;
        if (!target.isString()) return std::nullopt;
        // Repeated keys are all kept in document order, because the lookup in Evaluate relies on
        // that order to let the last one win.
        e.urls.emplace_back(arch, target.text);
      }
    }
  }
  return e;
}

std::optional<std::string> validDownloadURL(const std::string& raw) {
  if (raw.size() > 2048) return std::nullopt;
  for (const char c : raw) {
    // Where plain char is signed, bytes from 128 up would be negative and fail the test below. As
    // unsigned they pass, and only blanks, control characters and DEL are refused.
    const auto b = static_cast<unsigned char>(c);
    if (b < 33 || b == 127) return std::nullopt;
  }
  const auto isWeb = [](const Result<url::URL>& u) {
    return u && (u->scheme == "https" || u->scheme == "http") && !u->host.empty();
  };
  const auto u = url::parse(raw);
  if (!isWeb(u)) return std::nullopt;
  // The address offered is the one written out, and it must read back as one: Go's parser
  // takes some hosts in brackets that its writer then escapes past reading.
  std::string written = u->string();
  if (!isWeb(url::parse(written))) return std::nullopt;
  return written;
}

}  // namespace

Result<std::optional<Info>> Evaluate(std::string_view manifest, std::string_view key,
                                     std::string_view current, std::string_view preferred) {
  const auto doc = json::parse(manifest);
  if (!doc || !(doc->isObject() || doc->isNull())) return fail("manifest is not valid JSON");
  std::optional<Entry> entry;
  for (const auto& [platform, value] : doc->members) {
    auto decoded = decodeEntry(value);
    // Entries are decoded before their key is looked at, so a malformed entry for another platform
    // also fails the whole manifest.
    if (!decoded) return fail("manifest is not valid JSON");
    if (platform == key) entry = std::move(decoded);
  }
  if (!entry) return std::optional<Info>();
  const std::string version(text::trimSpace(entry->version));
  if (version.empty()) return std::optional<Info>();
  if (!matchesVersionPattern(version)) return fail("manifest version invalid");
  // Stands before the address checks, so a bad download URL in an entry that is not newer is never
  // reported as an error.
  if (Compare(version, current) <= 0) return std::optional<Info>();

  // The value under a key of "urls", or empty; the map keeps the last value of a repeated key.
  const auto under = [&](std::string_view archKey) {
    std::string found;
    for (const auto& [arch, target] : entry->urls) {
      if (arch == archKey) found = std::string(text::trimSpace(target));
    }
    return found;
  };
  std::string raw = preferred.empty() ? std::string() : under(preferred);
  // Only an empty value moves on to the next source. A preferred address that is present but
  // invalid is not replaced by a fallback and fails the check below.
  if (raw.empty()) raw = under(ArchKey());
  if (raw.empty()) raw = std::string(text::trimSpace(entry->url));
  const auto download = validDownloadURL(raw);
  if (!download) return fail("manifest download url invalid");

  Info info;
  info.Version = version;
  info.URL = *download;
  info.Notes = sanitizeNotes(entry->notes);
  const std::string min(text::trimSpace(entry->min));
  // Running exactly "min" is not forced. A "min" that is not a version never forces either, since
  // Compare never puts the current version below it.
  info.Force = !min.empty() && Compare(current, min) < 0;
  return std::optional<Info>(std::move(info));
}

Result<std::optional<Info>> Check(const http::Context& ctx, std::string_view current,
                                  std::string_view preferred) {
  if (!IsRelease(current)) return std::optional<Info>();
  const std::string manifestURL = ManifestURL();
  // Parsed only to give a bad override its own message before any request is made; the result is
  // not used.
  if (!url::parse(manifestURL)) return fail("invalid manifest url");

  http::Request req;
  req.url = manifestURL;
  req.headers = {{"User-Agent", api::UserAgent()}, {"Accept", "application/json"}};
  req.maxBody = kMaxManifest;
  const http::Client client(http::Options{.timeout = std::chrono::seconds(15)});
  auto resp = client.send(ctx, req);
  if (!resp) {
    // The exchange's error wraps the transport's own; report that one.
    const auto inner = resp.error().cause();
    const Error& cause = inner ? *inner : resp.error();
    if (cause.is(http::ErrDeadlineExceeded)) return fail("request timed out");
    return fail("network error: " + cause.text());
  }
  if (resp->status < 200 || resp->status > 299) return fail(fmt::format("manifest HTTP {}", resp->status));
  return Evaluate(resp->body, PlatformKey(), current, preferred);
}

namespace {

std::string underRoot(const std::string& root, std::string_view path) {
  // Trailing slashes are dropped because the paths passed in start with one: root "/" becomes
  // empty and gives "/usr/lib/...", while "/tmp/tree/" gives "/tmp/tree/usr/lib/...".
  std::string out = root;
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out + std::string(path);
}

// The package database lists the file as one of the package's (one path a line).
bool listsFile(const std::string& list, const std::string& exe) {
  const auto content = sys::readFile(list);
  // A missing or unreadable list simply means the file is not listed, so detection moves on.
  if (!content) return false;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = text::trimSpace(rest.substr(0, nl));
    // opkg's lists may carry a mode after a tab.
    if (line.substr(0, line.find('\t')) == exe) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

// The value of a "Name: value" line of a control file.
std::string controlField(const std::string& path, std::string_view name) {
  const auto content = sys::readFile(path);
  if (!content) return "";
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    // Requiring the colon right after the name keeps "Architecture" from matching a longer field
    // name that begins the same way. The first match wins.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') {
      return std::string(text::trimSpace(line.substr(name.size() + 1)));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

// The Debian architecture of this build's processor.
std::string_view debianArch() {
  const std::string_view arch = api::buildArch();
  if (arch == "arm") return "armhf";
  if (arch == "mipsle") return "mipsel";
  if (arch == "386") return "i386";
  // Names that are not mapped above are passed on unchanged.
  return arch;
}

}  // namespace

std::string SelfExe() {
  char buf[PATH_MAX];
  // readlink writes no terminating zero, so the string is built from the returned length. Failure
  // gives an empty path, which DetectInstallation accepts.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

Installation DetectInstallation(const std::string& exe, const std::string& root) {
  Installation inst;
  inst.exe = exe;
  const std::string pkg(brand::CLIName);
  const std::string opkg = underRoot(root, "/usr/lib/opkg/info/" + pkg);
  // An empty path must be kept out, as it would equal a blank line in the list. The path is
  // compared without root, which only moves the database files.
  if (!exe.empty() && listsFile(opkg + ".list", exe)) {
    inst.kind = Installation::Kind::OpenWrtPackage;
    inst.packageArch = controlField(opkg + ".control", "Architecture");
    return inst;
  }
  if (!exe.empty() && listsFile(underRoot(root, "/var/lib/dpkg/info/" + pkg + ".list"), exe)) {
    inst.kind = Installation::Kind::DebianPackage;
    return inst;
  }
  // Reached only when neither package database claims the executable; otherwise the kind stays
  // Plain.
  if (api::PlatformNameAt(root) == "Merlin") inst.kind = Installation::Kind::Merlin;
  return inst;
}

std::string InstallHint(const Installation& inst, const Info& info) {
  const std::string cli(brand::CLIName);
  const std::string restart = fmt::format("`{} down && {} up`", cli, cli);
  switch (inst.kind) {
    case Installation::Kind::OpenWrtPackage:
      // default_postinst starts the service again once the package is in place.
      return fmt::format("Install: opkg install {} (the service restarts by itself)", info.URL);
    case Installation::Kind::Merlin: {
      // The script is expected beside the executable: "/opt/x/app" gives "/opt/x/tavo-service.sh".
      // A path without a slash falls back to the fixed directory.
      const auto slash = inst.exe.rfind('/');
      const std::string service =
          (slash == std::string::npos ? std::string("/jffs/tavo") : inst.exe.substr(0, slash)) +
          "/tavo-service.sh";
      return fmt::format(
          "Install: unpack the tarball and run its install-merlin.sh, then `{} stop && {} start`", service,
          service);
    }
    case Installation::Kind::DebianPackage: {
      // The release puts the Debian packages next to the tarballs the manifest names.
      const std::string name = fmt::format("{}_{}_{}.deb", cli, info.Version, debianArch());
      // Keeps everything through the last slash, so an address ending in "/v2/a.tar.gz" leaves one
      // ending in "/v2/" for the package name to follow.
      const std::string base = info.URL.substr(0, info.URL.rfind('/') + 1);
      return fmt::format("Install: download {}{} and run `sudo apt install ./{}`", base, name, name);
    }
    case Installation::Kind::Plain:
      break;
  }
  return fmt::format("Install: extract the tarball and replace {} with its {}, then {}",
                     inst.exe.empty() ? cli : inst.exe, cli, restart);
}

}  // namespace tavo::update
