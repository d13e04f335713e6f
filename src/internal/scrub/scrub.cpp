#include "internal/scrub/scrub.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "platform/text/text.h"
#include "platform/url/url.h"

namespace tavo::scrub {
namespace {

constexpr std::size_t kMinSecretLength = 8;

// The registered secrets in registration order, without duplicates. The list only grows.
// Never destroyed, so that output written while other statics are torn down is still scrubbed.
struct Registry {
  std::shared_mutex mu;
  std::vector<std::string> secrets;
};

Registry& registry() {
  static auto* const r = new Registry();
  return *r;
}

// The token-shaped texts redacted even when nobody registered them, in the order they are
// applied. Each match is replaced by its first group (the label that stays readable) and the
// marker. The rules read, in regexp syntax:
//   1. (?i)(token=)[^&\s"'<>]+
//   2. (?i)(authorization:\s*)(?:bearer\s+)?\S+
//   3. (?i)(secret["']?\s*[:=]\s*)["']?[A-Za-z0-9._-]+
//   4. eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}
//
// They are compiled in Latin-1 mode so that any byte string is matched, invalid UTF-8
// included: a stray byte inside a token is consumed by [^...] and \S like any other
// character instead of ending the match and leaving the token's tail in the output. As every
// class in the rules is ASCII or a negated ASCII set, matching bytes gives the same result as
// matching UTF-8 characters. The one thing Latin-1 mode loses is Unicode case folding: under
// (?i), "k" also matches the Kelvin sign U+212A (E2 84 AA) and "s" the long s U+017F (C5 BF),
// so those two are spelled out as byte sequences, with case folding off for them.
//
// Each rule also names a text that every match of it contains (`needle`; its ASCII letters in
// either case where the rule ignores case): a text without it is left alone without running
// the rule, and a run whose output holds none of them never compiles the rules. In Latin-1
// mode no byte outside ASCII folds to an ASCII letter, so the needles hold for every match.
struct Rule {
  std::string_view source;
  std::string_view needle;
  bool foldCase;
};
constexpr std::array<Rule, 4> kRules = {{
    {R"re((?i)(to(?:k|(?-i:\x{E2}\x{84}\x{AA}))en=)[^&\s"'<>]+)re", "en=", true},
    {R"re((?i)(authorization:\s*)(?:bearer\s+)?\S+)re", "authorization:", true},
    {R"re((?i)((?:s|(?-i:\x{C5}\x{BF}))ecret["']?\s*[:=]\s*)["']?(?:[A-Za-z0-9._-]|(?-i:\x{E2}\x{84}\x{AA}|\x{C5}\x{BF}))+)re",
     "ecret", true},
    {R"re(eyJ[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,}\.[A-Za-z0-9_-]{10,})re", "eyJ", false},
}};

struct Pattern {
  std::unique_ptr<const RE2> re;
  std::string rewrite;  // "\1[redacted]", or the bare marker for a rule without a group
  const Rule* rule;
};

// Compiled on first use, so a run that never prints a candidate pays nothing for them.
const std::vector<Pattern>& patterns() {
  static const auto* const compiled = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    auto* list = new std::vector<Pattern>();
    for (const Rule& rule : kRules) {
      auto re =
          std::make_unique<const RE2>(re2::StringPiece(rule.source.data(), rule.source.size()), options);
      if (!re->ok()) continue;  // fixed texts: covered by the unit tests
      std::string rewrite = re->NumberOfCapturingGroups() > 0 ? "\\1" : "";
      rewrite += kMarker;
      list->push_back(Pattern{std::move(re), std::move(rewrite), &rule});
    }
    return list;
  }();
  return *compiled;
}

bool contains(std::string_view text, const Rule& rule) {
  if (!rule.foldCase) return text.find(rule.needle) != std::string_view::npos;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), rule.needle.begin(), rule.needle.end(),
                     [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// Every non-overlapping occurrence of `secret`, left to right, becomes the marker.
void replaceAll(std::string& text, std::string_view secret) {
  std::size_t pos = text.find(secret);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  while (pos != std::string::npos) {
    out.append(text, from, pos - from);
    out += kMarker;
    from = pos + secret.size();
    pos = text.find(secret, from);
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

}  // namespace

void Register(const std::vector<std::string>& values) {
  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  for (const std::string& value : values) {
    const std::string_view trimmed = text::trimSpace(value);
    if (trimmed.size() < kMinSecretLength) continue;
    if (std::find(reg.secrets.begin(), reg.secrets.end(), trimmed) != reg.secrets.end()) continue;
    reg.secrets.emplace_back(trimmed);
  }
}

void RegisterURL(std::string_view rawURL) {
  const std::string_view trimmed = text::trimSpace(rawURL);
  if (trimmed.empty()) return;

  // Collected first and registered in one call, so that a concurrent Text sees all of the
  // URL's parts or none of them.
  std::vector<std::string> parts{std::string(trimmed)};
  if (auto parsed = url::parse(trimmed)) {
    for (const auto& [key, values] : url::parseQuery(parsed->rawQuery)) {
      parts.insert(parts.end(), values.begin(), values.end());
    }
    // Subscription links often end in the access token itself.
    if (std::string last = url::pathBase(parsed->path); last != "." && last != "/") {
      parts.push_back(std::move(last));
    }
    // The values as written, escapes included: that is how they appear in a printed URL.
    std::string_view query = parsed->rawQuery;
    while (true) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
        parts.emplace_back(pair.substr(eq + 1));
      }
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  Register(parts);
}

std::size_t Count() {
  Registry& reg = registry();
  std::shared_lock lock(reg.mu);
  return reg.secrets.size();
}

std::string Text(std::string_view text) {
  if (text.empty()) return {};
  std::string out(text);
  {
    Registry& reg = registry();
    std::shared_lock lock(reg.mu);
    for (const std::string& secret : reg.secrets) replaceAll(out, secret);
  }
  if (std::none_of(kRules.begin(), kRules.end(), [&](const Rule& r) { return contains(out, r); })) return out;
  for (const Pattern& p : patterns()) {
    if (contains(out, *p.rule)) RE2::GlobalReplace(&out, *p.re, re2::StringPiece(p.rewrite));
  }
  return out;
}

}  // namespace tavo::scrub
