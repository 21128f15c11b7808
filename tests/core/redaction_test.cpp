#include "zanthorix/transforms/redaction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transforms/secret_matchers.h"

namespace {

using zx::redaction::contains_secret;
using zx::redaction::redact;

const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kKey20 = "sk-abcdefghij0123456789";

struct RedactCase {
  const char* name;
  std::string text;
  std::string expected;
  std::size_t replacements;
};

TEST(Redact, Table) {
  const std::vector<RedactCase> cases = {
      {"jwt inside a sentence", "token " + kJwt + " here.", "token [REDACTED:jwt] here.", 1},
      {"jwt needs three parts", "eyJa.b", "eyJa.b", 0},
      {"jwt needs non-empty parts", "eyJ.a.b eyJa..b eyJa.b.", "eyJ.a.b eyJa..b eyJa.b.", 0},
      {"jwt whose first part holds eyJ", "eyJeyJa.b.c", "[REDACTED:jwt]", 1},
      {"jwt after a failed candidate", "eyJ-eyJ eyJa.b.c", "eyJ-eyJ [REDACTED:jwt]", 1},
      {"sk- with 19 characters", "sk-abcdefghij012345678", "sk-abcdefghij012345678", 0},
      {"sk- with 20 characters", kKey20, "[REDACTED:api_key]", 1},
      {"sk- key taken in full", kKey20 + "XYZ-rest", "[REDACTED:api_key]-rest", 1},
      {"aws key", "id=AKIAIOSFODNN7EXAMPLE;", "id=[REDACTED:aws_key];", 1},
      {"aws key, lower case", "AKIAiosfodnn7example", "AKIAiosfodnn7example", 0},
      {"aws key, longer run keeps its tail", "AKIAIOSFODNN7EXAMPLEXY", "[REDACTED:aws_key]XY", 1},
      {"aws key after a failed candidate", "AKIAxAKIAIOSFODNN7EXAMPLE", "AKIAx[REDACTED:aws_key]", 1},
      {"basic auth", "curl https://bob:s3cr:et@example.com/x", "curl https://[REDACTED-BASIC-AUTH]@example.com/x", 1},
      {"basic auth, http", "http://u:p@h", "http://[REDACTED-BASIC-AUTH]@h", 1},
      {"user without password", "https://bob@example.com", "https://bob@example.com", 0},
      {"empty password", "https://bob:@example.com", "https://bob:@example.com", 0},
      {"port, no credentials", "https://example.com:8080/a@b", "https://example.com:8080/a@b", 0},
      {"credentials stop at white space", "http://a:b c@d", "http://a:b c@d", 0},
      {"credentials stop at Unicode white space", "http://a:b\u3000c@d", "http://a:b\u3000c@d", 0},
      {"non-ASCII credentials", "http://\u00e9:\u00fc\u00df@h", "http://[REDACTED-BASIC-AUTH]@h", 1},
      // Credentials never run across quotes: the JSON member after the URL survives.
      {"URL then an email in JSON", R"({"homepage":"https://example.com","email":"me@x.org"})",
       R"({"homepage":"https://example.com","email":"me@x.org"})", 0},
      {"URL with a colon then an email", R"(["https://a.example:443","me@x.org"])",
       R"(["https://a.example:443","me@x.org"])", 0},
      {"escaped JSON", R"({"u":"https://a:b\"c@d"})", R"({"u":"https://a:b\"c@d"})", 0},
      {"credentials inside JSON", R"({"url":"https://bob:pw@db.example/x"})",
       R"({"url":"https://[REDACTED-BASIC-AUTH]@db.example/x"})", 1},
      {"characters a URL cannot carry", "http://a:b?c@d http://a:b#c@d http://a<b:c@d",
       "http://a:b?c@d http://a:b#c@d http://a<b:c@d", 0},
      {"bearer any case, equals included",
       "Authorization: bEaReR abc.DEF_~+/-123==", "Authorization: Bearer [REDACTED:bearer_token]", 1},
      {"bearer after a newline and tab", "BEARER\n\t tok", "Bearer [REDACTED:bearer_token]", 1},
      {"bearer with Unicode white space", "Bearer\u00a0\u2003tok", "Bearer [REDACTED:bearer_token]", 1},
      {"bearer without a token", "Bearer ==", "Bearer ==", 0},
      {"bearer without blank", "Bearertok", "Bearertok", 0},
      {"bearer token admits long s and Kelvin", "bearer a\u017fb\u212ac;", "Bearer [REDACTED:bearer_token];", 1},
      {"bearer token stops at dotted capital I", "bearer a\u0130b", "Bearer [REDACTED:bearer_token]\u0130b", 1},
      {"bearer token cannot start with NBSP", "bearer \u00a0\u00a0", "bearer \u00a0\u00a0", 0},
      {"two tokens and one key", "Bearer a Bearer b " + kKey20,
       "Bearer [REDACTED:bearer_token] Bearer [REDACTED:bearer_token] [REDACTED:api_key]", 3},
      // Later patterns see the placeholders of earlier ones.
      {"jwt first, then bearer sees the placeholder", "Bearer " + kJwt, "Bearer [REDACTED:jwt]", 1},
      {"jwt inside an sk- run", "sk-AAAAAAAAAAAAAAAAAAAAAAAeyJa.b.c", "[REDACTED:api_key][REDACTED:jwt]", 2},
      {"invalid UTF-8",
       "a\xff"
       "b\xe2\x82",
       "a\uFFFDb\uFFFD", 0},
      {"invalid UTF-8 next to a secret", "\xc0" + kKey20, "\uFFFD[REDACTED:api_key]", 1},
      {"NUL bytes", std::string("a\0Bearer\0x", 10), std::string("a\0Bearer\0x", 10), 0},
      {"placeholders stay", "[REDACTED:jwt] [REDACTED:api_key] https://[REDACTED-BASIC-AUTH]@h",
       "[REDACTED:jwt] [REDACTED:api_key] https://[REDACTED-BASIC-AUTH]@h", 0},
  };
  for (const auto& c : cases) {
    auto r = redact(c.text);
    EXPECT_EQ(r.text, c.expected) << c.name;
    EXPECT_EQ(r.replacements, c.replacements) << c.name;
  }
}

TEST(ContainsSecret, EachKindAndThePlaceholders) {
  for (const std::string& text : {"x " + kJwt, kKey20, std::string("AKIAIOSFODNN7EXAMPLE"),
                                  std::string("https://u:p@h"), std::string("bearer t")})
    EXPECT_TRUE(contains_secret(text)) << text;
  for (const std::string& text :
       {std::string("[REDACTED:jwt] [REDACTED:api_key] [REDACTED:aws_key] https://[REDACTED-BASIC-AUTH]@h"),
        std::string("Bearer [REDACTED:bearer_token]"), std::string(""), std::string("\xff\xfe"),
        std::string(R"({"homepage":"https://example.com","email":"me@x.org"})")})
    EXPECT_FALSE(contains_secret(text)) << text;
  EXPECT_TRUE(contains_secret("\xff" + kKey20));
}

// redact works on the candidates of all five patterns at once; it must equal
// applying the patterns one by one to the whole text. Secrets packed next to
// and inside each other are where the two could part.
TEST(Redact, EqualsThePatternsAppliedOneByOne) {
  const std::vector<std::string> pieces = {"eyJ",
                                           "eyJhbGci",
                                           ".",
                                           "sk-",
                                           "AKIA",
                                           "IOSFODNN7EXAMPLE",
                                           "ABCDEFGHIJ",
                                           "0123456789",
                                           "http",
                                           "https",
                                           "://",
                                           "u",
                                           ":",
                                           "@",
                                           "/",
                                           "bearer",
                                           "Bearer",
                                           " ",
                                           "\t",
                                           "\u3000",
                                           "=",
                                           "\"",
                                           "[",
                                           "]",
                                           "x",
                                           "h",
                                           kJwt,
                                           kKey20,
                                           "AKIAIOSFODNN7EXAMPLE",
                                           "https://bob:pw@",
                                           "bearer tok",
                                           "\u017f",
                                           "\u212a"};
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t n = rng() % 14; n > 0; --n) text += pieces[rng() % pieces.size()];
    std::string expected = text;
    std::size_t count = 0;
    for (auto kind : zx::redaction::kSecretKinds) {
      std::string next;
      if (std::size_t n = zx::redaction::replace_secrets(kind, expected, next)) {
        count += n;
        expected = std::move(next);
      }
    }
    auto r = redact(text);
    ASSERT_EQ(r.text, expected) << text;
    ASSERT_EQ(r.replacements, count) << text;
  }
}

// Inputs that would make a naive matcher quadratic; each finishes in
// milliseconds when the matchers are linear.
TEST(Redact, AdversarialInputsStayLinear) {
  const std::size_t n = 4 << 20;
  auto repeat = [&](std::string_view unit) {
    std::string s;
    while (s.size() < n) s += unit;
    return s;
  };
  for (const std::string& text :
       {repeat("eyJ"), "eyJa." + repeat("eyJb"), repeat("sk-a"), repeat("AKIAa"), repeat("http://a"),
        repeat("https://a:b"), repeat("bearer\t="), repeat("0"), std::string(n, '\0')}) {
    auto r = redact(text);
    EXPECT_EQ(r.replacements, 0u) << text.substr(0, 16);
    EXPECT_TRUE(r.text == text) << text.substr(0, 16);
  }
}

}  // namespace
