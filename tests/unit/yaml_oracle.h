// Test helpers shared by the YAML and patch tests: what Go's yaml.v3 (the core's reader) makes
// of a file, through the yamlcanon oracle, and the same typed dump made from our own tree.
#pragma once

#include <string>

#include "platform/yaml/yaml.h"

namespace tavo::yamltest {

struct Canon {
  bool ok = false;   // yaml.v3 read the file
  std::string dump;  // the typed dump (ok) or the error text
};

// Runs yamlcanon on a file, or on bytes written to a temporary file.
Canon goReadFile(const std::string& path);
Canon goRead(const std::string& bytes);

// The dump yamlcanon prints, made from our tree: the values the core would see if it read the
// same document as we did. Timestamps and mappings with keys that are not strings, which the
// oracle prints with Go's %v, come out as "OTHER time.Time" and "OTHER map".
std::string dump(const yaml::Node& n);

// yamlcanon's dump with the %v renderings cut down the same way, for comparison with dump().
std::string masked(const std::string& goDump);

// A source file of the repository (tests/fixtures/...).
std::string sourcePath(const std::string& relative);
std::string readSource(const std::string& relative);

}  // namespace tavo::yamltest
