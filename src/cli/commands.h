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

// What a flag's value or a positional word may be, for completion.
enum class Values {
  None,       // a boolean flag: no value
  Free,       // anything (an address, a number, a payload)
  Files,      // a file name
  Dirs,       // a directory name
  Modes,      // rule global direct
  Stacks,     // gvisor system
  DNSModes,   // auto custom dnsmasq
  Positions,  // end top after
  RuleTypes,  // the rule types
  Close,      // all
  Nodes,      // the subscription's nodes
  Options,    // the main group's entries
  Groups,     // the proxy groups
  Targets,    // DIRECT, REJECT and the groups
  Entries,    // the entries of the group that --group names (every node without it)
  Landing,    // the landing nodes' names
  RuleIndex,  // the indexes of the custom rules
  Commands,   // the command words
  Shells,     // bash zsh fish
};

struct FlagInfo {
  std::string_view name;  // without dashes
  Values values;
  std::string_view subs;  // the sub-words that take it, space-separated; empty: every one
};

struct Command {
  std::string_view name;
  Status (app::*handler)(const std::vector<std::string>&);
  // How many of the positional words (after the flags are parsed out) the command reads; the
  // words after them are reported as ignored.
  std::size_t (*takes)(const std::vector<std::string>& words);
  std::string_view subs;            // the sub-words, space-separated
  std::span<const FlagInfo> flags;  // the command's own flags (the global ones come on top)
  Values first = Values::None;      // what else the first positional word may be
  // What the word after a sub-word may be ("remove" takes a rule index).
  std::string_view argSub = {};
  Values arg = Values::None;
};

// The global flags, as every flag set carries them.
std::span<const FlagInfo> globalFlags();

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

// A flag given to a sub-command that does not take it ("landing list --position") is an
// error, as an unknown flag is for a command.
Status checkSubCommandFlags(const flags::FlagSet& fs);

// Warns on standard error about each positional word the command of the flag set does not
// read (the exit code stays what the command makes it).
void warnIgnoredWords(const flags::FlagSet& fs);

// The hidden `__complete WORD...`: the words of a command line after the program name, the
// last being the one under completion (empty after a space), unquoted. Prints the candidates
// for it one a line, each a whole word ("--group=NAME" for a "--group=" prefix). Names come
// from the cached profile and the stored custom data, never from the network or the core,
// and nothing is locked or written. Ends with code 3 when file names are to be completed and
// 4 for directory names, which the shell does itself.
int completeWords(app& a, const std::vector<std::string>& words);

}  // namespace tavo
