// The flag parser on argument vectors: the input is split at NUL bytes into arguments and
// parsed by a set with a flag of every kind. No input may crash it; a parse that succeeds
// leaves the positional words as a tail of the arguments.
#include "platform/flags/flags.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"

using tavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0;;) {
    const auto nul = in.find('\0', start);
    args.emplace_back(in.substr(start, nul == std::string_view::npos ? std::string_view::npos : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }

  std::string printed;
  tavo::flags::FlagSet fs("fuzz", [&](std::string_view s) { printed += s; });
  bool json = false;
  std::string profile;
  std::int64_t port = 0;
  std::vector<std::string> list;
  fs.boolVar(&json, "json", false, "print JSON");
  fs.stringVar(&profile, "profile", "", "a `file` to read");
  fs.intVar(&port, "port", 7890, "listen port");
  fs.var({.name = "rule",
          .usage = "a rule (repeatable)",
          .typeName = "value",
          .set = [&](std::string_view v) -> std::optional<std::string> {
            if (v.empty()) return std::string("empty rule");
            list.emplace_back(v);
            return std::nullopt;
          }});
  const auto r = fs.parse(args);
  if (r == tavo::flags::ParseResult::Ok) {
    const auto& rest = fs.args();
    check(rest.size() <= args.size(), "more positional words than arguments");
    for (std::size_t i = 0; i < rest.size(); ++i) {
      check(rest[i] == args[args.size() - rest.size() + i],
            "the positional words are not a tail of the arguments");
    }
  } else if (r == tavo::flags::ParseResult::Error) {
    check(!fs.error().empty(), "a failed parse without a message");
  }
  (void)fs.usageText();
  std::string err;
  (void)tavo::flags::parseInt(in, &err);
  (void)tavo::flags::parseBool(in);
  return 0;
}
