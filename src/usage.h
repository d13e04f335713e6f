#pragma once

#include <string>

namespace tavo {

// The usage text with the default brand words in it (51 lines, ends with a newline).
extern const char* const kUsageTemplate;

// kUsageTemplate after one left-to-right pass that replaces the default brand words by
// this build's: at each position the first matching pair wins and replaced text is not
// scanned again.
std::string usageText();

}  // namespace tavo
