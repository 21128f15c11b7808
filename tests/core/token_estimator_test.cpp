#include "zanthorix/token_estimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "portable_main.h"
#include "tokenizer/bpe.h"
#include "tokenizer/counter.h"
#include "tokenizer/pretokenizer.h"
#include "tokenizer/vocabulary.h"
#include "zanthorix/text.h"

namespace zx {

namespace {

using tokenizer::Vocabulary;

const TiktokenEstimator& exact() {
  static const std::unique_ptr<TiktokenEstimator> estimator = [] {
    auto built = TiktokenEstimator::o200k_base();
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
  }();
  return *estimator;
}

const Vocabulary& vocab() { return **Vocabulary::embedded(); }

std::uint64_t count(std::string_view text) { return exact().count_bytes(text); }

TEST(TokenEstimator, InfoOfBothEstimators) {
  const EstimatorInfo e = exact().info();
  EXPECT_EQ(e.backend, "tiktoken");
  EXPECT_EQ(e.model, "o200k_base");
  EXPECT_TRUE(e.is_exact);
  const EstimatorInfo h = ByteHeuristicEstimator().info();
  EXPECT_EQ(h.backend, "heuristic");
  EXPECT_FALSE(h.model.has_value());
  EXPECT_FALSE(h.is_exact);
}

TEST(TokenEstimator, HeuristicIsBytesOverFourRoundedUp) {
  const ByteHeuristicEstimator h;
  const std::pair<std::size_t, std::uint64_t> cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1},      {4, 1},
                                                         {5, 2}, {8, 2}, {9, 3}, {1000, 250}, {1001, 251}};
  for (auto [length, expected] : cases) {
    EXPECT_EQ(h.count_bytes(std::string(length, '\xff')), expected) << length;
  }
}

// Counts taken from the reference counter.
TEST(TokenEstimator, ExactCountsOfSmallTexts) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"", 0},
      {"hello world", 2},
      {"<|endoftext|>", 1},
      {"<|endofprompt|>", 1},
      {"a<|endoftext|>b<|endofprompt|>", 4},
      {"<|endoftext|<|endofprompt|>|>", 9},
      {"   \n", 1},
      {"I'LL", 3},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(count(text), expected) << text;
}

TEST(TokenEstimator, InvalidUtf8CountsAsReplacementCharacters) {
  const std::pair<std::string_view, std::string_view> same[] = {
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xff\xfe b", "a\xEF\xBF\xBD\xEF\xBF\xBD b"},
      {"x\xe2\x82", "x\xEF\xBF\xBD"},                              // truncated at the end: one replacement
      {"\xed\xa0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},  // a surrogate: three
      {"<|endoftext|>\xc0", "<|endoftext|>\xEF\xBF\xBD"},
  };
  for (auto [invalid, replaced] : same) EXPECT_EQ(count(invalid), count(replaced)) << replaced;
}

TEST(TokenEstimator, SharedEstimatorIsBuiltOnceAndExact) {
  std::vector<const TokenEstimator*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &shared_estimator(); });
  }
  for (auto& t : threads) t.join();
  for (const TokenEstimator* e : seen) EXPECT_EQ(e, seen[0]);
  EXPECT_TRUE(seen[0]->info().is_exact);
  EXPECT_EQ(seen[0]->count_bytes("hello world"), 2u);
}

// The portable run of these tests (tests/core/CMakeLists.txt) relies on the
// switch turning the optional vector code off, and back on.
TEST(TokenEstimator, SwitchTurnsVectorCodeOff) {
  cpu::force_portable(false);  // what the processor offers
  const bool avx512 = cpu::use_avx512(), avx2 = cpu::use_avx2();
  cpu::force_portable(true);
  EXPECT_FALSE(cpu::use_avx512());
  EXPECT_FALSE(cpu::use_avx2());
  const std::string text = "portable 中文テキスト " + std::string(300, 'x');
  const std::uint64_t portable = count(text);
  cpu::force_portable(false);
  EXPECT_EQ(cpu::use_avx512(), avx512);
  EXPECT_EQ(cpu::use_avx2(), avx2);
  EXPECT_EQ(count(text), portable);
  cpu::force_portable(portable_run);
}

TEST(TokenEstimator, CountsAgreeAcrossThreads) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "word" + std::to_string(i * 7919 % 1000) + " 中文テキスト ";
  const std::uint64_t expected = count(text);
  std::vector<std::uint64_t> got(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = count(text); });
  for (auto& t : threads) t.join();
  for (std::uint64_t g : got) EXPECT_EQ(g, expected);
}

// Pieces of repaired text are cut where no token holds the two bytes
// beside the cut next to each other.
TEST(Vocabulary, InnerBigramsAreThoseOfTokens) {
  const Vocabulary& v = vocab();
  std::vector<bool> inner(65536);
  for (std::uint32_t r = 0; r < v.size(); ++r) {
    const std::string_view t = v.token(r);
    for (std::size_t i = 1; i < t.size(); ++i) {
      inner[static_cast<unsigned char>(t[i - 1]) << 8 | static_cast<unsigned char>(t[i])] = true;
    }
  }
  for (unsigned b = 0; b < 65536; ++b) {
    ASSERT_EQ(v.inner_bigram(static_cast<unsigned char>(b >> 8), static_cast<unsigned char>(b)), inner[b]) << b;
  }
}

// Pieces of other scripts are merged from their characters on the strength
// of two tables: the lowest rank of a token that is not valid UTF-8 holding
// each two bytes with given bytes around them, and the characters that stand
// side by side in tokens. The second is built from valid tokens, and stands
// for all: a token that is not valid UTF-8 holds two whole characters side by
// side only where a valid one does too.
TEST(Vocabulary, PartialRanksAndCharacterPairsAreThoseOfTokens) {
  const Vocabulary& v = vocab();
  constexpr unsigned kNoByte = Vocabulary::kNoByte;
  // Per two bytes, each place where a token that is not valid UTF-8 holds
  // them: its rank and its bytes just around them (kNoByte: none, the token
  // starts or ends there).
  struct Place {
    std::uint32_t rank;
    unsigned before, after;
  };
  std::vector<std::vector<Place>> places(65536);
  // The rank of the one-character token of the UTF-8 character at t[i], or kNoRank.
  auto char_rank = [&](std::string_view t, std::size_t i, std::size_t length) {
    return v.rank(reinterpret_cast<const unsigned char*>(t.data()) + i, length);
  };
  for (std::uint32_t r = 0; r < v.size(); ++r) {
    const std::string_view t = v.token(r);
    if (!is_valid_utf8(t)) {
      auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(t[i])); };
      for (std::size_t i = 1; i < t.size(); ++i) {
        places[byte(i - 1) << 8 | byte(i)].push_back(
            {r, i >= 2 ? byte(i - 2) : kNoByte, i + 1 < t.size() ? byte(i + 1) : kNoByte});
      }
    }
    // Whole characters side by side; a byte of a broken one stands alone.
    std::uint32_t before = tokenizer::kNoRank;
    for (std::size_t i = 0; i < t.size();) {
      const unsigned char lead = static_cast<unsigned char>(t[i]);
      std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      if (i + length > t.size() || !is_valid_utf8(t.substr(i, length))) {
        before = tokenizer::kNoRank;
        ++i;
        continue;
      }
      const std::uint32_t here = char_rank(t, i, length);
      if (before != tokenizer::kNoRank && here != tokenizer::kNoRank) {
        ASSERT_TRUE(v.chars_may_join(before, here)) << r << ": " << t;
      }
      before = here;
      i += length;
    }
  }
  // The lowest rank of the places of x y that a text with `before` and
  // `after` around x y agrees with (a token's byte must be the text's).
  auto lowest = [&](unsigned b, unsigned before, unsigned after) {
    std::uint32_t rank = tokenizer::kNoRank;
    for (const Place& place : places[b]) {
      if ((place.before == kNoByte || place.before == before) && (place.after == kNoByte || place.after == after)) {
        rank = std::min(rank, place.rank);
      }
    }
    return rank;
  };
  for (unsigned b = 0; b < 65536; ++b) {
    const auto x = static_cast<unsigned char>(b >> 8), y = static_cast<unsigned char>(b);
    std::uint32_t anywhere = tokenizer::kNoRank;
    for (const Place& place : places[b]) anywhere = std::min(anywhere, place.rank);
    ASSERT_EQ(v.partial_rank(x, y), anywhere) << b;
    ASSERT_EQ(v.partial_bigram(x, y), !places[b].empty()) << b;
    // Every byte around x y that no place names acts alike, so the bytes
    // the places name, one they do not, and none at all cover every text.
    std::vector<unsigned> befores{kNoByte}, afters{kNoByte};
    for (const Place& place : places[b]) {
      befores.push_back(place.before);
      afters.push_back(place.after);
    }
    for (unsigned other = 0; other < 256; ++other) {
      if (std::find(befores.begin(), befores.end(), other) == befores.end()) {
        befores.push_back(other);
        break;
      }
    }
    for (unsigned other = 0; other < 256; ++other) {
      if (std::find(afters.begin(), afters.end(), other) == afters.end()) {
        afters.push_back(other);
        break;
      }
    }
    for (unsigned before : befores) {
      for (unsigned after : afters) {
        ASSERT_EQ(v.partial_rank(before, x, y, after), lowest(b, before, after)) << b << " " << before << " " << after;
      }
    }
  }
}

// The chunked merging of long pieces relies on every token merging back to
// itself, and the lookups on the prebuilt tables being complete.
TEST(Vocabulary, EveryTokenIsFoundAndMergesBackToItself) {
  const Vocabulary& v = vocab();
  ASSERT_EQ(v.size(), 199998u);
  for (std::uint32_t r = 0; r < v.size(); ++r) {
    const std::string_view t = v.token(r);
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    ASSERT_EQ(v.rank(p, t.size()), r);
    ASSERT_EQ(tokenizer::bpe_count_whole(v, p, t.size()), 1u) << r;
    if (t.size() == 2) {
      ASSERT_EQ(v.pair_part(p[0], p[1]).rank, r);
    }
  }
}

TEST(Vocabulary, MergeTableMatchesConcatenations) {
  const Vocabulary& v = vocab();
  std::mt19937 rng(3);
  std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(v.size() - 1));
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t a = pick(rng) % (i % 2 ? 3000 : v.size()), b = pick(rng) % (i % 3 ? 3000 : v.size());
    const std::string joined = std::string(v.token(a)) + std::string(v.token(b));
    const std::uint32_t expected = v.rank(reinterpret_cast<const unsigned char*>(joined.data()), joined.size());
    ASSERT_EQ(v.merged(v.part(a), b).rank, expected) << a << " " << b;
    ASSERT_EQ(v.merged_branch_free(v.part(a), b).rank, expected) << a << " " << b;
  }
  // Every split of every token into two tokens is in the table.
  for (std::uint32_t r = 256; r < v.size(); ++r) {
    const std::string_view t = v.token(r);
    const auto* p = reinterpret_cast<const unsigned char*>(t.data());
    for (std::size_t cut = 1; cut < t.size(); ++cut) {
      const std::uint32_t left = v.rank(p, cut), right = v.rank(p + cut, t.size() - cut);
      if (left != tokenizer::kNoRank && right != tokenizer::kNoRank) {
        ASSERT_EQ(v.merged(v.part(left), right).rank, r);
        ASSERT_EQ(v.merged(v.part(left), right).group, v.part(r).group);
        ASSERT_EQ(v.merged_branch_free(v.part(left), right).group, v.part(r).group);
      }
    }
  }
}

// A seeded generator of pieces that stress the merging strategies: runs of a
// few repeated units (where chunk seams need repair), random letters, bytes
// and multi-byte characters.
std::string random_piece(std::mt19937& rng, std::size_t length) {
  static const std::vector<std::string> alphabets[] = {
      {"a", "b", "c", "d", "e"},
      {" "},
      {" ", "  ", "\t"},
      {"ab", "a", "b", "ba"},
      {"中", "文", "国", "人", "的"},
      {"ك", "ت", "ا", "ب", "ّ"},
      {"q", "x", "z", "Q", "Z", "j"},
      {"=", "-", "*"},
      {"\xe4", "\xb8", "\xad", "\x80", "\xff"},  // bytes: partial characters
      {"中国", "人民", "的", "学生", "工作", "日本語", "です", "한국어", "데이터", "ー", "。"},
      {"في", "من", "العربية", "ال", "كتاب", "ّ", "ً", " "},
      {"caf", "é", "e\u0301", "ñ", "na", "ï", "ve", "ß", "Straße", "ǅ"},
      {"👍", "🏽", "\u200d", "👨", "❤", "\ufe0f", "🇯", "🇵"},
  };
  const auto& units = alphabets[rng() % std::size(alphabets)];
  std::string out;
  while (out.size() < length) out += units[rng() % units.size()];
  return out;
}

// Each token's recorded last merge is two tokens that make it, both merged
// earlier (ranked lower).
TEST(Vocabulary, SplitsAreEachTokensLastMerge) {
  const Vocabulary& v = vocab();
  for (std::uint32_t r = 0; r < v.size(); ++r) {
    const auto [left, right] = v.split(r);
    if (v.token(r).size() == 1) {
      ASSERT_EQ(left, tokenizer::kNoRank);
      ASSERT_EQ(right, tokenizer::kNoRank);
      continue;
    }
    ASSERT_LT(left, r);
    ASSERT_LT(right, r);
    ASSERT_EQ(std::string(v.token(left)) + std::string(v.token(right)), v.token(r)) << r;
  }
}

// The quick test of two tokens against merging their bytes: random pairs of
// any tokens and of short ones (which merge across more often), and every
// two-token split of the text around the seams of real merge results.
TEST(Bpe, CompatibleTokensAgreesWithMergingTheirBytes) {
  const Vocabulary& v = vocab();
  auto agree = [&](std::uint32_t a, std::uint32_t b) {
    const std::string joined = std::string(v.token(a)) + std::string(v.token(b));
    const bool merged = tokenizer::compatible(v, reinterpret_cast<const unsigned char*>(joined.data()),
                                              v.token(a).size(), joined.size());
    return tokenizer::compatible_tokens(v, a, b) == merged;
  };
  std::mt19937 rng(5);
  std::size_t apart = 0, joined = 0;
  for (int i = 0; i < 300000; ++i) {
    const std::uint32_t limit = i % 3 == 0 ? static_cast<std::uint32_t>(v.size()) : i % 3 == 1 ? 2000 : 300;
    const std::uint32_t a = rng() % limit, b = rng() % (i % 5 == 0 ? static_cast<std::uint32_t>(v.size()) : limit);
    ASSERT_TRUE(agree(a, b)) << v.token(a) << " | " << v.token(b);
    (tokenizer::compatible_tokens(v, a, b) ? apart : joined) += 1;
  }
  // Both answers are common, so neither is right by default.
  EXPECT_GT(joined, 10000u);
  EXPECT_GT(apart, 10000u);
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_piece(rng, 40);
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
      for (std::size_t from = cut > 12 ? cut - 12 : 0; from < cut; ++from) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const std::size_t to = std::min(text.size(), cut + 12);
        const std::uint32_t a = v.rank(p + from, cut - from), b = v.rank(p + cut, to - cut);
        if (a != tokenizer::kNoRank && b != tokenizer::kNoRank) {
          ASSERT_TRUE(agree(a, b)) << v.token(a) << " | " << v.token(b);
        }
      }
    }
  }
}

TEST(Bpe, AllStrategiesAgreeWithWholeMerging) {
  const Vocabulary& v = vocab();
  std::mt19937 rng(11);
  const std::size_t lengths[] = {2,   3,   7,   16,  63,  64,  65,   127,  128, 129,
                                 255, 256, 257, 300, 511, 777, 1024, 2048, 5000};
  for (int round = 0; round < 40; ++round) {
    for (std::size_t length : lengths) {
      const std::string piece = random_piece(rng, length);
      const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
      ASSERT_EQ(tokenizer::bpe_count(v, p, piece.size()), tokenizer::bpe_count_whole(v, p, piece.size()))
          << "length " << piece.size() << ": " << piece.substr(0, 40);
    }
  }
}

// Pieces whose characters, merged whole, would give other tokens than their
// bytes do: parts of characters merge across the places between them first.
TEST(Bpe, CharacterMergingMatchesWhereWholeCharactersWouldNot) {
  const Vocabulary& v = vocab();
  const std::pair<std::string_view, std::size_t> cases[] = {
      {"균ღべ", 4},           {"्ợრ奋", 5}, {"례ู", 3}, {"സ➡Յ追", 5}, {"😂తଲビ", 5}, {"쁜ಿ˝", 3}, {"中文균ღべ中文", 0},
      {"균ღべ균ღべ균ღべ", 0},
  };
  for (auto [piece, expected] : cases) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    const std::size_t whole = tokenizer::bpe_count_whole(v, p, piece.size());
    if (expected) {
      EXPECT_EQ(whole, expected) << piece;
    }
    EXPECT_EQ(tokenizer::bpe_count(v, p, piece.size()), whole) << piece;
  }
}

TEST(Bpe, LongRunsMatchWholeMerging) {
  const Vocabulary& v = vocab();
  std::mt19937 rng(5);
  std::string letters, spaces(70001, ' '), words;
  for (int i = 0; i < 50000; ++i) letters += static_cast<char>('a' + rng() % 26);
  const char* vocabulary_words[] = {"the", "quick", "brown", "fox", "tokenization", "international", "a"};
  while (words.size() < 50000) words += vocabulary_words[rng() % std::size(vocabulary_words)];
  for (const std::string& piece : {letters, spaces, words}) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    EXPECT_EQ(tokenizer::bpe_count(v, p, piece.size()), tokenizer::bpe_count_whole(v, p, piece.size()));
  }
}

// Runs of a repeated unit after an odd first byte put chunks cut at fixed
// offsets out of step with the tokens, so merging must find its way back in
// step; runs whose unit changes midway do it again.
TEST(Bpe, RepeatedUnitRunsMatchWholeMerging) {
  const Vocabulary& v = vocab();
  const char* units[] = {"ab", "a", "#", "=", "\t", "\xD9\x87", "\xE4\xB8\xAD", "-=", "abc"};
  std::mt19937 rng(41);
  std::vector<std::string> pieces;
  for (const char* unit : units) {
    for (const char* lead : {"", " ", "x", "\n"}) {
      std::string piece = lead;
      const std::size_t length = 600 + rng() % 4000;
      while (piece.size() < length) piece += unit;
      pieces.push_back(piece);
    }
  }
  std::string changing;
  while (changing.size() < 20000) {
    const std::string unit = units[rng() % std::size(units)];
    for (std::size_t k = 50 + rng() % 900; k > 0; --k) changing += unit;
  }
  pieces.push_back(changing);
  for (const std::string& piece : pieces) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    EXPECT_EQ(tokenizer::bpe_count(v, p, piece.size()), tokenizer::bpe_count_whole(v, p, piece.size()))
        << piece.substr(0, 8) << " x" << piece.size();
  }
}

// Words of random letters joined by spaces are pieces " word" (the first
// without its space); those the vocabulary lacks wait to be merged a few at
// a time. Each must count as it does merged alone, whatever its place in a
// batch and whether the text ends with a full one.
TEST(Counter, BatchedPiecesCountAsMergedAlone) {
  const Vocabulary& v = vocab();
  std::mt19937 rng(17);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    std::uint64_t expected = 0;
    const int words = 1 + static_cast<int>(rng() % 11);
    for (int w = 0; w < words; ++w) {
      std::string piece = w == 0 ? "" : " ";
      const std::size_t letters = 1 + rng() % (rng() % 4 == 0 ? 60 : 12);
      // Some words hold CJK letters, tokens or not (髸, 튧 and 콴 are none):
      // those pieces merge from characters or, failing that, from bytes,
      // between the batched ones.
      const bool cjk = rng() % 3 == 0;
      static const char* const kCjk[] = {"中", "文", "髸", "튧", "콴"};
      for (std::size_t i = 0; i < letters; ++i) {
        if (cjk && rng() % 2 == 0) {
          piece += kCjk[rng() % std::size(kCjk)];
        } else {
          piece += static_cast<char>('a' + rng() % 26);
        }
      }
      expected += tokenizer::bpe_count_whole(v, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
      text += piece;
    }
    tokenizer::forget_thread_memos();
    ASSERT_EQ(count(text), expected) << text;
  }
}

// Texts of short pieces (one to a few bytes, ASCII or not, letters, digits,
// punctuation) take the counter's shortcuts for short pieces; each piece must
// count as it does merged whole, whether the memos are cold or warm.
TEST(Counter, ShortPiecesCountAsMergedWhole) {
  const Vocabulary& v = vocab();
  const std::vector<std::string> alphabet = {"a",
                                             "e",
                                             "q",
                                             "t",
                                             "x",
                                             "A",
                                             "Q",
                                             "Z",
                                             "0",
                                             "7",
                                             "!",
                                             "#",
                                             "+",
                                             "/",
                                             "=",
                                             "-",
                                             ".",
                                             "'",
                                             " ",
                                             "\n",
                                             "\xC3\xA9",
                                             "\xE4\xB8\xAD",
                                             "\xE3\x80\x82",
                                             "\xF0\x9F\x98\x82"};
  std::mt19937 rng(29);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < length; ++i) text += alphabet[rng() % alphabet.size()];
    std::uint64_t expected = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
      const unsigned char* q = tokenizer::piece_end(p, end);
      expected += tokenizer::bpe_count_whole(v, p, static_cast<std::size_t>(q - p));
      p = q;
    }
    if (round % 2 == 0) tokenizer::forget_thread_memos();
    ASSERT_EQ(count(text), expected) << text;
  }
}

// Text repaired from invalid UTF-8 is counted with pieces cut where no token
// spans two neighbouring bytes; the count must be that of any other valid
// text. Pieces of U+FFFD runs, control characters, symbols, letters of other
// scripts and emoji, short and long, cut and not.
TEST(Counter, RepairedTextCountsAsAnyOther) {
  const Vocabulary& v = vocab();
  const std::vector<std::string> alphabet = {"\xEF\xBF\xBD",
                                             "\x01",
                                             "\x18",
                                             "\x7F",
                                             "[",
                                             "{",
                                             "a",
                                             "Z",
                                             "7",
                                             " ",
                                             "\n",
                                             "\xC3\xA9",
                                             "\xC2\xA9",
                                             "\xD6\xAC",
                                             "\xE4\xB8\xAD",
                                             "\xE0\xA4\xA8",
                                             "\xF0\x9F\x98\x82",
                                             "\xCC\x81"};
  std::mt19937 rng(43);
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = 1 + static_cast<int>(rng() % (round % 10 == 0 ? 400 : 24));
    for (int i = 0; i < length; ++i) text += alphabet[rng() % (round % 3 == 0 ? 4 : alphabet.size())];
    if (round % 2 == 0) tokenizer::forget_thread_memos();
    ASSERT_EQ(tokenizer::count_repaired_tokens(v, text), tokenizer::count_tokens(v, text)) << text;
  }
}

// The UTF-8 encoding of code point cp.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The count of valid UTF-8 text as the sum of its pieces merged whole.
std::uint64_t count_merged_whole(std::string_view text) {
  std::uint64_t total = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char* q = tokenizer::piece_end(p, end);
    total += tokenizer::bpe_count_whole(vocab(), p, static_cast<std::size_t>(q - p));
    p = q;
  }
  return total;
}

// Words of scripts written with two to four bytes a character: short ones
// merged from their characters, longer ones remembered by their bytes, and
// characters that are no token (rare ideographs and syllables) among them.
// Words are drawn from a pool, so that they repeat and the memos answer, and
// the pool holds many words of one length, so that words share memo entries
// and must be told apart by their bytes.
TEST(Counter, WordsOfOtherScriptsCountAsMergedWhole) {
  struct Script {
    char32_t first, last;
  };
  const Script scripts[] = {
      {0x0430, 0x044F},    // Cyrillic small letters
      {0x03B1, 0x03C9},    // Greek small letters
      {0x05D0, 0x05EA},    // Hebrew
      {0x0621, 0x064A},    // Arabic
      {0x0900, 0x097F},    // Devanagari, signs and marks included
      {0x0E01, 0x0E5B},    // Thai
      {0x0980, 0x09FF},    // Bengali
      {0x0B80, 0x0BFF},    // Tamil
      {0x4E00, 0x9FFF},    // CJK ideographs, rare ones included
      {0x3400, 0x4DBF},    // CJK extension A: mostly no tokens
      {0xAC00, 0xD7A3},    // Hangul syllables
      {0x3040, 0x30FF},    // Kana
      {0x1F600, 0x1F64F},  // emoji
  };
  std::mt19937 rng(61);
  std::vector<std::string> pool;
  for (int i = 0; i < 6000; ++i) {
    const Script& script = scripts[rng() % std::size(scripts)];
    // A common length most of the time (many words of 17 to 24 bytes).
    const std::size_t characters = i % 3 == 0 ? 1 + rng() % 30 : 8 + rng() % 4;
    std::string word = rng() % 2 ? " " : "";
    for (std::size_t k = 0; k < characters; ++k) {
      word += utf8(script.first + static_cast<char32_t>(rng() % (script.last - script.first + 1)));
    }
    pool.push_back(word);
  }
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int w = 0; w < 60; ++w) {
      // Mostly the first words of the pool: they recur.
      text += pool[rng() % 4 == 0 ? rng() % pool.size() : rng() % 400];
      if (rng() % 5 == 0) text += rng() % 2 ? "\n" : ", ";
    }
    if (round % 2 == 0) tokenizer::forget_thread_memos();
    ASSERT_EQ(count(text), count_merged_whole(text)) << text;
  }
}

// A character starts merging whole, or as the parts of it made before any
// token that is not valid UTF-8 could join its bytes with a neighbour's (a
// virama and part of the next letter, say). Every pair of characters of
// each block, then the pairs of a few with a space or a letter around them,
// against merging the bytes.
TEST(Bpe, CharactersStartAsTheirPartsBeforeTheirNeighboursJoin) {
  const Vocabulary& v = vocab();
  const std::pair<char32_t, char32_t> blocks[] = {
      {0x0900, 0x097F},  // Devanagari
      {0x0980, 0x09FF},  // Bengali
      {0x0B80, 0x0BFF},  // Tamil
      {0x0E00, 0x0E7F},  // Thai
      {0x0C00, 0x0C7F},  // Telugu
      {0x0400, 0x047F},  // Cyrillic
      {0x0600, 0x067F},  // Arabic
      {0x0590, 0x05FF},  // Hebrew
  };
  std::mt19937 rng(83);
  for (auto [first, last] : blocks) {
    for (char32_t a = first; a <= last; ++a) {
      for (char32_t b = first; b <= last; ++b) {
        std::string piece = utf8(a) + utf8(b);
        if (rng() % 8 == 0) piece = " " + piece + utf8(first + static_cast<char32_t>(rng() % (last - first + 1)));
        const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
        ASSERT_EQ(tokenizer::bpe_count(v, p, piece.size()), tokenizer::bpe_count_whole(v, p, piece.size())) << piece;
      }
    }
  }
}

// The pre-tokenizer's shortcuts end each piece where its general path does:
// texts of letters, marks, capitals, digits, spaces, punctuation and
// characters of four bytes, mixed from several scripts, cut at every place
// where a character starts.
TEST(Pretokenizer, ShortcutsAgreeWithTheGeneralPath) {
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x0400, 0x04FF}, {0x0370, 0x03FF},   {0x0590, 0x05FF}, {0x0600, 0x06FF}, {0x0900, 0x097F},
      {0x0980, 0x09FF}, {0x0B80, 0x0BFF},   {0x0E00, 0x0E7F}, {0x4E00, 0x4E80}, {0x0300, 0x036F},
      {0x00C0, 0x024F}, {0x1F600, 0x1F610}, {0x2000, 0x206F}, {0x0660, 0x0669}, {0x10400, 0x1044F},
  };
  const std::string_view ascii[] = {" ", "a", "Z", "'s", "'", "7", ".", "\n", "\t", "  ", "'LL", "-"};
  std::mt19937 rng(97);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const auto& [first, last] = ranges[rng() % std::size(ranges)];
    for (int k = 1 + static_cast<int>(rng() % 24); k > 0; --k) {
      if (rng() % 4 == 0) {
        text += ascii[rng() % std::size(ascii)];
      } else {
        const auto& [lo, hi] = rng() % 6 == 0 ? ranges[rng() % std::size(ranges)] : std::pair{first, last};
        text += utf8(lo + static_cast<char32_t>(rng() % (hi - lo + 1)));
      }
    }
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    for (const unsigned char* at = p; at < end; ++at) {
      if ((*at & 0xC0) == 0x80) continue;
      ASSERT_EQ(tokenizer::piece_end(at, end) - p, tokenizer::detail::general_piece_end(at, end) - p)
          << text << " at " << (at - p);
    }
  }
}

TEST(Counter, MemosNeverChangeCounts) {
  std::vector<std::string> texts;
  for (int i = 0; i < 3000; ++i) {
    texts.push_back("FLOOR'lL naïve " + std::to_string(i % 97) + " 中文" + std::string(i % 5, ' ') +
                    std::string(1, static_cast<char>('a' + i % 26)) + "zq");
  }
  std::vector<std::uint64_t> cold;
  for (const std::string& t : texts) {
    tokenizer::forget_thread_memos();
    cold.push_back(count(t));
  }
  for (std::size_t i = texts.size(); i-- > 0;) EXPECT_EQ(count(texts[i]), cold[i]) << texts[i];
}

}  // namespace
}  // namespace zx

int main(int argc, char** argv) { return zx::run_tests_with_portable_flag(argc, argv); }
