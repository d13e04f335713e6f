/*
 * Builds, searches, edits and compares the nodes of a value tree, and turns scalars back into
 * plain values. A scalar is held as a kind and its spelling, so textForm and intValue read a
 * number from that text on demand. Lookups on a node of the wrong kind find nothing, while set and
 * push first replace such a node with an empty collection.
 */
#include <string>
#include <utility>

#include "platform/yaml/scalar.h"
#include "platform/yaml/yaml.h"

namespace tavo::yaml {

Node::~Node() = default;

// A configuration tree holds hundreds of thousands of these.
static_assert(sizeof(void*) != 8 || (sizeof(Node) == 32 && sizeof(Entry) == 48), "tree nodes stay compact");

Node Node::boolean(bool b) {
  Node n;
  n.kind = Kind::Bool;
  n.text = b ? "true" : "false";
  return n;
}

Node Node::integer(std::int64_t v) {
  Node n;
  n.kind = Kind::Int;
  n.text = std::to_string(v);
  return n;
}

Node Node::floating(double d) {
  Node n;
  n.kind = Kind::Float;
  n.text = detail::canonicalFloat(d);
  return n;
}

Node Node::string(std::string s) {
  Node n;
  n.kind = Kind::Text;
  n.text = std::move(s);
  return n;
}

Node Node::seq() {
  Node n;
  n.kind = Kind::Seq;
  return n;
}

Node Node::map() {
  Node n;
  n.kind = Kind::Map;
  return n;
}

Node Node::strings(const std::vector<std::string>& values) {
  Node n = seq();
  // One allocation of the final size; ten items would otherwise make the list grow to 4, 8 and
  // then 16 slots.
  n.items.reserve(values.size());
  for (const auto& v : values) n.items.push_back(string(v));
  return n;
}

const Node* Node::find(std::string_view key) const {
  if (kind != Kind::Map) return nullptr;
  for (const Entry& e : entries) {
    // The first match wins and bareKey is ignored, so "1" finds a bare 1 as well as a quoted one.
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  return const_cast<Node*>(static_cast<const Node*>(this)->find(key));
}

Node& Node::set(std::string_view key, Node value) {
  if (kind != Kind::Map) *this = map();
  for (Entry& e : entries) {
    if (e.key == key) {
      e.value = std::move(value);
      // The entry keeps its place, but its key counts as text from now on, even if it was written
      // bare.
      e.bareKey = false;
      return e.value;
    }
  }
  entries.push_back(Entry{std::string(key), std::move(value), false});
  // The reference lasts only until entries grows or is erased from, since both move the elements.
  return entries.back().value;
}

bool Node::erase(std::string_view key) {
  if (kind != Kind::Map) return false;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->key == key) {
      entries.erase(it);
      return true;
    }
  }
  return false;
}

Node& Node::push(Node value) {
  if (kind != Kind::Seq) *this = seq();
  items.push_back(std::move(value));
  return items.back();
}

// Spellings are compared, not values: the integers 1 and 0x1 differ, and so do maps with the same
// entries in another order.
bool operator==(const Node& a, const Node& b) {
  return a.kind == b.kind && a.timestamp == b.timestamp && a.text == b.text && a.items == b.items &&
         a.entries == b.entries;
}

bool operator==(const Entry& a, const Entry& b) {
  return a.key == b.key && a.bareKey == b.bareKey && a.value == b.value;
}

namespace {

// A decimal integer exactly as Go prints it: optional minus, digits without a leading zero
// (and no "-0").
bool goDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '-') {
    s.remove_prefix(1);
    if (s == "0") return false;
  }
  if (s.empty() || (s[0] == '0' && s.size() > 1)) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string textForm(const Node* n) {
  if (n == nullptr) return {};
  switch (n->kind) {
    case Kind::Text:
      return n->text.str();
    case Kind::Bool:
      return (!n->text.empty() && (n->text[0] == 't' || n->text[0] == 'T')) ? "true" : "false";
    case Kind::Int: {
      // The common spelling skips resolve; others, such as 0x1, are resolved and printed in
      // decimal, here as 1.
      if (goDecimal(n->text)) return n->text.str();
      const auto r = detail::resolve(n->text, false);
      if (r.kind != detail::Plain::Int) return n->text.str();
      return r.isUnsigned ? std::to_string(r.u) : std::to_string(r.i);
    }
    case Kind::Float: {
      const auto r = detail::resolve(n->text, false);
      if (r.kind == detail::Plain::Float) return detail::formatFloat(r.f);
      // A Float node's text may read as an integer; it is still formatted as a double.
      if (r.kind == detail::Plain::Int) {
        return detail::formatFloat(r.isUnsigned ? static_cast<double>(r.u) : static_cast<double>(r.i));
      }
      return n->text.str();
    }
    case Kind::Null:
    case Kind::Seq:
    case Kind::Map:
      break;
  }
  return {};
}

std::vector<std::string> texts(const Node* n) {
  std::vector<std::string> out;
  if (n == nullptr || n->kind != Kind::Seq) return out;
  out.reserve(n->items.size());
  for (const Node& item : n->items) {
    std::string t = textForm(&item);
    // Nulls, nested collections and empty strings are dropped, so positions in the result may not
    // match those in the sequence.
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

std::optional<std::int64_t> intValue(const Node& n) {
  if (n.kind != Kind::Int) return std::nullopt;
  const auto r = detail::resolve(n.text, false);
  // A result held as unsigned is refused rather than converted to a signed value.
  if (r.kind != detail::Plain::Int || r.isUnsigned) return std::nullopt;
  return r.i;
}

}  // namespace tavo::yaml
