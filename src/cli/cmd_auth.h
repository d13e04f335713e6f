// The sign-in helpers of cmd_auth.cpp that are tested on their own.
#pragma once

#include "app.h"

namespace tavo {

// The failure path of the sign-in steps: the error as it is, or under --json its JSON form
// and exit code 1. Always returns an error.
Status loginFail(app& a, const Error& err, bool restart);

// The traffic and expiry lines of a plan (the date in the local time zone).
void printPlan(const api::SubscribeInfo& info);

}  // namespace tavo
