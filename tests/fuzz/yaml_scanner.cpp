// The block scanner: whatever document it reads, libyaml reads to the same events, and every
// text the scanner says stands in the document as it is stands there.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "yaml_events.h"

using tavo::fuzz::check;
namespace yt = tavo::yaml::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  bool misplaced = false;
  const auto fast = yt::scannerEvents(in, &misplaced);
  if (!fast) return 0;
  check(!misplaced, "a text is not where the scanner says it stands", in);
  const auto slow = yt::libyamlEvents(in);
  check(slow.has_value(), "the scanner reads a document libyaml refuses", in);
  check(*fast == *slow, "the scanner's events differ from libyaml's", *fast + "----\n" + *slow);
  return 0;
}
