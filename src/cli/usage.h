#pragma once

#include <string>
#include <string_view>

namespace tavo {

// The usage text with the default brand words in it (51 lines, ends with a newline).
extern const char* const kUsageTemplate;

// kUsageTemplate after one left-to-right pass that replaces the default brand words by
// this build's: at each position the first matching pair wins and replaced text is not
// scanned again.
std::string usageText();

// The same replacement pass over any text stored with the default brand words.
std::string brandWords(std::string_view text);

// One command's help: the lines before its flag listing, with the default brand words.
struct CommandHelp {
  std::string_view name;
  bool hasFlags;  // the command parses flags, so its flag listing follows the text
  std::string_view text;
};
// The help of a command word, or null for a word that is no command.
const CommandHelp* findCommandHelp(std::string_view name);

// The completion script of a shell ("bash", "zsh", "fish") as installed with this build, or
// an empty text for any other word. Generated at build time from contrib/completions.
std::string_view completionScript(std::string_view shell);

}  // namespace tavo
