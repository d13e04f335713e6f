#include "app.h"

#include <fmt/format.h>

#include "commands.h"
#include "internal/brand/brand.h"

namespace tavo {

Error silentExit(int code) {
  return Error::withPayload(fmt::format("exit {}", code), SilentExit{code});
}

Error needCodeError(std::string msg) {
  return Error::withPayload(std::move(msg), NeedCode{});
}

void globals::registerFlags(flags::FlagSet& fs) {
  fs.stringVar(&dataDir, "data-dir", "",
               fmt::format("data directory (default: /etc/{} as root, else ~/.config/{}; env {})",
                           brand::Slug, brand::Slug, brand::Env("DATA_DIR")));
  fs.stringVar(&core, "core", "", fmt::format("mihomo binary path (env {})", brand::Env("CORE")));
  fs.boolVar(&json, "json", false, "JSON output");
  fs.boolVar(&tags, "tags", false, "request operator tags in node names (flag=tags; persisted)");
  fs.boolVar(&noTags, "no-tags", false, "clear the persisted --tags setting");
}

std::unique_ptr<flags::FlagSet> app::flagSet(std::string_view command) {
  auto fs = std::make_unique<flags::FlagSet>(brand::CLIName + " " + std::string(command),
                                             [toStdout = helpToStdout](std::string_view s) {
                                               if (toStdout) {
                                                 writeOut(s);
                                               } else {
                                                 writeErr(s);
                                               }
                                             });
  // The globals keep the values an earlier parse gave them: registering re-binds the
  // flags, so save and restore around it.
  const globals saved = g;
  g.registerFlags(*fs);
  g = saved;
  // --json is taken everywhere (it is global), but described only where it changes the output
  // ("landing list", not "landing add").
  const auto space = command.find(' ');
  if (const Command* c = findCommand(command.substr(0, space))) {
    const std::string_view sub = space == std::string_view::npos ? "" : command.substr(space + 1);
    if (const std::string help = jsonFlagHelp(*c); help.empty() || !printsJSON(*c, sub)) {
      fs->hide("json");
    } else {
      fs->setUsage("json", help);
    }
  }
  return fs;
}

Status parseArgs(flags::FlagSet& fs, const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  for (;;) {
    switch (fs.parse(rest)) {
      case flags::ParseResult::Help:
        return fail(silentExit(0));
      case flags::ParseResult::Error:
        return fail(silentExit(1));
      case flags::ParseResult::Ok:
        break;
    }
    const auto& left = fs.args();
    if (left.empty()) break;
    if (left.front().starts_with('-')) {
      positional.insert(positional.end(), left.begin(), left.end());
      break;
    }
    positional.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
  if (!positional.empty() && fs.parse(positional) != flags::ParseResult::Ok) return fail(silentExit(1));
  warnIgnoredWords(fs);
  return {};
}

Status app::begin(flags::FlagSet& fs, const std::vector<std::string>& args) {
  if (auto r = parseArgs(fs, args); !r) return r;
  const Command* c = commandOf(fs);
  if (c == nullptr || c->needs == Needs::Flags) return {};
  if (auto r = open(); !r) return r;
  if (locksRun(*c, fs.args())) return lockRun();
  return {};
}

Status app::open() {
  if (st) return {};
  auto opened = store::Open(g.dataDir);
  if (!opened) return fail(opened.error());
  st = std::move(*opened);

  api = api::New();
  const auto note = [](const std::string& line) { notef("{}", line); };
  api->Resolve = [this, note](const api::Context& ctx, const std::string& defaultBase) {
    return api::resolveAPIBase(ctx, defaultBase, *st, note);
  };
  api->OnFallback = [this, note](const std::string& failedBase, const std::string& newBase) {
    api::fallBack(*st, failedBase, newBase, note);
  };

  if (auto creds = st->LoadCredentials()) {
    scrub::Register(creds->AuthData);
    scrub::RegisterURL(creds->SubscribeURL);
  }
  if (const std::string secret = st->ExistingSecret(); !secret.empty()) scrub::Register(secret);
  // A core started by `up` has nobody supervising its log: every invocation keeps it bounded.
  core::CapLog(st->Path("mihomo.log"), core::kLogCap);
  return {};
}

}  // namespace tavo
