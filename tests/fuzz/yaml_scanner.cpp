// The block scanner: whatever document it reads, libyaml reads to the same events, and every
// text the scanner says stands in the document as it is stands there; and the reader, with the
// scanner or without, reads every document to the same tree or refuses it with the same words.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "yaml_events.h"

using tavo::fuzz::check;
namespace yt = tavo::yaml::testing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const auto read = tavo::yaml::parse(in);
  const auto byLibyaml = tavo::yaml::detail::parseWithLibyaml(in);
  if (read.has_value() != byLibyaml.has_value()) {
    tavo::fuzz::broken("the scanner changes whether a document is read",
                       read ? byLibyaml.error().text() : read.error().text());
  }
  if (read) {
    check(*read == *byLibyaml, "the scanner changes the tree", in);
  } else {
    check(read.error().text() == byLibyaml.error().text(), "the scanner changes the refusal",
          read.error().text() + "\n" + byLibyaml.error().text());
  }
  bool misplaced = false;
  const auto fast = yt::scannerEvents(in, &misplaced);
  if (!fast) return 0;
  check(!misplaced, "a text is not where the scanner says it stands", in);
  const auto slow = yt::libyamlEvents(in);
  check(slow.has_value(), "the scanner reads a document libyaml refuses", in);
  check(*fast == *slow, "the scanner's events differ from libyaml's", *fast + "----\n" + *slow);
  return 0;
}
