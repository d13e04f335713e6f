// YAML: a typed value tree, a reader of libyaml's events (made by a scanner of its own for the
// block YAML of profiles, and by libyaml's parser for anything else), and a block writer.
//
// The core reads every configuration we hand it with Go's yaml.v3, so this layer reads and
// writes by yaml.v3's rules, not by the YAML 1.2 standard alone:
//  - a plain scalar gets the type yaml.v3 gives it: 443 and 0x1BB are integers, 001234 is
//    octal (668), 0089 is a float, 1e3 a float, 1e400 and yes are strings, 2024-01-02 is a
//    timestamp (kept here as text, and written back plain so the core still reads a time);
//  - aliases are expanded and merge keys resolved (explicit keys win; in <<: [*a, *b] the
//    earlier map wins); duplicate keys are refused; only the first document is read;
//  - the writer quotes a string exactly when its plain form would read as something else
//    (including the old booleans y/yes/on/off/n/no and base-60 numbers such as 1:20) or could
//    not be written plain, and writes emoji and CJK as UTF-8, never as escapes.
// A hostile document cannot exhaust memory: nesting depth, alias expansion and the tree's
// memory are bounded; an anchored collection is shared with the table of anchors, not copied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/yaml/list.h"
#include "platform/yaml/str.h"

namespace tavo::yaml {

enum class Kind : std::uint8_t { Null, Bool, Int, Float, Text, Seq, Map };

struct Entry;

struct Node {
  Kind kind = Kind::Null;
  // Text only: the text is a plain timestamp such as 2024-01-02, which the core reads as a
  // time value. It is written back plain. Only the reader sets it.
  bool timestamp = false;
  // The reader's own mark while it reads, clear in every tree it gives: a null standing for an
  // anchored collection, or a collection that holds such a null somewhere below.
  bool pending = false;
  // Text: the content. Bool, Int, Float: a plain spelling that yaml.v3 reads as this kind and
  // value, either as the document wrote it (0x1F, 1e3, True) or the canonical form of a value
  // made in code. Null: unused (written as null).
  Str text;
  List<Node> items;     // Seq
  List<Entry> entries;  // Map, in document order, keys unique

  // The destructor is defined with the tree, and nothing in this definition makes a Node by
  // value: Entry is incomplete here, and clang (unlike g++) instantiates the entry list's
  // destructor at such a use.
  Node() = default;
  ~Node();
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;

  static Node null();
  static Node boolean(bool b);
  static Node integer(std::int64_t n);
  static Node floating(double d);
  static Node string(std::string s);
  static Node seq();
  static Node map();
  // A sequence of text scalars.
  static Node strings(const std::vector<std::string>& values);

  bool isNull() const { return kind == Kind::Null; }
  bool isText() const { return kind == Kind::Text; }
  bool isSeq() const { return kind == Kind::Seq; }
  bool isMap() const { return kind == Kind::Map; }
  bool isScalar() const { return kind != Kind::Seq && kind != Kind::Map; }

  // Map: the value under key, or nullptr (also when this is not a map).
  const Node* find(std::string_view key) const;
  Node* find(std::string_view key);
  // Map: replaces the value of the entry with this key in place, or appends a new entry.
  // A node that is not a map becomes an empty map first. Returns the stored value.
  Node& set(std::string_view key, Node value);
  // Map: removes the entry with this key; false when there was none.
  bool erase(std::string_view key);
  // Seq: appends (a node that is not a sequence becomes an empty one first).
  Node& push(Node value);
};

struct Entry {
  Entry() = default;
  Entry(Str k, Node v, bool bare) : value(std::move(v)), key(std::move(k)), bareKey(bare) {}

  // The value first: the key and the flag then fill the last 16 bytes (48 in all).
  Node value;
  Str key;
  // The key was a plain scalar that yaml.v3 reads as something other than a string (1, true,
  // ~, 2024-01-02); `key` holds its spelling and it is written back bare. Text keys are false.
  bool bareKey = false;
};

inline Node Node::null() {
  return {};
}

// Deep equality of kind, text, timestamp flag, items and entries (in order).
bool operator==(const Node& a, const Node& b);
bool operator==(const Entry& a, const Entry& b);

// The text form of a scalar, as Go prints the value yaml.v3 decodes: a text as it is, an
// integer in decimal (0x1BB reads "443"), a boolean "true" or "false", a float as Go's %v
// (1e3 reads "1000", 1e6 reads "1e+06"), a timestamp as written. A missing node (nullptr),
// null, and a sequence or mapping read as empty text.
std::string textForm(const Node* n);
inline std::string textForm(const Node& n) {
  return textForm(&n);
}

// A sequence read as texts: the text form of every element, empty ones dropped. Anything
// that is not a sequence (nullptr included) reads as an empty list.
std::vector<std::string> texts(const Node* n);

// The value of an integer node, when it fits a signed 64-bit integer.
std::optional<std::int64_t> intValue(const Node& n);

struct Limits {
  // Open sequences and mappings at once.
  std::size_t maxDepth = 1000;
  // The memory the tree may take, alias copies included, in bytes as the reader estimates
  // them; 0 means defaultMemoryBudget of the input size.
  std::size_t memoryBudget = 0;
  // Plain and simply quoted scalars may be kept as views into the bytes given to parse (see
  // Str), which must then outlive the tree and every copy of its texts.
  bool borrow = false;
};

// 32 MiB plus 12 times the document's size: a dense real profile takes about 11 times its size
// as a tree, while a document of bare nulls would take 60 times.
std::size_t defaultMemoryBudget(std::size_t documentBytes);

// Reads the first document of the bytes. An empty stream (or one of comments only) gives a
// null node. Errors read like yaml.v3's: "yaml: line 3: mapping values are not allowed in
// this context", "yaml: line 4: mapping key \"port\" already defined at line 2",
// "yaml: unknown anchor 'x' referenced", "yaml: document contains excessive aliasing" (by
// yaml.v3's own rule: the share of its decode operations that come from aliases), and
// "yaml: document too large to hold in memory (over N MiB)". A scalar's value never appears
// in an error: it may be a password. A byte-order mark is accepted only at the very start.
Result<Node> parse(std::string_view bytes, const Limits& limits = {});

// Writes a document in block style with two-space indentation, ending in a line feed;
// collections nested more than 24 levels deep are written in flow style.
std::string emit(const Node& doc);
// The same for a tree the caller gives up: its parts are freed as they are written, so a large
// document is not held twice, as a tree and as text. The tree is left null. A caller that
// knows about how long the text will be says so in `expected` (bytes), which spares a walk of
// the tree to size the output; the text still grows past it when it must.
std::string emit(Node&& doc, std::size_t expected = 0);

}  // namespace tavo::yaml
