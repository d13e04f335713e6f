// The profile corpus (tests/fixtures/corpus): profiles in the shapes real subscriptions use,
// each built with and without tag stripping and read back the way the core reads it. A build
// may rename nodes and add its own entries, but it must not leave a group member or a rule
// target pointing at nothing where the profile did not already.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "testkit/testkit.h"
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
    out.emplace_back(
        tavo::text::trimSpace(std::string_view(line).substr(start, p == std::string::npos ? p : p - start)));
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
  for (const std::string& n : patch::detail::proxyNames(cfg)) names.insert(n);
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

// The profiles of the corpus, in name order.
std::vector<std::filesystem::path> corpusFiles() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(yt::sourcePath("tests/fixtures/corpus"))) {
    if (e.path().extension() == ".yaml") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(PatchCorpus, EveryProfileBuildsWithoutDanglingNames) {
  const std::vector<std::filesystem::path> files = corpusFiles();
  ASSERT_GE(files.size(), 5u);
  for (const auto& path : files) {
    const std::string profile = yt::readSource("tests/fixtures/corpus/" + path.filename().string());
    const auto input = patch::detail::decode(profile);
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
      EXPECT_LE(built->Nodes.size(), patch::detail::proxyNames(*input).size());
    }
  }
}

// ---- Group members as the core computes them --------------------------------------------

// A configuration as the stand-in core's loader reads it (the core's own rules for groups):
// every group's members ("all") and every proxy's type.
struct CoreView {
  std::map<std::string, std::vector<std::string>> members;
  std::vector<std::string> groups;  // in profile order
  std::map<std::string, std::string> types;
};

// The view, or the loader's refusal in `why`.
std::optional<CoreView> coreView(const std::string& yaml, std::string& why) {
  tavo::testkit::TempDir home;
  // The geodata the core looks for (only whether it is there matters to the loader).
  for (const char* geo : {"Country.mmdb", "GeoIP.dat", "GeoSite.dat"})
    tavo::testkit::writeFile(home / geo, "");
  const std::string file = home / "config.yaml";
  tavo::testkit::writeFile(file, yaml);
  const auto run = tavo::testkit::run({TAVO_CORE_LOADER, home.path(), file});
  if (run.code != 0) {
    why = run.out.empty() ? run.err : run.out;
    return std::nullopt;
  }
  const auto v = tavo::json::parse(run.out);
  if (!v) {
    why = "no JSON from the loader";
    return std::nullopt;
  }
  CoreView out;
  auto str = [](const tavo::json::Value& o, std::string_view key) {
    const tavo::json::Value* m = o.find(key);
    return m != nullptr && m->isString() ? m->text : std::string();
  };
  if (const auto* ps = v->find("proxies")) {
    for (const auto& p : ps->items) out.types[str(p, "name")] = str(p, "type");
  }
  if (const auto* gs = v->find("groups")) {
    for (const auto& g : gs->items) {
      const std::string name = str(g, "name");
      out.groups.push_back(name);
      auto& list = out.members[name];
      if (const auto* ms = g.find("members")) {
        for (const auto& m : ms->items) list.push_back(m.text);
      }
    }
  }
  return out;
}

bool localOutbound(const CoreView& view, const std::string& name) {
  const auto it = view.types.find(name);
  if (it == view.types.end()) return false;
  const std::string& t = it->second;
  return t == "direct" || t == "dns" || t == "reject" || t == "pass";
}

// Whether `part` is `whole` with some entries left out, in the same order.
bool subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  std::size_t k = 0;
  for (const std::string& w : whole) {
    if (k < part.size() && part[k] == w) ++k;
  }
  return k == part.size();
}

// One profile: the groups the core makes of it, of its runtime configuration and of the runtime
// configuration with tags stripped. Returns false (with the reason) when the loader refuses the
// profile as given.
bool checkGroups(const std::string& profile, std::string& why) {
  const auto given = coreView(profile, why);
  if (!given) return false;
  patch::Options o;
  o.Secret = "corpus-secret";
  auto plain = patch::Build(o, profile);
  o.StripOperatorTags = true;
  auto stripped = patch::Build(o, profile);
  if (!plain || !stripped) {
    ADD_FAILURE() << (plain ? stripped.error().text() : plain.error().text());
    return true;
  }
  std::string refused;
  const auto built = coreView(plain->YAML, refused);
  const auto renamedView = coreView(stripped->YAML, refused);
  if (!built || !renamedView) {
    ADD_FAILURE() << "the core refuses the runtime configuration: " << refused;
    return true;
  }
  std::map<std::string, std::string> renamed;
  for (std::size_t i = 0; i < stripped->Renamed.size(); ++i) {
    renamed[std::string(stripped->Renamed.was(i))] = stripped->Renamed.now(i);
  }
  const std::string main = plain->MainGroup;
  for (const std::string& g : given->groups) {
    SCOPED_TRACE("group " + g);
    const auto& before = given->members.at(g);
    const auto& after = built->members.at(g);
    // Tag stripping keeps every group's members, each under its new name, in the same order.
    std::vector<std::string> expected = after;
    for (std::string& m : expected) {
      if (auto it = renamed.find(m); it != renamed.end()) m = it->second;
    }
    EXPECT_EQ(renamedView->members.at(g), expected) << "stripping changed what the group holds";
    if (g != main) {
      // Only the main group is completed (there are no landing nodes here).
      EXPECT_EQ(after, before);
      continue;
    }
    // The main group gains the servers it lacked, and nothing twice.
    EXPECT_TRUE(subsequence(before, after));
    for (const std::string& m : after) {
      const bool had = std::find(before.begin(), before.end(), m) != before.end();
      if (had) {
        EXPECT_EQ(std::count(after.begin(), after.end(), m), std::count(before.begin(), before.end(), m))
            << m;
      } else {
        EXPECT_FALSE(localOutbound(*built, m)) << m << " added to the main group";
        EXPECT_EQ(std::count(after.begin(), after.end(), m), 1) << m;
      }
    }
  }
  // The node list offers servers only, each once, and only what the core lists.
  for (const auto* res : {&*plain, &*stripped}) {
    const CoreView& view = res == &*plain ? *built : *renamedView;
    const std::set<std::string> unique(res->Options.begin(), res->Options.end());
    EXPECT_EQ(unique.size(), res->Options.size()) << "an entry offered twice";
    for (const std::string& n : res->Nodes) {
      EXPECT_TRUE(view.types.contains(n)) << n;
      EXPECT_FALSE(localOutbound(view, n)) << n << " offered as a node";
    }
    for (const auto& [name, type] : view.types) {
      if (!name.empty() && !localOutbound(view, name)) {
        EXPECT_NE(std::find(res->Nodes.begin(), res->Nodes.end(), name), res->Nodes.end())
            << name << " left out";
      }
    }
    if (!view.members.contains(res->MainGroup)) continue;
    const auto& listed = view.members.at(res->MainGroup);
    for (const std::string& n : res->Options) {
      EXPECT_NE(std::find(listed.begin(), listed.end(), n), listed.end())
          << n << " is not in " << res->MainGroup;
      EXPECT_FALSE(localOutbound(view, n)) << n << " offered as a node";
    }
    if (const std::string pick = patch::AutoName(res->Options); !pick.empty()) {
      EXPECT_NE(std::find(listed.begin(), listed.end(), pick), listed.end()) << "the automatic pick " << pick;
    }
  }
  return true;
}

TEST(PatchCorpus, GroupsKeepTheirMembersAsTheCoreComputesThem) {
  const std::vector<std::filesystem::path> files = corpusFiles();
  std::set<std::string> checked;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    std::string why;
    if (checkGroups(yt::readSource("tests/fixtures/corpus/" + path.filename().string()), why)) {
      checked.insert(path.filename().string());
    } else {
      // A profile for a later core (an anytls node, say) is refused by this one as it stands.
      std::printf("skipped %s: the core refuses it as given (%s)\n", path.filename().c_str(), why.c_str());
    }
  }
  for (const char* shape :
       {"group-patterns.yaml", "main-include-all.yaml", "providers.yaml", "anchors.yaml"}) {
    EXPECT_TRUE(checked.contains(shape)) << shape;
  }
}

// The real-world profiles beside the repository, when they are there.
TEST(PatchCorpus, RealProfilesKeepTheirGroups) {
  const std::filesystem::path dir = std::filesystem::path(TAVO_SHARED_DIR) / "corpus" / "real-profiles";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << dir << " is not there";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".yaml" || ext == ".yml")) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  int checked = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const auto bytes = tavo::testkit::readFile(path.string());
    if (!bytes || !patch::detail::decode(*bytes)) {
      std::printf("skipped %s: no profile the client reads\n", path.filename().c_str());
      continue;
    }
    std::string why;
    if (checkGroups(*bytes, why)) {
      ++checked;
    } else {
      std::printf("skipped %s: the core refuses it as given (%s)\n", path.filename().c_str(),
                  why.substr(0, why.find('\n')).c_str());
    }
  }
  std::printf("%d of %zu real profiles checked\n", checked, files.size());
}

}  // namespace
