// Operator tags and name matching.
//
// Node names are written as a base name with non-Latin characters (a flag, a Chinese place)
// followed by Latin words, the operator's tags: "🇭🇰 香港 01 IPLC Netflix". Stripping keeps the
// base name when it is unambiguous, and every place a user types a node name goes through
// ResolveName, which finds the node with or without tags, in another case or without emoji.
#include <re2/re2.h>
#include <utf8proc.h>

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"

namespace tavo::patch {
namespace {

// Compiled once at start; RE2 gives the leftmost-first matching and the Unicode script
// classes these patterns need.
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

[[maybe_unused]] const bool kPatternsReady = [] {
  // Build the patterns at program start, as the module's constants.
  (void)tagTail();
  (void)foreignChar();
  (void)unitTail();
  return true;
}();

}  // namespace

std::string StripTag(std::string_view name) {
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

std::map<std::string, std::string> tagRenames(const yaml::Node& cfg) {
  const std::vector<std::string> names = proxyNames(cfg);
  detail::TextSet taken(names.begin(), names.end());
  if (const yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
    for (const yaml::Node& g : groups->items) {
      if (g.isMap()) taken.insert(yaml::textForm(g.find("name")));
    }
  }
  std::vector<std::string> bases;
  bases.reserve(names.size());
  detail::TextMap<int> count;
  for (const std::string& n : names) {
    bases.push_back(StripTag(n));
    if (bases.back() != n) ++count[bases.back()];
  }
  std::map<std::string, std::string> renames;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& base = bases[i];
    if (base == names[i] || count[base] != 1 || taken.contains(base)) continue;
    renames.emplace(names[i], base);
  }
  return renames;
}

void stripTags(yaml::Node& cfg) {
  const auto ordered = tagRenames(cfg);
  if (ordered.empty()) return;
  const detail::TextMap<std::string> renames(ordered.begin(), ordered.end());
  auto renamed = [&](const yaml::Node* v) -> const std::string* {
    if (v == nullptr) return nullptr;
    const auto it = v->isText() ? renames.find(std::string_view(v->text)) : renames.find(yaml::textForm(v));
    return it == renames.end() ? nullptr : &it->second;
  };
  if (yaml::Node* proxies = cfg.find("proxies"); proxies != nullptr && proxies->isSeq()) {
    for (yaml::Node& p : proxies->items) {
      if (!p.isMap()) continue;
      for (const char* key : {"name", "dialer-proxy"}) {
        if (const std::string* to = renamed(p.find(key))) p.set(key, yaml::Node::string(*to));
      }
    }
  }
  if (yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
    for (yaml::Node& g : groups->items) {
      yaml::Node* members = g.isMap() ? g.find("proxies") : nullptr;
      if (members == nullptr || !members->isSeq()) continue;
      for (yaml::Node& m : members->items) {
        if (const std::string* to = renamed(&m)) m = yaml::Node::string(*to);
      }
    }
  }
  if (yaml::Node* rules = cfg.find("rules"); rules != nullptr && rules->isSeq()) {
    std::vector<std::string_view> fields;
    for (yaml::Node& r : rules->items) {
      if (!r.isText()) continue;
      detail::splitViews(r.text, fields);
      const std::size_t target = detail::equalFold(text::trimSpace(fields[0]), "MATCH") ? 1 : 2;
      if (target >= fields.size()) continue;
      const auto it = renames.find(text::trimSpace(fields[target]));
      if (it == renames.end()) continue;
      std::string line;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i != 0) line.push_back(',');
        line += i == target ? std::string_view(it->second) : fields[i];
      }
      r.text = std::move(line);
    }
  }
}

std::string LooseKey(std::string_view s) {
  std::string out;
  bool pendingSpace = false;
  while (!s.empty()) {
    const auto d = text::decodeRune(s);
    s.remove_prefix(d.width);
    const auto cp = static_cast<utf8proc_int32_t>(d.rune);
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
        if (pendingSpace && !out.empty()) out.push_back(' ');
        pendingSpace = false;
        text::appendRune(out, static_cast<char32_t>(utf8proc_tolower(cp)));
        break;
      default:
        pendingSpace = true;
    }
  }
  return out;
}

const detail::NameKeys::Keys& detail::NameKeys::keysOf(std::string_view name) {
  if (auto it = cache_.find(name); it != cache_.end()) return it->second;
  Keys k;
  k.strip = StripTag(name);
  k.loose = LooseKey(name);
  k.looseStrip = k.strip == name ? k.loose : LooseKey(k.strip);
  return cache_.emplace(std::string(name), std::move(k)).first->second;
}

std::string detail::NameKeys::resolve(std::string_view typed, const std::vector<std::string_view>& candidates) {
  for (std::string_view c : candidates) {
    if (c == typed) return std::string(c);
  }
  // Without tags, then loosely, then loosely without tags; an ambiguous key ends the search.
  const Keys want = keysOf(typed);
  for (std::string Keys::*key : {&Keys::strip, &Keys::loose, &Keys::looseStrip}) {
    if ((want.*key).empty()) continue;
    const std::string_view* found = nullptr;
    for (const std::string_view& c : candidates) {
      if (keysOf(c).*key != want.*key) continue;
      if (found != nullptr) return {};
      found = &c;
    }
    if (found != nullptr) return std::string(*found);
  }
  return {};
}

std::string ResolveName(std::string_view typed, const std::vector<std::string>& candidates) {
  const std::vector<std::string_view> views(candidates.begin(), candidates.end());
  detail::NameKeys keys;
  return keys.resolve(typed, views);
}

bool Tagged(std::string_view profile) { return profile.starts_with("# flag=tags"); }

}  // namespace tavo::patch
