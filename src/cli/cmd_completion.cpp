// completion: prints the shell completion scripts that are also installed with the program.
#include "app.h"
#include "internal/brand/brand.h"
#include "platform/text/text.h"
#include "usage.h"

namespace tavo {

Status app::cmdCompletion(const std::vector<std::string>& args) {
  auto fs = flagSet("completion");
  if (auto r = begin(*fs, args); !r) return r;
  const auto& words = fs->args();
  if (words.empty()) return fail(fmt::format("usage: {} completion bash|zsh|fish", brand::CLIName));
  const std::string_view script = completionScript(words.front());
  if (script.empty()) {
    return fail(fmt::format("unknown shell {} (bash, zsh or fish)", text::quote(words.front())));
  }
  writeOut(script);
  return {};
}

}  // namespace tavo
