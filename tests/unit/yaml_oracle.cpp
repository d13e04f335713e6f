#include "unit/yaml_oracle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "platform/text/text.h"
#include "testkit/testkit.h"

namespace tavo::yamltest {
namespace {

void dumpTo(std::string& out, const yaml::Node& n, const std::string& ind) {
  using yaml::Kind;
  switch (n.kind) {
    case Kind::Null:
      out += "null\n";
      return;
    case Kind::Bool:
      out += "bool " + yaml::textForm(n) + "\n";
      return;
    case Kind::Int:
      out += (yaml::intValue(n) ? "int " : "uint64 ") + yaml::textForm(n) + "\n";
      return;
    case Kind::Float:
      out += "float " + yaml::textForm(n) + "\n";
      return;
    case Kind::Text:
      out += n.timestamp ? std::string("OTHER time.Time\n") : "str " + text::quote(n.text) + "\n";
      return;
    case Kind::Seq:
      out += "seq " + std::to_string(n.items.size()) + "\n";
      for (const auto& item : n.items) {
        out += ind + "- ";
        dumpTo(out, item, ind + "  ");
      }
      return;
    case Kind::Map: {
      std::vector<const yaml::Entry*> sorted;
      for (const auto& e : n.entries) {
        if (e.bareKey) {
          out += "OTHER map\n";
          return;
        }
        sorted.push_back(&e);
      }
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
      out += "map " + std::to_string(n.entries.size()) + "\n";
      for (const auto* e : sorted) {
        out += ind + text::quote(e->key) + ": ";
        dumpTo(out, e->value, ind + "  ");
      }
      return;
    }
  }
}

}  // namespace

std::string dump(const yaml::Node& n) {
  std::string out;
  dumpTo(out, n, "");
  return out;
}

std::string masked(const std::string& goDump) {
  std::istringstream in(goDump);
  std::string line, out;
  while (std::getline(in, line)) {
    if (auto p = line.find("OTHER time.Time"); p != std::string::npos)
      line = line.substr(0, p) + "OTHER time.Time";
    if (auto p = line.find("OTHER map["); p != std::string::npos) line = line.substr(0, p) + "OTHER map";
    out += line + "\n";
  }
  return out;
}

Canon goReadFile(const std::string& path) {
  const std::string tool = std::string(TAVO_ORACLE_DIR) + "/yamlcanon";
  const auto r = testkit::run({tool, path});
  if (r.code != 0 && r.code != 1) ADD_FAILURE() << "yamlcanon did not run (" << r.code << "): " << r.err;
  return Canon{r.code == 0, r.code == 0 ? r.out : r.err};
}

Canon goRead(const std::string& bytes) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "doc.yaml", bytes);
  return goReadFile(dir / "doc.yaml");
}

std::string sourcePath(const std::string& relative) {
  return std::string(TAVO_SOURCE_DIR) + "/" + relative;
}

std::string readSource(const std::string& relative) {
  auto content = testkit::readFile(sourcePath(relative));
  if (!content) ADD_FAILURE() << "missing " << relative;
  return content.value_or("");
}

}  // namespace tavo::yamltest
