// The reader: libyaml's event stream folded into a Node tree the way yaml.v3's decoder folds
// its node tree into Go values (decode.go): scalars resolved by resolve.go's rules, aliases
// expanded, merge keys applied, duplicate keys refused.
#include <yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "platform/yaml/scalar.h"
#include "platform/yaml/yaml.h"

namespace tavo::yaml {
namespace {

constexpr std::string_view kLongTagPrefix = "tag:yaml.org,2002:";

std::string shortTag(std::string_view tag) {
  if (tag.starts_with(kLongTagPrefix)) return "!!" + std::string(tag.substr(kLongTagPrefix.size()));
  return std::string(tag);
}

std::string_view view(const yaml_char_t* p) {
  return p == nullptr ? std::string_view() : std::string_view(reinterpret_cast<const char*>(p));
}

// RAII for the libyaml parser and the event in hand.
struct Parser {
  yaml_parser_t p{};
  bool ok = false;
  Parser() { ok = yaml_parser_initialize(&p) != 0; }
  ~Parser() {
    if (ok) yaml_parser_delete(&p);
  }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;
};

struct Event {
  yaml_event_t e{};
  bool live = false;
  ~Event() { clear(); }
  void clear() {
    if (live) yaml_event_delete(&e);
    live = false;
  }
};

// What a finished node contributes as a mapping key besides its value.
struct KeyInfo {
  std::string_view raw;  // yaml.v3 compares keys by node kind and raw value (an alias by its name)
  bool alias = false;
  bool merge = false;  // a plain << (or one tagged !!merge)
  int line = 0;
};

struct Frame {
  Node node;
  std::unordered_map<std::string, std::size_t> keyIndex;  // entry by key identity, once large
  std::string anchor;
  // Mapping state.
  bool haveKey = false;
  bool keyIsMerge = false;
  std::string key;
  bool bareKey = false;
  struct Seen {
    std::string raw;
    bool alias;
    int line;
  };
  std::vector<Seen> seen;                          // raw keys with their lines
  std::unordered_map<std::string, int> seenIndex;  // the same, once a mapping grows large
  bool hasMerge = false;
  Node mergeValue;
  std::size_t mergeAt = 0;
};

struct Anchor {
  Node node;
  std::size_t cost = 0;    // what one expansion costs against the alias budget
  std::size_t height = 0;  // levels of collections in the node
  bool open = false;
};

// Keys are the same when yaml.v3 decodes them to the same Go value: a text by its content, a
// bare key by its kind and value (1 and 0x1 are one integer key).
std::string keyIdentity(const std::string& key, bool bare) {
  if (!bare) return "s" + key;
  const auto r = detail::resolve(key, true);
  switch (r.kind) {
    case detail::Plain::Null: return "n";
    case detail::Plain::Bool: return r.boolean ? "btrue" : "bfalse";
    case detail::Plain::Int: return r.isUnsigned ? fmt::format("i{}", r.u) : fmt::format("i{}", r.i);
    case detail::Plain::Float: return fmt::format("f{}", detail::formatFloat(r.f));
    case detail::Plain::Timestamp: return "t" + key;
    case detail::Plain::Str: break;
  }
  return "s" + key;
}

constexpr std::size_t kLinear = 16;

// Spare slots a sequence keeps: a configuration builder appends a node or two to long lists
// (the members of every select group), and a full list would have to move all its items.
constexpr std::size_t kSeqSlack = 2;

// What copying a subtree costs against the alias budget: one unit per node and per byte of text.
std::size_t costOf(const Node& n) {
  std::size_t c = 1 + n.text.size();
  for (const Node& item : n.items) c += costOf(item);
  for (const Entry& e : n.entries) c += e.key.size() + costOf(e.value);
  return c;
}

std::size_t heightOf(const Node& n) {
  if (n.isScalar()) return 0;
  std::size_t h = 0;
  for (const Node& item : n.items) h = std::max(h, heightOf(item));
  for (const Entry& e : n.entries) h = std::max(h, heightOf(e.value));
  return h + 1;
}

Error yamlError(std::string text) { return Error("yaml: " + std::move(text)); }

class Reader {
 public:
  Reader(std::string_view bytes, const Limits& limits) : bytes_(bytes), limits_(limits) {
    budget_ = limits.aliasBudget != 0 ? limits.aliasBudget : 4 * bytes.size() + 100000;
  }

  Result<Node> run() {
    Parser parser;
    if (!parser.ok) return fail(yamlError("failed to initialize the parser"));
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(bytes_.data()), bytes_.size());
    Event ev;
    for (;;) {
      ev.clear();
      if (yaml_parser_parse(&parser.p, &ev.e) == 0) return fail(parseError(parser.p));
      ev.live = true;
      const yaml_event_t& e = ev.e;
      switch (e.type) {
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT:
          break;
        case YAML_STREAM_END_EVENT:
          return std::move(root_);
        case YAML_DOCUMENT_END_EVENT:
          // Only the first document counts, as with yaml.Unmarshal.
          return std::move(root_);
        case YAML_SCALAR_EVENT: {
          const std::string tag = e.data.scalar.tag ? shortTag(view(e.data.scalar.tag)) : std::string();
          auto node = scalar(e, tag);
          if (!node) return fail(node.error());
          const std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
          KeyInfo info{value, false, false, static_cast<int>(e.start_mark.line) + 1};
          if (value == "<<") {
            const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
            info.merge = (plain && (tag.empty() || tag == "!")) || tag == "!!merge";
          }
          if (e.data.scalar.anchor != nullptr) {
            Anchor& a = anchors_[std::string(view(e.data.scalar.anchor))];
            a.node = *node;
            a.cost = costOf(a.node);
            a.open = false;
          }
          if (auto st = deliver(std::move(*node), info); !st) return fail(st.error());
          break;
        }
        case YAML_ALIAS_EVENT: {
          const std::string name(view(e.data.alias.anchor));
          auto it = anchors_.find(name);
          if (it == anchors_.end()) return fail(yamlError(fmt::format("unknown anchor '{}' referenced", name)));
          if (it->second.open) return fail(yamlError(fmt::format("anchor '{}' value contains itself", name)));
          if (it->second.cost > budget_) return fail(yamlError("document contains excessive aliasing"));
          // A copy placed deep in the tree must not take it past the depth limit either, or
          // aliases of aliases could build a tree too deep to walk.
          if (stack_.size() + it->second.height > limits_.maxDepth) {
            return fail(yamlError(fmt::format("exceeded max depth of {}", limits_.maxDepth)));
          }
          budget_ -= it->second.cost;
          KeyInfo info{name, true, false, static_cast<int>(e.start_mark.line) + 1};
          if (auto st = deliver(Node(it->second.node), info); !st) return fail(st.error());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT: {
          if (stack_.size() >= limits_.maxDepth) {
            return fail(yamlError(fmt::format("exceeded max depth of {}", limits_.maxDepth)));
          }
          const bool isSeq = e.type == YAML_SEQUENCE_START_EVENT;
          const yaml_char_t* anchor = isSeq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor;
          Frame f;
          f.node = isSeq ? Node::seq() : Node::map();
          // Sibling collections tend to have the same size (the proxies of a profile, the
          // members of its groups): start with room for as many as the last one at this depth.
          const std::size_t depth = stack_.size();
          auto& hints = isSeq ? seqHints_ : mapHints_;
          if (hints.size() <= depth) hints.resize(depth + 1, 0);
          if (isSeq) {
            f.node.items.reserve(hints[depth] + kSeqSlack);
          } else {
            f.node.entries.reserve(hints[depth]);
          }
          if (anchor != nullptr) {
            f.anchor = std::string(view(anchor));
            Anchor& a = anchors_[f.anchor];
            a.node = Node();
            a.open = true;
          }
          startLines_.push_back(static_cast<int>(e.start_mark.line) + 1);
          stack_.push_back(std::move(f));
          break;
        }
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: {
          Frame f = std::move(stack_.back());
          stack_.pop_back();
          const int line = startLines_.back();
          startLines_.pop_back();
          if (f.node.kind == Kind::Map && f.hasMerge) {
            if (auto st = applyMerge(f); !st) return fail(st.error());
          }
          const std::size_t depth = stack_.size();
          if (f.node.kind == Kind::Seq) {
            seqHints_[depth] = f.node.items.size();
            trim(f.node.items, kSeqSlack);
          } else {
            mapHints_[depth] = f.node.entries.size();
            trim(f.node.entries, 0);
          }
          if (!f.anchor.empty()) {
            Anchor& a = anchors_[f.anchor];
            a.node = f.node;
            a.cost = costOf(a.node);
            a.height = heightOf(a.node);
            a.open = false;
          }
          KeyInfo info{std::string_view(), false, false, line};
          if (auto st = deliver(std::move(f.node), info, /*collection=*/true); !st) return fail(st.error());
          break;
        }
        case YAML_NO_EVENT:
          return fail(yamlError("unknown problem parsing YAML content"));
      }
    }
  }

 private:
  // yaml.v3's parser.fail: the line of the context mark, else of the problem mark (one more for
  // scanner errors, whose marks are not advanced), then the problem text.
  static Error parseError(const yaml_parser_t& p) {
    std::size_t line = 0;
    if (p.context_mark.line != 0) {
      line = p.context_mark.line;
      if (p.error == YAML_SCANNER_ERROR) ++line;
    } else if (p.problem_mark.line != 0) {
      line = p.problem_mark.line;
      if (p.error == YAML_SCANNER_ERROR) ++line;
    }
    std::string where = line != 0 ? fmt::format("line {}: ", line) : std::string();
    const char* problem = p.problem != nullptr ? p.problem : "unknown problem parsing YAML content";
    return yamlError(where + problem);
  }

  Result<Node> scalar(const yaml_event_t& e, const std::string& tag) {
    const std::string_view value(reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
    const bool plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
    if (tag.empty() || tag == "!") {
      if (!plain) return Node::string(std::string(value));
      return resolved(value, detail::resolve(value, true));
    }
    if (tag == "!!str") return Node::string(std::string(value));
    if (tag == "!!binary") {
      auto data = detail::decodeBase64(value);
      if (!data) return fail(yamlError("!!binary value contains invalid base64 data"));
      return Node::string(std::move(*data));
    }
    if (tag != "!!bool" && tag != "!!int" && tag != "!!float" && tag != "!!null" && tag != "!!timestamp") {
      // Tags yaml.v3 does not resolve leave the text as it is.
      return Node::string(std::string(value));
    }
    const auto r = detail::resolve(value, tag == "!!timestamp");
    const std::string rtag = plainTag(r);
    if (rtag == tag) return resolved(value, r);
    if (tag == "!!float" && r.kind == detail::Plain::Int && !r.isUnsigned) {
      return Node::floating(static_cast<double>(r.i));
    }
    return fail(yamlError(fmt::format("cannot decode {} `{}` as a {}", rtag, value, tag)));
  }

  static std::string plainTag(const detail::Resolved& r) {
    switch (r.kind) {
      case detail::Plain::Null: return "!!null";
      case detail::Plain::Bool: return "!!bool";
      case detail::Plain::Int: return "!!int";
      case detail::Plain::Float: return "!!float";
      case detail::Plain::Timestamp: return "!!timestamp";
      case detail::Plain::Str: break;
    }
    return "!!str";
  }

  // The node for a scalar whose plain spelling `value` resolves to r.
  static Node resolved(std::string_view value, const detail::Resolved& r) {
    Node n;
    switch (r.kind) {
      case detail::Plain::Null:
        return n;
      case detail::Plain::Bool:
        n.kind = Kind::Bool;
        break;
      case detail::Plain::Int:
        n.kind = Kind::Int;
        break;
      case detail::Plain::Float:
        n.kind = Kind::Float;
        break;
      case detail::Plain::Timestamp:
        n.kind = Kind::Text;
        n.timestamp = true;
        break;
      case detail::Plain::Str:
        n.kind = Kind::Text;
        break;
    }
    n.text = std::string(value);
    return n;
  }

  // Hands a finished node to its parent, or makes it the document.
  Status deliver(Node n, const KeyInfo& info, bool collection = false) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return {};
    }
    Frame& f = stack_.back();
    if (f.node.kind == Kind::Seq) {
      f.node.items.push_back(std::move(n));
      return {};
    }
    if (!f.haveKey) {
      if (collection || !n.isScalar()) return fail(yamlError(fmt::format("line {}: invalid map key", info.line)));
      if (auto st = noteKey(f, info); !st) return st;
      f.haveKey = true;
      f.keyIsMerge = info.merge;
      if (n.kind == Kind::Text && !n.timestamp) {
        f.key = std::move(n.text);
        f.bareKey = false;
      } else {
        f.key = n.kind == Kind::Null ? std::string("null") : std::move(n.text);
        f.bareKey = true;
      }
      return {};
    }
    f.haveKey = false;
    if (f.keyIsMerge) {
      f.hasMerge = true;
      f.mergeValue = std::move(n);
      f.mergeAt = f.node.entries.size();
      return {};
    }
    addEntry(f, Entry{std::move(f.key), std::move(n), f.bareKey});
    return {};
  }

  // Appends an entry, or, when a key of the same value is already there (a key written once
  // plainly and once through an alias), replaces that entry's value as a Go map would.
  static void addEntry(Frame& f, Entry e) {
    auto& entries = f.node.entries;
    if (entries.size() < kLinear) {
      for (Entry& old : entries) {
        const bool same = old.bareKey == e.bareKey &&
                          (e.bareKey ? keyIdentity(old.key, true) == keyIdentity(e.key, true) : old.key == e.key);
        if (same) {
          old.value = std::move(e.value);
          return;
        }
      }
      entries.push_back(std::move(e));
      if (entries.size() == kLinear) {
        for (std::size_t i = 0; i < entries.size(); ++i) {
          f.keyIndex.emplace(keyIdentity(entries[i].key, entries[i].bareKey), i);
        }
      }
      return;
    }
    auto [it, inserted] = f.keyIndex.emplace(keyIdentity(e.key, e.bareKey), entries.size());
    if (!inserted) {
      entries[it->second].value = std::move(e.value);
      return;
    }
    entries.push_back(std::move(e));
  }

  // Duplicate keys are refused as yaml.v3 refuses them: same kind of node, same raw value.
  static Status noteKey(Frame& f, const KeyInfo& info) {
    if (f.seen.size() < kLinear) {
      for (const auto& other : f.seen) {
        if (other.alias == info.alias && other.raw == info.raw) return duplicate(info, other.line);
      }
      f.seen.push_back(Frame::Seen{std::string(info.raw), info.alias, info.line});
      if (f.seen.size() == kLinear) {
        for (const auto& k : f.seen) f.seenIndex.emplace((k.alias ? "a" : "s") + k.raw, k.line);
      }
      return {};
    }
    std::string id;
    id.reserve(info.raw.size() + 1);
    id.push_back(info.alias ? 'a' : 's');
    id += info.raw;
    auto [it, inserted] = f.seenIndex.emplace(std::move(id), info.line);
    if (!inserted) return duplicate(info, it->second);
    return {};
  }

  static Status duplicate(const KeyInfo& info, int firstLine) {
    return fail(yamlError(fmt::format("line {}: mapping key {} already defined at line {}", info.line,
                                      text::quote(info.raw), firstLine)));
  }

  // Applies a merge key: the merged maps' entries that no explicit key (and no earlier merged
  // map) already gave, placed where the merge key stood.
  static Status applyMerge(Frame& f) {
    std::vector<const Node*> sources;
    if (f.mergeValue.kind == Kind::Map) {
      sources.push_back(&f.mergeValue);
    } else if (f.mergeValue.kind == Kind::Seq) {
      for (const Node& item : f.mergeValue.items) {
        if (item.kind != Kind::Map) return fail(yamlError("map merge requires map or sequence of maps as the value"));
        sources.push_back(&item);
      }
    } else {
      return fail(yamlError("map merge requires map or sequence of maps as the value"));
    }
    std::unordered_set<std::string> taken;
    for (const Entry& e : f.node.entries) taken.insert(keyIdentity(e.key, e.bareKey));
    std::vector<Entry> merged;
    for (const Node* src : sources) {
      for (const Entry& e : src->entries) {
        if (taken.insert(keyIdentity(e.key, e.bareKey)).second) merged.push_back(e);
      }
    }
    auto& entries = f.node.entries;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(f.mergeAt), std::make_move_iterator(merged.begin()),
                   std::make_move_iterator(merged.end()));
    return {};
  }

  // Gives back the room a collection does not use beyond `slack` spare slots, when that is
  // worth a move.
  template <class V>
  static void trim(V& v, std::size_t slack) {
    if (v.capacity() - v.size() <= slack + 2 + v.size() / 8) return;
    V kept;
    kept.reserve(v.size() + slack);
    std::move(v.begin(), v.end(), std::back_inserter(kept));
    v.swap(kept);
  }

  std::vector<std::size_t> seqHints_;
  std::vector<std::size_t> mapHints_;
  std::string_view bytes_;
  Limits limits_;
  std::size_t budget_ = 0;
  std::vector<Frame> stack_;
  std::vector<int> startLines_;
  std::unordered_map<std::string, Anchor> anchors_;
  Node root_;
};

}  // namespace

Result<Node> parse(std::string_view bytes, const Limits& limits) { return Reader(bytes, limits).run(); }

}  // namespace tavo::yaml
