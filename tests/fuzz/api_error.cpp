// The service's error bodies: the first JSON object of a body, its message ("message", else the
// "errors" object) and the body snippet shown when there is no message. The snippet is bounded.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "internal/api/api.h"

using tavo::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto obj = tavo::api::decodeObject(body)) {
    check(obj->isObject(), "decodeObject gave something other than an object");
    (void)tavo::api::errorMessage(*obj);
    (void)tavo::api::pick(*obj, {"message", "msg", "data"});
    (void)tavo::api::toInt64(obj->find("code"));
  }
  const std::string s = tavo::api::snippet(body);
  // 120 characters of up to 4 bytes each, plus "...".
  check(s.size() <= 120 * 4 + 3, "the snippet exceeds 120 characters", s);
  return 0;
}
