// The reader's events: what libyaml's parser gives, and what the block scanner
// (block_scanner.cpp) makes from the block YAML profiles are written in, several times faster
// than libyaml's scanner and exactly as libyaml would. The router build leaves the scanner out
// (scanner_off.cpp), and there libyaml reads every document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/yaml/yaml.h"

struct yaml_event_s;  // libyaml's event (yaml.h)

namespace tavo::yaml::detail {

// parse without the scanner: libyaml reads every document (tests hold the two side by side).
Result<Node> parseWithLibyaml(std::string_view bytes, const Limits& limits = {});
// parse by the block scanner alone; nothing when it leaves the document to libyaml. parse is
// defined beside the scanner (block_scanner.cpp), and in the router build, which has none,
// by libyaml alone (scanner_off.cpp).
std::optional<Result<Node>> parseWithScanner(std::string_view bytes, const Limits& limits);

enum class EvType : std::uint8_t {
  None,
  StreamStart,
  StreamEnd,
  DocumentStart,
  DocumentEnd,
  Scalar,
  Alias,
  SeqStart,
  SeqEnd,
  MapStart,
  MapEnd
};
enum class Style : std::uint8_t { Any, Plain, Single, Double, Literal, Folded };

struct Ev {
  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);
  EvType type = EvType::None;
  Style style = Style::Any;
  std::string_view value;   // a scalar's text
  std::string_view tag;     // a scalar's tag as written; no data when it has none
  std::string_view anchor;  // the anchor of a scalar or collection, an alias's name; no data when none
  std::size_t line = 0;     // where the event starts and ends, from 0
  std::size_t endLine = 0;
  std::size_t index = 0;      // libyaml: the character where the event starts; kNowhere from the scanner
  std::size_t at = kNowhere;  // the scanner: where the text stands as it is in the document, in bytes
};

// libyaml's event as the reader takes it (valid while the event lives).
Ev fromLibyaml(const yaml_event_s& e);

// Reads a document, handing its events to the sink (false from the sink stops it). True when
// the whole document was read and the sink took every event; false as well when the document
// holds what the scanner leaves to libyaml, and always in a build without the scanner.
using Sink = bool (*)(void* context, const Ev& e);
bool scanBlock(std::string_view doc, Sink sink, void* context);

// The scanner over a callable sink: bool(const Ev&).
template <class F>
bool scanBlock(std::string_view doc, F& sink) {
  return scanBlock(
      doc, [](void* f, const Ev& e) { return (*static_cast<F*>(f))(e); }, &sink);
}

}  // namespace tavo::yaml::detail
