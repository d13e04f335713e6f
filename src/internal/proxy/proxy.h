// The desktop system proxy: points GNOME's proxy settings at the core's mixed port, and
// switches them off again, by running the `gsettings` tool. Machines without it (routers,
// servers), and sessions without a desktop bus of their own (a server with the tool
// installed, `sudo` from a desktop), get ErrUnavailable from every operation and the callers
// carry on.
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

}  // namespace tavo::proxy
