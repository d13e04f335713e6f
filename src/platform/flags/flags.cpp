#include "platform/flags/flags.h"

#include <fmt/format.h>

#include "platform/text/text.h"

namespace tavo::flags {

std::optional<std::int64_t> parseInt(std::string_view s, std::string* err) {
  return text::parseInt(s, err);
}

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

void FlagSet::define(Flag flag) {
  // Go panics on a redefinition; a duplicate here is a programming error, so the first wins.
  formal_.try_emplace(flag.name, std::move(flag));
}

void FlagSet::setUsage(std::string_view name, std::string usage) {
  if (auto it = formal_.find(name); it != formal_.end()) it->second.usage = std::move(usage);
}

void FlagSet::hide(std::string_view name) {
  if (auto it = formal_.find(name); it != formal_.end()) it->second.hidden = true;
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

void FlagSet::durationVar(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds def,
                          std::string usage) {
  *target = def;
  Flag f;
  f.name = std::move(name);
  f.usage = std::move(usage);
  f.defValue = formatDuration(def);
  f.typeName = "duration";
  f.zeroValue = "0s";
  f.set = [target](std::string_view v) -> std::optional<std::string> {
    const auto d = parseDuration(v);
    if (!d) return std::string("parse error");
    *target = *d;
    return std::nullopt;
  };
  define(std::move(f));
}

namespace {

// The leading decimal digits as a number; false when they exceed 2^63.
bool leadingInt(std::string_view& s, std::uint64_t& v) {
  v = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > (std::uint64_t{1} << 63) / 10) return false;
    v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (v > (std::uint64_t{1} << 63)) return false;
  }
  s.remove_prefix(i);
  return true;
}

// The leading digits of a fraction as a number and its scale, ignoring what no longer fits.
void leadingFraction(std::string_view& s, std::uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  bool overflow = false;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (overflow) continue;
    if (f > ((std::uint64_t{1} << 63) - 1) / 10) {
      overflow = true;
      continue;
    }
    const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > (std::uint64_t{1} << 63)) {
      overflow = true;
      continue;
    }
    f = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

std::uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ULL * 1000000000;
  if (u == "h") return 3600ULL * 1000000000;
  return 0;
}

}  // namespace

std::optional<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  std::uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    const std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return std::nullopt;
    const bool pre = before != s.size();
    bool post = false;
    std::uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const std::size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return std::nullopt;
    std::size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return std::nullopt;
    const std::uint64_t unit = unitOf(s.substr(0, i));
    if (unit == 0) return std::nullopt;
    s.remove_prefix(i);
    if (v > (std::uint64_t{1} << 63) / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > (std::uint64_t{1} << 63)) return std::nullopt;
    }
    d += v;
    if (d > (std::uint64_t{1} << 63)) return std::nullopt;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > (std::uint64_t{1} << 63) - 1) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  // The digits of v / 10^prec with the fraction's trailing zeros dropped.
  const auto fraction = [](std::uint64_t v, int prec) {
    std::string frac;
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) frac.insert(frac.begin(), digit);
      v /= 10;
    }
    return std::pair{v, print ? "." + frac : std::string()};
  };
  std::string out;
  if (u < 1000000000) {
    int prec = 0;
    std::string unit;
    if (u < 1000) {
      unit = "ns";
    } else if (u < 1000000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    auto [whole, frac] = fraction(u, prec);
    out = std::to_string(whole) + frac + unit;
  } else {
    auto [secs, frac] = fraction(u, 9);
    out = std::to_string(secs % 60) + frac + "s";
    const std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

void FlagSet::var(Flag flag) {
  // An empty typeName would leave the value word out of the help listing.
  if (flag.typeName.empty() && !flag.isBool) flag.typeName = "value";
  define(std::move(flag));
}

void FlagSet::retain(const std::function<bool(const Flag&)>& keep) {
  std::erase_if(formal_, [&](const auto& entry) { return !keep(entry.second); });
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
  error_.clear();
  for (;;) {
    switch (parseOne()) {
      case Step::Flag:
        continue;
      case Step::Done:
        return ParseResult::Ok;
      case Step::Help:
        return ParseResult::Help;
      case Step::Error:
        return ParseResult::Error;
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
    if (flag.hidden) continue;
    std::string b = "  -" + name;
    auto [valueName, usage] = unquoteUsage(flag);
    if (!valueName.empty()) {
      b += ' ';
      b += valueName;
    }
    if (b.size() <= 4) {
      b += '\t';
    } else {
      b += "\n    \t";
    }
    b += replaceAll(usage, "\n", "\n    \t");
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
