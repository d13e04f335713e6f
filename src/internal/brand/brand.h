// Brand settings: the names, service endpoints, local ports and tag convention that make
// one build a particular service's client. Fixed at build time (cmake/brand.cmake); every
// other module reads them from here and never spells them out itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brand_config.h"

namespace tavo::brand {

inline const std::string Name = config::kName;
inline const std::string Slug = config::kSlug;
inline const std::string CLIName = config::kCLIName;
inline const std::string UAPrefix = config::kUAPrefix;
inline const std::string APIBase = config::kAPIBase;
inline const std::string SegPassport = config::kSegPassport;
inline const std::string SegUser = config::kSegUser;
inline const std::string MixedPortS = config::kMixedPortS;
inline const std::string ControllerPortS = config::kControllerPortS;
inline const std::string ManifestURLDefault = config::kManifestURLDefault;
inline const std::string StripTags = config::kStripTags;
inline const std::string EnvPrefix = config::kEnvPrefix;

// EnvPrefix + "_" + suffix: the name of one of the program's environment variables.
std::string Env(std::string_view suffix);

// The port settings, validated: an invalid setting ends the program at once with
// "brand.NAME is not a valid port: \"TEXT\"" on standard error.
int MixedPort();
int ControllerPort();

// True exactly when StripTags is the one-character text "1".
bool CarrierTags();

// The validation behind MixedPort and ControllerPort: a plain decimal integer
// (optional sign, digits only) in 1..65535, or nothing.
std::optional<int> parsePort(std::string_view text);
// parsePort, or the end of the program with the message above.
int port(std::string_view name, std::string_view text);

// Checks both port settings; called once at program start so that a bad build stops
// every invocation before any command runs.
void validatePorts();

}  // namespace tavo::brand
