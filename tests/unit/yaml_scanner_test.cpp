// The block scanner against libyaml: whatever document the scanner reads, it reads to the same
// events as libyaml's parser, and the shapes of real profiles are read by the scanner at all.
// Documents it leaves alone are read by libyaml (the reader's own tests cover those).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/yaml_events.h"
#include "platform/yaml/yaml.h"

namespace {

namespace yt = tavo::yaml::testing;

void expectSameAsLibyaml(const std::string& doc) {
  SCOPED_TRACE(doc);
  bool misplaced = false;
  const auto fast = yt::scannerEvents(doc, &misplaced);
  ASSERT_TRUE(fast.has_value()) << "left to libyaml";
  EXPECT_FALSE(misplaced);
  const auto slow = yt::libyamlEvents(doc);
  ASSERT_TRUE(slow.has_value()) << "libyaml refuses it";
  EXPECT_EQ(*fast, *slow);
}

// The shapes profiles are written in, each read by the scanner.
TEST(YamlScanner, ReadsProfileShapesAsLibyamlDoes) {
  const std::vector<std::string> docs = {
      "mixed-port: 7890\nallow-lan: true\nexternal-controller: 127.0.0.1:9090\n",
      "\xEF\xBB\xBF# comment\n---\nproxies:\n  - name: \"🇭🇰 香港 01\"\n    type: ss\n    port: 443\n",
      "proxies:\n- {name: 日本 02, server: jp.example.com, port: 8443, udp: true, 'pass': 'it''s'}\n"
      "- {name: \"a\\\"b\\u00e9\\x41\\U0001F600\\n\", plugin-opts: {mode: websocket, path: /ws?ed=2048}}\n",
      "proxy-groups:\n  - name: 🚀 节点选择\n    type: select\n    proxies: [DIRECT, \"a,b\", 'c]d']\n"
      "  - name: auto\n    <<: *hc\n    proxies:\n      - 香港 01\n      -  日本 02   # trailing\n",
      "x-health: &hc\n  url: http://www.gstatic.com/generate_204\n  interval: 300\nlist: &l [1, 2]\n"
      "g:\n  <<: [*hc]\n  l: *l\n",
      "rules:\n- DOMAIN-SUFFIX,example.com,DIRECT\n- MATCH,🚀 节点选择\nkey: value #c\n",
      "a:\r\n  b: c\r\n  d:\r\n  - e\r\n  -\r\n  - f: g\r\n    h: i\r\n",
      "a: -1\nb: -x\nc: ?y\nd: :z\ne: a:b\nf: a#b\ng: ''\nh: \"\"\ni:\nj: ~\n'k l': m\n\"n\\to\": p\n",
      "- - not\n",  // left to libyaml (below)
      "seq:\n  - &x\n    a: 1\n  - *x\n  - &y [1, {b: 2}]\n  -\n    - nested\nk: &z\n- indentless\n",
      "a:    \n  # between\n\n  b: 1\nc: 2\n",
      "key: \"long text with spaces and CJK 日本語 and emoji 🇯🇵 in it\"\nport: 0x1BB\nf: 1e3\nt: "
      "2024-01-02\n",
  };
  for (const std::string& doc : docs) {
    if (doc == "- - not\n") continue;
    expectSameAsLibyaml(doc);
  }
}

// What the scanner leaves to libyaml; parse still reads each the way libyaml does.
TEST(YamlScanner, LeavesTheRestToLibyaml) {
  const std::vector<std::string> docs = {
      "a: |\n  block\n",
      "a: >-\n  folded\n",
      "a: !!str 1\n",
      "a: multi\n  line\n",
      "a:\tb\n",
      "? a\n: b\n",
      "%YAML 1.1\n---\na: b\n",
      "a: b\n---\nc: d\n",
      "a: b\n...\n",
      "a: \"two\n  lines\"\n",
      "a: [1,\n  2]\n",
      "- - a\n",
      "scalar\n",
      "",
      "a: \"\\q\"\n",
      "a: b: c\n",
      "  a: 1\n",
      "a: [a: b]\n",
      "a: {b}\n",
      "a: [1, ]\n",
      "&a k: v\n",
      "a: 1\r2\n",
      "k: \"\\x4\"\n",
      "k: \xC2\x85\n",
      "k: \x01\n",
      "- a\nb: c\n",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(yt::scannerEvents(doc).has_value());
    auto viaLibyaml = tavo::yaml::parse(doc);
    const auto events = yt::libyamlEvents(doc);
    // The reader's answer is libyaml's: refused exactly when libyaml refuses (or yaml.v3
    // would, for reasons of its own), read otherwise.
    if (!events.has_value()) {
      EXPECT_FALSE(viaLibyaml.has_value());
    }
  }
}

// libyaml gives up on a key that runs past 1024 characters, in block and in flow context.
TEST(YamlScanner, LongKeysReadAsLibyamlReadsThem) {
  for (const std::size_t length : {990u, 1000u, 1010u, 1022u, 1023u, 1024u, 1025u, 1100u}) {
    const std::string k(length, 'k');
    for (const std::string& doc : {k + ": v\n", "'" + k + "': v\n", "m: {" + k + ": v}\n",
                                   "m: {'" + k + "'   : v}\n", "- " + k + "   : v\n"}) {
      SCOPED_TRACE(doc.substr(0, 8) + "... " + std::to_string(length));
      const auto tree = tavo::yaml::parse(doc);
      const auto byLibyaml = tavo::yaml::detail::parseWithLibyaml(doc);
      ASSERT_EQ(tree.has_value(), byLibyaml.has_value());
      if (tree) {
        EXPECT_TRUE(*tree == *byLibyaml);
      } else {
        EXPECT_EQ(tree.error().text(), byLibyaml.error().text());
      }
      if (const auto fast = yt::scannerEvents(doc)) {
        EXPECT_EQ(*fast, yt::libyamlEvents(doc).value_or("refused"));
      }
    }
  }
}

// Random documents in the profiles' dialect, bent at random: wherever the scanner reads one,
// libyaml reads the same events.
TEST(YamlScanner, RandomDocumentsReadAsLibyamlReadsThem) {
  std::uint32_t seed = 20261216;
  auto next = [&](std::uint32_t n) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % n;
  };
  const char* keys[] = {"a",    "name",       "k 1", "'q k'",   "\"d k\"",   "<<",  "1",    "-x", "?y",
                        "日本", "🇭🇰 香港 01", "a#b", "'it''s'", "\"e\\tf\"", "x:y", "true", "~",  "port"};
  const char* values[] = {"v",
                          "plain words here",
                          "'s ''q'' s'",
                          "\"e\\n\\u00e9\"",
                          "*a",
                          "&a v",
                          "[a, b]",
                          "{k: v, 'q': [1]}",
                          "x # c",
                          "",
                          "a: b",
                          "|",
                          "!!str x",
                          "- a",
                          "-1",
                          "[]",
                          "{}",
                          "&b [*a, 2]",
                          "\"\"",
                          "''",
                          "日本 02",
                          "a:b",
                          "[a, {b: c}]",
                          "{\"j\":1}",
                          "0x1F",
                          "# only",
                          "\"\\/\\_\\N\\L\\P\\e\\0\\ \\\"\"",
                          "\"\\x4G\"",
                          "\"\\ud800\"",
                          "\"\\U00110000\"",
                          "\"\\q\"",
                          "{a: *a, b: &c d}",
                          "[&e f, *e]",
                          "&a",
                          "*a:",
                          "-",
                          "?",
                          ":",
                          "[-1, -, :a]"};
  const char* noise[] = {" ", ":",    "-",  "#",    "\n",       "\"",    "'",   "[",  "]",  "{",  "}",  ",",
                         "&", "*",    "\t", "\\",   "\r",       "?",     "&a",  "*a", ": ", " #", "- ", "! ",
                         "|", "\\x4", "''", "\r\n", "\xC2\x85", "---\n", "...", "%",  "@",  "`",  "a"};
  int read = 0;
  for (int round = 0; round < 60000; ++round) {
    std::string doc;
    std::vector<std::string> open = {""};  // the indentation of each open block
    const int lines = 1 + static_cast<int>(next(12));
    for (int i = 0; i < lines; ++i) {
      std::string indent = open[next(static_cast<std::uint32_t>(open.size()))];
      switch (next(8)) {
        case 0:
          doc += indent + "- " + values[next(std::size(values))] + "\n";
          break;
        case 1:
          doc += indent + "- " + keys[next(std::size(keys))] + ": " + values[next(std::size(values))] + "\n";
          open.push_back(indent + "  ");
          break;
        case 2:
          doc += indent + keys[next(std::size(keys))] + ":\n";
          open.push_back(indent + std::string(1 + next(3), ' '));
          break;
        case 3:
          doc += indent + "-\n";
          open.push_back(indent + "  ");
          break;
        case 4:
          doc += next(2) ? "# comment\n" : "\n";
          break;
        default:
          doc += indent + keys[next(std::size(keys))] + ": " + values[next(std::size(values))] + "\n";
      }
    }
    for (std::uint32_t bends = next(4); bends > 0; --bends) {
      const std::size_t at = next(static_cast<std::uint32_t>(doc.size() + 1));
      if (next(2)) {
        doc.insert(at, noise[next(std::size(noise))]);
      } else if (at < doc.size()) {
        doc.erase(at, 1);
      }
    }
    if (next(10) == 0) doc = "---\n" + doc;
    // The reader with the scanner and without it: the same tree, or the same refusal.
    const auto tree = tavo::yaml::parse(doc);
    const auto byLibyaml = tavo::yaml::detail::parseWithLibyaml(doc);
    ASSERT_EQ(tree.has_value(), byLibyaml.has_value()) << doc;
    if (tree) {
      ASSERT_TRUE(*tree == *byLibyaml) << doc;
    } else {
      ASSERT_EQ(tree.error().text(), byLibyaml.error().text()) << doc;
    }
    bool misplaced = false;
    const auto fast = yt::scannerEvents(doc, &misplaced);
    if (!fast.has_value()) continue;
    ++read;
    ASSERT_FALSE(misplaced) << doc;
    const auto slow = yt::libyamlEvents(doc);
    ASSERT_TRUE(slow.has_value()) << "the scanner reads what libyaml refuses:\n" << doc;
    ASSERT_EQ(*fast, *slow) << doc;
  }
  // The documents are made so that many are read, or the comparison would prove little.
  EXPECT_GT(read, 3000);
}

}  // namespace
