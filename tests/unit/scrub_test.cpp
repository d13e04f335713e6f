// The registry is process-wide and only grows, so every test registers secrets of its own
// that no other test uses, and the pattern tests use texts that contain none of them.
#include "internal/scrub/scrub.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tavo::scrub {
namespace {

struct Case {
  std::string in;
  std::string want;
};

void expectTexts(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(Text(c.in), c.want) << "input: " << c.in;
}

TEST(Register, LengthFloorAppliesAfterTrimming) {
  Register(std::vector<std::string>{"sevn7ch", "eight8ch", "  \tsix6ch\n  ", "\n nine9char \t"});
  expectTexts({
      {"a sevn7ch b", "a sevn7ch b"},
      {"a eight8ch b", "a [redacted] b"},
      {"a six6ch b", "a six6ch b"},
      {"a nine9char b", "a [redacted] b"},
  });
}

TEST(Register, DuplicatesAreStoredOnce) {
  const std::size_t before = Count();
  Register("dup-secret-1");
  Register(std::vector<std::string>{"  dup-secret-1\n", "dup-secret-1", "dup-secret-2", "short", ""});
  EXPECT_EQ(Count(), before + 2);
  RegisterURL("https://dup.example/sub/dup-secret-3?k=dup-secret-4");
  const std::size_t afterURL = Count();
  RegisterURL("  https://dup.example/sub/dup-secret-3?k=dup-secret-4  ");
  EXPECT_EQ(Count(), afterURL);
}

TEST(Text, PlainSubstringReplacement) {
  Register(std::vector<std::string>{"abababab", "CaseSens1tive", "InnerSecret42"});
  expectTexts({
      {"", ""},
      // Left to right, without overlap: the last four letters are no second match.
      {"abababababab", "[redacted]abab"},
      {"abababab abababab", "[redacted] [redacted]"},
      {"caseSens1tive", "caseSens1tive"},
      {"x CaseSens1tive y", "x [redacted] y"},
      // Inside a longer word.
      {"prefixInnerSecret42suffix", "prefix[redacted]suffix"},
  });
}

TEST(RegisterURL, SubscriptionLinkAndItsToken) {
  const std::string link = "https://sub.example.net/api/v1/client/subscribe/8f1c2d3e4b5a6978";
  RegisterURL("\t" + link + "\n");
  expectTexts({
      {"fetching " + link + " failed", "fetching [redacted] failed"},
      {"token 8f1c2d3e4b5a6978 expired", "token [redacted] expired"},
      // Parts of the path other than the last are no secrets.
      {"/api/v1/client/subscribe", "/api/v1/client/subscribe"},
  });
}

TEST(RegisterURL, TrailingSlashRegistersTheLastElement) {
  RegisterURL("https://trail.example/s/TrailTok3n99/");
  expectTexts({{"id TrailTok3n99 here", "id [redacted] here"}});
}

TEST(RegisterURL, QueryValuesDecodedAndAsWritten) {
  RegisterURL(
      "https://q.example/"
      "p?key=ab%2Bcd%3Defgh&name=plus+sign+v&short=tiny&flagnamewithoutvalue&k=v%zz12345678");
  expectTexts({
      {"decoded ab+cd=efgh", "decoded [redacted]"},
      {"raw ab%2Bcd%3Defgh", "raw [redacted]"},
      {"decoded plus sign v", "decoded [redacted]"},
      {"raw plus+sign+v", "raw [redacted]"},
      {"tiny stays", "tiny stays"},
      // Keys are no secrets, and a key without "=" has no value.
      {"flagnamewithoutvalue", "flagnamewithoutvalue"},
      // A value that does not decode is still registered as written.
      {"v%zz12345678", "[redacted]"},
  });
}

TEST(RegisterURL, SemicolonPairKeepsItsRawValue) {
  // ParseQuery drops the pair; the raw split keeps everything after its first "=".
  RegisterURL("https://semi.example/p?a=1;tok=SemiSecret77");
  expectTexts({
      {"1;tok=SemiSecret77", "[redacted]"},
      {"SemiSecret77", "SemiSecret77"},
  });
}

TEST(RegisterURL, UnparsableURLRegistersOnlyTheWhole) {
  const std::string bad = "http://bad host/unparsable-tail?q=unparsable-value";
  RegisterURL(bad);
  expectTexts({
      {bad, "[redacted]"},
      {"unparsable-tail", "unparsable-tail"},
      {"unparsable-value", "unparsable-value"},
  });
}

TEST(RegisterURL, BlankIsIgnored) {
  const std::size_t before = Count();
  RegisterURL("");
  RegisterURL(" \t\n ");
  EXPECT_EQ(Count(), before);
}

TEST(Patterns, Token) {
  expectTexts({
      {"GET /sub?token=abc123&x=1", "GET /sub?token=[redacted]&x=1"},
      {"TOKEN=ABC def", "TOKEN=[redacted] def"},
      {"token=a token=b", "token=[redacted] token=[redacted]"},
      {"<a href='?token=xyz'>", "<a href='?token=[redacted]'>"},
      {"token=", "token="},
  });
}

TEST(Patterns, Authorization) {
  expectTexts({
      {"Authorization: Bearer abc.def.ghi", "Authorization: [redacted]"},
      {"authorization:xyz rest", "authorization:[redacted] rest"},
      {"AUTHORIZATION:\tBEARER \t tok", "AUTHORIZATION:\t[redacted]"},
      // "bearer" needs a token after it; alone it is the token.
      {"Authorization: Bearer", "Authorization: [redacted]"},
      // Only the first word after the label: a scheme other than Bearer hides the scheme name.
      {"Authorization: Basic dXNlcjpwYXNz", "Authorization: [redacted] dXNlcjpwYXNz"},
      // Rules apply in order: the token rule first, then the header rule over its output.
      {"Authorization: token=abc", "Authorization: [redacted]"},
  });
}

TEST(Patterns, Secret) {
  expectTexts({
      {"secret: hunter22", "secret: [redacted]"},
      {R"({"secret":"s3cr3t-v4l.x_y"})", R"({"secret":[redacted]"})"},
      {"client_secret=abc.DEF-1_2&x", "client_secret=[redacted]&x"},
      {"Secret = 'xyz' end", "Secret = [redacted]' end"},
      {"SECRET:\n  multi", "SECRET:\n  [redacted]"},
      // The value stops at the first character outside [A-Za-z0-9._-].
      {"secret=ab/cd", "secret=[redacted]/cd"},
      {"secret is out", "secret is out"},
  });
}

TEST(Patterns, JWT) {
  const std::string jwt =
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
  expectTexts({
      {"id_token " + jwt + " end", "id_token [redacted] end"},
      {"x" + jwt + ".", "x[redacted]."},
      // Every part needs at least ten characters.
      {"eyJabcdefghi.abcdefghij.abcdefghij", "eyJabcdefghi.abcdefghij.abcdefghij"},
      {"eyJabcdefghij.abcdefghij.abcdefghi", "eyJabcdefghij.abcdefghij.abcdefghi"},
      {"EYJabcdefghij.abcdefghij.abcdefghij", "EYJabcdefghij.abcdefghij.abcdefghij"},
  });
}

TEST(Patterns, RuleWordsInAnyCase) {
  // Texts are only run through a rule when they hold its word: in any mix of cases for the
  // rules that ignore case, exactly for the one that does not.
  expectTexts({
      {"x ToKeN=abc", "x ToKeN=[redacted]"},
      {"tOkEn=abc", "tOkEn=[redacted]"},
      {"aUtHoRiZaTiOn: q r", "aUtHoRiZaTiOn: [redacted] r"},
      {"client_SeCrEt=v1", "client_SeCrEt=[redacted]"},
      {"a eyJabcdefghij.abcdefghij.abcdefghij", "a [redacted]"},
      {"a EyJabcdefghij.abcdefghij.abcdefghij", "a EyJabcdefghij.abcdefghij.abcdefghij"},
      {"Authorization: Bearer token=abc", "Authorization: [redacted]"},
  });
}

TEST(Patterns, WhiteSpaceIsTheASCIISet) {
  // \s is [\t\n\f\r ]: vertical tab and non-ASCII spaces are part of a token.
  expectTexts({
      {"token=ab cd", "token=[redacted] cd"},
      {"token=ab\tcd", "token=[redacted]\tcd"},
      {"token=ab\ncd", "token=[redacted]\ncd"},
      {"token=ab\fcd", "token=[redacted]\fcd"},
      {"token=ab\rcd", "token=[redacted]\rcd"},
      {"token=ab\vcd", "token=[redacted]"},
      {"token=ab\xc2\xa0"
       "cd",
       "token=[redacted]"},
      {"Authorization:\vBearer x", "Authorization:[redacted] x"},
  });
}

TEST(Patterns, ArbitraryBytesAndUTF8) {
  expectTexts({
      // An invalid byte is one more character of the token, not its end.
      {"token=abc\xff"
       "def&x=1",
       "token=[redacted]&x=1"},
      {"Authorization: Bearer ab\xff\xfe"
       "cd next",
       "Authorization: [redacted] next"},
      {"\xff\xfe token=abc \xc3", "\xff\xfe token=[redacted] \xc3"},
      // Multi-byte characters go whole.
      {"token=\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 rest", "token=[redacted] rest"},
      // Case-insensitive as for Unicode: KELVIN SIGN matches "k", LATIN SMALL LETTER LONG S "s".
      {"to\xe2\x84\xaa"
       "en=abc",
       "to\xe2\x84\xaa"
       "en=[redacted]"},
      {"\xc5\xbf"
       "ecret: x1",
       "\xc5\xbf"
       "ecret: [redacted]"},
      {"secret: ab\xe2\x84\xaa"
       "cd",
       "secret: [redacted]"},
      // Neither byte of those characters alone, nor a case variant of them, stands in.
      {"to\xe2\x84"
       "en=abc",
       "to\xe2\x84"
       "en=abc"},
      {"\xe5\xbf"
       "ecret: x1",
       "\xe5\xbf"
       "ecret: x1"},
  });
}

TEST(Text, SecretsBeforePatterns) {
  // Were the token rule applied first, this secret would no longer be found whole.
  Register("token=OrderSecret-99");
  expectTexts({{"a token=OrderSecret-99 b", "a [redacted] b"}});
}

TEST(Text, ConcurrentRegisterAndText) {
  Register("ConcurrentBase-0001");
  constexpr int kSecrets = 200;
  std::atomic<bool> done{false};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      do {
        if (Text("x ConcurrentBase-0001 y") != "x [redacted] y") badReads.fetch_add(1);
      } while (!done.load());
    });
  }
  // Same length each, so that no secret is a prefix of another.
  const auto secret = [](int i) { return fmt::format("concurrent-secret-{:03}", i); };
  for (int i = 0; i < kSecrets; ++i) Register(secret(i));
  done.store(true);
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(badReads.load(), 0);
  for (int i = 0; i < kSecrets; ++i) {
    EXPECT_EQ(Text("<" + secret(i) + ">"), "<[redacted]>");
  }
}

}  // namespace
}  // namespace tavo::scrub
