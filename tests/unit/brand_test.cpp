/*
 * Checks how port texts are parsed, how a bad built-in port ends the program, and which defaults
 * and environment names the brand settings yield.
 */
#include "internal/brand/brand.h"

#include <gtest/gtest.h>

namespace tavo::brand {
namespace {

TEST(BrandTest, PortValidation) {
  struct Case {
    const char* text;
    std::optional<int> want;
  };
  // Valid ports run from 1 to 65535 with an optional plus sign; blanks, hex and a lone sign give
  // no value.
  const Case cases[] = {
      {"7688", 7688}, {"65535", 65535},       {"1", 1},    {"+80", 80}, {"65536", {}}, {"0", {}},
      {"-1", {}},     {"76x8", {}},           {" 80", {}}, {"80 ", {}}, {"", {}},      {"+", {}},
      {"0x50", {}},   {"99999999999999", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePort(c.text), c.want) << c.text;
}

TEST(BrandTest, InvalidPortStopsTheProgram) {
  // The exit happens in a child process, whose standard error must match the pattern.
  EXPECT_EXIT(port("MixedPortS", "76x8"), testing::ExitedWithCode(1),
              "^brand\\.MixedPortS is not a valid port: \"76x8\"\n$");
  // The newline must be printed escaped, as a backslash and an n.
  EXPECT_EXIT(port("ControllerPortS", "9\n"), testing::ExitedWithCode(1),
              "brand\\.ControllerPortS is not a valid port: \"9\\\\n\"");
}

TEST(BrandTest, DefaultsAndEnv) {
  EXPECT_EQ(Env("CORE"), "TAVO_CORE");
  EXPECT_EQ(Env("DATA_DIR"), "TAVO_DATA_DIR");
  // The build's settings (cmake/brand.cmake), whatever they are.
  EXPECT_EQ(MixedPort(), parsePort(config::kMixedPortS));
  EXPECT_EQ(ControllerPort(), parsePort(config::kControllerPortS));
  EXPECT_TRUE(CarrierTags());
  EXPECT_TRUE(ManifestURLDefault.ends_with("/version.json"));
  EXPECT_TRUE(APIBase.starts_with("https://"));
}

}  // namespace
}  // namespace tavo::brand
