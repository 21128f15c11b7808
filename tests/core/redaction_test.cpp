#include "zanthorix/transforms/redaction.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transforms/secret_matchers.h"
#include "zanthorix/json.h"

namespace {

using zx::redaction::contains_secret;
using zx::redaction::redact;
using zx::redaction::Syntax;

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
      {"a key after a later pattern's placeholder", "AKIAIOSFODNN7EXAMPLEsk-abcdefghij0123456789",
       "[REDACTED:aws_key][REDACTED:api_key]", 2},
      {"fixed-length keys glued together", "AIza" + std::string(35, 'Q') + "ghp_" + std::string(36, 'a'),
       "[REDACTED:api_key][REDACTED:api_key]", 2},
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

std::string repeat_char(char c, std::size_t n) { return std::string(n, c); }

// The api-key family beyond sk-: each form is caught with the shortest body
// it takes, and missed with one character less, inside a word, or with a
// character its body does not take.
TEST(Redact, KeyForms) {
  const std::string body20 = "abc-DEF_ghi-JKL_mno0";  // letters, digits, '-', '_'
  struct Form {
    std::string prefix;
    std::string shortest;  // the shortest body taken
    bool fixed_length;     // a longer run matches its first body.size() bytes
  };
  const std::vector<Form> forms = {
      {"sk-proj-", body20, false},
      {"sk-svcacct-", body20, false},
      {"sk-admin-", body20, false},
      {"sk-ant-api03-", body20, false},
      {"sk-", "abcdefghij0123456789", false},
      {"sk_live_", "abcdefgh01234567", false},
      {"rk_live_", "ABCDEFGH01234567", false},
      {"ghp_", repeat_char('a', 30) + "012345", true},
      {"gho_", repeat_char('B', 36), true},
      {"ghu_", repeat_char('7', 36), true},
      {"ghs_", repeat_char('c', 36), true},
      {"ghr_", repeat_char('D', 36), true},
      {"github_pat_", "11ABCDEFG0_abcdefghijk", false},
      {"xoxb-", "1234-abcde", false},
      {"xoxa-", "2-xyz-0000", false},
      {"xoxp-", "abcdefghij", false},
      {"xoxr-", "ABC-123-de", false},
      {"xoxs-", "0123456789", false},
      {"AIza", "SyD-abc_0123456789abcdefghijklmnopq", true},
  };
  for (const auto& f : forms) {
    const std::string key = f.prefix + f.shortest;
    auto caught = redact("key=" + key + " end");
    EXPECT_EQ(caught.text, "key=[REDACTED:api_key] end") << key;
    EXPECT_EQ(caught.replacements, 1u) << key;
    EXPECT_TRUE(contains_secret(key)) << key;
    EXPECT_EQ(redact("(" + key + ")").text, "([REDACTED:api_key])") << key;

    // A longer body: taken in full, or its first bytes for fixed lengths.
    auto longer = redact(key + "xyz");
    EXPECT_EQ(longer.text, f.fixed_length ? "[REDACTED:api_key]xyz" : "[REDACTED:api_key]") << key;

    const std::vector<std::string> misses = {
        f.prefix + f.shortest.substr(0, f.shortest.size() - 1),  // short body
        "x" + key,                                               // prefix inside a word
        "7" + key,
        f.prefix + "!" + f.shortest,  // body does not start
    };
    for (const std::string& miss : misses) {
      auto r = redact(miss);
      EXPECT_EQ(r.replacements, 0u) << miss;
      EXPECT_EQ(r.text, miss) << miss;
      EXPECT_FALSE(contains_secret(miss)) << miss;
    }
  }
}

TEST(Redact, KeyFormNearMisses) {
  for (const std::string& text :
       {std::string("https://cdn.example/hsk-jhNAZH7A3P6dVmpXZBTZ6qq/x.js"),  // sk- inside a word
        std::string("ask-abcdefghij0123456789"), std::string("0sk-proj-abcdefghij0123456789"),
        std::string("sk-proj-abc!defghij0123456789"),     // body broken before 20
        std::string("sk-ant-api03abcdefghij0123456789"),  // prefix without its '-'
        std::string("sk-proj-") + "abcdefghij012345678",  // 19 after the prefix
        std::string("ghx_") + repeat_char('a', 36),       // no such GitHub prefix
        std::string("ghp_") + repeat_char('a', 35),       // one short
        std::string("ghp_") + repeat_char('a', 35) + "-", std::string("github_pat_") + repeat_char('a', 21),
        std::string("xoxc-0123456789"), std::string("xoxb-012345678"), std::string("xoxb_0123456789"),
        std::string("sk_test_abcdefgh01234567"), std::string("pk_live_abcdefgh01234567"),
        std::string("sk_live_abcdefgh0123456"), std::string("AIza") + repeat_char('a', 34),
        std::string("aiza") + repeat_char('a', 35), std::string("AIzb") + repeat_char('a', 35)}) {
    auto r = redact(text);
    EXPECT_EQ(r.replacements, 0u) << text;
    EXPECT_EQ(r.text, text) << text;
  }
  // Word boundaries are ASCII letters and digits only.
  for (const std::string lead : {"_", "-", ".", "/", "\u00e9", "\t", "\"", "["}) {
    auto r = redact(lead + "sk-abcdefghij0123456789");
    EXPECT_EQ(r.text, lead + "[REDACTED:api_key]") << lead;
  }
}

// ---- JSON text ----------------------------------------------------------------

struct JsonCase {
  const char* name;
  std::string text;
  std::string expected;
  std::size_t replacements;
};

TEST(RedactJson, Table) {
  const std::vector<JsonCase> cases = {
      {"escape letter is not a bearer", R"({"h": "x\bearer abc", "n": 1})", R"({"h": "x\bearer abc", "n": 1})", 0},
      {"escaped backslash then bearer", R"({"h": "x\\bearer abc"})", R"({"h": "x\\Bearer [REDACTED:bearer_token]"})",
       1},
      {"three backslashes", R"({"h": "x\\\bearer abc"})", R"({"h": "x\\\bearer abc"})", 0},
      {"escape letter is not rk_live_", R"(["\rk_live_abcdefgh01234567"])", R"(["\rk_live_abcdefgh01234567"])", 0},
      {"hex digit of \\u is not a bearer", R"(["\u000bearer tok"])", R"(["\u000bearer tok"])", 0},
      {"hex digit of \\u is not an AWS key", R"(["\u0AAAKIAIOSFODNN7EXAMPLE"])", R"(["\u0AAAKIAIOSFODNN7EXAMPLE"])", 0},
      {"hex digit of \\u is not a jwt", R"(["\u000eyJa.b.c"])", R"(["\u000eyJa.b.c"])", 0},
      {"after a complete \\u escape", R"(["\u0041AKIAIOSFODNN7EXAMPLE"])", R"(["A[REDACTED:aws_key]"])", 1},
      {"key behind \\u", R"({"note": "key sk-\u0061bcdefghijklmnopqrstuvwx here"})",
       R"({"note": "key [REDACTED:api_key] here"})", 1},
      {"aws key behind \\u", R"(["AKIA\u0041OSFODNN7EXAMPLE"])", R"(["[REDACTED:aws_key]"])", 1},
      {"bearer behind \\u0020", R"({"auth": "Bearer\u0020abc.def"})", R"({"auth": "Bearer [REDACTED:bearer_token]"})",
       1},
      {"bearer behind \\t", R"({"auth": "bearer\tabc"})", R"({"auth": "Bearer [REDACTED:bearer_token]"})", 1},
      {"prefix behind \\u", R"(["\u0073k-proj-abcdefghij0123456789"])", R"(["[REDACTED:api_key]"])", 1},
      {"key after an escaped newline starts a word", R"(["a\nsk-abcdefghij0123456789"])",
       R"(["a\n[REDACTED:api_key]"])", 1},
      {"key in a member name", R"({"sk-\u0061bcdefghij0123456789": 1})", R"({"[REDACTED:api_key]": 1})", 1},
      {"rest of the string keeps its value", R"(["\"q\" \u00e9 \ud83d\ude00 sk-\u0061bcdefghij0123456789"])",
       "[\"\\\"q\\\" \u00e9 \U0001F600 [REDACTED:api_key]\"]", 1},
      {"a token split by an escape is taken whole", R"(["Bearer abc\u0064ef"])",
       R"(["Bearer [REDACTED:bearer_token]"])", 1},
      {"other strings stay as written", R"(["\u0041", "sk-abcdefghij0123456789", "\n"])",
       R"(["\u0041", "[REDACTED:api_key]", "\n"])", 1},
      {"escaped quote does not end the string", R"(["\" sk-\u0061bcdefghij0123456789", "x"])",
       R"(["\" [REDACTED:api_key]", "x"])", 1},
      {"invalid UTF-8 decoded lossily, inside and outside", "[\"\xff sk-\\u0061bcdefghij0123456789\", \"\xc0\"]",
       "[\"\uFFFD [REDACTED:api_key]\", \"\uFFFD\"]", 1},
      {"escapes without secrets", R"({"a": "\u0061\n\\", "b": "\/"})", R"({"a": "\u0061\n\\", "b": "\/"})", 0},
  };
  for (const auto& c : cases) {
    auto r = redact(c.text, Syntax::json);
    EXPECT_EQ(r.text, c.expected) << c.name;
    EXPECT_EQ(r.replacements, c.replacements) << c.name;
    EXPECT_TRUE(zx::json::parse(r.text).has_value()) << c.name;
  }
  // Outside JSON the bytes are text: the escape letter is a letter.
  EXPECT_EQ(redact(R"(x\bearer abc)").text, R"(x\Bearer [REDACTED:bearer_token])");
}

TEST(ContainsSecret, SeesThroughJsonEscapes) {
  for (const std::string& text :
       {std::string(R"({"note": "key sk-\u0061bcdefghijklmnopqrstuvwx here"})"),
        std::string(R"(["AKIA\u0041OSFODNN7EXAMPLE"])"), std::string(R"({"auth": "Bearer\u0020abc"})"),
        std::string(R"(["\u0073k-abcdefghij0123456789"])"), std::string(R"(["x\ud83d\ude00 bearer\ttok"])"),
        std::string(R"(gh\u0070_)") + repeat_char('a', 36)})
    EXPECT_TRUE(contains_secret(text)) << text;
  for (const std::string& text :
       {std::string(R"(["\u00", "\ud800 sk-", "\\", "x\"y"])"), std::string(R"(["Bearer\u0020"])"), std::string("\\")})
    EXPECT_FALSE(contains_secret(text)) << text;
}

// Every string of the parsed value (member names too) and whether one holds
// what a pattern matches, read as the value it is.
bool any_string_holds_secret(const zx::json::Value& v) {
  switch (v.kind()) {
    case zx::json::Kind::String: return redact(v.as_string()).replacements > 0;
    case zx::json::Kind::Array:
      for (const auto& e : v.as_array())
        if (any_string_holds_secret(e)) return true;
      return false;
    case zx::json::Kind::Object:
      for (const auto& m : v.as_object())
        if (redact(m.key).replacements > 0 || any_string_holds_secret(m.value)) return true;
      return false;
    default: return false;
  }
}

// Random JSON documents whose strings mix secrets and their pieces with
// escapes at every position: redaction keeps them valid JSON and leaves no
// string value that holds a secret.
TEST(RedactJson, RandomDocumentsStayValidAndClean) {
  const std::vector<std::string> secrets = {"sk-abcdefghij0123456789",
                                            "sk-proj-abc_DEF-ghij0123456789",
                                            "AKIAIOSFODNN7EXAMPLE",
                                            "bearer tok.en==",
                                            "Bearer\tx",
                                            kJwt,
                                            "https://bob:pw@h",
                                            "ghp_" + repeat_char('a', 36),
                                            "xoxb-0123456789",
                                            "AIza" + repeat_char('Q', 35),
                                            "github_pat_" + repeat_char('1', 22),
                                            "rk_live_" + repeat_char('z', 16)};
  const std::vector<std::string> pieces = {"\\b",
                                           "\\r",
                                           "\\n",
                                           "\\t",
                                           "\\f",
                                           "\\\\",
                                           "\\/",
                                           "\\\"",
                                           "\\u000b",
                                           "\\u00AA",
                                           "\\u000e",
                                           "\\u0041",
                                           "\\ud83d\\ude00",
                                           "e",
                                           "b",
                                           "A",
                                           " ",
                                           "x",
                                           "-",
                                           "_",
                                           "\u00e9",
                                           "sk-",
                                           "ghp_",
                                           "bearer",
                                           "AKIA",
                                           "eyJ"};
  std::mt19937_64 rng(16);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // Writes `text` as JSON string content, escaping what must be escaped
  // and, when `at_random`, each ASCII character with probability 1/3.
  auto escaped = [&](std::string_view text, bool at_random) {
    std::string out;
    for (unsigned char c : text) {
      const bool ascii = c < 0x80;
      if (c == '"' || c == '\\' || c < 0x20 || (ascii && at_random && pick(3) == 0)) {
        static const char* kHex = "0123456789abcdef";
        if (c == '\t' && pick(2)) out += "\\t";
        else if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else out += std::string("\\u00") + kHex[c >> 4] + kHex[c & 15];
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    return out;
  };
  auto string_literal = [&]() {
    std::string s = "\"";
    for (std::size_t n = pick(6); n > 0; --n) {
      switch (pick(3)) {
        case 0: s += escaped(secrets[pick(secrets.size())], true); break;
        case 1: s += escaped(secrets[pick(secrets.size())], false); break;
        default: s += pieces[pick(pieces.size())];
      }
    }
    return s + "\"";
  };
  int redacted_docs = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = "{";
    for (std::size_t n = 1 + pick(4); n > 0; --n) {
      doc += string_literal() + ": ";
      if (pick(2)) {
        doc += string_literal();
      } else {
        doc += '[';
        doc += string_literal();
        doc += ", ";
        doc += string_literal();
        doc += ", 1e5]";
      }
      if (n > 1) doc += ", ";
    }
    doc += "}";
    ASSERT_TRUE(zx::json::parse(doc).has_value()) << doc;
    auto r = redact(doc, Syntax::json);
    auto parsed = zx::json::parse(r.text);
    ASSERT_TRUE(parsed.has_value()) << doc << "\n" << r.text;
    ASSERT_FALSE(any_string_holds_secret(*parsed)) << doc << "\n" << r.text;
    redacted_docs += r.replacements > 0;
  }
  EXPECT_GT(redacted_docs, 1000);
}

// redact works on the candidates of all five patterns at once; it must equal
// applying the patterns one by one to the whole text, in rounds until nothing
// more is found. Secrets packed next to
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
                                           "\u212a",
                                           "sk-proj-",
                                           "sk_live_",
                                           "rk_",
                                           "ghp_",
                                           "gh",
                                           "git",
                                           "github_pat_",
                                           "xoxb-",
                                           "xox",
                                           "AIza",
                                           "AIz",
                                           "-",
                                           "_",
                                           "0123456789ABCDEFGHIJ"};
  std::mt19937_64 rng(99);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (std::size_t n = rng() % 14; n > 0; --n) text += pieces[rng() % pieces.size()];
    std::string expected = text;
    std::size_t count = 0;
    // Rounds of the five patterns until one finds nothing.
    for (std::size_t round = 1; round > 0;) {
      round = 0;
      for (auto kind : zx::redaction::kSecretKinds) {
        std::string next;
        if (std::size_t n = zx::redaction::replace_secrets(kind, expected, next)) {
          round += n;
          expected = std::move(next);
        }
      }
      count += round;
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
        repeat("https://a:b"), repeat("bearer\t="), repeat("sk-proj-!"), repeat("ghp_a"), repeat("xoxb-!"),
        repeat("AIzaa!"), repeat("github_pat_!"), repeat("sk_live_!"), repeat("0"), std::string(n, '\0')}) {
    auto r = redact(text);
    EXPECT_EQ(r.replacements, 0u) << text.substr(0, 16);
    EXPECT_TRUE(r.text == text) << text.substr(0, 16);
  }
}

}  // namespace
