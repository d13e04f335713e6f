// JSON reader and writer: whatever the reader accepts, both writers write as text that reads
// back to the same value, and the compact writer is stable on its own output.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "platform/json/json.h"

using tavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = tavo::json::parse(in);
  if (!v) return 0;
  auto compact = tavo::json::tryMarshal(*v);
  check(compact.has_value(), "a parsed value cannot be written", compact ? "" : compact.error().text());
  auto indented = tavo::json::tryMarshalIndent(*v);
  check(indented.has_value(), "a parsed value cannot be written indented",
        indented ? "" : indented.error().text());
  auto back = tavo::json::parse(*compact);
  check(back.has_value() && *back == *v, "the compact text reads back as another value", *compact);
  auto backIndented = tavo::json::parse(*indented);
  check(backIndented.has_value() && *backIndented == *v, "the indented text reads back as another value",
        *indented);
  check(tavo::json::marshal(*back) == *compact, "writing the value again gives other text", *compact);
  return 0;
}
