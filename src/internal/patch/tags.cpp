// Operator tags and name matching.
//
// Node names are written as a base name with non-Latin characters (a flag, a Chinese place)
// followed by Latin words, the operator's tags: "🇭🇰 香港 01 IPLC Netflix". Stripping keeps the
// base name when it is unambiguous, and every place a user types a node name goes through
// ResolveName, which finds the node with or without tags, in another case or without emoji.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"

namespace tavo::patch {
namespace {

// Compiled once, on first use: most commands never strip a tag. RE2 gives the leftmost-first
// matching and the Unicode script classes these patterns need.
const RE2& tagTail() {
  static const RE2 re(R"((?: \p{Latin}[\p{Latin}0-9.&+_-]*)+$)");
  return re;
}
const RE2& foreignChar() {
  static const RE2 re(R"([^\x00-\x7F\p{Latin}])");
  return re;
}
const RE2& unitTail() {
  static const RE2 re(R"((?i)^ (?:[KMGTP]i?B|[KMG]bps)$)");
  return re;
}

}  // namespace

namespace {

// The patterns' answer for a name whose last word starts with a Latin letter.
std::size_t stripTagLengthMatched(std::string_view name) {
  re2::StringPiece input(name.data(), name.size());
  re2::StringPiece tail;
  if (!tagTail().Match(input, 0, input.size(), RE2::UNANCHORED, &tail, 1)) return name.size();
  const auto start = static_cast<std::size_t>(tail.data() - name.data());
  if (start == 0) return name.size();
  if (RE2::FullMatch(tail, unitTail())) return name.size();
  if (!RE2::PartialMatch(re2::StringPiece(name.data(), start), foreignChar())) return name.size();
  return start;
}

bool asciiLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Code points of scripts other than Latin, and of no script (emoji, flags, CJK punctuation):
// the blocks names are written in besides Latin. Others are left to the patterns.
bool surelyNotLatin(char32_t cp) {
  return (cp >= 0x0370 && cp <= 0x052F) || (cp >= 0x0590 && cp <= 0x06FF) || (cp >= 0x0E00 && cp <= 0x0E7F) ||
         (cp >= 0x2190 && cp <= 0x2BFF) || (cp >= 0x2E80 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0x1F000 && cp <= 0x1FAFF) ||
         (cp >= 0x20000 && cp <= 0x3FFFF);
}

// The unit pattern, " 100 MB"'s last word: KB, MiB, Gbps and the like, in any case.
bool unitWord(std::string_view w) {
  const auto up = [](char c) { return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c); };
  if (w.size() < 2 || w.size() > 4) return false;
  const char first = up(w[0]);
  if (w.size() == 4) {
    return (first == 'K' || first == 'M' || first == 'G') && up(w[1]) == 'B' && up(w[2]) == 'P' &&
           up(w[3]) == 'S';
  }
  if (first != 'K' && first != 'M' && first != 'G' && first != 'T' && first != 'P') return false;
  return w.size() == 2 ? up(w[1]) == 'B' : up(w[1]) == 'I' && up(w[2]) == 'B';
}

}  // namespace

namespace {

// A separator that a base name would be left ending in once its tags are cut: "🇦🇹 奥地利 | AUT"
// is "🇦🇹 奥地利", not "🇦🇹 奥地利 |".
std::size_t separatorBefore(std::string_view head) {
  if (head.empty()) return 0;
  const auto c = static_cast<unsigned char>(head.back());
  if (c < 0x80) {
    static constexpr std::string_view kAscii = " \t|-_/\\:;,~+*#=";
    return kAscii.find(static_cast<char>(c)) != std::string_view::npos ? 1 : 0;
  }
  // The last character: a continuation byte run back to its lead byte.
  std::size_t start = head.size() - 1;
  while (start > 0 && head.size() - start < 4 && (static_cast<unsigned char>(head[start]) & 0xC0) == 0x80)
    --start;
  const auto d = text::decodeRune(head.substr(start));
  if (d.width != head.size() - start) return 0;
  switch (d.rune) {
    case 0x00B7:  // ·
    case 0x2013:  // –
    case 0x2014:  // —
    case 0x2022:  // •
    case 0x2502:  // │
    case 0x30FB:  // ・
    case 0xFF0C:  // ，
    case 0xFF0F:  // ／
    case 0xFF1A:  // ：
    case 0xFF5C:  // ｜
    case 0x3000:  // ideographic space
      return d.width;
    default:
      return 0;
  }
}

// The cut at `length` moved back over the separators before it; no cut when nothing is left.
std::size_t withoutSeparators(std::string_view name, std::size_t length) {
  if (length >= name.size()) return name.size();
  std::size_t end = length;
  while (const std::size_t w = separatorBefore(name.substr(0, end))) end -= w;
  return end == 0 ? name.size() : end;
}

std::size_t strippedByPattern(std::string_view name) {
  const std::size_t space = name.rfind(' ');
  if (space == std::string_view::npos || space + 1 == name.size()) return name.size();
  return stripTagLengthMatched(name);
}

std::size_t strippedLength(std::string_view name);

}  // namespace

std::size_t detail::stripTagLengthByPattern(std::string_view name) {
  return withoutSeparators(name, strippedByPattern(name));
}

std::size_t detail::stripTagLength(std::string_view name) {
  return withoutSeparators(name, strippedLength(name));
}

namespace {

std::size_t strippedLength(std::string_view name) {
  // The tail's last word is the name's last word, after its last space, and it starts with a
  // Latin letter: names whose last word starts with a digit, a symbol or an ASCII character
  // that is no letter (most stripped names end in a number) need no pattern match.
  const std::size_t space = name.rfind(' ');
  if (space == std::string_view::npos || space + 1 == name.size()) return name.size();
  const auto first = static_cast<unsigned char>(name[space + 1]);
  if (first < 0x80 && !asciiLetter(first)) return name.size();
  // The tail, " word" after " word" up to the end of the name, each word a Latin letter and
  // then Latin letters, digits or .&+_-, found from the end: the longest such run is where
  // the pattern's leftmost match starts. Words outside ASCII are left to the patterns.
  std::size_t start = name.size();
  for (;;) {
    const std::size_t sp = start == 0 ? std::string_view::npos : name.rfind(' ', start - 1);
    if (sp == std::string_view::npos) break;
    const std::string_view word = name.substr(sp + 1, start - sp - 1);
    // Not a tag word for certain, or perhaps one (a character that may be Latin).
    bool no = word.empty(), perhaps = false;
    for (std::size_t i = 0; i < word.size() && !no;) {
      const auto u = static_cast<unsigned char>(word[i]);
      if (u < 0x80) {
        no = i == 0 ? !asciiLetter(u)
                    : !(asciiLetter(u) || (u >= '0' && u <= '9') || u == '.' || u == '&' || u == '+' ||
                        u == '_' || u == '-');
        ++i;
        continue;
      }
      const auto d = text::decodeRune(word.substr(i));
      if (d.width > 1 && surelyNotLatin(d.rune)) {
        no = true;
      } else {
        perhaps = true;
      }
      i += std::max<std::size_t>(d.width, 1);
    }
    if (no) break;
    if (perhaps) return stripTagLengthMatched(name);
    start = sp;
  }
  if (start == name.size() || start == 0) return name.size();
  if (name.find(' ', start + 1) == std::string_view::npos && unitWord(name.substr(start + 1)))
    return name.size();
  // A tag is cut only from a name with a character of another script before it.
  const std::string_view head = name.substr(0, start);
  for (std::size_t i = 0; i < head.size();) {
    if (static_cast<unsigned char>(head[i]) < 0x80) {
      ++i;
      continue;
    }
    // The first character outside ASCII decides, unless it may be Latin (or is no UTF-8).
    const auto d = text::decodeRune(head.substr(i));
    return d.width > 1 && surelyNotLatin(d.rune) ? start : stripTagLengthMatched(name);
  }
  return name.size();
}

}  // namespace

std::string detail::StripTag(std::string_view name) {
  return std::string(name.substr(0, stripTagLength(name)));
}

namespace {

// The renames of tagRenames, kept with the node names in profile order. Group members are
// mostly listed in that order, so a lookup first compares the name that follows the last one
// found, and hashes only when that is not it.
class RenameTable {
 public:
  // The names are views of the tree's texts, which stay where they are while the table lives
  // (a rename only shortens a text, keeping its bytes).
  explicit RenameTable(const yaml::Node& cfg) : views_(detail::proxyNameViews(cfg)) {
    // One map for every question asked of a text: where it first stands as a node name, and
    // how many nodes it is the base name of.
    at_ = detail::ViewMap<Place>(2 * views_.names.size());
    bases_.reserve(views_.names.size());
    for (std::size_t i = 0; i < views_.names.size(); ++i) {
      auto& slot = at_[views_.names[i]];
      if (slot.first == kNone) slot.first = static_cast<std::uint32_t>(i);
    }
    bool any = false;
    for (std::string_view n : views_.names) {
      const std::size_t length = detail::stripTagLength(n);
      bases_.push_back(length);
      if (length != n.size()) {
        ++at_[n.substr(0, length)].bases;
        any = true;
      }
    }
    to_.assign(views_.names.size(), std::string_view());
    if (!any) return;
    if (const yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
      for (const yaml::Node& g : groups->items) {
        if (!g.isMap()) continue;
        const std::string name = yaml::textForm(g.find("name"));
        if (Place* place = at_.find(name)) place->group = true;
      }
    }
    // A base must be unique: a name listed twice counts its base twice and keeps its tags.
    for (std::size_t i = 0; i < views_.names.size(); ++i) {
      if (bases_[i] == views_.names[i].size()) continue;
      const std::string_view base = views_.names[i].substr(0, bases_[i]);
      const Place& place = *at_.find(base);
      if (place.bases != 1 || place.first != kNone || place.group) continue;
      to_[i] = base;
      ++renamed_;
    }
    if (renamed_ != 0) keepSelections(cfg);
  }
  RenameTable(const RenameTable&) = delete;
  RenameTable& operator=(const RenameTable&) = delete;

  bool empty() const { return renamed_ == 0; }

  // The new name of a node name, or nothing when it keeps its name.
  std::optional<std::string_view> find(std::string_view name) {
    std::size_t i = next_;
    if (i >= views_.names.size() || views_.names[i] != name) {
      const Place* place = at_.find(name);
      if (place == nullptr || place->first == kNone) return std::nullopt;
      i = place->first;
    }
    next_ = i + 1;
    if (to_[i].empty()) return std::nullopt;
    return to_[i];
  }
  // The next lookup starts at the first node (a group's list begins).
  void restart() { next_ = 0; }

  // Every rename, in profile order.
  Renames pairs() const {
    Renames out;
    for (std::size_t i = 0; i < views_.names.size(); ++i) {
      if (!to_[i].empty()) out.add(to_[i], views_.names[i]);
    }
    return out;
  }

  std::map<std::string, std::string> sorted() const {
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < views_.names.size(); ++i) {
      if (!to_[i].empty()) out.emplace(views_.names[i], to_[i]);
    }
    return out;
  }

 private:
  // Counts of nodes in 32 bits keep a slot of the map small; the reader's memory bound keeps a
  // profile far below 4 billion nodes.
  static constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
  struct Place {
    std::uint32_t first = kNone;  // the first node of this name
    std::uint32_t bases = 0;      // the nodes whose base name this is
    bool group = false;           // a group has this name
  };
  // A group that picks its members by pattern (filter, exclude-filter) must pick the same
  // nodes after the renames: a node whose new name any of those patterns reads differently
  // from its old one, or that a pattern cannot be read for, keeps its name. A group that takes
  // every proxy lists them in byte order of their names: where a rename would move a node in
  // that order, both nodes of the pair keep their names.
  void keepSelections(const yaml::Node& cfg) {
    const yaml::Node* groups = cfg.find("proxy-groups");
    if (groups == nullptr || !groups->isSeq()) return;
    std::vector<detail::NameFilter> filters;
    bool sortedByName = false;
    for (const yaml::Node& g : groups->items) {
      if (!g.isMap()) continue;
      for (const char* key : {"filter", "exclude-filter"}) {
        if (std::string spec = yaml::textForm(g.find(key)); !spec.empty()) filters.emplace_back(spec);
      }
      const detail::GroupShape shape(g);
      sortedByName = sortedByName || shape.includeProxies;
    }
    detail::MatchBudget budget;
    auto keep = [&](std::size_t i) {
      if (to_[i].empty()) return;
      to_[i] = std::string_view();
      --renamed_;
    };
    if (!filters.empty()) {
      for (std::size_t i = 0; i < views_.names.size(); ++i) {
        if (to_[i].empty()) continue;
        for (const detail::NameFilter& f : filters) {
          bool same = true;
          for (std::size_t k = 0; k < f.size() && same; ++k) {
            const auto before = f.at(k).match(views_.names[i], budget);
            const auto after = f.at(k).match(to_[i], budget);
            same = before && after && *before == *after;
          }
          if (!same) {
            keep(i);
            break;
          }
        }
      }
    }
    if (!sortedByName || renamed_ == 0) return;
    std::vector<std::size_t> order(views_.names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return views_.names[a] < views_.names[b]; });
    auto now = [&](std::size_t i) { return to_[i].empty() ? views_.names[i] : to_[i]; };
    for (bool moved = true; moved && renamed_ != 0;) {
      moved = false;
      for (std::size_t k = 1; k < order.size(); ++k) {
        if (now(order[k]) < now(order[k - 1])) {
          keep(order[k]);
          keep(order[k - 1]);
          moved = true;
        }
      }
    }
  }

  detail::NameViews views_;           // the node names, in profile order
  std::vector<std::size_t> bases_;    // the length of each name without its tags
  std::vector<std::string_view> to_;  // views_.names[i]'s new name (its base), or empty
  detail::ViewMap<Place> at_;
  std::size_t renamed_ = 0;
  std::size_t next_ = 0;
};

// The rule types whose target is their last field.
bool lastFieldTarget(std::string_view upperType) {
  return upperType == "AND" || upperType == "OR" || upperType == "NOT" || upperType == "SUB-RULE" ||
         upperType == "DOMAIN-REGEX" || upperType == "PROCESS-NAME-REGEX" ||
         upperType == "PROCESS-PATH-REGEX";
}

}  // namespace

std::map<std::string, std::string> detail::tagRenames(const yaml::Node& cfg) {
  return RenameTable(cfg).sorted();
}

void detail::stripTags(yaml::Node& cfg) {
  (void)stripTagsWith(cfg);
}

detail::Renames detail::stripTagsWith(yaml::Node& cfg) {
  RenameTable renames(cfg);
  if (renames.empty()) return {};
  auto renamed = [&](const yaml::Node* v) -> std::optional<std::string_view> {
    if (v == nullptr) return std::nullopt;
    return v->isText() ? renames.find(std::string_view(v->text)) : renames.find(yaml::textForm(v));
  };
  // A base name is the start of the tagged name, so the text is cut where it stands (a view
  // into the profile stays one) rather than copied.
  auto rename = [](yaml::Node& n, std::string_view to) {
    n.kind = yaml::Kind::Text;
    n.timestamp = false;
    if (n.text.starts_with(to)) {
      n.text.truncate(to.size());
    } else {
      n.text = to;
    }
  };
  if (yaml::Node* proxies = cfg.find("proxies"); proxies != nullptr && proxies->isSeq()) {
    for (yaml::Node& p : proxies->items) {
      if (!p.isMap()) continue;
      for (const char* key : {"name", "dialer-proxy"}) {
        yaml::Node* v = p.find(key);
        if (const auto to = renamed(v)) rename(*v, *to);
      }
    }
  }
  if (yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
    for (yaml::Node& g : groups->items) {
      yaml::Node* members = g.isMap() ? g.find("proxies") : nullptr;
      if (members == nullptr || !members->isSeq()) continue;
      renames.restart();
      for (yaml::Node& m : members->items) {
        if (const auto to = renamed(&m)) rename(m, *to);
      }
    }
  }
  // Rule lines name their target where the core reads it: the last field of the logical,
  // sub-rule and regex rules (their payload may hold commas), else the second field of MATCH
  // and the third of the others. The rules of "sub-rules" are read the same way.
  detail::TextSet subRuleNames;
  yaml::Node* subRules = cfg.find("sub-rules");
  if (subRules != nullptr && subRules->isMap()) {
    for (const yaml::Entry& e : subRules->entries) subRuleNames.insert(e.key.str());
  }
  std::vector<std::string_view> fields;
  auto renameTargets = [&](yaml::Node* rules) {
    if (rules == nullptr || !rules->isSeq()) return;
    for (yaml::Node& r : rules->items) {
      if (!r.isText()) continue;
      text::split(r.text, ',', fields);
      const std::string type = text::toUpper(text::trimSpace(fields[0]));
      std::size_t target = 2;
      if (lastFieldTarget(type)) {
        target = fields.size() - 1;
      } else if (type == "MATCH") {
        target = 1;
      }
      if (target == 0 || target >= fields.size()) continue;
      const std::string_view old = text::trimSpace(fields[target]);
      // A sub-rule's target is the name of a rule list, which wins over a node of that name.
      if (type == "SUB-RULE" && subRuleNames.contains(old)) continue;
      const auto to = renames.find(old);
      if (!to) continue;
      std::string line;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) line.push_back(',');
        line += i == target ? std::string_view(*to) : fields[i];
      }
      r.text = std::move(line);
    }
  };
  renameTargets(cfg.find("rules"));
  if (subRules != nullptr && subRules->isMap()) {
    for (yaml::Entry& e : subRules->entries) renameTargets(&e.value);
  }
  // Providers name a node to download through ("proxy") and to dial their own nodes through
  // ("dialer-proxy" of their "override").
  for (const char* section : {"proxy-providers", "rule-providers"}) {
    yaml::Node* providers = cfg.find(section);
    if (providers == nullptr || !providers->isMap()) continue;
    for (yaml::Entry& e : providers->entries) {
      if (!e.value.isMap()) continue;
      renames.restart();
      if (yaml::Node* v = e.value.find("proxy"); v != nullptr) {
        if (const auto to = renamed(v)) rename(*v, *to);
      }
      yaml::Node* override = e.value.find("override");
      if (override == nullptr || !override->isMap()) continue;
      if (yaml::Node* v = override->find("dialer-proxy"); v != nullptr) {
        if (const auto to = renamed(v)) rename(*v, *to);
      }
    }
  }
  return renames.pairs();
}

namespace {

// Letters, numbers and punctuation (Unicode categories L, N, P) are kept by LooseKey.
bool keptCategory(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// The same for ASCII, looked up: 0 drops the byte, else the byte to keep (lower case).
struct AsciiTable {
  char kept[128];
  AsciiTable() {
    for (int c = 0; c < 128; ++c) {
      kept[c] = keptCategory(c) ? static_cast<char>(utf8proc_tolower(c)) : '\0';
    }
  }
};
const AsciiTable kAscii;

}  // namespace

std::string detail::LooseKey(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  auto keep = [&](auto append) {
    if (pendingSpace && !out.empty()) out.push_back(' ');
    pendingSpace = false;
    append();
  };
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      s.remove_prefix(1);
      if (const char k = kAscii.kept[c]; k != '\0') {
        keep([&] { out.push_back(k); });
      } else {
        pendingSpace = true;
      }
      continue;
    }
    const auto d = text::decodeRune(s);
    s.remove_prefix(d.width);
    const auto cp = static_cast<utf8proc_int32_t>(d.rune);
    if (keptCategory(cp)) {
      keep([&] { text::appendRune(out, static_cast<char32_t>(utf8proc_tolower(cp))); });
    } else {
      pendingSpace = true;
    }
  }
  return out;
}

std::string_view detail::NameIndex::keyOf(std::string_view name, int k, std::deque<std::string>& store) {
  if (k == 1) return store.emplace_back(LooseKey(name));
  const std::string_view stripped = name.substr(0, stripTagLength(name));
  // Without tags the name is itself, and so is its loose key.
  return k == 0 ? stripped : std::string_view(store.emplace_back(LooseKey(stripped)));
}

detail::NameIndex::NameIndex(const std::vector<std::string>& names)
    : NameIndex(std::vector<std::string_view>(names.begin(), names.end())) {}

detail::NameIndex::NameIndex(std::vector<std::string_view> names) : names_(std::move(names)) {}

namespace {
bool keyBefore(const std::pair<std::string_view, std::string_view>& a,
               const std::pair<std::string_view, std::string_view>& b) {
  return a.first < b.first;
}
}  // namespace

void detail::NameIndex::add(std::string_view name) {
  names_.push_back(name);
  if (originals_ != nullptr) {
    originals_->add(name);
    current_.emplace(name, name);
  }
  if (!set_.empty()) set_[name] = true;
  for (int k = 0; k < kKeys; ++k) {
    if (!rowBuilt_[k] && !built_[k]) continue;
    const std::string_view key = keyOf(name, k, store_);
    if (rowBuilt_[k]) rows_[k].push_back(key);
    if (built_[k]) {
      auto& index = byKey_[k];
      const std::pair entry(key, name);
      index.insert(std::upper_bound(index.begin(), index.end(), entry, keyBefore), entry);
    }
  }
}

bool detail::NameIndex::contains(std::string_view name) const {
  if (set_.empty()) {
    if (++asked_ <= kScans || names_.empty())
      return std::find(names_.begin(), names_.end(), name) != names_.end();
    set_ = ViewMap<bool>(names_.size());
    for (const std::string_view n : names_) set_[n] = true;
  }
  return set_.contains(name);
}

const std::vector<std::string_view>& detail::NameIndex::keyRow(int k) const {
  if (!rowBuilt_[k]) {
    auto& row = rows_[k];
    row.reserve(names_.size());
    if (k == 2) {
      // From the other two rows: a name without tags has the loose key it already has.
      const auto& stripped = keyRow(0);
      const auto& loose = keyRow(1);
      for (std::size_t i = 0; i < names_.size(); ++i) {
        row.push_back(stripped[i].size() == names_[i].size()
                          ? loose[i]
                          : std::string_view(store_.emplace_back(LooseKey(stripped[i]))));
      }
    } else {
      for (const std::string_view name : names_) row.push_back(keyOf(name, k, store_));
    }
    rowBuilt_[k] = true;
  }
  return rows_[k];
}

const detail::NameIndex::KeyIndex& detail::NameIndex::byKey(int k) const {
  if (!built_[k]) {
    const auto& row = keyRow(k);
    auto& index = byKey_[k];
    index.reserve(names_.size());
    for (std::size_t i = 0; i < names_.size(); ++i) index.emplace_back(row[i], names_[i]);
    std::sort(index.begin(), index.end(), keyBefore);
    built_[k] = true;
  }
  return byKey_[k];
}

void detail::NameIndex::setOriginals(const Renames& renames) {
  if (!renames.empty()) renames_ = &renames;
}

// The index of the names as the subscription gave them, made when first asked: most typed
// names mean a name as it is now.
const detail::NameIndex& detail::NameIndex::originals() const {
  if (originals_ == nullptr) {
    std::unordered_map<std::string_view, std::string_view> before;
    before.reserve(renames_->size());
    for (std::size_t i = 0; i < renames_->size(); ++i) before.emplace(renames_->now(i), renames_->was(i));
    std::vector<std::string_view> names;
    names.reserve(names_.size());
    for (const std::string_view n : names_) {
      const auto it = before.find(n);
      const std::string_view was = it == before.end() ? n : it->second;
      names.push_back(was);
      current_.emplace(was, n);
    }
    originals_ = std::make_unique<NameIndex>(std::move(names));
  }
  return *originals_;
}

std::string detail::NameIndex::resolve(std::string_view typed, const Filter* within) const {
  bool ambiguous = false;
  std::string found = resolveHere(typed, within, ambiguous);
  if (!found.empty() || ambiguous || renames_ == nullptr) return found;
  // The name as the subscription wrote it, before its tags were stripped.
  const auto now = [&](std::string_view was) {
    const auto it = current_.find(was);
    return it == current_.end() ? was : it->second;
  };
  const Filter byNow = [&](std::string_view was) { return within == nullptr || (*within)(now(was)); };
  bool again = false;
  const std::string was = originals().resolveHere(typed, &byNow, again);
  return was.empty() ? std::string() : std::string(now(was));
}

std::string detail::NameIndex::resolveHere(std::string_view typed, const Filter* within,
                                           bool& ambiguous) const {
  ambiguous = false;
  if (contains(typed) && (within == nullptr || (*within)(typed))) return std::string(typed);
  // Without tags, then loosely, then loosely without tags; an ambiguous key ends the search.
  const bool indexed = ++resolved_ > kKeyScans;
  std::deque<std::string> typedKeys;
  std::vector<std::string_view> seen;
  for (int k = 0; k < kKeys; ++k) {
    const std::string_view want = keyOf(typed, k, typedKeys);
    if (want.empty()) continue;
    // Every listing of a name counts, so a name listed twice is ambiguous; within a filter,
    // each name counts once. A second match ends the search.
    int matches = 0;
    std::string_view found;
    seen.clear();
    auto consider = [&](std::string_view name) {
      if (within != nullptr) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end() || !(*within)(name)) return;
        seen.push_back(name);
      }
      ++matches;
      found = name;
    };
    if (indexed) {
      const auto& index = byKey(k);
      const auto [first, last] =
          std::equal_range(index.begin(), index.end(), std::pair(want, std::string_view()), keyBefore);
      for (auto it = first; it != last && matches < 2; ++it) consider(it->second);
    } else {
      const auto& row = keyRow(k);
      for (std::size_t i = 0; i < row.size() && matches < 2; ++i) {
        if (row[i] == want) consider(names_[i]);
      }
    }
    if (matches > 1) {
      ambiguous = true;
      return {};
    }
    if (matches == 1) return std::string(found);
  }
  return {};
}

std::string ResolveName(std::string_view typed, const std::vector<std::string>& candidates) {
  return detail::NameIndex(candidates).resolve(typed);
}

void Renames::add(std::string_view now, std::string_view was) {
  Entry e{};
  e.wasAt = static_cast<std::uint32_t>(text_.size());
  e.wasLen = static_cast<std::uint32_t>(was.size());
  text_ += was;
  if (was.starts_with(now)) {
    e.nowAt = e.wasAt;  // a base name is the start of the name
  } else {
    e.nowAt = static_cast<std::uint32_t>(text_.size());
    text_ += now;
  }
  e.nowLen = static_cast<std::uint32_t>(now.size());
  entries_.push_back(e);
}

std::string ResolveName(std::string_view typed, const std::vector<std::string>& candidates,
                        const Renames& renamed) {
  detail::NameIndex index(candidates);
  index.setOriginals(renamed);
  return index.resolve(typed);
}

bool Tagged(std::string_view profile) {
  return profile.starts_with("# flag=tags");
}

}  // namespace tavo::patch
