// The YAML layer on its own: refusals and their messages, the limits that protect against
// hostile documents, the tree operations and the writer's layout. How scalars are typed and
// whether written documents read back the same is checked against yaml.v3 itself in
// yaml_conformance_test.cpp.
#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tavo::yaml::Kind;
using tavo::yaml::Node;
namespace yaml = tavo::yaml;

std::string errorOf(const std::string& doc, const yaml::Limits& limits = {}) {
  auto r = yaml::parse(doc, limits);
  if (r.has_value()) return "accepted";
  return r.error().text();
}

TEST(YamlRead, RefusalsCarryTheReadersMessage) {
  struct Case {
    const char* doc;
    const char* want;
  } cases[] = {
      {"a: 1\nb: 2\na: 3\n", "yaml: line 3: mapping key \"a\" already defined at line 1"},
      {"port: 1\n'port': 2\n", "yaml: line 2: mapping key \"port\" already defined at line 1"},
      {"x: &k key\nm:\n  *k : 1\n  *k : 2\n", "yaml: line 4: mapping key \"k\" already defined at line 3"},
      {"- a: 1\r\n  # c\r\n  b:\r\n  a: 2\r\n", "yaml: line 4: mapping key \"a\" already defined at line 1"},
      {"k:\n- x\n\nk: [2]\n", "yaml: line 4: mapping key \"k\" already defined at line 1"},
      {"a: *nowhere\n", "yaml: unknown anchor 'nowhere' referenced"},
      {"a: &x [1, *x]\n", "yaml: anchor 'x' value contains itself"},
      {"a: &s 1\nb:\n  <<: *s\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"a: &m {x: 1}\nb:\n  <<: [*m, 2]\n", "yaml: map merge requires map or sequence of maps as the value"},
      {"port: !!int abc\n", "yaml: line 1: cannot decode !!str as a !!int"},
      {"a: 1\nn: !!float 18446744073709551615\n", "yaml: line 2: cannot decode !!int as a !!float"},
      {"data: !!binary \"not base64!\"\n", "yaml: !!binary value contains invalid base64 data"},
      {"? [a, b]\n: 1\n", "yaml: line 1: invalid map key"},
      {"a: 1\nb: [1, 2\nc: 3\n", "yaml: line 1: did not find expected ',' or ']'"},
      {"a:\n\tb: 1\n", "yaml: line 2: found character that cannot start any token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_EQ(errorOf(c.doc), c.want);
  }
}

// A billion-laughs document: nine levels of ten aliases each would expand to 10^9 nodes.
TEST(YamlRead, AliasBombIsRefused) {
  std::string doc = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    doc += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) doc += (k ? ", " : "") + prev;
    doc += "]\n";
  }
  EXPECT_EQ(errorOf(doc), "yaml: document contains excessive aliasing");

  // Ordinary reuse stays well inside the budget: a thousand merges of a shared mapping.
  std::string shared = "base: &b {udp: true, tfo: false, cipher: aes-256-gcm}\nproxies:\n";
  for (int i = 0; i < 1000; ++i) shared += "  - {name: n" + std::to_string(i) + ", <<: *b}\n";
  auto ok = yaml::parse(shared);
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->find("proxies")->items.size(), 1000u);

  // The memory budget counts text as well as nodes, so one long string cannot be repeated at
  // will even where the alias rule allows it.
  const std::string longText = "big: &s " + std::string(100000, 'x') + "\nlist: [*s, *s, *s]\n";
  EXPECT_EQ(errorOf(longText, {.maxDepth = 1000, .memoryBudget = 450000}),
            "yaml: document too large to hold in memory (over 0 MiB)");
  EXPECT_EQ(errorOf(longText, {.maxDepth = 1000, .memoryBudget = 600000}), "accepted");
}

// Anchors are shared with the tree, not copied: nested anchors cost nothing until an alias
// uses them, and the copy an alias makes is whole (anchors inside it included).
TEST(YamlRead, AnchorsAreNotCopiedUntilUsed) {
  std::string nested = "a: ";
  for (int i = 0; i < 400; ++i) nested += "&a" + std::to_string(i) + " [";
  for (int i = 0; i < 5000; ++i) nested += i ? ",~" : "~";
  nested += std::string(400, ']') + "\n";
  // 400 copies of 5,000 nulls would be far beyond this budget.
  EXPECT_EQ(errorOf(nested, {.maxDepth = 1000, .memoryBudget = 2u << 20}), "accepted");

  auto r = yaml::parse(
      "x: &outer {in: &inner [1, 2], more: *inner}\ny: *outer\nz: *inner\n"
      "w: {<<: &m {k: v}, own: 1}\nv: *m\nu: {<<: &l [*m, {j: 2}]}\nt: *l\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const auto want = yaml::parse(
      "x: {in: [1, 2], more: [1, 2]}\ny: {in: [1, 2], more: [1, 2]}\nz: [1, 2]\n"
      "w: {k: v, own: 1}\nv: {k: v}\nu: {k: v, j: 2}\nt: [{k: v}, {j: 2}]\n");
  EXPECT_EQ(*r, *want);

  // Anchored collections deep inside others, inside merges, under an anchored root and under a
  // key replaced through an alias all come back where they were written, and nothing else of
  // the tree is marked (equality compares every node's kind and flags).
  const struct {
    const char* doc;
    const char* same;
  } cases[] = {
      {"&root {a: [1, &x {b: [&y [2], *y]}], c: *x}\n", "{a: [1, {b: [[2], [2]]}], c: {b: [[2], [2]]}}\n"},
      {"m: {<<: {deep: &d [&e {k: v}]}, own: *d}\nn: *e\n",
       "m: {deep: [{k: v}], own: [{k: v}]}\nn: {k: v}\n"},
      {"- &s [&t [1]]\n- [*s, *t]\n- 2024-01-02\n", "- [[1]]\n- [[[1]], [1]]\n- 2024-01-02\n"},
      {"&k k: &v [&w [1]]\n*k : [3]\nz: *w\n", "{k: [3], z: [1]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = yaml::parse(c.doc);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    auto plain = yaml::parse(c.same);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(*got, *plain);
  }
}

// A key written once plainly and once through an alias is one key, as in a Go map: the later
// value wins, in the place of the first; equal bare keys (1 and 0x1) likewise.
TEST(YamlRead, KeysThatReadTheSameAreOneEntry) {
  const struct {
    const char* doc;
    const char* want;
  } cases[] = {
      {"k: &k key\nm: {key: 1, other: 2, *k : 3}\n", "k: key\nm: {key: 3, other: 2}\n"},
      {"k: &k key\nm: {*k : 1, other: 2, key: 3}\n", "k: key\nm: {key: 3, other: 2}\n"},
      {"m: {1: a, b: c, 0x1: d}\n", "m: {1: d, b: c}\n"},
      {"m: {a: 1, b: 2}\n", "m: {a: 1, b: 2}\n"},
  };
  for (const auto& c : cases) {
    auto r = yaml::parse(c.doc);
    ASSERT_TRUE(r.has_value()) << c.doc << r.error().text();
    EXPECT_EQ(yaml::emit(*r), yaml::emit(*yaml::parse(c.want))) << c.doc;
  }
}

// yaml.v3 reads a byte-order mark only at the start; libyaml skips one at the start of any
// line and would end the document there. Such a document is refused, never read in part.
TEST(YamlRead, ByteOrderMarks) {
  EXPECT_EQ(errorOf("\xEF\xBB\xBF"
                    "a: 1\n"),
            "accepted");
  EXPECT_EQ(errorOf("# marker\n\xEF\xBB\xBF"
                    "a: 1\nb: 2\n"),
            "yaml: line 2: byte order mark inside the document");
  EXPECT_EQ(errorOf("a: 1\r\xEF\xBB\xBF"
                    "b: 2\n"),
            "yaml: line 2: byte order mark inside the document");
  EXPECT_EQ(errorOf("a: \"x\xEF\xBB\xBFy\"\n"), "accepted");  // inside a line it is a character
}

TEST(YamlRead, DepthIsLimited) {
  EXPECT_EQ(errorOf(std::string(2000, '[') + std::string(2000, ']')), "yaml: exceeded max depth of 1000");
  EXPECT_EQ(errorOf("a:\n  b:\n    c: [1]\n", {.maxDepth = 3}), "yaml: exceeded max depth of 3");
  EXPECT_EQ(errorOf("a:\n  b:\n    c: 1\n", {.maxDepth = 3}), "accepted");
  // Aliases cannot stack copies deeper than the limit: each anchor here nests the previous one
  // a level further down.
  const std::string stacked = "a: &a [[x]]\nb: &b [[*a]]\nc: &c [[*b]]\n";
  EXPECT_EQ(errorOf(stacked, {.maxDepth = 6}), "yaml: exceeded max depth of 6");
  EXPECT_EQ(errorOf(stacked, {.maxDepth = 8}), "accepted");
}

TEST(YamlRead, EmptyStreamsAreNullAndOnlyTheFirstDocumentCounts) {
  for (const char* doc : {"", "# only a comment\n", "---\n", "~\n"}) {
    auto r = yaml::parse(doc);
    ASSERT_TRUE(r.has_value()) << doc;
    EXPECT_EQ(r->kind, Kind::Null) << doc;
  }
  auto r = yaml::parse("a: 1\n---\nb: [unclosed\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->entries.size(), 1u);
}

// yaml.v3 decodes into Go maps, which have no order; our tree keeps the document's order and
// puts merged entries where the merge key stood, so that a written profile reads naturally.
TEST(YamlRead, MergedEntriesTakeThePlaceOfTheMergeKey) {
  auto r = yaml::parse("base: &b {x: 1, y: 2, z: 3}\nm:\n  first: 0\n  <<: *b\n  y: 20\n  last: 9\n");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  std::vector<std::string> keys;
  for (const auto& e : r->find("m")->entries) keys.push_back(e.key.str() + "=" + yaml::textForm(e.value));
  EXPECT_EQ(keys, (std::vector<std::string>{"first=0", "x=1", "z=3", "y=20", "last=9"}));
}

TEST(YamlNode, MapAndSequenceOperations) {
  Node m = Node::map();
  m.set("a", Node::integer(1));
  m.set("b", Node::integer(2));
  m.set("a", Node::string("one"));  // replaced in place, order kept
  ASSERT_EQ(m.entries.size(), 2u);
  EXPECT_EQ(m.entries[0].key, "a");
  EXPECT_EQ(yaml::textForm(m.find("a")), "one");
  EXPECT_TRUE(m.erase("a"));
  EXPECT_FALSE(m.erase("a"));
  EXPECT_EQ(m.find("a"), nullptr);

  Node s = Node::string("x");
  EXPECT_EQ(s.find("x"), nullptr);
  s.push(Node::string("first"));  // a scalar becomes a sequence
  EXPECT_EQ(s.kind, Kind::Seq);
  s.set("k", Node::null());  // and a sequence a mapping
  EXPECT_EQ(s.kind, Kind::Map);

  auto doc = yaml::parse("l: [a, '', 3, ~, true, [x], 0x10]\nn: 5\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(yaml::texts(doc->find("l")), (std::vector<std::string>{"a", "3", "true", "16"}));
  EXPECT_TRUE(yaml::texts(doc->find("n")).empty());
  EXPECT_TRUE(yaml::texts(nullptr).empty());
  EXPECT_EQ(yaml::textForm(nullptr), "");
  EXPECT_EQ(yaml::intValue(*doc->find("n")), 5);
  EXPECT_EQ(yaml::intValue(doc->find("l")->items[6]), 16);
  EXPECT_EQ(yaml::intValue(doc->find("l")->items[0]), std::nullopt);
}

// The tree's own list: the vector operations the patch steps use, on elements that own heap
// memory (so ASan sees a lost or doubly freed element), across the growth of the block.
TEST(YamlNode, ListKeepsElementsThroughGrowthInsertAndErase) {
  auto word = [](int i) { return std::string(20, static_cast<char>('a' + i % 26)) + std::to_string(i); };
  yaml::List<std::string> l;
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(l.begin(), l.end());
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i) {
    l.push_back(word(i));
    want.push_back(word(i));
  }
  l.push_back(l[3]);  // an element of the list itself, while the list grows
  want.push_back(want[3]);
  auto same = [&] { return std::vector<std::string>(l.begin(), l.end()) == want; };
  EXPECT_TRUE(same());

  const std::vector<std::string> more = {"x", "y", "z"};
  l.insert(l.begin() + 5, more.begin(), more.end());
  want.insert(want.begin() + 5, more.begin(), more.end());
  l.insert(l.end(), std::string("tail"));
  want.insert(want.end(), std::string("tail"));
  l.insert(l.begin(), std::string("head"));
  want.insert(want.begin(), std::string("head"));
  EXPECT_TRUE(same());
  l.erase(l.begin() + 10);
  want.erase(want.begin() + 10);
  l.erase(l.begin() + 20, l.begin() + 30);
  want.erase(want.begin() + 20, want.begin() + 30);
  EXPECT_TRUE(same());
  l.resize(7);
  want.resize(7);
  l.resize(9);
  want.resize(9);
  EXPECT_TRUE(same());

  yaml::List<std::string> copy = l;
  copy[0] = "changed";
  EXPECT_EQ(l[0], "head");
  EXPECT_FALSE(copy == l);
  yaml::List<std::string> moved = std::move(copy);
  EXPECT_EQ(moved[0], "changed");
  moved = l;
  EXPECT_TRUE(moved == l);
  l.clear();
  EXPECT_TRUE(l.empty());
  EXPECT_THROW((void)l.at(0), std::out_of_range);
}

// A text is inline, on the heap or a view, and reads the same in every form; copies of a heap
// text are copies, and a moved-from text is empty.
TEST(YamlNode, TextFormsReadTheSame) {
  const std::string doc = "some text that is longer than the inline room";
  const std::vector<yaml::Str> forms = {yaml::Str(doc), yaml::Str::borrowed(doc), yaml::Str("short"),
                                        yaml::Str::borrowed(std::string_view(doc).substr(0, 4)), yaml::Str()};
  const std::vector<std::string_view> want = {doc, doc, "short", "some", ""};
  for (std::size_t i = 0; i < forms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(forms[i].view(), want[i]);
    EXPECT_EQ(forms[i].str(), want[i]);
    EXPECT_EQ(forms[i].size(), want[i].size());
    yaml::Str copy = forms[i];
    EXPECT_EQ(copy, forms[i]);
    yaml::Str moved = std::move(copy);
    EXPECT_EQ(moved, want[i]);
    EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from texts are empty
  }
  EXPECT_EQ(forms[1].data(), doc.data());                  // a view is not a copy
  EXPECT_NE(yaml::Str(forms[1]).data(), forms[0].data());  // nor is a copy of a heap text shared
  for (yaml::Str cut : forms) {
    if (cut.size() < 2) continue;
    const char* at = cut.data();
    cut.truncate(2);
    EXPECT_EQ(cut.view(), std::string_view(at, 2));  // cut where it stands
    EXPECT_EQ(cut.data(), at);
  }
  EXPECT_LT(yaml::Str("a"), yaml::Str("b"));
  yaml::Str t = forms[0];
  t = "now short";
  EXPECT_EQ(t, "now short");
  t = std::string(30, 'x');
  EXPECT_EQ(t, std::string(30, 'x'));
}

// Build reads the profile with borrowed texts. The tree must be the same as a copying read for
// every shape of scalar, with multi-byte characters, CRLF line ends and a byte-order mark ahead
// of the scalars moving the reader's character counts away from byte offsets; and plain text
// after such characters must really be a view into the document.
TEST(YamlRead, BorrowedTextsReadTheSameAsCopies) {
  const std::vector<std::string> docs = {
      "name: \"🇭🇰 香港 01 IPLC Netflix\"\nserver: server-with-a-long-name.example.com\n",
      "\xEF\xBB\xBFk: 香港香港香港香港香港\r\nv: after-a-byte-order-mark-and-crlf\r\n",
      "a: 'it''s single quoted and long enough'\nb: \"tab\\tescaped and long enough\"\n",
      "folded: plain text that goes on\n  over a second line\nc: |\n  literal block text here\n",
      "l: [日本日本日本日本, {k: value-in-a-flow-map-that-is-long}, &x anchored-text-is-long-too, *x]\n",
      "m:\n  <<: {merged: merged-value-long-enough-to-borrow}\n  own: own-value-long-enough-to-borrow\n",
      "n: !!str 12345678901234567890\nt: 2024-01-02T03:04:05Z\nbin: !!binary "
      "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQ=\n",
  };
  yaml::Limits borrow;
  borrow.borrow = true;
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    auto copied = yaml::parse(doc);
    auto borrowed = yaml::parse(doc, borrow);
    ASSERT_TRUE(copied.has_value()) << copied.error().text();
    ASSERT_TRUE(borrowed.has_value());
    EXPECT_TRUE(*copied == *borrowed);
    EXPECT_EQ(yaml::emit(*copied), yaml::emit(*borrowed));
  }
  // Texts after emoji, CJK, a byte-order mark and CRLF are views into the document.
  const struct {
    std::size_t doc;
    const char* key;
  } views[] = {{0, "name"}, {0, "server"}, {1, "v"}, {5, "m"}};
  for (const auto& w : views) {
    const std::string& doc = docs[w.doc];
    auto tree = yaml::parse(doc, borrow);
    ASSERT_TRUE(tree.has_value());
    const Node* n = tree->find(w.key);
    if (n->isMap()) n = n->find("own");
    const char* v = n->text.data();
    EXPECT_TRUE(v >= doc.data() && v < doc.data() + doc.size()) << w.key;
  }
}

// How scalars are spelled: plain where the plain form reads as the same value, emoji and CJK
// as UTF-8, numbers read from the document exactly as they were written.
TEST(YamlWrite, ScalarSpelling) {
  auto read = [](const std::string& doc) { return *yaml::parse(doc); };
  struct Case {
    Node value;
    const char* want;
  } cases[] = {
      {Node::string("🇭🇰 香港 01 IPLC"), "🇭🇰 香港 01 IPLC"},
      {Node::string("plain text"), "plain text"},
      {Node::string("yes"), "\"yes\""},
      {Node::string("1:20"), "\"1:20\""},
      {Node::string("001234"), "\"001234\""},
      {Node::string("2024-01-02"), "\"2024-01-02\""},
      {Node::string(""), "\"\""},
      {Node::string("a: b"), "\"a: b\""},
      {Node::string("l1\nl2\t\"q\""), "\"l1\\nl2\\t\\\"q\\\"\""},
      {Node::string("\xff"), "!!binary /w=="},
      {Node::integer(7688), "7688"},
      {Node::floating(1), "1.0"},
      {Node::floating(1e6), "1e+06"},
      {Node::boolean(true), "true"},
      {Node::null(), "null"},
      {read("0x1F"), "0x1F"},
      {read("True"), "True"},
      {read("2024-01-02"), "2024-01-02"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(yaml::emit(c.value), std::string(c.want) + "\n");
  }
}

TEST(YamlWrite, BlockLayout) {
  auto doc = yaml::parse(
      "name: x\nports: [1, 2]\nempty: []\nnone: {}\nnested:\n  - - a\n    - b\n  - {k: v, l: [m]}\n  - []\n"
      "map:\n  inner:\n    deep: 1\n");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(yaml::emit(*doc),
            "name: x\n"
            "ports:\n"
            "  - 1\n"
            "  - 2\n"
            "empty: []\n"
            "none: {}\n"
            "nested:\n"
            "  - - a\n"
            "    - b\n"
            "  - k: v\n"
            "    l:\n"
            "      - m\n"
            "  - []\n"
            "map:\n"
            "  inner:\n"
            "    deep: 1\n");
  EXPECT_EQ(yaml::emit(Node::map()), "{}\n");
}

}  // namespace
