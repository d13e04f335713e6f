// Expected values were taken from Go's strings and strconv packages on the same inputs, but for
// the two places where the case mappings knowingly differ (marked).
#include "platform/text/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavo::text {
namespace {

TEST(Split, LikeGoStringsSplit) {
  using Parts = std::vector<std::string_view>;
  EXPECT_EQ(split("DOMAIN,example.com,DIRECT", ','), (Parts{"DOMAIN", "example.com", "DIRECT"}));
  EXPECT_EQ(split("", ','), (Parts{""}));
  EXPECT_EQ(split(",", ','), (Parts{"", ""}));
  EXPECT_EQ(split("a,,b,", ','), (Parts{"a", "", "b", ""}));
  EXPECT_EQ(split("no separator", ','), (Parts{"no separator"}));
  EXPECT_EQ(split("ss|vmess", '|'), (Parts{"ss", "vmess"}));

  // The reusing form leaves nothing of an earlier, longer split behind.
  std::vector<std::string_view> out;
  split("a,b,c,d", ',', out);
  split("x,y", ',', out);
  EXPECT_EQ(out, (Parts{"x", "y"}));
}

TEST(Case, SimpleMappingsOfEveryCharacter) {
  for (const auto& [in, upper, lower] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Domain-Suffix", "DOMAIN-SUFFIX", "domain-suffix"},
           {"Ärger Öl", "ÄRGER ÖL", "ärger öl"},
           {"ß", "\u1E9E", "ß"},                   // differs: Go keeps ß in upper case, utf8proc gives ẞ
           {"ΣΊΣΥΦΟΣ", "ΣΊΣΥΦΟΣ", "σίσυφοσ"},      // no final-sigma rule
           {"ı ſ \u212A", "I S \u212A", "ı ſ k"},  // dotless i, long s, the Kelvin sign
           {"香港 01", "香港 01", "香港 01"},
           // differs: Go writes U+FFFD for the byte that is not UTF-8
           {std::string("a\xff") + "b", std::string("A\xff") + "B", std::string("a\xff") + "b"},
       }) {
    EXPECT_EQ(toUpper(in), upper) << in;
    EXPECT_EQ(toLower(in), lower) << in;
  }
}

TEST(Atoi, LikeGoStrconvAtoi) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::optional<std::int64_t>>>{
           {"443", 443},
           {"+443", 443},
           {"-7", -7},
           {"0443", 443},
           {"9223372036854775807", INT64_MAX},
           {"-9223372036854775808", INT64_MIN},
           {"9223372036854775808", std::nullopt},
           {"-9223372036854775809", std::nullopt},
           {"", std::nullopt},
           {"+", std::nullopt},
           {"0x1F", std::nullopt},
           {"1_000", std::nullopt},
           {" 1", std::nullopt},
           {"1e3", std::nullopt},
       }) {
    EXPECT_EQ(atoi(in), want) << in;
  }
}

TEST(ContainsAny, AnyByte) {
  EXPECT_TRUE(containsAny("example.com:53", " *:/"));
  EXPECT_FALSE(containsAny("example.com", " *:/"));
  EXPECT_FALSE(containsAny("", "abc"));
  EXPECT_FALSE(containsAny("abc", ""));
}

}  // namespace
}  // namespace tavo::text
