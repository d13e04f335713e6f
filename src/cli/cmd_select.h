// The node choice of cmd_select.cpp, tested on its own.
#pragma once

#include <string>
#include <vector>

#include "internal/patch/patch.h"

namespace tavo {

// The option that the typed words name: the words joined, the first word, a loose spelling of
// the name, or the number the node list shows ("3", "#3"); empty when none.
// renamed: what tag stripping renamed (patch::Result::Renamed), so that a name typed as the
// subscription gave it still finds its node.
std::string pickNode(const std::vector<std::string>& words, const std::vector<std::string>& options,
                     const patch::Renames& renamed = {});

}  // namespace tavo
