// The reader: libyaml's event stream folded into a Node tree the way yaml.v3's decoder folds
// its node tree into Go values (decode.go): scalars resolved by resolve.go's rules, aliases
// expanded, merge keys applied, duplicate keys refused. The events come from the block scanner
// (events.h) when it reads the document, else from libyaml's parser.
#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/text/text.h"
#include "platform/yaml/events.h"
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
  std::uint64_t count = 1;  // yaml.v3's decode operations for this node so far
  std::size_t bytes = 0;    // memory of the expanded node so far
  std::size_t height = 1;
  std::unordered_map<std::string, std::size_t> keyIndex;  // entry by key identity, once large
  std::string anchor;
  // Mapping state.
  bool haveKey = false;
  bool keyIsMerge = false;
  Str key;
  bool bareKey = false;
  bool aliasKeys = false;  // some key of this mapping (the one in hand included) came through an alias
  struct Seen {
    std::string raw;
    bool alias;
    int line;
  };
  std::vector<Seen> seen;                          // raw keys with their lines
  std::unordered_map<std::string, int> seenIndex;  // the same, once a mapping grows large
  std::uint64_t keyCount = 0;                      // decode operations of the keys
  bool hasMerge = false;
  Node mergeValue;
  std::size_t mergeAt = 0;
};

// One anchored node. A collection is moved here when it ends and a placeholder takes its place
// in the tree; the placeholders are filled once the document is read, so an anchor costs no
// copy, and only an alias makes one.
struct Anchor {
  Node node;
  std::uint64_t count = 0;  // yaml.v3's decode operations for the node
  std::size_t bytes = 0;    // memory of one expanded copy
  std::size_t height = 0;   // levels of collections in the node
};

// A key's text behind a one-letter kind (appended, not "s" + text: GCC 12 at -O3 misreads
// the concatenation as an overlapping copy).
std::string tagged(char kind, std::string_view key) {
  std::string id;
  id.reserve(key.size() + 1);
  id.push_back(kind);
  id.append(key);
  return id;
}

// Keys are the same when yaml.v3 decodes them to the same Go value: a text by its content, a
// bare key by its kind and value (1 and 0x1 are one integer key).
std::string keyIdentity(std::string_view key, bool bare) {
  if (!bare) return tagged('s', key);
  const auto r = detail::resolve(key, true);
  switch (r.kind) {
    case detail::Plain::Null:
      return "n";
    case detail::Plain::Bool:
      return r.boolean ? "btrue" : "bfalse";
    case detail::Plain::Int:
      return r.isUnsigned ? fmt::format("i{}", r.u) : fmt::format("i{}", r.i);
    case detail::Plain::Float:
      return fmt::format("f{}", detail::formatFloat(r.f));
    case detail::Plain::Timestamp:
      return tagged('t', key);
    case detail::Plain::Str:
      break;
  }
  return tagged('s', key);
}

constexpr std::size_t kLinear = 16;

// Spare slots a sequence keeps: a configuration builder appends a node or two to long lists
// (the members of every select group), and a full list would have to move all its items.
constexpr std::size_t kSeqSlack = 2;

// What a node costs in memory, roughly: an entry's worth of structure plus its text when that
// does not fit in the string itself. The structure is counted alike on every processor (an
// entry's size on a 64-bit one), so that a document is read or refused alike on a router and
// a desktop.
constexpr std::size_t kNodeBytes = 48;
static_assert(sizeof(Entry) <= kNodeBytes && sizeof(Node) <= kNodeBytes,
              "a node costs no more than it is charged");
std::size_t nodeBytes(std::size_t text) {
  return kNodeBytes + (text > Str::kInline ? text : 0);
}

// yaml.v3's alias rule (decode.go, allowedAliasRatio): the share of decode operations that may
// come from alias expansion, by the number of decode operations so far.
double allowedAliasRatio(std::uint64_t decodes) {
  constexpr double kLow = 400000, kHigh = 4000000;
  const auto d = static_cast<double>(decodes);
  if (d <= kLow) return 0.99;
  if (d >= kHigh) return 0.10;
  return 0.99 - 0.89 * ((d - kLow) / (kHigh - kLow));
}

std::uint64_t addSat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

Error yamlError(std::string text) {
  return Error("yaml: " + std::move(text));
}

class Reader {
 public:
  Reader(std::string_view bytes, const Limits& limits) : bytes_(bytes), limits_(limits) {
    memoryLimit_ = limits.memoryBudget != 0 ? limits.memoryBudget : defaultMemoryBudget(bytes.size());
  }

  // Reads the document with libyaml's parser.
  Result<Node> run() {
    if (auto bom = innerBOM(); bom != 0) {
      // libyaml skips a byte-order mark at the start of any line, yaml.v3 only at the start of
      // the stream: the two would read different documents.
      return fail(yamlError(fmt::format("line {}: byte order mark inside the document", bom)));
    }
    Parser parser;
    if (!parser.ok) return fail(yamlError("failed to initialize the parser"));
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(bytes_.data()),
                                 bytes_.size());
    Event ev;
    for (;;) {
      ev.clear();
      if (yaml_parser_parse(&parser.p, &ev.e) == 0) return fail(parseError(parser.p));
      ev.live = true;
      const detail::Ev e = detail::fromLibyaml(ev.e);
      if (e.type == detail::EvType::DocumentEnd) {
        // Only the first document counts, as with yaml.Unmarshal; but what follows must still
        // scan, or the document may have been cut short by an error the reader recovered from.
        ev.clear();
        if (yaml_parser_parse(&parser.p, &ev.e) == 0) return fail(parseError(parser.p));
        ev.live = true;
        return finish();
      }
      if (e.type == detail::EvType::StreamEnd) return finish();
      if (auto st = step(e); !st) return fail(st.error());
    }
  }

  // Reads the document with the block scanner; nothing when it leaves the document to libyaml.
  // A refusal on the way is libyaml's as well when the scanner reads the whole document: the
  // events, and the lines of keys, are libyaml's, and libyaml finds nothing wrong further on.
  std::optional<Result<Node>> runFast() {
    if (innerBOM() != 0) return std::nullopt;
    Status refused;
    auto sink = [&](const detail::Ev& e) {
      refused = step(e);
      return refused.has_value();
    };
    if (detail::scanBlock(bytes_, sink)) return finish();
    if (refused.has_value()) return std::nullopt;
    auto any = [](const detail::Ev&) { return true; };
    if (!detail::scanBlock(bytes_, any)) return std::nullopt;
    return fail(refused.error());
  }

  // One event of the document (the stream's and the document's end are the caller's).
  Status step(const detail::Ev& e) {
    using detail::EvType;
    switch (e.type) {
      case EvType::StreamStart:
      case EvType::DocumentEnd:
      case EvType::StreamEnd:
        return {};
      case EvType::DocumentStart:
        return decoded(1, false);
      case EvType::Scalar:
        return onScalar(e);
      case EvType::Alias:
        return onAlias(e);
      case EvType::SeqStart:
      case EvType::MapStart:
        return onStart(e, e.type == EvType::SeqStart);
      case EvType::SeqEnd:
      case EvType::MapEnd:
        return onEnd();
      case EvType::None:
        break;
    }
    return fail(yamlError("unknown problem parsing YAML content"));
  }

 private:
  // A scalar: resolved, charged, anchored when it names an anchor, and handed to its parent.
  Status onScalar(const detail::Ev& e) {
    if (auto st = decoded(1, false); !st) return st;
    const std::string tag = e.tag.data() != nullptr ? shortTag(e.tag) : std::string();
    auto node = scalar(e, tag);
    if (!node) return fail(node.error());
    KeyInfo info{e.value, false, false, static_cast<int>(e.line) + 1};
    if (e.value == "<<") {
      const bool plain = e.style == detail::Style::Plain;
      info.merge = (plain && (tag.empty() || tag == "!")) || tag == "!!merge";
    }
    const std::size_t bytes = nodeBytes(node->text.size());
    if (auto st = charge(bytes); !st) return st;
    if (e.anchor.data() != nullptr) {
      if (auto st = charge(bytes); !st) return st;
      define(std::string(e.anchor), Anchor{*node, 1, bytes, 0});
    }
    return deliver(std::move(*node), info, 1, bytes, 0);
  }

  // An alias: a copy of its anchor's node, counted as yaml.v3 counts the expansion.
  Status onAlias(const detail::Ev& e) {
    const std::string name(e.anchor);
    auto it = names_.find(name);
    if (it == names_.end()) return fail(yamlError(fmt::format("unknown anchor '{}' referenced", name)));
    if (it->second == kOpen) return fail(yamlError(fmt::format("anchor '{}' value contains itself", name)));
    const Anchor& a = anchors_[it->second];
    // The alias node itself, then every node of its expansion, as yaml.v3 counts them.
    if (auto st = decoded(1, false); !st) return st;
    if (auto st = decoded(a.count, true); !st) return st;
    // A copy placed deep in the tree must not take it past the depth limit either, or
    // aliases of aliases could build a tree too deep to walk.
    if (stack_.size() + a.height > limits_.maxDepth) {
      return fail(yamlError(fmt::format("exceeded max depth of {}", limits_.maxDepth)));
    }
    if (auto st = charge(a.bytes); !st) return st;
    KeyInfo info{name, true, false, static_cast<int>(e.line) + 1};
    Node copy = expand(a.node);
    const std::uint64_t count = addSat(1, a.count);
    const bool collection = !copy.isScalar();
    return deliver(std::move(copy), info, count, a.bytes, a.height, collection);
  }

  // A sequence or mapping opens: a frame for it on the stack.
  Status onStart(const detail::Ev& e, bool isSeq) {
    if (stack_.size() >= limits_.maxDepth) {
      return fail(yamlError(fmt::format("exceeded max depth of {}", limits_.maxDepth)));
    }
    if (auto st = decoded(1, false); !st) return st;
    if (auto st = charge(kNodeBytes); !st) return st;
    Frame f;
    f.node = isSeq ? Node::seq() : Node::map();
    f.bytes = kNodeBytes;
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
    // A mapping notes its keys in this depth's list, whose room earlier mappings grew.
    if (!isSeq) f.seen.swap(scratch(seenScratch_, depth));
    if (e.anchor.data() != nullptr) {
      f.anchor = std::string(e.anchor);
      names_[f.anchor] = kOpen;
    }
    startLines_.push_back(static_cast<int>(e.line) + 1);
    stack_.push_back(std::move(f));
    return {};
  }

  // The innermost sequence or mapping closes: merges applied, room trimmed, anchored, and handed
  // to its parent.
  Status onEnd() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.node.kind == Kind::Map) {
      f.seen.clear();
      seenScratch_[stack_.size()].swap(f.seen);
    }
    const int line = startLines_.back();
    startLines_.pop_back();
    if (f.node.kind == Kind::Map && f.hasMerge) {
      // yaml.v3 decodes the mapping's keys once more when it applies a merge, and the merge
      // key only then (it was counted here when it was read).
      if (auto st = decoded(f.keyCount - 1, false); !st) return st;
      if (auto st = applyMerge(f); !st) return st;
    }
    const std::size_t depth = stack_.size();
    if (f.node.kind == Kind::Seq) {
      seqHints_[depth] = f.node.items.size();
      trim(f.node.items, kSeqSlack);
    } else {
      mapHints_[depth] = f.node.entries.size();
      trim(f.node.entries, 0);
    }
    KeyInfo info{std::string_view(), false, false, line};
    Node done = std::move(f.node);
    markPlaceholders(done);
    if (!f.anchor.empty()) {
      const std::size_t id = define(f.anchor, Anchor{std::move(done), f.count, f.bytes, f.height});
      done = placeholder(id);
    }
    return deliver(std::move(done), info, f.count, f.bytes, f.height, /*collection=*/true);
  }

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

  Result<Node> scalar(const detail::Ev& e, const std::string& tag) {
    const std::string_view value = e.value;
    const bool plain = e.style == detail::Style::Plain;
    if (tag.empty() || tag == "!") {
      if (!plain) return textNode(e, value);
      return resolved(e, value, detail::resolve(value, true));
    }
    if (tag == "!!str") return textNode(e, value);
    if (tag == "!!binary") {
      auto data = detail::decodeBase64(value);
      if (!data) return fail(yamlError("!!binary value contains invalid base64 data"));
      return Node::string(std::move(*data));
    }
    if (tag != "!!bool" && tag != "!!int" && tag != "!!float" && tag != "!!null" && tag != "!!timestamp") {
      // Tags yaml.v3 does not resolve leave the text as it is.
      return textNode(e, value);
    }
    const auto r = detail::resolve(value, tag == "!!timestamp");
    const std::string rtag = plainTag(r);
    if (rtag == tag) return resolved(e, value, r);
    if (tag == "!!float" && r.kind == detail::Plain::Int && !r.isUnsigned) {
      return Node::floating(static_cast<double>(r.i));
    }
    // The value itself is not shown: it may be a node's password.
    return fail(yamlError(fmt::format("line {}: cannot decode {} as a {}", e.line + 1, rtag, tag)));
  }

  static std::string plainTag(const detail::Resolved& r) {
    switch (r.kind) {
      case detail::Plain::Null:
        return "!!null";
      case detail::Plain::Bool:
        return "!!bool";
      case detail::Plain::Int:
        return "!!int";
      case detail::Plain::Float:
        return "!!float";
      case detail::Plain::Timestamp:
        return "!!timestamp";
      case detail::Plain::Str:
        break;
    }
    return "!!str";
  }

  // The text of a scalar event: a view into the document when borrowing is allowed and the
  // document holds the value as it is (a plain scalar, or a quoted one without escapes or
  // folded lines), else a copy.
  Str text(const detail::Ev& e, std::string_view value) {
    if (!limits_.borrow || value.size() <= Str::kInline) return Str(value);
    // The block scanner knows where its texts stand.
    if (e.at != detail::Ev::kNowhere) return Str::borrowed(bytes_.substr(e.at, value.size()));
    if (e.index == detail::Ev::kNowhere) return Str(value);
    if (e.index < cursorChars_) return Str(value);
    const bool quoted = e.style == detail::Style::Single || e.style == detail::Style::Double;
    if (!quoted && e.style != detail::Style::Plain) return Str(value);
    const std::size_t start = byteOf(e.index) + (quoted ? 1 : 0);
    if (start > bytes_.size() || bytes_.size() - start < value.size()) return Str(value);
    // A plain scalar on one line is its bytes as they stand (only a line break folds), so its
    // ends are enough to see that the place is right; anything else is compared whole.
    const char* at = bytes_.data() + start;
    const bool same = !quoted && e.line == e.endLine
                          ? at[0] == value.front() && at[value.size() - 1] == value.back()
                          : std::memcmp(at, value.data(), value.size()) == 0;
    if (!same) return Str(value);
    assert(std::memcmp(at, value.data(), value.size()) == 0);
    return Str::borrowed(bytes_.substr(start, value.size()));
  }

  // The byte offset of a character of the document: libyaml counts its marks in characters.
  // Scalars come in document order, so one cursor walks the document once.
  std::size_t byteOf(std::size_t chars) {
    if (cursorChars_ == 0 && cursorBytes_ == 0 && bytes_.starts_with("\xEF\xBB\xBF")) cursorBytes_ = 3;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes_.data());
    const std::size_t n = bytes_.size();
    // Eight bytes at a time while at least eight characters remain: a character starts at
    // every byte that is not a UTF-8 continuation byte (10xxxxxx).
    while (chars - cursorChars_ >= 8 && n - cursorBytes_ >= 8) {
      std::uint64_t word;
      std::memcpy(&word, b + cursorBytes_, 8);
      const std::uint64_t continuation = word & ~(word << 1) & 0x8080808080808080ull;
      // One bit per byte at most: the multiplication adds the bytes up into the top one.
      cursorChars_ += 8 - static_cast<std::size_t>(((continuation >> 7) * 0x0101010101010101ull) >> 56);
      cursorBytes_ += 8;
    }
    // The last word may have ended inside a character, whose other bytes follow.
    while (cursorBytes_ < n && (b[cursorBytes_] & 0xC0) == 0x80) ++cursorBytes_;
    // Then one character at a time.
    while (cursorChars_ < chars && cursorBytes_ < n) {
      ++cursorBytes_;
      while (cursorBytes_ < n && (b[cursorBytes_] & 0xC0) == 0x80) ++cursorBytes_;
      ++cursorChars_;
    }
    return cursorBytes_;
  }

  Node textNode(const detail::Ev& e, std::string_view value) {
    Node n;
    n.kind = Kind::Text;
    n.text = text(e, value);
    return n;
  }

  // The node for a scalar whose plain spelling `value` resolves to r.
  Node resolved(const detail::Ev& e, std::string_view value, const detail::Resolved& r) {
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
    n.text = text(e, value);
    return n;
  }

  // Hands a finished node to its parent, or makes it the document, with what it counts
  // (decode operations, memory, height) toward the parent.
  Status deliver(Node n, const KeyInfo& info, std::uint64_t count, std::size_t bytes, std::size_t height,
                 bool collection = false) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return {};
    }
    Frame& f = stack_.back();
    f.count = addSat(f.count, count);
    f.bytes += bytes;
    f.height = std::max(f.height, height + 1);
    if (f.node.kind == Kind::Seq) {
      f.node.items.push_back(std::move(n));
      return {};
    }
    if (!f.haveKey) {
      if (collection || !n.isScalar())
        return fail(yamlError(fmt::format("line {}: invalid map key", info.line)));
      if (auto st = noteKey(f, info); !st) return st;
      f.keyCount = addSat(f.keyCount, count);
      f.haveKey = true;
      f.keyIsMerge = info.merge;
      f.aliasKeys = f.aliasKeys || info.alias;
      if (n.kind == Kind::Text && !n.timestamp) {
        f.key = std::move(n.text);
        f.bareKey = false;
      } else {
        f.key = n.kind == Kind::Null ? Str("null") : std::move(n.text);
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
    // A text key written out (not an alias) in a mapping without alias keys is new: noteKey
    // has refused an equal one, and no key of another kind reads as text.
    const bool isNew = !f.bareKey && !f.aliasKeys;
    addEntry(f, Entry{std::move(f.key), std::move(n), f.bareKey}, isNew);
    return {};
  }

  // Appends an entry, or, when a key of the same value is already there (a key written once
  // plainly and once through an alias), replaces that entry's value as a Go map would.
  static void addEntry(Frame& f, Entry e, bool isNew) {
    auto& entries = f.node.entries;
    if (entries.size() < kLinear) {
      for (std::size_t i = 0; !isNew && i < entries.size(); ++i) {
        Entry& old = entries[i];
        const bool same =
            old.bareKey == e.bareKey &&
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
        for (const auto& k : f.seen) f.seenIndex.emplace(tagged(k.alias ? 'a' : 's', k.raw), k.line);
      }
      return {};
    }
    auto [it, inserted] = f.seenIndex.emplace(tagged(info.alias ? 'a' : 's', info.raw), info.line);
    if (!inserted) return duplicate(info, it->second);
    return {};
  }

  static Status duplicate(const KeyInfo& info, int firstLine) {
    return fail(yamlError(fmt::format("line {}: mapping key {} already defined at line {}", info.line,
                                      text::quote(info.raw), firstLine)));
  }

  // Applies a merge key: the merged maps' entries that no explicit key (and no earlier merged
  // map) already gave, placed where the merge key stood. The merge value is the frame's own (a
  // copy made for an alias, or written in place) and its entries are moved; an anchored map
  // written in place is copied from its anchor.
  Status applyMerge(Frame& f) {
    std::vector<Node*> sources;
    auto source = [&](Node& n) -> Status {
      Node* m = &n;
      if (isPlaceholder(n)) {
        const Anchor& a = anchors_[placeholderId(n)];
        if (!a.node.isMap())
          return fail(yamlError("map merge requires map or sequence of maps as the value"));
        if (auto st = charge(a.bytes); !st) return st;
        n = expand(a.node);
      }
      if (m->kind != Kind::Map)
        return fail(yamlError("map merge requires map or sequence of maps as the value"));
      sources.push_back(m);
      return {};
    };
    if (isPlaceholder(f.mergeValue) && anchors_[placeholderId(f.mergeValue)].node.isSeq()) {
      const Anchor& a = anchors_[placeholderId(f.mergeValue)];  // an anchored list written in place
      if (auto st = charge(a.bytes); !st) return st;
      f.mergeValue = expand(a.node);
    }
    if (f.mergeValue.kind == Kind::Seq) {
      for (Node& item : f.mergeValue.items) {
        if (auto st = source(item); !st) return st;
      }
    } else if (auto st = source(f.mergeValue); !st) {
      return st;
    }
    std::unordered_set<std::string> taken;
    for (const Entry& e : f.node.entries) taken.insert(keyIdentity(e.key, e.bareKey));
    std::vector<Entry> merged;
    for (Node* src : sources) {
      for (Entry& e : src->entries) {
        if (taken.insert(keyIdentity(e.key, e.bareKey)).second) merged.push_back(std::move(e));
      }
    }
    f.mergeValue = Node();
    auto& entries = f.node.entries;
    entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(f.mergeAt),
                   std::make_move_iterator(merged.begin()), std::make_move_iterator(merged.end()));
    return {};
  }

  // yaml.v3's decode operations: n more, from alias expansion or not, checked against its rule
  // the way decode.go checks each one (within one expansion the last is the one that can fail).
  Status decoded(std::uint64_t n, bool alias) {
    decodes_ = addSat(decodes_, n);
    if (alias) aliasDecodes_ = addSat(aliasDecodes_, n);
    if (aliasDecodes_ > 100 && decodes_ > 1000 &&
        static_cast<double>(aliasDecodes_) / static_cast<double>(decodes_) > allowedAliasRatio(decodes_)) {
      return fail(yamlError("document contains excessive aliasing"));
    }
    return {};
  }

  // Memory the tree is about to take; refused past the limit.
  Status charge(std::size_t bytes) {
    if (bytes > memoryLimit_ - used_) {
      return fail(
          yamlError(fmt::format("document too large to hold in memory (over {} MiB)", memoryLimit_ >> 20)));
    }
    used_ += bytes;
    return {};
  }

  static constexpr std::size_t kOpen = static_cast<std::size_t>(-1);

  std::size_t define(const std::string& name, Anchor a) {
    anchors_.push_back(std::move(a));
    names_[name] = anchors_.size() - 1;
    return anchors_.size() - 1;
  }

  // A placeholder is a pending null holding the anchor's number.
  static Node placeholder(std::size_t id) {
    Node n;
    n.pending = true;
    n.text = std::to_string(id);
    return n;
  }
  static bool isPlaceholder(const Node& n) { return n.kind == Kind::Null && n.pending; }
  static std::size_t placeholderId(const Node& n) { return std::stoul(n.text.str()); }

  // A copy of a node with its placeholders expanded.
  Node expand(const Node& n) const {
    if (isPlaceholder(n)) return expand(anchors_[placeholderId(n)].node);
    Node out;
    out.kind = n.kind;
    out.timestamp = n.timestamp;  // and not pending: a copy holds no placeholder
    out.text = n.text;
    if (!n.items.empty()) {
      out.items.reserve(n.items.size());
      for (const Node& item : n.items) out.items.push_back(expand(item));
    }
    if (!n.entries.empty()) {
      out.entries.reserve(n.entries.size());
      for (const Entry& e : n.entries) out.entries.push_back(Entry{e.key, expand(e.value), e.bareKey});
    }
    return out;
  }

  // A collection that holds a placeholder somewhere below is pending too, so that filling the
  // placeholders in walks only the paths that lead to them, not the whole tree. A collection
  // is marked as it ends, from its children, which are still at hand.
  static bool holdsPlaceholder(const Node& n) { return n.pending; }
  static void markPlaceholders(Node& n) {
    n.pending = std::any_of(n.items.begin(), n.items.end(), holdsPlaceholder) ||
                std::any_of(n.entries.begin(), n.entries.end(),
                            [](const Entry& e) { return holdsPlaceholder(e.value); });
  }

  // Puts every anchored collection back where it was written, and clears the marks.
  void fill(Node& n) {
    while (isPlaceholder(n)) n = std::move(anchors_[placeholderId(n)].node);
    if (!holdsPlaceholder(n)) return;
    n.pending = false;
    for (Node& item : n.items) fill(item);
    for (Entry& e : n.entries) fill(e.value);
  }

  Result<Node> finish() {
    fill(root_);
    return std::move(root_);
  }

  template <class V>
  static V& scratch(std::vector<V>& lists, std::size_t depth) {
    if (lists.size() <= depth) lists.resize(depth + 1);
    return lists[depth];
  }

  // The line of a byte-order mark that starts a line after the first, or 0.
  std::size_t innerBOM() const {
    static constexpr std::string_view kBOM = "\xEF\xBB\xBF";
    for (std::size_t p = bytes_.find(kBOM, 1); p != std::string_view::npos; p = bytes_.find(kBOM, p + 1)) {
      if (bytes_[p - 1] != '\n' && bytes_[p - 1] != '\r') continue;
      std::size_t line = 1;
      for (std::size_t i = 0; i < p; ++i) {
        if (bytes_[i] == '\n' || (bytes_[i] == '\r' && bytes_[i + 1] != '\n')) ++line;
      }
      return line;
    }
    return 0;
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

  std::size_t cursorChars_ = 0;  // byteOf's place in the document
  std::size_t cursorBytes_ = 0;
  std::vector<std::size_t> seqHints_;
  std::vector<std::size_t> mapHints_;
  std::string_view bytes_;
  Limits limits_;
  std::size_t memoryLimit_ = 0;
  std::size_t used_ = 0;
  std::uint64_t decodes_ = 0;
  std::uint64_t aliasDecodes_ = 0;
  std::vector<Frame> stack_;
  std::vector<std::vector<Frame::Seen>> seenScratch_;  // by depth, see Frame::seen
  std::vector<int> startLines_;
  std::vector<Anchor> anchors_;                         // every definition, in document order
  std::unordered_map<std::string, std::size_t> names_;  // anchor name -> its latest definition
  Node root_;
};

}  // namespace

std::size_t defaultMemoryBudget(std::size_t documentBytes) {
  return (32u << 20) + 12 * documentBytes;
}

detail::Ev detail::fromLibyaml(const yaml_event_t& y) {
  detail::Ev e;
  e.line = y.start_mark.line;
  e.endLine = y.end_mark.line;
  e.index = y.start_mark.index;
  switch (y.type) {
    case YAML_NO_EVENT:
      e.type = detail::EvType::None;
      break;
    case YAML_STREAM_START_EVENT:
      e.type = detail::EvType::StreamStart;
      break;
    case YAML_STREAM_END_EVENT:
      e.type = detail::EvType::StreamEnd;
      break;
    case YAML_DOCUMENT_START_EVENT:
      e.type = detail::EvType::DocumentStart;
      break;
    case YAML_DOCUMENT_END_EVENT:
      e.type = detail::EvType::DocumentEnd;
      break;
    case YAML_ALIAS_EVENT:
      e.type = detail::EvType::Alias;
      e.anchor = view(y.data.alias.anchor);
      break;
    case YAML_SCALAR_EVENT:
      e.type = detail::EvType::Scalar;
      e.value = std::string_view(reinterpret_cast<const char*>(y.data.scalar.value), y.data.scalar.length);
      e.tag = view(y.data.scalar.tag);
      e.anchor = view(y.data.scalar.anchor);
      switch (y.data.scalar.style) {
        case YAML_PLAIN_SCALAR_STYLE:
          e.style = detail::Style::Plain;
          break;
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
          e.style = detail::Style::Single;
          break;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
          e.style = detail::Style::Double;
          break;
        case YAML_LITERAL_SCALAR_STYLE:
          e.style = detail::Style::Literal;
          break;
        case YAML_FOLDED_SCALAR_STYLE:
          e.style = detail::Style::Folded;
          break;
        case YAML_ANY_SCALAR_STYLE:
          e.style = detail::Style::Any;
          break;
      }
      break;
    case YAML_SEQUENCE_START_EVENT:
      e.type = detail::EvType::SeqStart;
      e.anchor = view(y.data.sequence_start.anchor);
      break;
    case YAML_SEQUENCE_END_EVENT:
      e.type = detail::EvType::SeqEnd;
      break;
    case YAML_MAPPING_START_EVENT:
      e.type = detail::EvType::MapStart;
      e.anchor = view(y.data.mapping_start.anchor);
      break;
    case YAML_MAPPING_END_EVENT:
      e.type = detail::EvType::MapEnd;
      break;
  }
  return e;
}

Result<Node> detail::parseWithLibyaml(std::string_view bytes, const Limits& limits) {
  return Reader(bytes, limits).run();
}

std::optional<Result<Node>> detail::parseWithScanner(std::string_view bytes, const Limits& limits) {
  return Reader(bytes, limits).runFast();
}

}  // namespace tavo::yaml
