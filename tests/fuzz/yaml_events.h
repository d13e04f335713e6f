// A document's events as text, one line each, as libyaml's parser gives them and as the block
// scanner gives them, to hold the two side by side (the scanner's unit test and fuzz target).
#pragma once

#include <yaml.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "platform/yaml/events.h"

namespace tavo::yaml::testing {

inline void appendShown(std::string& out, std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || u == '%') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", u);
      out += hex;
    } else {
      out.push_back(c);
    }
  }
}

inline void appendEvent(std::string& out, const detail::Ev& e) {
  static constexpr const char* kTypes[] = {"none", "+str", "-str", "+doc", "-doc", "=val",
                                           "=ali", "+seq", "-seq", "+map", "-map"};
  static constexpr const char* kStyles[] = {"", ":", "'", "\"", "|", ">"};
  out += kTypes[static_cast<int>(e.type)];
  if (e.anchor.data() != nullptr) {
    out += e.type == detail::EvType::Alias ? " *" : " &";
    appendShown(out, e.anchor);
  }
  if (e.tag.data() != nullptr) {
    out += " <";
    appendShown(out, e.tag);
    out += ">";
  }
  if (e.type == detail::EvType::Scalar) {
    out += " ";
    out += kStyles[static_cast<int>(e.style)];
    appendShown(out, e.value);
  }
  // The reader names a key's line in its errors.
  if (e.type == detail::EvType::Scalar || e.type == detail::EvType::Alias)
    out += " @" + std::to_string(e.line + 1);
  out.push_back('\n');
}

// libyaml's events for the whole stream, or nothing when it refuses the stream.
inline std::optional<std::string> libyamlEvents(std::string_view doc) {
  yaml_parser_t p;
  if (yaml_parser_initialize(&p) == 0) return std::nullopt;
  yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(doc.data()), doc.size());
  std::string out;
  bool ok = true;
  for (;;) {
    yaml_event_t y;
    if (yaml_parser_parse(&p, &y) == 0) {
      ok = false;
      break;
    }
    appendEvent(out, detail::fromLibyaml(y));
    const bool end = y.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&y);
    if (end) break;
  }
  yaml_parser_delete(&p);
  if (!ok) return std::nullopt;
  return out;
}

// The block scanner's events, or nothing when it leaves the document to libyaml. A text it
// says stands in the document as it is must stand there.
inline std::optional<std::string> scannerEvents(std::string_view doc, bool* misplaced = nullptr) {
  std::string out;
  auto sink = [&](const detail::Ev& e) {
    if (e.type == detail::EvType::Scalar && e.at != detail::Ev::kNowhere && misplaced != nullptr &&
        doc.substr(e.at, e.value.size()) != e.value) {
      *misplaced = true;
    }
    appendEvent(out, e);
    return true;
  };
  if (!detail::scanBlock(doc, sink)) return std::nullopt;
  return out;
}

}  // namespace tavo::yaml::testing
