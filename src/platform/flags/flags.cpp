/*
 * Keeps flag definitions in a map by name and runs a word list against them. The typed helpers
 * write the default to the caller's variable and build a setter that captures its pointer, so that
 * variable must outlive every later parse. parse() repeats parseOne(), which removes a flag and
 * its value from the front of args_, until a step reports something other than a flag; the words
 * left are the positional ones. Errors found on the way go through failf().
 */
#include "platform/flags/flags.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace tavo::flags {

std::optional<std::int64_t> parseInt(std::string_view s, std::string* err) { return text::parseInt(s, err); }

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

void FlagSet::define(Flag flag) {
  // Go panics on a redefinition; a duplicate here is a programming error, so the first wins.
  formal_.try_emplace(flag.name, std::move(flag));
}

void FlagSet::boolVar(bool* target, std::string name, bool def, std::string usage) {
  *target = def;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.defValue = def ? "true" : "false";
  f.isBool = true;
  // Matches defValue when def is false, so the listing then shows no default.
  f.zeroValue = "false";
  f.set = [target](std::string_view v) -> std::optional<std::string> {
    const auto b = parseBool(v);
    // Returning here leaves the target at its earlier value.
    if (!b) return std::string("parse error");
    *target = *b;
    return std::nullopt;
  };
  define(std::move(f));
}

void FlagSet::stringVar(std::string* target, std::string name, std::string def, std::string usage) {
  *target = def;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.defValue = std::move(def);
  f.isString = true;
  f.typeName = "string";
  f.set = [target](std::string_view v) -> std::optional<std::string> {
    *target = std::string(v);
    return std::nullopt;
  };
  define(std::move(f));
}

void FlagSet::intVar(std::int64_t* target, std::string name, std::int64_t def, std::string usage) {
  *target = def;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.defValue = std::to_string(def);
  f.typeName = "int";
  f.zeroValue = "0";
  f.set = [target](std::string_view v) -> std::optional<std::string> {
    std::string err;
    const auto n = parseInt(v, &err);
    if (!n) return err;
    *target = *n;
    return std::nullopt;
  };
  define(std::move(f));
}

void FlagSet::var(Flag flag) {
  // An empty typeName would leave the value word out of the help listing.
  if (flag.typeName.empty() && !flag.isBool) flag.typeName = "value";
  define(std::move(flag));
}

const Flag* FlagSet::lookup(std::string_view name) const {
  const auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

FlagSet::Step FlagSet::failf(std::string msg) {
  error_ = std::move(msg);
  // Calling an empty std::function throws, so without an output the message is only stored.
  if (output_) {
    output_(error_ + "\n");
    output_(usageText());
  }
  return Step::Error;
}

FlagSet::Step FlagSet::parseOne() {
  if (args_.empty()) return Step::Done;
  const std::string s = args_.front();
  // An empty word or a lone "-" is positional and stays in args_.
  if (s.size() < 2 || s[0] != '-') return Step::Done;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return Step::Done;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first '=': "-o=a=b" gives name "o" and value "a=b", while "-o=" gives an empty
  // value and takes no further word.
  for (std::size_t i = 1; i < name.size(); ++i) {  // '=' cannot be first
    if (name[i] == '=') {
      value = name.substr(i + 1);
      hasValue = true;
      name.resize(i);
      break;
    }
  }
  const auto it = formal_.find(name);
  if (it == formal_.end()) {
    // Only reached when the set defines no flag of that name, so a defined "h" behaves like any
    // other flag.
    if (name == "help" || name == "h") {
      if (output_) output_(usageText());
      return Step::Help;
    }
    return failf("flag provided but not defined: -" + name);
  }
  const Flag& flag = it->second;
  // A boolean never takes the next word: "-v false" sets v to true and leaves "false" as the first
  // positional word.
  if (flag.isBool) {
    if (hasValue) {
      if (auto err = flag.set(value)) {
        return failf(fmt::format("invalid boolean value {} for -{}: {}", text::quote(value), name, *err));
      }
    } else if (auto err = flag.set("true")) {
      return failf(fmt::format("invalid boolean flag {}: {}", name, *err));
    }
  } else {
    // The next word is taken even when it starts with a dash, so "-n -5" hands "-5" to the setter.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) return failf("flag needs an argument: -" + name);
    if (auto err = flag.set(value)) {
      return failf(fmt::format("invalid value {} for flag -{}: {}", text::quote(value), name, *err));
    }
  }
  actual_[name] = true;
  return Step::Flag;
}

ParseResult FlagSet::parse(const std::vector<std::string>& arguments) {
  args_ = arguments;
  // actual_ is not cleared, so isSet() still reports flags from earlier parses.
  error_.clear();
  for (;;) {
    switch (parseOne()) {
      case Step::Flag: continue;
      case Step::Done: return ParseResult::Ok;
      case Step::Help: return ParseResult::Help;
      case Step::Error: return ParseResult::Error;
    }
  }
}

namespace {

// Go's flag.UnquoteUsage: a back-quoted word in the usage names the value and loses its quotes.
std::pair<std::string, std::string> unquoteUsage(const Flag& f) {
  const std::string& usage = f.usage;
  const auto open = usage.find('`');
  if (open != std::string::npos) {
    const auto close = usage.find('`', open + 1);
    if (close != std::string::npos) {
      const std::string name = usage.substr(open + 1, close - open - 1);
      // "write to `file` now" yields the name "file" and the text "write to file now".
      const std::string rest = usage.substr(0, open) + name + usage.substr(close + 1);
      return {name, rest};
    }
  }
  return {f.isBool ? std::string() : f.typeName, usage};
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Steps past the inserted text; usageText() replaces a line feed with text that contains one,
    // which would otherwise match forever.
    pos += to.size();
  }
  return s;
}

}  // namespace

std::string FlagSet::usageText() const {
  std::string out = name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : formal_) {
    std::string b = "  -" + name;
    auto [valueName, usage] = unquoteUsage(flag);
    if (!valueName.empty()) {
      b += ' ';
      b += valueName;
    }
    // "  -v" is 4 characters, so its usage follows on the same line; "  -n int" is 8 and its usage
    // starts on the next.
    if (b.size() <= 4) {
      b += '\t';
    } else {
      b += "\n    \t";
    }
    b += replaceAll(usage, "\n", "\n    \t");
    // An int flag with default 0 shows nothing here, one with default 5 ends in "(default 5)".
    if (flag.defValue != flag.zeroValue) {
      if (flag.isString) {
        b += " (default " + text::quote(flag.defValue) + ")";
      } else {
        b += " (default " + flag.defValue + ")";
      }
    }
    out += b;
    out += '\n';
  }
  return out;
}

}  // namespace tavo::flags
