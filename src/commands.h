// The command words of the program: each with its handler and the positional words it reads,
// and what the dispatcher says about a word that is no command.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace tavo {

struct Command {
  std::string_view name;
  Status (app::*handler)(const std::vector<std::string>&);
  // How many of the positional words (after the flags are parsed out) the command reads; the
  // words after them are reported as ignored.
  std::size_t (*takes)(const std::vector<std::string>& words);
};

// The commands with a handler, in the order the usage lists them.
std::span<const Command> commands();
// The command of a word (compared exactly), or null.
const Command* findCommand(std::string_view name);

// Every word the dispatcher takes as a command: the handlers' and "version" and "help".
std::vector<std::string_view> commandWords();

// The command words closest to a mistyped one (edit distance, transpositions counted once),
// best first; empty when none is close enough to be meant.
std::vector<std::string_view> suggestCommands(std::string_view word);

// The lines after "error: unknown command ...": the suggestion, or where to find the commands.
std::string unknownCommandHint(std::string_view word);

// Warns on standard error about each positional word the command of the flag set does not
// read (the exit code stays what the command makes it).
void warnIgnoredWords(const flags::FlagSet& fs);

}  // namespace tavo
