#pragma once

#include <string>
#include <string_view>

namespace tavo {

// The usage text with the default brand words in it (51 lines, ends with a newline); its
// list of commands comes from the command table.
std::string usageTemplate();

// usageTemplate() after one left-to-right pass that replaces the default brand words by
// this build's: at each position the first matching pair wins and replaced text is not
// scanned again.
std::string usageText();

// The same replacement pass over any text stored with the default brand words.
std::string brandWords(std::string_view text);

// The completion script of a shell ("bash", "zsh", "fish") as installed with this build, or
// an empty text for any other word. Generated at build time from contrib/completions.
std::string_view completionScript(std::string_view shell);

}  // namespace tavo
