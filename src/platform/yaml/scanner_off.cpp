// The router build's stand-in for the block scanner (block_scanner.cpp), which it leaves out to
// stay within its flash budget: libyaml reads every document.
#include "platform/yaml/events.h"

namespace tavo::yaml {

Result<Node> parse(std::string_view bytes, const Limits& limits) {
  return detail::parseWithLibyaml(bytes, limits);
}

// No document is the scanner's (parseWithScanner, which nothing here calls, links all the same).
bool detail::scanBlock(std::string_view, Sink, void*) {
  return false;
}

}  // namespace tavo::yaml
