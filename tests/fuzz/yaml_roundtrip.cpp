// YAML reader and writer: whatever the reader accepts, the writer writes back as a document
// the reader reads to the same tree, and writing that tree again gives the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "platform/yaml/yaml.h"

using tavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = tavo::yaml::parse(in);
  if (!doc) return 0;
  const std::string out = tavo::yaml::emit(*doc);
  auto again = tavo::yaml::parse(out);
  check(again.has_value(), "the written document does not read back",
        again ? out : again.error().text() + "\n" + out);
  check(*again == *doc, "the written document reads back as another tree", out);
  check(tavo::yaml::emit(std::move(*again)) == out, "writing the tree again gives other text", out);
  return 0;
}
