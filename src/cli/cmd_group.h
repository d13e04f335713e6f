// The helper of cmd_group.cpp that is tested on its own.
#pragma once

#include <string>
#include <string_view>

namespace tavo {

// A group type as the user reads it: "select", "url-test", "fallback", "load-balance",
// "relay", or the type in lower case (the controller says "Selector", "URLTest" ...).
std::string groupType(std::string_view type);

}  // namespace tavo
