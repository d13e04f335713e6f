// The desktop system proxy: points GNOME's proxy settings at the core's mixed port, and
// switches them off again, by running the `gsettings` tool. Machines without it (routers,
// servers) get ErrUnavailable from every operation and the callers carry on.
#pragma once

#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace tavo::proxy {

// Returned by Set and Unset when there is no gsettings; compared by identity.
inline const Error ErrUnavailable{"gsettings not available"};

// An executable named "gsettings" is in one of the (absolute) directories of PATH.
bool Available();

// HTTP, HTTPS and SOCKS at host:port, the same proxy for all, the loopback ignored, and the
// mode switched to manual last. Stops at the first failing command.
Status Set(const std::string& host, int port);

// Switches the mode to none; the addresses stay.
Status Unset();

// Runs gsettings with the arguments, its standard output and error captured together.
// Failure: "gsettings <first three arguments>: <trimmed output, or the exit status>".
Status run(const std::vector<std::string>& args);

}  // namespace tavo::proxy
