// The desktop system proxy: points the desktop's proxy settings at the core's mixed port, and
// switches them off again, by running the desktop's own settings tool: `gsettings` for GNOME
// (and the desktops that share its settings), `kwriteconfig6`/`kwriteconfig5` on kioslaverc
// for KDE Plasma 6 and 5. Machines without the tool (routers, servers), and sessions without
// a desktop bus of their own (a server with the tool installed, `sudo` from a desktop), get
// ErrUnavailable (ErrKDEUnavailable) and the callers carry on.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace tavo::proxy {

// Returned by Set and Unset when there is no gsettings; compared by identity.
inline const Error ErrUnavailable{"gsettings not available"};

// An executable named "gsettings" is in one of the (absolute) directories of PATH, and a
// session bus of this user is reachable (SessionBusReachable).
bool Available();

// The session bus that gsettings would write through answers a connection and belongs to the
// effective user: the unix sockets of $DBUS_SESSION_BUS_ADDRESS ("unix:path=" or
// "unix:abstract="), or /run/user/<uid>/bus when that variable is unset or empty. Without
// one the settings would land in a store no desktop of this user reads.
bool SessionBusReachable();

// HTTP, HTTPS and SOCKS at host:port, the same proxy for all, the loopback ignored, and the
// mode switched to manual last. Stops at the first failing command.
Status Set(const std::string& host, int port);

// Switches the mode to none; the addresses stay.
Status Unset();

// Runs gsettings with the arguments, its standard output and error captured together.
// Failure: "gsettings <first three arguments>: <trimmed output, or the exit status>".
Status run(const std::vector<std::string>& args);

// ---- KDE Plasma

// Returned by SetKDE and UnsetKDE when neither kwriteconfig6 nor kwriteconfig5 is on PATH
// (SetKDE also without a session bus); compared by identity.
inline const Error ErrKDEUnavailable{"kwriteconfig6 or kwriteconfig5 not available"};

// kwriteconfig6 or kwriteconfig5 is in an absolute directory of PATH, and a session bus of
// this user is reachable.
bool AvailableKDE();

// "Proxy Settings" of kioslaverc: HTTP, HTTPS ("http://host port") and SOCKS
// ("socks://host port"), the loopback ignored, and ProxyType 1 (manual) written last; stops
// at the first failing write. Then the D-Bus signal that makes running KDE programs re-read
// it (dbus-send; its failure is not reported: what was written stands).
Status SetKDE(const std::string& host, int port);

// ProxyType 0 (none), then the signal; the addresses stay. Needs no session bus: the file is
// the user's, and only the signal goes over the bus.
Status UnsetKDE();

// ---- The session's desktop

enum class Desktop { None, GNOME, KDE };

// "gnome", "kde" ("" for None), as the settings remember which desktop was set; Parse reads
// them back (None for anything else).
std::string_view Name(Desktop d);
Desktop Parse(std::string_view name);

// The desktop whose proxy a start sets, or None with the reason in English.
struct Choice {
  Desktop desktop = Desktop::None;
  std::string reason;
};

// Only with a session bus of this user. A session whose XDG_CURRENT_DESKTOP names KDE gets
// KDE's tool (None when it is missing); any other gets gsettings; a session that names no
// desktop at all gets gsettings, or KDE's tool where gsettings is missing.
Choice Choose();

// Set or Unset of the desktop's own (UnsetFor(None) is GNOME's, the only desktop that
// settings written before KDE was supported can name).
Status SetFor(Desktop d, const std::string& host, int port);
Status UnsetFor(Desktop d);

}  // namespace tavo::proxy
