// The YAML layer against Go's yaml.v3, the core's own reader: what we read from a document
// must be what the core reads from it, and what we write must read back, in the core, as the
// tree we wrote.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/yaml/yaml.h"
#include "testkit/testkit.h"
#include "unit/yaml_oracle.h"

namespace {

namespace fs = std::filesystem;
using tavo::yaml::Node;
namespace yt = tavo::yamltest;

std::vector<std::string> fixtures(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(yt::sourcePath(dir))) {
    if (e.path().extension() == ".yaml") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Reading like yaml.v3 and writing so that yaml.v3 reads the same thing back.
void expectConforms(const std::string& bytes, const std::string& what) {
  SCOPED_TRACE(what);
  const auto go = yt::goRead(bytes);
  ASSERT_TRUE(go.ok) << go.dump;
  auto ours = tavo::yaml::parse(bytes);
  ASSERT_TRUE(ours.has_value()) << ours.error().text();
  EXPECT_EQ(yt::dump(*ours), yt::masked(go.dump)) << "read differently from yaml.v3";

  const std::string written = tavo::yaml::emit(*ours);
  const auto back = yt::goRead(written);
  ASSERT_TRUE(back.ok) << back.dump << "\n" << written;
  EXPECT_EQ(back.dump, go.dump) << "written form reads differently:\n" << written;

  // Our own reader takes back what we wrote, unchanged.
  auto again = tavo::yaml::parse(written);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_TRUE(*again == *ours);
}

TEST(YamlConformance, FixturesReadAndWriteLikeYamlV3) {
  const auto files = fixtures("tests/fixtures/yaml");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) expectConforms(*tavo::testkit::readFile(path), path);
}

TEST(YamlConformance, GeneratedProfile) {
  const auto gen =
      tavo::testkit::run({"/usr/bin/env", "python3", yt::sourcePath("tools/gen-profile.py"), "300"});
  ASSERT_EQ(gen.code, 0) << gen.err;
  expectConforms(gen.out, "gen-profile.py 300");
}

// Documents yaml.v3 refuses are refused here too (the messages are checked in yaml_test.cpp).
TEST(YamlConformance, RefusedByBoth) {
  const auto files = fixtures("tests/fixtures/yaml/bad");
  ASSERT_FALSE(files.empty());
  for (const auto& path : files) {
    SCOPED_TRACE(path);
    const auto go = yt::goReadFile(path);
    EXPECT_FALSE(go.ok) << "yaml.v3 accepts it:\n" << go.dump;
    const auto ours = tavo::yaml::parse(*tavo::testkit::readFile(path));
    EXPECT_FALSE(ours.has_value()) << yt::dump(*ours);
  }
}

// yaml.v3's alias rule, reproduced: a document is refused for excessive aliasing exactly when
// yaml.v3 refuses it. Lists of names reused by many groups sit on both sides of the line.
TEST(YamlConformance, AliasRuleIsYamlV3s) {
  struct Case {
    int names, uses;
    bool nested;  // aliases of a list that itself holds aliases
  } cases[] = {{1000, 40, false},  {1000, 98, false},  {1000, 99, false},  {1000, 100, false},
               {1000, 150, false}, {100, 1000, false}, {10, 30, false},    {5, 2000, false},
               {50, 20, true},     {200, 60, true},    {3000, 300, false}, {20000, 60, false}};
  for (const auto& c : cases) {
    std::string doc = "names: &n [";
    for (int i = 0; i < c.names; ++i) doc += (i ? ", node-" : "node-") + std::to_string(i);
    doc += "]\n";
    if (c.nested) doc += "twice: &t [*n, *n]\n";
    doc += "groups:\n";
    for (int i = 0; i < c.uses; ++i)
      doc += "  - {name: g" + std::to_string(i) + ", proxies: " + (c.nested ? "*t" : "*n") + "}\n";
    SCOPED_TRACE(std::to_string(c.names) + " names, " + std::to_string(c.uses) + " uses");
    const auto go = yt::goRead(doc);
    // No memory limit in the way (1 << 40 would be 0, the default, where size_t has 32 bits).
    const auto ours =
        tavo::yaml::parse(doc, {.maxDepth = 1000, .memoryBudget = std::numeric_limits<std::size_t>::max()});
    ASSERT_EQ(ours.has_value(), go.ok)
        << (ours ? std::string("accepted") : ours.error().text()) << " / " << go.dump;
    if (!go.ok) {
      EXPECT_EQ(ours.error().text(), "yaml: document contains excessive aliasing");
      EXPECT_NE(go.dump.find("excessive aliasing"), std::string::npos) << go.dump;
    }
  }
}

// Structures deeper than the block layout allows are written in flow style, and the core reads
// them back as they were.
TEST(YamlConformance, DeepStructuresWriteInFlowStyle) {
  std::string doc = "deep: ";
  for (int i = 0; i < 120; ++i) doc += i % 2 ? "{k" + std::to_string(i) + ": " : "['a:b', 'x,y', ";
  doc += "{last: [1, '#', '{}', null]}";
  for (int i = 119; i >= 0; --i) doc += i % 2 ? "}" : "]";
  doc += "\n";
  const auto tree = tavo::yaml::parse(doc);
  ASSERT_TRUE(tree.has_value()) << tree.error().text();
  const std::string written = tavo::yaml::emit(*tree);
  EXPECT_LT(written.size(), 2 * doc.size());
  const auto go = yt::goRead(written);
  ASSERT_TRUE(go.ok) << go.dump << "\n" << written;
  EXPECT_EQ(yt::masked(go.dump), yt::dump(*tree));
}

// Values made in code (as the builder makes them) and strings from an alphabet of every
// character that matters to YAML's plain style: written, then read by yaml.v3, they must come
// back as the tree we wrote.
TEST(YamlConformance, WrittenValuesReadBackInTheCore) {
  Node doc = Node::map();
  doc.set("port", Node::integer(7688));
  doc.set("negative", Node::integer(-42));
  doc.set("switch", Node::boolean(false));
  doc.set("whole-float", Node::floating(1));
  doc.set("big-float", Node::floating(1e21));
  doc.set("small-float", Node::floating(0.000012));
  doc.set("inf", Node::floating(1.0 / 0.0));
  doc.set("nothing", Node::null());
  doc.set("empty-list", Node::seq());
  doc.set("empty-map", Node::map());
  doc.set("not-utf8", Node::string("\xff\xfe ok"));
  doc.set("yes", Node::string("on"));

  const std::vector<std::string> pieces = {
      "a",   "Z",  "0",    "1",      "9",      ".",      "-",      "+",          "_",    ":",   " ",
      "#",   "?",  ",",    "[",      "]",      "{",      "}",      "'",          "\"",   "\\",  "!",
      "&",   "*",  "|",    ">",      "%",      "@",      "`",      "~",          "\n",   "\t",  "x",
      "e",   "E",  "0x",   "0o",     "0b",     "yes",    "No",     "null",       "true", "<<",  "---",
      "...", "🇭🇰", "香港", "\u00a0", "\u0085", "\u2028", "\ufeff", "2024-01-02", "1:20", "inf", "nan"};
  std::mt19937 rng(20240102);
  Node strings = Node::seq();
  Node keyed = Node::map();
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 5);
    for (int k = 0; k < n; ++k) s += pieces[rng() % pieces.size()];
    strings.push(Node::string(s));
    if (keyed.find(s) == nullptr) keyed.set(s, Node::integer(i));
  }
  doc.set("strings", std::move(strings));
  doc.set("keys", std::move(keyed));

  const std::string written = tavo::yaml::emit(doc);
  const auto go = yt::goRead(written);
  ASSERT_TRUE(go.ok) << go.dump;
  EXPECT_EQ(yt::masked(go.dump), yt::dump(doc));
}

}  // namespace
