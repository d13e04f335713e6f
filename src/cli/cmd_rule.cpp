// `rule`: the user's own routing rules, in front of the subscription's or behind them. Every
// change is stored first and then applied to a running core, and taken back if the core
// refuses it.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app.h"
#include "internal/brand/brand.h"
#include "platform/text/text.h"

namespace tavo {
namespace {

std::string lineOf(const store::Rule& r) {
  return r.Type + "," + r.Payload + "," + r.Target;
}

bool hasBreakOrComma(std::string_view s) {
  return s.find_first_of(",\r\n") != std::string_view::npos;
}

// Go's strconv.Atoi: an optional sign and decimal digits, within 64 bits.
std::optional<std::int64_t> decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (std::uint64_t{1} << 63) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > (std::uint64_t{1} << 63) - (negative ? 0 : 1)) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

}  // namespace

std::vector<std::string> app::ruleTargets() {
  std::vector<std::string> targets = {"DIRECT", "REJECT"};
  if (auto inventory = inspectCached()) {
    for (const auto& group : inventory->Groups) targets.push_back(group.Name);
  }
  return targets;
}

Status app::commitRules(const std::vector<store::Rule>& rules, const std::vector<store::Rule>& previous) {
  if (auto r = st->SaveRules(rules); !r) return r;
  return applyChange([&] { return st->SaveRules(previous); });
}

Status app::cmdRule(const std::vector<std::string>& args) {
  auto fs = flagSet("rule");
  std::string type, payload, target;
  bool back = false;
  fs->stringVar(
      &type, "type", "", "rule type (" + [] {
        std::string all;
        for (const auto& t : patch::RuleTypes()) all += (all.empty() ? "" : ", ") + t;
        return all;
      }() + ")");
  fs->stringVar(&payload, "payload", "", "rule payload (domain / CIDR / port \u2026)");
  fs->stringVar(&target, "target", "", "outbound: DIRECT, REJECT or a proxy-group name");
  fs->boolVar(&back, "back", false, "append after the subscription rules (before MATCH) instead of in front");
  // A change is made to the list as it is under the lock, so that no other command's change
  // made meanwhile is written over.
  if (auto r = begin(*fs, args); !r) return r;
  const std::vector<std::string> words = fs->args();
  const std::string sub = words.empty() ? "list" : words.front();

  auto loaded = st->LoadRules();
  if (!loaded) return fail(loaded.error());
  std::vector<store::Rule> rules = std::move(*loaded);
  const std::vector<store::Rule> previous = rules;

  if (sub == "list" || sub == "ls") {
    if (g.json) {
      json::Value list = json::Value::array();
      for (std::size_t i = 0; i < rules.size(); ++i) {
        json::Value r = json::Value::object();
        r.add("index", json::Value::number(static_cast<std::int64_t>(i)));
        r.add("type", json::Value::string(rules[i].Type));
        r.add("payload", json::Value::string(rules[i].Payload));
        r.add("target", json::Value::string(rules[i].Target));
        r.add("front", json::Value::boolean(rules[i].Front));
        list.push(std::move(r));
      }
      json::Value targets = json::Value::array();
      for (const auto& t : ruleTargets()) targets.push(json::Value::string(t));
      json::Value v = json::Value::object();
      v.add("rules", std::move(list));
      v.add("targets", std::move(targets));
      return printJSON(v);
    }
    if (rules.empty()) infof("(no custom rules)");
    for (std::size_t i = 0; i < rules.size(); ++i) {
      infof("{:3d}  {:<6} {}", i, rules[i].Front ? "front" : "back", lineOf(rules[i]));
    }
    return {};
  }

  if (sub == "add") {
    store::Rule rule{text::asciiUpper(text::trimSpace(type)), std::string(text::trimSpace(payload)),
                     std::string(text::trimSpace(target)), !back};
    const auto& allowed = patch::RuleTypes();
    if (rule.Type.empty() || std::find(allowed.begin(), allowed.end(), rule.Type) == allowed.end()) {
      std::string list;
      for (const auto& t : allowed) list += (list.empty() ? "" : ", ") + t;
      return fail(fmt::format("invalid --type {} (allowed: {})", text::quote(type), list));
    }
    if (rule.Payload.empty() || hasBreakOrComma(rule.Payload)) {
      return fail("--payload is required and must not contain commas or newlines");
    }
    if (rule.Target.empty() || hasBreakOrComma(rule.Target)) {
      return fail("--target is required and must not contain commas or newlines");
    }
    for (const auto& r : rules) {
      if (r.Type == rule.Type && r.Payload == rule.Payload && r.Target == rule.Target &&
          r.Front == rule.Front) {
        return fail("rule already exists: " + lineOf(rule));
      }
    }
    const auto targets = ruleTargets();
    if (targets.size() > 2 && std::find(targets.begin(), targets.end(), rule.Target) == targets.end()) {
      warnf("target {} is not DIRECT / REJECT / a known proxy group; the core may reject the config",
            text::quote(rule.Target));
    }
    rules.push_back(rule);
    if (auto r = commitRules(rules, previous); !r) return r;
    infof("Rule added: {} {}", lineOf(rule), deferredNote);
    return {};
  }

  if (sub == "remove" || sub == "rm" || sub == "del") {
    if (words.size() < 2) return fail("usage: rule remove <index>");
    const auto index = decimal(words[1]);
    if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= rules.size()) {
      return fail(fmt::format("invalid rule index {} (0..{})", text::quote(words[1]),
                              static_cast<std::int64_t>(rules.size()) - 1));
    }
    const store::Rule removed = rules[static_cast<std::size_t>(*index)];
    rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(*index));
    if (auto r = commitRules(rules, previous); !r) return r;
    infof("Rule removed: {} {}", lineOf(removed), deferredNote);
    return {};
  }

  if (sub == "clear") {
    if (auto r = commitRules({}, previous); !r) return r;
    infof("Custom rules cleared {}", deferredNote);
    return {};
  }

  return fail(fmt::format("unknown rule subcommand {} (list|add|remove|clear)", text::quote(sub)));
}

}  // namespace tavo
