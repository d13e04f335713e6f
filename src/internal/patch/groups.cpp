// The members of a proxy group as the core lists them: from "proxies", "use" and the
// include-all switches, picked by "filter" and dropped by "exclude-filter" and "exclude-type".
//
// The core compiles its name patterns with a backtracking engine (look-ahead included). RE2
// reads most of them the same way and in linear time; the patterns RE2 refuses for their
// look-ahead go to the standard library's ECMAScript engine, which has look-ahead too, under a
// time budget. A pattern neither can read, or a name the budget no longer covers, leaves the
// answer unknown, and callers take the side that changes nothing.
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/patch/detail.h"
#include "internal/patch/patch.h"
#include "platform/text/text.h"

namespace tavo::patch::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Names and patterns longer than these are not given to the backtracking engine, whose depth
// of recursion grows with the text.
constexpr std::size_t kMaxBacktrackName = 256;
constexpr std::size_t kMaxBacktrackPattern = 2048;
// Unbounded repeats (*, +, {n,}) make a backtracking match cost the name's length to their
// number; a repeat of a group that can itself match in more than one way costs far more. The
// patterns of real profiles need two or three of the first and none of the second.
constexpr int kMaxUnboundedRepeats = 3;

// Whether the backtracking engine matches the pattern in bounded time: no repeated group that
// holds a repeat or an alternation outside its look-arounds (which match once and are not
// tried again), no repeated look-around, and few unbounded repeats.
bool tame(std::string_view pattern) {
  struct Open {
    bool look = false, repeats = false, alternates = false;
  };
  std::vector<Open> open(1);
  int unbounded = 0;
  bool lastWasLook = false;  // the atom just closed is a look-around
  bool lastWasGroup = false;
  Open closed;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    const bool quant = c == '*' || c == '+' || c == '?' || c == '{';
    if (quant) {
      if (c == '?' && i > 0 &&
          (pattern[i - 1] == '*' || pattern[i - 1] == '+' || pattern[i - 1] == '?' ||
           pattern[i - 1] == '}')) {
        continue;  // lazy
      }
      bool bounded = c == '?';
      if (c == '{') {
        const std::size_t end = pattern.find('}', i);
        if (end == std::string_view::npos) return false;
        bounded = pattern.substr(i, end - i).find(',') == std::string_view::npos || pattern[end - 1] != ',';
        i = end;
      }
      if (!bounded && ++unbounded > kMaxUnboundedRepeats) return false;
      if (lastWasGroup && (lastWasLook || closed.repeats || closed.alternates)) return false;
      open.back().repeats = true;
      lastWasGroup = false;
      continue;
    }
    lastWasGroup = false;
    switch (c) {
      case '\\':
        ++i;
        break;
      case '[':
        for (++i; i < pattern.size() && pattern[i] != ']'; ++i) {
          if (pattern[i] == '\\') ++i;
        }
        break;
      case '(': {
        Open g;
        g.look = pattern.substr(i + 1).starts_with("?=") || pattern.substr(i + 1).starts_with("?!");
        open.push_back(g);
        if (pattern.substr(i + 1).starts_with("?")) i += 2;
        break;
      }
      case ')':
        if (open.size() < 2) return false;
        closed = open.back();
        open.pop_back();
        lastWasGroup = true;
        lastWasLook = closed.look;
        if (!closed.look) {
          open.back().repeats = open.back().repeats || closed.repeats;
          open.back().alternates = open.back().alternates || closed.alternates;
        }
        break;
      case '|':
        open.back().alternates = true;
        break;
      default:
        break;
    }
  }
  return true;
}

// How an ECMAScript reading of a pattern meant for the core's engine can differ: flags other
// than one leading (?i), look-behind, named groups and Unicode classes are left unknown.
std::optional<std::pair<std::string, bool>> ecmaForm(std::string_view pattern) {
  bool icase = false;
  if (pattern.starts_with("(?i)")) {
    icase = true;
    pattern.remove_prefix(4);
  }
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      if (e == 'p' || e == 'P' || e == 'A' || e == 'z' || e == 'Z' || e == 'G' || e == 'k')
        return std::nullopt;
      if (e == ' ') {
        out.push_back(' ');
      } else {
        out.push_back(c);
        out.push_back(e);
      }
      ++i;
      continue;
    }
    if (c == '(' && i + 1 < pattern.size() && pattern[i + 1] == '?') {
      const std::string_view rest = pattern.substr(i + 2);
      if (!rest.starts_with(':') && !rest.starts_with('=') && !rest.starts_with('!')) return std::nullopt;
    }
    out.push_back(c);
  }
  return std::pair{std::move(out), icase};
}

}  // namespace

NamePattern::NamePattern(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (re->ok()) {
    re2_ = std::move(re);
    return;
  }
  if (pattern.size() > kMaxBacktrackPattern) return;
  const auto form = ecmaForm(pattern);
  if (!form || !tame(form->first)) return;
  try {
    auto flags = std::regex::ECMAScript | std::regex::optimize;
    if (form->second) flags |= std::regex::icase;
    ecma_ = std::make_shared<std::regex>(form->first, flags);
  } catch (const std::regex_error&) {
    ecma_.reset();
  }
}

std::optional<bool> NamePattern::match(std::string_view name, MatchBudget& budget) const {
  if (re2_ != nullptr) return RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), *re2_);
  if (ecma_ == nullptr || name.size() > kMaxBacktrackName || budget.spent()) return std::nullopt;
  const auto t0 = Clock::now();
  bool found = false;
  try {
    found = std::regex_search(name.begin(), name.end(), *ecma_);
  } catch (const std::regex_error&) {
    budget.charge(Clock::now() - t0);
    return std::nullopt;
  }
  budget.charge(Clock::now() - t0);
  return found;
}

NameFilter::NameFilter(std::string_view spec) {
  if (spec.empty()) return;
  for (const std::string_view pattern : text::split(spec, '`')) patterns_.emplace_back(pattern);
}

std::optional<bool> NameFilter::any(std::string_view name, MatchBudget& budget) const {
  bool unknown = false;
  for (const NamePattern& p : patterns_) {
    const auto m = p.match(name, budget);
    if (!m) {
      unknown = true;
    } else if (*m) {
      return true;
    }
  }
  if (unknown) return std::nullopt;
  return false;
}

std::string_view proxyTypeWord(std::string_view yamlType) {
  static const std::unordered_map<std::string_view, std::string_view> kWords = {
      {"ss", "Shadowsocks"},
      {"ssr", "ShadowsocksR"},
      {"socks5", "Socks5"},
      {"http", "Http"},
      {"vmess", "Vmess"},
      {"vless", "Vless"},
      {"snell", "Snell"},
      {"trojan", "Trojan"},
      {"hysteria", "Hysteria"},
      {"hysteria2", "Hysteria2"},
      {"wireguard", "WireGuard"},
      {"tuic", "Tuic"},
      {"direct", "Direct"},
      {"reject", "Reject"},
      {"dns", "Dns"},
      {"ssh", "Ssh"},
      {"mieru", "Mieru"},
      {"anytls", "AnyTLS"},
      {"pass", "Pass"},
      {"reject-drop", "RejectDrop"},
  };
  const auto it = kWords.find(yamlType);
  return it == kWords.end() ? std::string_view() : it->second;
}

bool isServerType(std::string_view yamlType) {
  const std::string t = text::asciiLower(text::trimSpace(yamlType));
  return t != "direct" && t != "dns" && t != "reject" && t != "reject-drop" && t != "pass" &&
         t != "compatible";
}

namespace {

std::string_view groupTypeWord(std::string_view yamlType) {
  if (yamlType == "select") return "Selector";
  if (yamlType == "url-test") return "URLTest";
  if (yamlType == "fallback") return "Fallback";
  if (yamlType == "load-balance") return "LoadBalance";
  if (yamlType == "relay") return "Relay";
  return yamlType;
}

// An "exclude-type" value: type words between '|'.
std::vector<std::string> typeList(std::string_view s) {
  const std::vector<std::string_view> parts = text::split(s, '|');
  return {parts.begin(), parts.end()};
}

bool flagOn(const yaml::Node* n) {
  if (n == nullptr) return false;
  const std::string t = text::asciiLower(yaml::textForm(n));
  return t == "true" || t == "1";
}

}  // namespace

GroupShape::GroupShape(const yaml::Node& group)
    : filter(yaml::textForm(group.find("filter"))),
      excludeFilter(yaml::textForm(group.find("exclude-filter"))),
      excludeTypes(),
      includeProxies(false),
      includeProviders(false) {
  const bool all = flagOn(group.find("include-all"));
  includeProxies = all || flagOn(group.find("include-all-proxies"));
  includeProviders = all || flagOn(group.find("include-all-providers"));
  const std::string types = yaml::textForm(group.find("exclude-type"));
  if (!types.empty()) excludeTypes = typeList(types);
  use = yaml::texts(group.find("use"));
}

bool GroupShape::plain() const {
  return !includeProxies && !includeProviders && filter.empty() && excludeFilter.empty() &&
         excludeTypes.empty() && use.empty();
}

bool GroupShape::excludedType(std::string_view word) const {
  return std::any_of(excludeTypes.begin(), excludeTypes.end(),
                     [&](const std::string& t) { return text::equalFold(t, word); });
}

std::optional<bool> GroupShape::dropped(std::string_view name, std::string_view word,
                                        MatchBudget& budget) const {
  if (!excludeTypes.empty() && excludedType(word)) return true;
  if (excludeFilter.empty()) return false;
  return excludeFilter.any(name, budget);
}

CoreNames::CoreNames(const yaml::Node& cfg) {
  if (const yaml::Node* proxies = cfg.find("proxies"); proxies != nullptr && proxies->isSeq()) {
    for (const yaml::Node& p : proxies->items) {
      if (!p.isMap()) continue;
      std::string name = yaml::textForm(p.find("name"));
      if (name.empty()) continue;
      const std::string type = yaml::textForm(p.find("type"));
      Entry& e = words_[name];
      e.word = std::string(proxyTypeWord(type));
      e.server = isServerType(type);
      e.proxy = true;
      sorted_.push_back(std::move(name));
    }
  }
  std::sort(sorted_.begin(), sorted_.end());
  if (const yaml::Node* groups = cfg.find("proxy-groups"); groups != nullptr && groups->isSeq()) {
    for (const yaml::Node& g : groups->items) {
      if (!g.isMap()) continue;
      const std::string name = yaml::textForm(g.find("name"));
      if (name.empty() || words_.contains(name)) continue;
      words_[name].word = std::string(groupTypeWord(yaml::textForm(g.find("type"))));
    }
  }
  for (const auto& [name, word] : {std::pair{"DIRECT", "Direct"},
                                   {"REJECT", "Reject"},
                                   {"REJECT-DROP", "RejectDrop"},
                                   {"PASS", "Pass"},
                                   {"COMPATIBLE", "Compatible"}}) {
    if (!words_.contains(name)) words_[name].word = word;
  }
  // Providers: the core takes them by name in sorted order. Only an inline provider's proxies
  // are known before the core loads it.
  if (const yaml::Node* providers = cfg.find("proxy-providers"); providers != nullptr && providers->isMap()) {
    for (const yaml::Entry& e : providers->entries) {
      Provider pd;
      pd.name = e.key.str();
      if (e.value.isMap() && yaml::textForm(e.value.find("type")) == "inline") pd.known = true;
      if (pd.known) readInline(e.value, pd);
      providers_.push_back(std::move(pd));
    }
  }
  std::sort(providers_.begin(), providers_.end(),
            [](const Provider& a, const Provider& b) { return a.name < b.name; });
}

void CoreNames::readInline(const yaml::Node& spec, Provider& pd) {
  const NameFilter filter(yaml::textForm(spec.find("filter")));
  const NameFilter exclude(yaml::textForm(spec.find("exclude-filter")));
  const std::string types = yaml::textForm(spec.find("exclude-type"));
  const std::vector<std::string> excluded = types.empty() ? std::vector<std::string>() : typeList(types);
  std::string prefix, suffix;
  if (const yaml::Node* o = spec.find("override"); o != nullptr && o->isMap()) {
    prefix = yaml::textForm(o->find("additional-prefix"));
    suffix = yaml::textForm(o->find("additional-suffix"));
  }
  const yaml::Node* payload = spec.find("payload");
  if (payload == nullptr || !payload->isSeq()) return;
  for (const yaml::Node& p : payload->items) {
    if (!p.isMap()) continue;
    const std::string name = yaml::textForm(p.find("name"));
    const std::string type = yaml::textForm(p.find("type"));
    if (!filter.empty()) {
      const auto m = filter.any(name, budget_);
      if (!m) pd.known = false;
      if (!m.value_or(true)) continue;
    }
    if (!exclude.empty()) {
      const auto m = exclude.any(name, budget_);
      if (!m) pd.known = false;
      if (m.value_or(false)) continue;
    }
    const std::string_view word = proxyTypeWord(type);
    if (std::any_of(excluded.begin(), excluded.end(),
                    [&](const std::string& t) { return text::equalFold(t, word); }))
      continue;
    pd.proxies.push_back({prefix + name + suffix, std::string(word), isServerType(type)});
  }
}

const CoreNames::Entry* CoreNames::find(std::string_view name) const {
  const auto it = words_.find(std::string(name));
  return it == words_.end() ? nullptr : &it->second;
}

bool CoreNames::isInlineNonServer(std::string_view name) const {
  const Entry* e = find(name);
  return e != nullptr && e->proxy && !e->server;
}

CoreNames::Members CoreNames::members(const yaml::Node& group, const GroupShape& shape) {
  Members out;
  struct Item {
    std::string name;
    std::string_view word;
  };
  auto wordOf = [&](std::string_view name) {
    const Entry* e = find(name);
    return e == nullptr ? std::string_view() : std::string_view(e->word);
  };
  std::vector<std::string> explicitNames = yaml::texts(group.find("proxies"));
  std::vector<std::string> use = shape.use;
  if (shape.includeProviders) {
    use.clear();
    for (const Provider& pd : providers_) use.push_back(pd.name);
  }
  if (shape.includeProxies) {
    if (!shape.filter.empty()) {
      // Every pattern that matches lists the name once more.
      for (const std::string& p : sorted_) {
        for (std::size_t k = 0; k < shape.filter.size(); ++k) {
          const auto m = shape.filter.at(k).match(p, budget_);
          if (!m) out.complete = false;
          if (m.value_or(false)) explicitNames.push_back(p);
        }
      }
    } else {
      explicitNames.insert(explicitNames.end(), sorted_.begin(), sorted_.end());
    }
    if (explicitNames.empty() && use.empty()) explicitNames.emplace_back("COMPATIBLE");
  }
  // The group's own list comes first and is not filtered; then each provider, filtered.
  std::vector<std::vector<Item>> lists;
  if (!explicitNames.empty()) {
    std::vector<Item>& own = lists.emplace_back();
    for (std::string& n : explicitNames) {
      const std::string_view w = wordOf(n);
      own.push_back({std::move(n), w});
    }
  }
  for (const std::string& u : use) {
    const auto pd =
        std::find_if(providers_.begin(), providers_.end(), [&](const Provider& p) { return p.name == u; });
    std::vector<Item>& list = lists.emplace_back();
    if (pd == providers_.end()) continue;
    if (!pd->known) out.complete = false;
    std::vector<bool> taken(pd->proxies.size(), false);
    auto take = [&](std::size_t i) {
      if (taken[i]) return;
      for (std::size_t j = 0; j < i; ++j) {
        if (taken[j] && pd->proxies[j].name == pd->proxies[i].name) return;
      }
      taken[i] = true;
      list.push_back({pd->proxies[i].name, pd->proxies[i].word});
    };
    if (shape.filter.empty()) {
      for (std::size_t i = 0; i < pd->proxies.size(); ++i)
        list.push_back({pd->proxies[i].name, pd->proxies[i].word});
      continue;
    }
    for (std::size_t k = 0; k < shape.filter.size(); ++k) {
      for (std::size_t i = 0; i < pd->proxies.size(); ++i) {
        const auto m = shape.filter.at(k).match(pd->proxies[i].name, budget_);
        if (!m) out.complete = false;
        if (m.value_or(false)) take(i);
      }
    }
  }
  std::vector<Item> all;
  for (auto& l : lists) std::move(l.begin(), l.end(), std::back_inserter(all));
  if (lists.size() > 1 && shape.filter.size() > 1) {
    // Several patterns over several lists: ordered by the pattern that picks them, each name
    // once, the names no pattern picks at the end.
    std::vector<Item> ordered;
    std::vector<bool> placed(all.size(), false);
    TextSet seen;
    for (std::size_t k = 0; k < shape.filter.size(); ++k) {
      for (std::size_t i = 0; i < all.size(); ++i) {
        const auto m = shape.filter.at(k).match(all[i].name, budget_);
        if (!m) out.complete = false;
        if (m.value_or(false) && seen.insert(all[i].name).second) {
          ordered.push_back(all[i]);
          placed[i] = true;
        }
      }
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (!placed[i] && seen.insert(all[i].name).second) ordered.push_back(all[i]);
    }
    all = std::move(ordered);
  }
  for (Item& it : all) {
    const auto drop = shape.dropped(it.name, it.word, budget_);
    if (!drop) out.complete = false;
    if (!drop.value_or(false)) out.names.push_back(std::move(it.name));
  }
  if (out.names.empty()) out.names.emplace_back("COMPATIBLE");
  return out;
}

}  // namespace tavo::patch::detail
