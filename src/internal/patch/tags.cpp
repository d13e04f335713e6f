// Operator tags and name matching.
//
// Node names are written as a base name with non-Latin characters (a flag, a Chinese place)
// followed by Latin words, the operator's tags: "🇭🇰 香港 01 IPLC Netflix". Stripping keeps the
// base name when it is unambiguous, and every place a user types a node name goes through
// ResolveName, which finds the node with or without tags, in another case or without emoji.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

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

std::string StripTag(std::string_view name) {
  // The tail's last word is the name's last word, after its last space, and it starts with a
  // Latin letter: names whose last word starts with a digit, a symbol or an ASCII character
  // that is no letter (most stripped names end in a number) need no pattern match.
  const std::size_t space = name.rfind(' ');
  if (space == std::string_view::npos || space + 1 == name.size()) return std::string(name);
  const auto first = static_cast<unsigned char>(name[space + 1]);
  if (first < 0x80 && !((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return std::string(name);
  re2::StringPiece input(name.data(), name.size());
  re2::StringPiece tail;
  if (!tagTail().Match(input, 0, input.size(), RE2::UNANCHORED, &tail, 1)) return std::string(name);
  const auto start = static_cast<std::size_t>(tail.data() - name.data());
  if (start == 0) return std::string(name);
  if (RE2::FullMatch(tail, unitTail())) return std::string(name);
  const std::string_view base = name.substr(0, start);
  if (!RE2::PartialMatch(re2::StringPiece(base.data(), base.size()), foreignChar())) return std::string(name);
  return std::string(base);
}

namespace {

// The renames of tagRenames, kept with the node names in profile order. Group members are
// mostly listed in that order, so a lookup first compares the name that follows the last one
// found, and hashes only when that is not it.
class RenameTable {
 public:
  explicit RenameTable(const yaml::Node& cfg) : names_(proxyNames(cfg)) {
    bases_.reserve(names_.size());
    std::unordered_map<std::string_view, int> count;
    for (const std::string& n : names_) {
      bases_.push_back(StripTag(n));
      if (bases_.back() != n) ++count[bases_.back()];
    }
    to_.assign(names_.size(), nullptr);
    if (count.empty()) return;
    std::unordered_set<std::string_view> taken(names_.begin(), names_.end());
    std::vector<std::string> groupNames;
    if (const yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
      for (const yaml::Node& g : groups->items) {
        if (g.isMap()) groupNames.push_back(yaml::textForm(g.find("name")));
      }
    }
    taken.insert(groupNames.begin(), groupNames.end());
    // A base must be unique: a name listed twice counts its base twice and keeps its tags.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      const std::string& base = bases_[i];
      if (base == names_[i] || count[base] != 1 || taken.contains(base)) continue;
      to_[i] = &base;
      ++renamed_;
    }
  }
  RenameTable(const RenameTable&) = delete;
  RenameTable& operator=(const RenameTable&) = delete;

  bool empty() const { return renamed_ == 0; }

  // The new name of a node name, or nullptr when it keeps its name.
  const std::string* find(std::string_view name) {
    if (next_ < names_.size() && names_[next_] == name) return to_[next_++];
    if (at_.empty()) {
      at_.reserve(names_.size());
      for (std::size_t i = 0; i < names_.size(); ++i) at_.emplace(names_[i], i);
    }
    const auto it = at_.find(name);
    if (it == at_.end()) return nullptr;
    next_ = it->second + 1;
    return to_[it->second];
  }
  // The next lookup starts at the first node (a group's list begins).
  void restart() { next_ = 0; }

  std::map<std::string, std::string> sorted() const {
    std::map<std::string, std::string> out;
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (to_[i] != nullptr) out.emplace(names_[i], *to_[i]);
    }
    return out;
  }

 private:
  std::vector<std::string> names_;  // the node names, in profile order
  std::vector<std::string> bases_;  // each name without its tags
  std::vector<const std::string*> to_;  // names_[i]'s new name (one of bases_), or nullptr
  std::unordered_map<std::string_view, std::size_t> at_;  // name -> its first place, made on the first miss
  std::size_t renamed_ = 0;
  std::size_t next_ = 0;
};

// The rule types whose target is their last field.
bool lastFieldTarget(std::string_view upperType) {
  return upperType == "AND" || upperType == "OR" || upperType == "NOT" || upperType == "SUB-RULE" ||
         upperType == "DOMAIN-REGEX" || upperType == "PROCESS-NAME-REGEX" || upperType == "PROCESS-PATH-REGEX";
}

}  // namespace

std::map<std::string, std::string> tagRenames(const yaml::Node& cfg) { return RenameTable(cfg).sorted(); }

void stripTags(yaml::Node& cfg) {
  RenameTable renames(cfg);
  if (renames.empty()) return;
  auto renamed = [&](const yaml::Node* v) -> const std::string* {
    if (v == nullptr) return nullptr;
    return v->isText() ? renames.find(std::string_view(v->text)) : renames.find(yaml::textForm(v));
  };
  // A base name is the start of the tagged name, so the text is cut where it stands (a view
  // into the profile stays one) rather than copied.
  auto rename = [](yaml::Node& n, const std::string& to) {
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
        if (const std::string* to = renamed(v)) rename(*v, *to);
      }
    }
  }
  if (yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
    for (yaml::Node& g : groups->items) {
      yaml::Node* members = g.isMap() ? g.find("proxies") : nullptr;
      if (members == nullptr || !members->isSeq()) continue;
      renames.restart();
      for (yaml::Node& m : members->items) {
        const std::string* to = renamed(&m);
        if (to == nullptr) continue;
        rename(m, *to);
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
      detail::splitViews(r.text, fields);
      const std::string type = detail::upper(text::trimSpace(fields[0]));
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
      const std::string* to = renames.find(old);
      if (to == nullptr) continue;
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

std::string LooseKey(std::string_view s) {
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

detail::KeyCache::Keys& detail::KeyCache::entry(std::string_view name) {
  auto it = keys_.find(name);
  if (it == keys_.end()) it = keys_.emplace(std::string(name), Keys{}).first;
  return it->second;
}

const std::string& detail::KeyCache::key(Keys& keys, int k, std::string_view name) {
  if (!keys.known[k]) {
    switch (k) {
      case 0:
        keys.value[0] = StripTag(name);
        break;
      case 1:
        keys.value[1] = LooseKey(name);
        break;
      default: {
        const std::string& stripped = key(keys, 0, name);
        keys.value[2] = stripped == name ? key(keys, 1, name) : LooseKey(stripped);
      }
    }
    keys.known[k] = true;
  }
  return keys.value[k];
}

detail::NameIndex::NameIndex(const std::vector<std::string>& names, KeyCache* cache)
    : cache_(cache != nullptr ? cache : &own_) {
  count_.reserve(names.size());
  for (const std::string& n : names) {
    if (count_[n]++ == 0) distinct_.push_back(n);
  }
}

namespace {
bool keyBefore(const std::pair<std::string_view, std::string_view>& a,
               const std::pair<std::string_view, std::string_view>& b) {
  return a.first < b.first;
}
}  // namespace

const detail::NameIndex::KeyIndex& detail::NameIndex::byKey(int k) const {
  if (!built_[k]) {
    auto& index = byKey_[k];
    index.reserve(distinct_.size());
    // The cache keeps each key in place once made, so a view of it stays valid.
    for (std::size_t i = 0; i < distinct_.size(); ++i) index.emplace_back(key(i, k), distinct_[i]);
    std::sort(index.begin(), index.end(), keyBefore);
    built_[k] = true;
  }
  return byKey_[k];
}

detail::KeyCache::Keys& detail::NameIndex::keysOf(std::size_t i) const {
  if (keysOf_.empty()) {
    keysOf_.reserve(distinct_.size());
    for (std::string_view name : distinct_) keysOf_.push_back(&cache_->entry(name));
  }
  return *keysOf_[i];
}

std::string detail::NameIndex::resolve(std::string_view typed, const Filter* within) const {
  if (count_.contains(typed) && (within == nullptr || (*within)(typed))) return std::string(typed);
  // Without tags, then loosely, then loosely without tags; an ambiguous key ends the search.
  // The first few names are looked for by a scan of the cached keys; an index by key pays
  // for itself only when many names are resolved against the same candidates.
  const bool indexed = ++resolved_ > kScans;
  for (int k = 0; k < KeyCache::kKeys; ++k) {
    const std::string want = cache_->key(k, typed);
    if (want.empty()) continue;
    int matches = 0;
    std::string_view found;
    auto consider = [&](std::string_view name) {
      if (within != nullptr && !(*within)(name)) return;
      matches += within != nullptr ? 1 : count_.at(name);
      found = name;
    };
    if (indexed) {
      const auto& index = byKey(k);
      const auto [first, last] =
          std::equal_range(index.begin(), index.end(), std::pair(std::string_view(want), std::string_view()), keyBefore);
      for (auto it = first; it != last; ++it) consider(it->second);
    } else {
      for (std::size_t i = 0; i < distinct_.size(); ++i) {
        if (key(i, k) == want) consider(distinct_[i]);
      }
    }
    if (matches > 1) return {};
    if (matches == 1) return std::string(found);
  }
  return {};
}

std::string ResolveName(std::string_view typed, const std::vector<std::string>& candidates) {
  return detail::NameIndex(candidates).resolve(typed);
}

bool Tagged(std::string_view profile) { return profile.starts_with("# flag=tags"); }

}  // namespace tavo::patch
