#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavo::flags {
namespace {

struct Fixture {
  std::string out;
  FlagSet fs{"tavo-cli up", [this](std::string_view s) { out += s; }};
  std::string mode;
  std::int64_t limit = 0;
  bool json = false;
  bool x = false;

  Fixture() {
    fs.stringVar(&mode, "mode", "rule", "proxy mode: rule, global or direct");
    fs.intVar(&limit, "limit", 0, "show at most N connections");
    fs.boolVar(&json, "json", false, "JSON output");
    fs.boolVar(&x, "x", false, "a short one");
  }
};

TEST(FlagsTest, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
    std::int64_t limit;
    bool json;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-mode", "global"}, "global", 0, false, {}},
      {{"--mode=direct", "pos"}, "direct", 0, false, {"pos"}},
      {{"--json", "--limit", "0x10"}, "rule", 16, true, {}},
      {{"-limit=010"}, "rule", 8, false, {}},
      {{"-limit=1_000"}, "rule", 1000, false, {}},
      {{"-limit=-9223372036854775808"}, "rule", INT64_MIN, false, {}},
      {{"-json=false", "a", "-json"}, "rule", 0, false, {"a", "-json"}},
      {{"--", "-json"}, "rule", 0, false, {"-json"}},
      {{"-", "-json"}, "rule", 0, false, {"-", "-json"}},
      {{"-mode", "--json"}, "--json", 0, false, {}},  // a text flag takes the next word whatever it is
      {{"-mode="}, "", 0, false, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.fs.parse(c.args), ParseResult::Ok) << c.args.front() << ": " << f.fs.error();
    EXPECT_EQ(f.mode, c.mode);
    EXPECT_EQ(f.limit, c.limit);
    EXPECT_EQ(f.json, c.json);
    EXPECT_EQ(f.fs.args(), c.rest);
    EXPECT_EQ(f.out, "");
  }
}

TEST(FlagsTest, ErrorsPrintMessageThenListing) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-limit"}, "flag needs an argument: -limit"},
      {{"-limit", "abc"}, "invalid value \"abc\" for flag -limit: parse error"},
      {{"-limit=1__0"}, "invalid value \"1__0\" for flag -limit: parse error"},
      {{"-limit=0x"}, "invalid value \"0x\" for flag -limit: parse error"},
      {{"-limit=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -limit: value out of range"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"-json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.fs.parse(c.args), ParseResult::Error) << c.args.front();
    EXPECT_EQ(f.fs.error(), c.msg);
    EXPECT_EQ(f.out, c.msg + "\n" + f.fs.usageText());
  }
}

TEST(FlagsTest, HelpRequestUnlessDefined) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    EXPECT_EQ(f.fs.parse({h}), ParseResult::Help);
    EXPECT_EQ(f.out, f.fs.usageText());
  }
  std::string out;
  FlagSet fs("t", [&](std::string_view s) { out += s; });
  bool h = false;
  fs.boolVar(&h, "h", false, "defined here");
  EXPECT_EQ(fs.parse({"-h"}), ParseResult::Ok);
  EXPECT_TRUE(h);
}

TEST(FlagsTest, UsageListingMatchesGo) {
  std::string s1, s2;
  std::int64_t n = 0;
  bool b = false, v = false;
  FlagSet fs("tavo-cli up");
  fs.stringVar(&s1, "mode", "", "proxy mode");
  fs.stringVar(&s2, "stack", "gvisor", "TUN stack");
  fs.intVar(&n, "limit", 20, "at most `N` connections");
  fs.boolVar(&b, "allow-lan", false, "listen on all interfaces");
  fs.boolVar(&v, "v", true, "verbose\nsecond line");
  std::vector<std::string> list;
  fs.var(Flag{.name = "dns-server", .usage = "DNS server (repeatable)", .set = [&](std::string_view x) {
                list.emplace_back(x);
                return std::optional<std::string>();
              }});
  EXPECT_EQ(fs.usageText(),
            "Usage of tavo-cli up:\n"
            "  -allow-lan\n"
            "    \tlisten on all interfaces\n"
            "  -dns-server value\n"
            "    \tDNS server (repeatable)\n"
            "  -limit N\n"
            "    \tat most N connections (default 20)\n"
            "  -mode string\n"
            "    \tproxy mode\n"
            "  -stack string\n"
            "    \tTUN stack (default \"gvisor\")\n"
            "  -v\tverbose\n"
            "    \tsecond line (default true)\n");
  EXPECT_EQ(fs.parse({"-dns-server", "a", "--dns-server=b"}), ParseResult::Ok);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(fs.isSet("dns-server"));
  EXPECT_FALSE(fs.isSet("mode"));
}

TEST(FlagsTest, ParseIntLikeGo) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
    const char* err;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"+42", 42, ""},
      {"0b101", 5, ""},
      {"0o17", 15, ""},
      {"0X1f", 31, ""},
      {"017", 15, ""},
      {"0_1", 1, ""},
      {"", {}, "parse error"},
      {"+", {}, "parse error"},
      {"08", {}, "parse error"},
      {"1_", {}, "parse error"},
      {"_1", {}, "parse error"},
      {" 1", {}, "parse error"},
      {"0x_1f", 31, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775809", {}, "value out of range"},
      {"99999999999999999999x", {}, "value out of range"},
  };
  for (const auto& c : cases) {
    std::string err;
    EXPECT_EQ(parseInt(c.in, &err), c.want) << c.in;
    EXPECT_EQ(err, c.err) << c.in;
  }
}

// Go's time.ParseDuration and Duration.String, as the duration flag reads and shows values.
TEST(FlagsTest, DurationsLikeGo) {
  using std::chrono::nanoseconds;
  const std::pair<const char*, std::int64_t> good[] = {
      {"0", 0},
      {"12h", 43200000000000},
      {"1h30m", 5400000000000},
      {"1.5h", 5400000000000},
      {"90s", 90000000000},
      {"-2m", -120000000000},
      {"+5s", 5000000000},
      {".5s", 500000000},
      {"1.s", 1000000000},
      {"250ms", 250000000},
      {"3us", 3000},
      {"3\u00b5s", 3000},
      {"7ns", 7},
      {"1h2m3s4ms5us6ns", 3723004005006},
      {"2562047h47m16.854775807s", 9223372036854775807},
  };
  for (const auto& [text, want] : good) {
    const auto d = parseDuration(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(d->count(), want) << text;
  }
  for (const char* bad : {"", "12", "h", "1x", "1.h.", ".s", "-", "1h-2m", "1 h", "2562047h47m16.854775808s",
                          "99999999999999999999h"}) {
    EXPECT_FALSE(parseDuration(bad).has_value()) << bad;
  }
  const std::pair<std::int64_t, const char*> shown[] = {
      {0, "0s"},
      {43200000000000, "12h0m0s"},
      {90000000000, "1m30s"},
      {1500000000, "1.5s"},
      {250000000, "250ms"},
      {3000, "3\u00b5s"},
      {7, "7ns"},
      {-120000000000, "-2m0s"},
      {3723004005006, "1h2m3.004005006s"},
  };
  for (const auto& [n, want] : shown) EXPECT_EQ(formatDuration(nanoseconds(n)), want) << n;

  std::string out;
  FlagSet fs{"tavo-cli daemon", [&out](std::string_view s) { out += s; }};
  nanoseconds every{};
  fs.durationVar(&every, "refresh-interval", std::chrono::hours(12), "how often");
  EXPECT_EQ(every, std::chrono::hours(12));
  EXPECT_EQ(fs.usageText(),
            "Usage of tavo-cli daemon:\n  -refresh-interval duration\n    \thow often (default 12h0m0s)\n");
  ASSERT_EQ(fs.parse({"--refresh-interval", "30m"}), ParseResult::Ok);
  EXPECT_EQ(every, std::chrono::minutes(30));
  ASSERT_EQ(fs.parse({"-refresh-interval=12"}), ParseResult::Error);
  EXPECT_EQ(fs.error(), "invalid value \"12\" for flag -refresh-interval: parse error");
}

}  // namespace
}  // namespace tavo::flags
