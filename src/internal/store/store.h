// The data directory and everything the client keeps between invocations.
#pragma once

#include "internal/brand/brand.h"
#include "platform/errors/errors.h"

namespace tavo::store {

// Returned by LoadCredentials when there is no usable sign-in; the dispatcher maps it,
// or any error that wraps it, to exit code 2.
inline const Error ErrNotLoggedIn{"not logged in (run `" + brand::CLIName + " login` first)"};

}  // namespace tavo::store
