// A command-line flag parser that behaves like Go's flag package: one or two dashes,
// "-name=value" or "-name value", booleans only as "-name" or "-name=true|false",
// "--" ends the flags, parsing stops at the first positional word, and the messages
// and help listing are the ones Go prints. Those texts are part of the program's interface.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::flags {

// Where a flag set writes its messages and help listing; empty discards them.
using Output = std::function<void(std::string_view)>;

// A flag of any kind. `set` returns an error text for a value it refuses; `str` gives the
// current text form; `typeName` is what the help listing shows after the name ("string",
// "int", "value", or nothing for booleans).
struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;
  bool isBool = false;
  bool isString = false;  // the default is shown in double quotes
  std::string typeName;
  std::string zeroValue;  // the text form of the type's zero value
  std::function<std::optional<std::string>(std::string_view)> set;
  bool hidden = false;  // parsed, but left out of the help listing
};

enum class ParseResult { Ok, Help, Error };

class FlagSet {
 public:
  explicit FlagSet(std::string name, Output output = {})
      : name_(std::move(name)), output_(std::move(output)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  void boolVar(bool* target, std::string name, bool def, std::string usage);
  void stringVar(std::string* target, std::string name, std::string def, std::string usage);
  void intVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage);
  // Go's flag.Duration: values as time.ParseDuration reads them ("12h", "1h30m", "0").
  void durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                   std::string usage);
  // A flag of a custom type (a repeatable list, for example).
  void var(Flag flag);
  // A defined flag's help text replaced, or the flag left out of the listing (it still parses).
  void setUsage(std::string_view name, std::string usage);
  void hide(std::string_view name);
  // Drops every flag for which `keep` is false (before parsing): a sub-command's set made
  // from its command's.
  void retain(const std::function<bool(const Flag&)>& keep);

  // Parses flags until the first positional word; the rest is left in args().
  // On Error the message is in error() and has been written, with the help listing,
  // to the output; on Help the listing has been written.
  ParseResult parse(const std::vector<std::string>& arguments);

  const std::vector<std::string>& args() const { return args_; }
  const std::string& error() const { return error_; }
  const std::string& name() const { return name_; }
  // True when the flag was given on the command line during a parse.
  bool isSet(std::string_view name) const { return actual_.contains(std::string(name)); }
  const Flag* lookup(std::string_view name) const;

  // "Usage of NAME:" and the listing of every flag not hidden, sorted by name.
  std::string usageText() const;

 private:
  enum class Step { Flag, Done, Help, Error };
  Step parseOne();
  Step failf(std::string msg);
  void define(Flag flag);

  std::string name_;
  Output output_;
  std::map<std::string, Flag, std::less<>> formal_;
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  std::string error_;
};

// Go's strconv.ParseInt(s, 0, 64); the error is "parse error" or "value out of range".
std::optional<std::int64_t> parseInt(std::string_view s, std::string* err);
// Go's time.ParseDuration: "[-+]?([0-9]*(\.[0-9]*)?[a-z]+)+" with the units ns, us (µs, μs),
// ms, s, m and h, or "0"; none for anything else or a value beyond 292 years.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s);
// Go's Duration.String: "12h0m0s", "1m30s", "1.5s", "250ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);
// Go's strconv.ParseBool.
std::optional<bool> parseBool(std::string_view s);

}  // namespace tavo::flags
