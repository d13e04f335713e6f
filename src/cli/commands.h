// The command words of the program: each with its handler and the positional words it reads,
// and what the dispatcher says about a word that is no command.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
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

// What the opening of a command does after its flags are parsed (app::begin).
enum class Needs {
  Flags,         // nothing more: the handler opens the store itself where it needs it
  Store,         // the store and the API client opened
  StoreAndLock,  // opened, and this data directory's run lock taken when `locks` says so
};

// One command of the program: everything the dispatcher, the usage text, `help COMMAND`,
// the flag listings and the completion know about it. Texts are stored with the default
// brand words, as the usage text is.
struct Command {
  std::string_view name;
  // Null for the words the dispatcher answers itself (version, help).
  Status (app::*handler)(const std::vector<std::string>&);
  // The line of `help COMMAND` after "NAME - ".
  std::string_view summary;
  // The command lines of `help COMMAND`, one a line, each beginning with the command word; a
  // line that begins with a space goes on the one before it (indented under its first word).
  std::string_view synopsis;
  // What `help COMMAND` prints after the command lines (prose, then the sub-words), or empty.
  std::string_view help;
  // The command's rows in the usage text's list, one a line: the command lines and, after a
  // tab, the description of that row. A row that begins with the command word shows the word
  // in the name column. Empty: the usage does not list the command.
  std::string_view usage;
  Needs needs = Needs::Flags;
  // With Needs::StoreAndLock: whether the positional words ask for a change that takes the
  // lock; null means always. Commands that take the lock later do it themselves.
  bool (*locks)(const std::vector<std::string>& words) = nullptr;
  // Whether --json gives the command's output as JSON, and for which sub-words
  // (space-separated; empty: the command as a whole).
  bool json = false;
  std::string_view jsonSubs = {};
  // How many of the positional words (after the flags are parsed out: fs.args()) the command
  // reads; the words after them are reported as ignored.
  std::size_t (*takes)(const flags::FlagSet& fs) = nullptr;
  std::string_view subs = {};            // the sub-words, space-separated
  std::span<const FlagInfo> flags = {};  // the command's own flags (the global ones come on top)
  Values first = Values::None;           // what else the first positional word may be
  // What the word after a sub-word may be ("remove" takes a rule index).
  std::string_view argSub = {};
  Values arg = Values::None;
};

// Whether the command, given these positional words, takes the run lock in its opening.
bool locksRun(const Command& c, const std::vector<std::string>& words);

// The global flags, as every flag set carries them.
std::span<const FlagInfo> globalFlags();

// Every command word the dispatcher takes, in the order the usage and the man page list them.
std::span<const Command> commands();
// The command of a word (compared exactly), or null.
const Command* findCommand(std::string_view name);

// Every word the dispatcher takes as a command.
std::vector<std::string_view> commandWords();

// The text of `help COMMAND` before the flag listing, with the default brand words.
std::string commandHelp(const Command& c);
// The usage text's list of commands (the lines after "Commands:"), with the default brand words.
std::string usageCommandList();
// What the --json flag of the command's flag set says; empty when the command has no JSON.
std::string jsonFlagHelp(const Command& c);
// Whether --json changes the output of the sub-command (of the whole command for an empty
// sub-word).
bool printsJSON(const Command& c, std::string_view sub);

// The command of a flag set ("tavo-cli up", "tavo-cli rule add"), or null.
const Command* commandOf(const flags::FlagSet& fs);

// The command words closest to a mistyped one (edit distance, transpositions counted once),
// best first; empty when none is close enough to be meant.
std::vector<std::string_view> suggestCommands(std::string_view word);

// The lines after "error: unknown command ...": the suggestion, or where to find the commands.
std::string unknownCommandHint(std::string_view word);

// The sub-word that a word stands for: "ls" is list, "rm" and "del" are remove; any other
// word is itself.
std::string_view canonicalSub(std::string_view word);

// The word that picks one of the command's sub-commands: the first positional word of its
// arguments (the flags skipped as the table gives their kinds), as canonicalSub gives it;
// empty when there is none.
std::string subCommandWord(std::string_view command, const std::vector<std::string>& args);

// The table gives the command's flag to the sub-word: every flag to the whole command (an
// empty sub-word), a flag without sub-words to every sub-command. The global flags are every
// sub-command's.
bool takesFlag(const Command& c, std::string_view sub, std::string_view flag);

// The flag set of one sub-command ("tavo-cli landing add"): the global flags and those of
// the command's flags, as `registerFlags` puts them on a flag set, that the table gives to
// the sub-word; the whole command's flags for an empty sub-word ("tavo-cli landing"). A flag
// of another sub-command is then an unknown flag to it, with its parser's message and listing.
std::unique_ptr<flags::FlagSet> subCommandFlags(app& a, std::string_view command, std::string_view sub,
                                                const std::function<void(flags::FlagSet&)>& registerFlags);

// One sub-command of a command with sub-words: its word and its function, which gets the
// values its flag set parsed into `Flags` and the flag set (its positional words, and which
// flags were given).
template <class Flags>
struct SubCommand {
  std::string_view word;
  Status (*run)(app& a, Flags& f, const flags::FlagSet& fs);
};

// Runs the sub-command that the arguments name, with a flag set of its own (`Flags::on`
// registers the command's flags; the set keeps those the table gives to the sub-word) and the
// command's opening (app::begin: the store open, the run lock held for a change). Without a
// word: the first entry, after a parse with the whole command's flag set (so `landing -h`
// lists every flag of the command). A word that is none of the others: the last entry, whose
// word names its flag set ("" for the whole command's, where the function reports the unknown
// word; "NAME" for `node NAME`).
template <class Flags>
Status runSubCommand(app& a, std::string_view command, const std::vector<std::string>& args,
                     std::span<const SubCommand<Flags>> subs) {
  const std::string word = subCommandWord(command, args);
  const SubCommand<Flags>* sub = &subs.back();
  for (const auto& s : subs.first(subs.size() - 1)) {
    if (s.word == word) sub = &s;
  }
  if (word.empty()) {
    Flags whole;
    auto fs = subCommandFlags(a, command, "", [&](flags::FlagSet& set) { whole.on(set); });
    if (auto r = parseArgs(*fs, args); !r) return r;
    sub = &subs.front();
  }
  Flags f;
  auto fs = subCommandFlags(a, command, sub->word, [&](flags::FlagSet& set) { f.on(set); });
  if (auto r = a.begin(*fs, args); !r) return r;
  return sub->run(a, f, *fs);
}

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
