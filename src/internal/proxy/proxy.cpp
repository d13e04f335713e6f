#include "internal/proxy/proxy.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/sys/sys.h"
#include "platform/text/text.h"

namespace tavo::proxy {
namespace {

struct Output {
  std::string text;
  std::optional<std::string> failure;  // the run's own failure: exec error or exit status
};

// Runs the tool with stdout and stderr on one pipe, stdin from /dev/null.
Output execute(const std::string& exe, std::string_view name, const std::vector<std::string>& args) {
  auto ran = sys::capture(sys::SpawnSpec{.exe = exe, .args = args, .argv0 = std::string(name)});
  if (!ran) return {"", ran.error().text()};
  return {std::move(ran->output), sys::exitText(ran->status)};
}

// D-Bus address values escape bytes as %XX.
std::string unescapeAddress(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A '%' without two hex digits after it is copied as it stands; "%2Ftmp" becomes "/tmp".
    if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 1])) != 0 &&
        std::isxdigit(static_cast<unsigned char>(v[i + 2])) != 0) {
      out += static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// A connection to the unix socket (abstract when `abstract`) succeeds and the listener on it
// runs as the effective user.
bool connectsToOwnBus(const std::string& name, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  if (name.empty() || name.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, name.data(), name.size());
  const auto len =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
  const sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return false;
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

}  // namespace

bool SessionBusReachable() {
  const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string_view addresses = env != nullptr ? env : "";
  if (text::trimSpace(addresses).empty()) {
    return connectsToOwnBus("/run/user/" + std::to_string(::geteuid()) + "/bus", false);
  }
  // "unix:path=/run/user/1000/bus;unix:abstract=/tmp/dbus-x,guid=..." - any one will do.
  for (const auto& address : text::split(addresses, ';')) {
    if (!address.starts_with("unix:")) continue;
    for (const auto& pair : text::split(address.substr(5), ',')) {
      const auto eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = pair.substr(0, eq);
      const std::string value = unescapeAddress(pair.substr(eq + 1));
      if ((key == "path" && connectsToOwnBus(value, false)) ||
          (key == "abstract" && connectsToOwnBus(value, true))) {
        return true;
      }
    }
  }
  return false;
}

bool Available() {
  return sys::lookPath("gsettings").has_value() && SessionBusReachable();
}

namespace {

// Runs the tool found at exe; a failure reads "<what>: <trimmed output, or the exit status>".
Status runTool(const std::string& exe, std::string_view name, const std::vector<std::string>& args,
               const std::string& what) {
  const Output o = execute(exe, name, args);
  if (!o.failure) return {};
  std::string detail(text::trimSpace(o.text));
  if (detail.empty()) detail = *o.failure;
  return fail(what + ": " + detail);
}

}  // namespace

Status run(const std::vector<std::string>& args) {
  std::string what;
  for (std::size_t i = 0; i < args.size() && i < 3; ++i) {
    if (i > 0) what += ' ';
    what += args[i];
  }
  const auto exe = sys::lookPath("gsettings");
  if (!exe) return fail("gsettings " + what + ": exec: \"gsettings\": executable file not found in $PATH");
  return runTool(*exe, "gsettings", args, "gsettings " + what);
}

Status Set(const std::string& host, int port) {
  if (!Available()) return fail(ErrUnavailable);
  // gsettings parses values as GVariant text, where a string carries its own quotes. No shell runs
  // in between to strip them.
  const std::string h = "'" + host + "'";
  const std::string p = std::to_string(port);
  const std::vector<std::vector<std::string>> commands = {
      {"set", "org.gnome.system.proxy.http", "host", h},
      {"set", "org.gnome.system.proxy.http", "port", p},
      {"set", "org.gnome.system.proxy.https", "host", h},
      {"set", "org.gnome.system.proxy.https", "port", p},
      {"set", "org.gnome.system.proxy.socks", "host", h},
      {"set", "org.gnome.system.proxy.socks", "port", p},
      {"set", "org.gnome.system.proxy", "use-same-proxy", "true"},
      {"set", "org.gnome.system.proxy", "ignore-hosts", "['localhost', '127.0.0.0/8', '::1']"},
      // Manual mode last, once every address is in place.
      {"set", "org.gnome.system.proxy", "mode", "'manual'"},
  };
  for (const auto& c : commands) {
    // Settings written before a failure stay, but the mode has not been touched yet.
    if (auto st = run(c); !st) return st;
  }
  return {};
}

Status Unset() {
  if (!Available()) return fail(ErrUnavailable);
  return run({"set", "org.gnome.system.proxy", "mode", "'none'"});
}

// ---- KDE Plasma ---------------------------------------------------------------------------

namespace {

// The settings tool of the running Plasma generation first (KDE_SESSION_VERSION), then the
// other one: both write the same kioslaverc.
std::optional<std::pair<std::string, std::string>> kdeTool() {
  const char* v = std::getenv("KDE_SESSION_VERSION");
  const bool five = v != nullptr && std::string_view(v) == "5";
  for (const char* name :
       five ? std::array{"kwriteconfig5", "kwriteconfig6"} : std::array{"kwriteconfig6", "kwriteconfig5"}) {
    if (auto exe = sys::lookPath(name)) return std::pair{*exe, std::string(name)};
  }
  return std::nullopt;
}

Status writeKIO(const std::pair<std::string, std::string>& tool, const std::string& key,
                const std::string& value) {
  return runTool(tool.first, tool.second,
                 {"--file", "kioslaverc", "--group", "Proxy Settings", "--key", key, value},
                 tool.second + " kioslaverc " + key);
}

// Running KDE programs re-read kioslaverc on this signal (what Plasma's own proxy settings
// send). Programs started later read the file anyway, so a failure here changes nothing that
// was written and is not reported.
void notifyKIO() {
  if (!SessionBusReachable()) return;
  const auto exe = sys::lookPath("dbus-send");
  if (!exe) return;
  (void)runTool(*exe, "dbus-send",
                {"--session", "--type=signal", "/KIO/Scheduler",
                 "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
                "dbus-send");
}

}  // namespace

bool AvailableKDE() {
  return kdeTool().has_value() && SessionBusReachable();
}

Status SetKDE(const std::string& host, int port) {
  const auto tool = kdeTool();
  if (!tool || !SessionBusReachable()) return fail(ErrKDEUnavailable);
  const std::string address = host + " " + std::to_string(port);
  const std::pair<const char*, std::string> entries[] = {
      {"httpProxy", "http://" + address},
      {"httpsProxy", "http://" + address},
      {"socksProxy", "socks://" + address},
      {"NoProxyFor", "localhost,127.0.0.0/8,::1"},
      {"ReversedException", "false"},
      // Manual mode last, once every address is in place.
      {"ProxyType", "1"},
  };
  for (const auto& [key, value] : entries) {
    if (auto st = writeKIO(*tool, key, value); !st) return st;
  }
  notifyKIO();
  return {};
}

Status UnsetKDE() {
  // kioslaverc is a file of the user's: switching it off needs no session bus (only telling
  // running programs does), so a `down` from a console still restores it.
  const auto tool = kdeTool();
  if (!tool) return fail(ErrKDEUnavailable);
  if (auto st = writeKIO(*tool, "ProxyType", "0"); !st) return st;
  notifyKIO();
  return {};
}

// ---- The session's desktop ----------------------------------------------------------------

namespace {

// XDG_CURRENT_DESKTOP is a colon-separated list ("KDE", "ubuntu:GNOME").
bool plasmaSession() {
  const char* env = std::getenv("XDG_CURRENT_DESKTOP");
  if (env == nullptr) return false;
  for (const auto& part : text::split(env, ':')) {
    if (part == "KDE") return true;
  }
  return false;
}

}  // namespace

std::string_view Name(Desktop d) {
  switch (d) {
    case Desktop::GNOME:
      return "gnome";
    case Desktop::KDE:
      return "kde";
    case Desktop::None:
      break;
  }
  return "";
}

Desktop Parse(std::string_view name) {
  if (name == "kde") return Desktop::KDE;
  if (name == "gnome") return Desktop::GNOME;
  return Desktop::None;
}

Choice Choose() {
  if (!SessionBusReachable()) return {Desktop::None, "no session bus of this user"};
  if (plasmaSession()) {
    if (kdeTool()) return {Desktop::KDE, ""};
    return {Desktop::None, "KDE Plasma's kwriteconfig6 (or kwriteconfig5) not found"};
  }
  if (sys::lookPath("gsettings")) return {Desktop::GNOME, ""};
  // A session that does not say which desktop it is (a user unit started without the
  // session's environment): Plasma's tool where GNOME's is missing.
  if (std::getenv("XDG_CURRENT_DESKTOP") == nullptr && kdeTool()) return {Desktop::KDE, ""};
  return {Desktop::None, "neither gsettings (GNOME) nor kwriteconfig6/kwriteconfig5 (KDE Plasma) found"};
}

Status SetFor(Desktop d, const std::string& host, int port) {
  switch (d) {
    case Desktop::GNOME:
      return Set(host, port);
    case Desktop::KDE:
      return SetKDE(host, port);
    case Desktop::None:
      break;
  }
  return fail(ErrUnavailable);
}

Status UnsetFor(Desktop d) {
  switch (d) {
    case Desktop::KDE:
      return UnsetKDE();
    case Desktop::GNOME:
    case Desktop::None:
      break;
  }
  return Unset();
}

}  // namespace tavo::proxy
