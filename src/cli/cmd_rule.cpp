// `rule`: the user's own routing rules, in front of the subscription's or behind them. Every
// change is stored first and then applied to a running core, and taken back if the core
// refuses it.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app.h"
#include "commands.h"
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

// DIRECT, REJECT and the groups of the cached profile (when it can be inspected).
std::vector<std::string> ruleTargets(app& a) {
  std::vector<std::string> targets = {"DIRECT", "REJECT"};
  if (auto inventory = a.inspectCached()) {
    for (const auto& group : inventory->Groups) targets.push_back(group.Name);
  }
  return targets;
}

// Stores the rules and applies them, with the previous list as the way back.
Status commitRules(app& a, const std::vector<store::Rule>& rules, const std::vector<store::Rule>& previous) {
  if (auto r = a.st->SaveRules(rules); !r) return r;
  return a.applyChange([&] { return a.st->SaveRules(previous); });
}

// The flags of `rule`. Each sub-command's flag set carries those of them that the command
// table gives it.
struct ruleFlags {
  std::string type, payload, target;
  bool back = false;

  void on(flags::FlagSet& fs) {
    std::string all;
    for (const auto& t : patch::RuleTypes()) all += (all.empty() ? "" : ", ") + t;
    fs.stringVar(&type, "type", "", "rule type (" + all + ")");
    fs.stringVar(&payload, "payload", "", "rule payload (domain / CIDR / port \u2026)");
    fs.stringVar(&target, "target", "", "outbound: DIRECT, REJECT or a proxy-group name");
    fs.boolVar(&back, "back", false,
               "append after the subscription rules (before MATCH) instead of in front");
  }
};

Status listRules(app& a, ruleFlags&, const flags::FlagSet&) {
  auto rules = a.st->LoadRules();
  if (!rules) return fail(rules.error());

  if (a.g.json) {
    json::Value list = json::Value::array();
    for (std::size_t i = 0; i < rules->size(); ++i) {
      const store::Rule& rule = (*rules)[i];
      json::Value r = json::Value::object();
      r.add("index", json::Value::number(static_cast<std::int64_t>(i)));
      r.add("type", json::Value::string(rule.Type));
      r.add("payload", json::Value::string(rule.Payload));
      r.add("target", json::Value::string(rule.Target));
      r.add("front", json::Value::boolean(rule.Front));
      list.push(std::move(r));
    }
    json::Value targets = json::Value::array();
    for (const auto& t : ruleTargets(a)) targets.push(json::Value::string(t));
    json::Value v = json::Value::object();
    v.add("rules", std::move(list));
    v.add("targets", std::move(targets));
    return printJSON(v);
  }
  if (rules->empty()) infof("(no custom rules)");
  for (std::size_t i = 0; i < rules->size(); ++i) {
    infof("{:3d}  {:<6} {}", i, (*rules)[i].Front ? "front" : "back", lineOf((*rules)[i]));
  }
  return {};
}

Status addRule(app& a, ruleFlags& f, const flags::FlagSet&) {
  auto rules = a.st->LoadRules();
  if (!rules) return fail(rules.error());
  const std::vector<store::Rule> previous = *rules;

  store::Rule rule{text::asciiUpper(text::trimSpace(f.type)), std::string(text::trimSpace(f.payload)),
                   std::string(text::trimSpace(f.target)), !f.back};
  const auto& allowed = patch::RuleTypes();
  if (rule.Type.empty() || std::find(allowed.begin(), allowed.end(), rule.Type) == allowed.end()) {
    std::string list;
    for (const auto& t : allowed) list += (list.empty() ? "" : ", ") + t;
    return fail(fmt::format("invalid --type {} (allowed: {})", text::quote(f.type), list));
  }
  if (rule.Payload.empty() || hasBreakOrComma(rule.Payload)) {
    return fail("--payload is required and must not contain commas or newlines");
  }
  if (rule.Target.empty() || hasBreakOrComma(rule.Target)) {
    return fail("--target is required and must not contain commas or newlines");
  }
  for (const auto& r : *rules) {
    if (r.Type == rule.Type && r.Payload == rule.Payload && r.Target == rule.Target &&
        r.Front == rule.Front) {
      return fail("rule already exists: " + lineOf(rule));
    }
  }
  const auto targets = ruleTargets(a);
  if (targets.size() > 2 && std::find(targets.begin(), targets.end(), rule.Target) == targets.end()) {
    warnf("target {} is not DIRECT / REJECT / a known proxy group; the core may reject the config",
          text::quote(rule.Target));
  }
  rules->push_back(rule);
  if (auto r = commitRules(a, *rules, previous); !r) return r;
  infof("Rule added: {} {}", lineOf(rule), a.deferredNote);
  return {};
}

Status removeRule(app& a, ruleFlags&, const flags::FlagSet& fs) {
  auto rules = a.st->LoadRules();
  if (!rules) return fail(rules.error());
  const std::vector<store::Rule> previous = *rules;

  const std::vector<std::string>& words = fs.args();
  if (words.size() < 2) return fail("usage: rule remove <index>");
  const auto index = decimal(words[1]);
  if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= rules->size()) {
    return fail(fmt::format("invalid rule index {} (0..{})", text::quote(words[1]),
                            static_cast<std::int64_t>(rules->size()) - 1));
  }
  const store::Rule removed = (*rules)[static_cast<std::size_t>(*index)];
  rules->erase(rules->begin() + static_cast<std::ptrdiff_t>(*index));
  if (auto r = commitRules(a, *rules, previous); !r) return r;
  infof("Rule removed: {} {}", lineOf(removed), a.deferredNote);
  return {};
}

Status clearRules(app& a, ruleFlags&, const flags::FlagSet&) {
  // A file that does not read is refused here too: it is repaired or removed by hand.
  auto rules = a.st->LoadRules();
  if (!rules) return fail(rules.error());

  if (auto r = commitRules(a, {}, *rules); !r) return r;
  infof("Custom rules cleared {}", a.deferredNote);
  return {};
}

// A file that does not read fails every sub-command, this one too.
Status unknownSub(app& a, ruleFlags&, const flags::FlagSet& fs) {
  if (auto rules = a.st->LoadRules(); !rules) return fail(rules.error());
  return fail(
      fmt::format("unknown rule subcommand {} (list|add|remove|clear)", text::quote(fs.args().front())));
}

// add, remove and clear change the list as it is under the run lock (the command table's
// column), so that no other command's change made meanwhile is written over.
constexpr SubCommand<ruleFlags> kSubCommands[] = {
    {"list", listRules}, {"add", addRule}, {"remove", removeRule}, {"clear", clearRules}, {"", unknownSub},
};

}  // namespace

Status app::cmdRule(const std::vector<std::string>& args) {
  return runSubCommand<ruleFlags>(*this, "rule", args, kSubCommands);
}

}  // namespace tavo
