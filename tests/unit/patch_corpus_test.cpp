// The profile corpus (tests/fixtures/corpus): profiles in the shapes real subscriptions use,
// each built with and without tag stripping and read back the way the core reads it. A build
// may rename nodes and add its own entries, but it must not leave a group member or a rule
// target pointing at nothing where the profile did not already.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/patch/patch.h"
#include "platform/text/text.h"
#include "unit/yaml_oracle.h"

namespace {

namespace patch = tavo::patch;
namespace yt = tavo::yamltest;
using tavo::yaml::Node;

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = line.find(',', start);
    out.emplace_back(tavo::text::trimSpace(std::string_view(line).substr(start, p == std::string::npos ? p : p - start)));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// What in a configuration names something that is not there, read as the core reads it: group
// members, rule targets (the last field of logical, sub-rule and regex rules, else the second of
// MATCH and the third of the others) and the rules of sub-rules.
std::set<std::string> dangling(const Node& cfg) {
  std::set<std::string> names = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};
  for (const std::string& n : patch::proxyNames(cfg)) names.insert(n);
  std::set<std::string> subRules;
  if (const Node* s = cfg.find("sub-rules"); s != nullptr && s->isMap()) {
    for (const auto& e : s->entries) subRules.insert(e.key.str());
  }
  const Node* groups = cfg.find("proxy-groups");
  if (groups != nullptr && groups->isSeq()) {
    for (const Node& g : groups->items) names.insert(tavo::yaml::textForm(g.find("name")));
  }
  std::set<std::string> out;
  if (groups != nullptr && groups->isSeq()) {
    for (const Node& g : groups->items) {
      for (const std::string& m : tavo::yaml::texts(g.find("proxies"))) {
        if (!names.contains(m)) out.insert("member " + m);
      }
    }
  }
  auto rules = [&](const Node* list) {
    for (const std::string& line : tavo::yaml::texts(list)) {
      const auto f = split(line);
      const std::string type = upper(f[0]);
      std::string target;
      if (type == "AND" || type == "OR" || type == "NOT" || type == "SUB-RULE" || type.ends_with("-REGEX")) {
        target = f.back();
      } else if (type == "MATCH") {
        target = f.size() > 1 ? f[1] : "";
      } else {
        target = f.size() > 2 ? f[2] : "";
      }
      const bool known = names.contains(target) || (type == "SUB-RULE" && subRules.contains(target));
      if (!known) out.insert("target " + line);
    }
  };
  rules(cfg.find("rules"));
  if (const Node* s = cfg.find("sub-rules"); s != nullptr && s->isMap()) {
    for (const auto& e : s->entries) rules(&e.value);
  }
  return out;
}

TEST(PatchCorpus, EveryProfileBuildsWithoutDanglingNames) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(yt::sourcePath("tests/fixtures/corpus"))) {
    if (e.path().extension() == ".yaml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u);
  for (const auto& path : files) {
    const std::string profile = yt::readSource("tests/fixtures/corpus/" + path.filename().string());
    const auto input = patch::decode(profile);
    ASSERT_TRUE(input.has_value()) << path << ": " << input.error().text();
    const std::set<std::string> before = dangling(*input);
    for (const bool strip : {false, true}) {
      SCOPED_TRACE(path.filename().string() + (strip ? " (tags stripped)" : ""));
      patch::Options o;
      o.Profile = profile;
      o.Secret = "corpus-secret";
      o.StripOperatorTags = strip;
      o.RealIPDNS = strip;  // the DNS shaping of both kinds
      o.Rules = {{"DOMAIN-SUFFIX", "corpus.example", "DIRECT", true}};
      auto built = patch::Build(o);
      ASSERT_TRUE(built.has_value()) << built.error().text();
      const auto canon = yt::goRead(built->YAML);
      ASSERT_TRUE(canon.ok) << canon.dump;
      const auto output = tavo::yaml::parse(built->YAML);
      ASSERT_TRUE(output.has_value());
      EXPECT_EQ(yt::dump(*output), yt::masked(canon.dump));
      for (const std::string& d : dangling(*output)) EXPECT_TRUE(before.contains(d)) << d;
      EXPECT_EQ(built->Nodes.size(), patch::proxyNames(*input).size());
    }
  }
}

}  // namespace
