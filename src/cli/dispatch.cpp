// Global flags, dispatch, usage and exit codes.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>

#include "app.h"
#include "brand_config.h"
#include "commands.h"
#include "internal/api/api.h"
#include "internal/brand/brand.h"
#include "internal/store/store.h"
#include "platform/text/text.h"
#include "usage.h"

namespace tavo {

void setUmask() {
  ::umask(077);
}

void ignoreBrokenPipes() {
  ::signal(SIGPIPE, SIG_IGN);
}

std::string normalizeVersion(std::string_view v) {
  v = text::trimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty()) return "dev";
  return std::string(v);
}

std::string brandWords(std::string_view in) {
  static constexpr std::pair<std::string_view, int> kPairs[] = {
      {"tavo-cli", 0}, {"/etc/tavo", 1}, {"~/.config/tavo", 2}, {"TAVO_", 3}, {"Tavo", 4}};
  const std::string replacements[] = {brand::CLIName, "/etc/" + brand::Slug, "~/.config/" + brand::Slug,
                                      brand::EnvPrefix + "_", brand::Name};
  std::string out;
  out.reserve(in.size() + 64);
  std::size_t i = 0;
  while (i < in.size()) {
    bool replaced = false;
    for (const auto& [word, idx] : kPairs) {
      if (in.substr(i).starts_with(word)) {
        out += replacements[idx];
        i += word.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(in[i++]);
  }
  return out;
}

std::string usageText() {
  return brandWords(usageTemplate());
}

int exitCode(const Status& result) {
  if (result) return 0;
  const Error& err = result.error();
  if (const SilentExit* s = err.as<SilentExit>()) return s->code;
  // One line whatever the message holds: a line break in it cannot forge another "error:".
  writeErr("error: " + shown(err.text()) + "\n");
  if (err.as<NeedCode>() != nullptr) return 3;
  if (err.is(store::ErrNotLoggedIn)) return 2;
  return 1;
}

namespace {

int unknownCommand(std::string_view word) {
  writeErr("error: unknown command " + text::quote(word) + "\n" + unknownCommandHint(word));
  return 1;
}

}  // namespace

const std::string& buildVersion() {
  static const std::string version = normalizeVersion(brand::config::kBuildVersion);
  return version;
}

namespace {

int runCommand(const std::vector<std::string>& args) {
  const std::string& version = buildVersion();
  api::SetVersion(version);

  globals g;
  flags::FlagSet top(brand::CLIName);  // continues on error; its own messages are discarded
  g.registerFlags(top);
  // Every command-line tool answers --version; only before the command word.
  bool showVersion = false;
  top.boolVar(&showVersion, "version", false, "print the version and User-Agent");
  top.boolVar(&showVersion, "V", false, "print the version and User-Agent");
  switch (top.parse(args)) {
    case flags::ParseResult::Help:
      writeOut(usageText());
      return 0;
    case flags::ParseResult::Error:
      writeErr("error: " + top.error() + "\n" + usageText());
      return 1;
    case flags::ParseResult::Ok:
      break;
  }
  const auto printVersion = [&] {
    writeOut(brand::CLIName + " " + version + " (" + api::UserAgent() + ")\n");
    return 0;
  };
  if (showVersion) return printVersion();
  const std::vector<std::string>& words = top.args();
  if (words.empty()) {
    writeErr(usageText());
    return 1;
  }
  const std::string& cmd = words.front();
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  app a(g);

  if (cmd == "version") return printVersion();
  // The shells' completion scripts ask here; hidden from the usage and the suggestions.
  if (cmd == "__complete") return completeWords(a, rest);
  if (cmd == "help" || cmd == "-h" || cmd == "--help") {
    if (cmd != "help" || rest.empty() || rest.front().starts_with('-')) {
      writeOut(usageText());
      return 0;
    }
    // help COMMAND: the command's description and sub-words, then the listing of its flag
    // set, which the command itself prints when asked for help (here to standard output).
    const Command* c = findCommand(rest.front());
    if (c == nullptr) return unknownCommand(rest.front());
    writeOut(brandWords(commandHelp(*c)));
    if (c->handler == nullptr) return 0;
    writeOut("\n");
    a.helpToStdout = true;
    return exitCode((a.*(c->handler))({"-h"}));
  }
  if (const Command* c = findCommand(cmd); c != nullptr && c->handler != nullptr) {
    return exitCode((a.*(c->handler))(rest));
  }
  return unknownCommand(cmd);
}

}  // namespace

int run(const std::vector<std::string>& args) {
  guardStandardStreams();
  return finishOutput(runCommand(args));
}

}  // namespace tavo
