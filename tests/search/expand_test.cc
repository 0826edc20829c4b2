// Prefix and typo expansion of tokens without an exact term: which terms a
// token accepts, that each accepted term is scored like an exact one, and
// that they are scored in the order of the dictionary walk (chains in
// ascending number, each from its head), which fixes the rounding of sums.
#include <algorithm>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search_test_util.h"

namespace {

const std::vector<std::string> kDictionary = {"test", "testing", "tests", "text",
                                              "toast", "tea",    "searching"};

struct MatchCase {
  const char *token;
  std::set<std::string> accepted;
};

const MatchCase kMatches[] = {
    {"t", {}},                                               // one byte: nothing
    {"te", {"test", "testing", "tests", "text", "tea"}},     // prefix only
    {"tes", {"test", "testing", "tests"}},
    {"tex", {"text"}},
    {"tast", {"test", "toast"}},                             // substitution, insertion
    {"tset", {}},                                            // a swap is two edits
    {"testi", {"test", "testing", "tests"}},                 // deletion, prefix, substitution
    {"testin", {"testing"}},                                 // not tests (2), not test (short)
    {"searchng", {"searching"}},                             // t = 2
    {"testings", {"testing"}},                               // tests is shorter than L - t
    {"tesx", {"test"}},
    {"zzzz", {}},
};

TEST(Expansion, MatchTestAgainstExampleDictionary) {
  for (const MatchCase &c : kMatches) {
    for (const std::string &term : kDictionary) {
      bool expected = c.accepted.count(term) > 0;
      EXPECT_EQ(lxr_term_matches(c.token, std::strlen(c.token), term.data(), term.size()), expected)
          << "token " << c.token << ", term " << term;
    }
  }
}

TEST(Expansion, LengthsAndDistancesCountBytes) {
  struct ByteCase {
    const char *token;
    const char *term;
    bool accepted;
  };
  const ByteCase cases[] = {
      {"cafe", "caf\xc3\xa9", false},         // e against é: substitution + insertion
      {"t\xc3\xa9st", "test", false},         // L = 5, t = 1, still two edits
      {"caf\xc3\xa8", "caf\xc3\xa9", true},   // è against é: one byte differs
      {"t\xc3\xa9", "t\xc3\xa9l\xc3\xa9", true},  // three bytes: prefix
      {"\xc3\xa9", "\xc3\xa9t\xc3\xa9", true},    // two bytes, one character: prefix
  };
  for (const ByteCase &c : cases)
    EXPECT_EQ(lxr_term_matches(c.token, std::strlen(c.token), c.term, std::strlen(c.term)),
              c.accepted)
        << c.token << " / " << c.term;
}

// One document per dictionary word, with ids made only of separators so
// that the dictionary is exactly the seven words. Every document has one
// token, every term one posting: all contributions are equal and the hits
// come in insertion order.
class ExpansionSearch : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(lexora_index_create("words", nullptr), 0);
    std::string batch = "[";
    std::string id;
    for (const std::string &word : kInsertion) {
      id += ".";
      batch += (batch.size() > 1 ? "," : "") + std::string(R"({"id":")") + id + R"(","w":")" +
               word + "\"}";
    }
    ASSERT_EQ(lexora_documents_add("words", (batch + "]").c_str()), 7);
    ASSERT_EQ(lxr_index_find("words")->term_count, 7u);
  }
  std::string IdOf(const std::string &word) {
    size_t at = std::find(kInsertion.begin(), kInsertion.end(), word) - kInsertion.begin();
    return std::string(at + 1, '.');
  }
  const std::vector<std::string> kInsertion = {"searching", "toast", "tea",  "text",
                                               "tests",     "testing", "test"};
};

TEST_F(ExpansionSearch, SearchFindsExactlyTheAcceptedTerms) {
  for (const MatchCase &c : kMatches) {
    SCOPED_TRACE(c.token);
    std::vector<std::string> expected;
    for (const std::string &word : kInsertion)
      if (c.accepted.count(word)) expected.push_back(IdOf(word));
    std::string result = Search("words", c.token);
    EXPECT_EQ(HitIds(result), expected);
    EXPECT_EQ(TotalHits(result), static_cast<int64_t>(expected.size()));
  }
  // A token that is a term is never expanded.
  EXPECT_EQ(HitIds(Search("words", "test")), std::vector<std::string>{IdOf("test")});
  EXPECT_EQ(HitIds(Search("words", "TE")), HitIds(Search("words", "te")));
}

TEST_F(ExpansionSearch, TokensAcceptingTheSameTermScoreItTwice) {
  // N = 7, avgdl = 1, dl = 1, df = 1: c = 2.2 / 2.2 * ln(6.5 / 1.5 + 1).
  double c = RefContribution(1, 1, 1, RefIdf(7, 1));
  // tast accepts test and toast, tesx accepts test.
  ExpectSameScores(Scores("words", "tast tesx"), {{IdOf("test"), RefSum({c, c})}, {IdOf("toast"), c}});
  EXPECT_EQ(HitIds(Search("words", "tast tesx")),
            (std::vector<std::string>{IdOf("test"), IdOf("toast")}));
  // The expansion is not weighted down: the exact term and one accepted by
  // typo contribute the same.
  ExpectSameScores(Scores("words", "toast tesx"), {{IdOf("test"), c}, {IdOf("toast"), c}});
}

TEST_F(ExpansionSearch, UnmatchedUtf8VariantFindsNothing) {
  ASSERT_EQ(lexora_documents_add("words", R"({"id":"-","w":"caf\u00e9"})"), 1);
  EXPECT_EQ(TotalHits(Search("words", "cafe")), 0);
  EXPECT_EQ(TotalHits(Search("words", "t\xc3\xa9st")), 0);
  EXPECT_EQ(HitIds(Search("words", "caf\xc3\xa8")), std::vector<std::string>{"-"});
  EXPECT_EQ(HitIds(Search("words", "CAF\xc3\x89")), std::vector<std::string>{"-"});  // folded É
}

// The terms of the dictionary in walk order.
std::vector<const lxr_term *> Walk(const lxr_index *index) {
  std::vector<const lxr_term *> terms;
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (const lxr_term *t = index->buckets[b]; t; t = t->next) terms.push_back(t);
  return terms;
}

std::vector<const lxr_term *> Accepted(const lxr_index *index, const std::string &token) {
  std::vector<const lxr_term *> out;
  for (const lxr_term *t : Walk(index))
    if (lxr_term_matches(token.data(), token.size(), t->text, t->length)) out.push_back(t);
  return out;
}

// Per-slot scores from scoring `terms` in the given order, written out.
std::vector<double> ScoreInOrder(const lxr_index *index, const std::vector<const lxr_term *> &terms) {
  lxr_search_stats stats = lxr_collection_stats(index, LXR_ENGINE_REFERENCE);
  std::vector<double> scores(index->slot_count, 0.0);
  for (const lxr_term *t : terms) {
    double idf = RefIdf(stats.n, t->posting_count);
    for (uint32_t i = 0; i < t->posting_count; ++i) {
      const lxr_posting &p = t->postings[i];
      const lxr_doc &doc = index->slots[p.slot];
      if (!doc.live) continue;
      double dl = doc.token_count == 0 ? 1 : static_cast<double>(doc.token_count);
      double c = RefContribution(p.tf, dl, stats.avgdl, idf, (p.flags & LXR_POSTING_TITLE) != 0);
      scores[p.slot] = RefSum({scores[p.slot], c});
    }
  }
  return scores;
}

bool SameBits(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Bits(a[i]) != Bits(b[i])) return false;
  return true;
}

// Term i: "zq" and two letters for i < 676, then "zq" and three letters.
std::string BigTerm(int i) {
  std::string t = "zq";
  if (i < 676) return t + char('a' + i / 26) + char('a' + i % 26);
  int j = i - 676;
  return t + char('a' + j / 676 % 26) + char('a' + j / 26 % 26) + char('a' + j % 26);
}

// 50 documents over 1,700 terms (past 768 and 1,536, so the chains were
// re-linked twice), added in several calls; term i lies in document i % 50
// with tf 1 to 3, and once more in document (7i + 3) % 50; even documents
// carry their first group in the title.
class ExpansionWalk : public LibraryTest {
 protected:
  void AddBig(const char *name) {
    ASSERT_EQ(lexora_index_create(name, nullptr), 0);
    constexpr int kTerms = 1700, kDocs = 50;
    std::vector<std::string> title(kDocs), body(kDocs);
    for (int i = 0; i < kTerms; ++i) {
      std::string &first = (i % kDocs) % 2 == 0 ? title[i % kDocs] : body[i % kDocs];
      for (int k = 0; k <= i % 3; ++k) first += BigTerm(i) + " ";
      body[(7 * i + 3) % kDocs] += BigTerm(i) + " ";
    }
    for (int from = 0; from < kDocs; from += 10) {
      std::string batch = "[";
      for (int d = from; d < from + 10; ++d)
        batch += (d > from ? "," : "") + std::string(R"({"id":"d)") + std::to_string(d) +
                 R"(","title":")" + title[d] + R"(","body":")" + body[d] + "\"}";
      ASSERT_EQ(lexora_documents_add(name, (batch + "]").c_str()), 10);
    }
  }
};

TEST_F(ExpansionWalk, ExpandedTermsAreScoredInWalkOrder) {
  AddBig("big");
  const lxr_index *index = lxr_index_find("big");
  ASSERT_EQ(index->bucket_count, 4096u);
  ASSERT_EQ(index->term_count, 1700u + 50u);  // and the ids d0 to d49
  lxr_search_stats stats = lxr_collection_stats(index, LXR_ENGINE_REFERENCE);
  bool order_matters = false;
  // Every two- and three-letter continuation of "zq" is a term, so these
  // tokens are not: prefixes of hundreds of terms, and typo matches.
  for (const std::string token : {"zq", "zqa", "zqb", "zqcab", "zqbzz", "zqzzz"}) {
    SCOPED_TRACE(token);
    ASSERT_EQ(lxr_term_find(index, token.data(), token.size(), lxr_hash(token.data(), token.size())),
              nullptr);
    std::vector<const lxr_term *> walk = Accepted(index, token);
    ASSERT_FALSE(walk.empty());
    std::vector<double> expected = ScoreInOrder(index, walk);

    lxr_array<const lxr_term *> walked;
    ASSERT_TRUE(lxr_expand_walk(index, token.data(), token.size(), &walked));
    EXPECT_EQ(std::vector<const lxr_term *>(walked.data, walked.data + walked.count), walk);
    lxr_scoring reference{LXR_ENGINE_REFERENCE, nullptr, {}};
    std::vector<double> reference_scores(index->slot_count, 0.0);
    reference.scores = reference_scores.data();
    for (size_t k = 0; k < walked.count; ++k)
      ASSERT_TRUE(lxr_score_term(index, walked[k], stats, &reference));
    EXPECT_TRUE(SameBits(reference_scores, expected));
    EXPECT_TRUE(SameBits(SlotScores(index, token.c_str()), expected));
    if (index->fast_ready) {
      lxr_array<const lxr_term *> accepted;
      ASSERT_TRUE(lxr_expand_candidates(index, token.data(), token.size(), &accepted));
      EXPECT_EQ(std::vector<const lxr_term *>(accepted.data, accepted.data + accepted.count), walk);
    }

    // The ranking through the public call follows those scores.
    std::vector<uint32_t> slots;
    for (uint32_t s = 0; s < index->slot_count; ++s)
      if (expected[s] > 0) slots.push_back(s);
    std::sort(slots.begin(), slots.end(), [&](uint32_t a, uint32_t b) {
      return expected[a] != expected[b] ? expected[a] > expected[b] : a < b;
    });
    std::vector<std::string> ids;
    for (uint32_t s : slots) ids.push_back(index->slots[s].id);
    EXPECT_EQ(HitIds(Search("big", token.c_str())), ids);

    // Summed in another order (byte order of the terms) some score differs
    // in its last bits: the walk order is what makes the sums reproducible.
    std::vector<const lxr_term *> sorted = walk;
    std::sort(sorted.begin(), sorted.end(), [](const lxr_term *a, const lxr_term *b) {
      return std::strcmp(a->text, b->text) < 0;
    });
    if (!SameBits(ScoreInOrder(index, sorted), expected)) order_matters = true;
  }
  EXPECT_TRUE(order_matters);
}

// Sets the engine for one scope, whichever the binary runs on.
class EngineScope {
 public:
  explicit EngineScope(bool reference) : saved_(s_engine) {
    s_engine = reference ? LXR_ENGINE_REFERENCE : LXR_ENGINE_FAST;
  }
  ~EngineScope() { s_engine = saved_; }

 private:
  lxr_engine saved_;
};

// The fast engine keeps the chains exactly as the reference's full rebuild
// after every change would leave them: the same changes give the same walk
// and the same scores under both.
TEST(ExpansionEngines, SameChangesGiveTheSameWalk) {
  auto run = [](bool reference) {
    EngineScope engine(reference);
    TempDir dir;
    EXPECT_EQ(lexora_init(dir.path().c_str()), 0);
    std::vector<std::string> history;
    const char *name = "walk";
    EXPECT_EQ(lexora_index_create(name, nullptr), 0);
    // Grow past 768 in steps, delete and replace documents, grow past 1536.
    for (int step = 0; step < 11; ++step) {
      std::string text;
      for (int i = step * 200; i < step * 200 + 200; ++i) text += BigTerm(i) + " ";
      std::string doc = R"({"id":"s)" + std::to_string(step) + R"(","title":")" +
                        BigTerm(step * 7) + R"(","body":")" + text + "\"}";
      EXPECT_EQ(lexora_documents_add(name, doc.c_str()), 1);
      if (step == 4) {
        EXPECT_EQ(lexora_document_delete(name, "s1"), 0);
      }
      if (step == 6) {
        EXPECT_EQ(lexora_documents_add(name, R"({"id":"s2","body":"zqab zqzz zqaab fresh"})"), 1);
      }
      const lxr_index *index = lxr_index_find(name);
      std::string walk = std::to_string(index->bucket_count) + ":";
      for (const lxr_term *t : Walk(index)) walk += std::string(t->text) + ",";
      for (const char *token : {"zq", "zqb", "zqcab", "zqab"}) {
        walk += WithoutTiming(lexora_search(name, token, 0, 0));
        for (double s : SlotScores(index, token)) walk += std::to_string(Bits(s)) + " ";
      }
      history.push_back(walk);
    }
    lexora_cleanup();
    return history;
  };
  std::vector<std::string> reference = run(true);
  std::vector<std::string> fast = run(false);
  ASSERT_EQ(reference.size(), fast.size());
  // The chains were re-linked twice along the way.
  EXPECT_EQ(reference[3].substr(0, 5), "2048:");
  EXPECT_EQ(reference.back().substr(0, 5), "4096:");
  for (size_t i = 0; i < reference.size(); ++i) EXPECT_TRUE(reference[i] == fast[i]) << "after step " << i;
}

// The fast engine finds the accepted terms without walking the whole
// dictionary; over a varied dictionary, UTF-8 included, it must accept
// exactly what the walk accepts and list the terms in walk order.
TEST(ExpansionEngines, FastCandidatesEqualTheWalk) {
  TempDir dir;
  EngineScope engine(false);
  ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
  ASSERT_EQ(lexora_index_create("v", nullptr), 0);
  std::mt19937 rng(12345);
  const std::vector<std::string> alphabet = {"a", "b", "c", "ab", "\xc3\xa9", "\xc3\xa8", "z"};
  auto random_word = [&](int max_pieces) {
    std::string w;
    int pieces = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_pieces));
    for (int i = 0; i < pieces; ++i) w += alphabet[rng() % alphabet.size()];
    return w;
  };
  std::vector<std::string> words;
  for (int d = 0; d < 40; ++d) {
    std::string text;
    for (int k = 0; k < 60; ++k) {
      words.push_back(random_word(9));
      text += words.back() + " ";
    }
    std::string doc = R"({"id":")" + std::to_string(d) + R"(","t":")" + text + "\"}";
    ASSERT_EQ(lexora_documents_add("v", doc.c_str()), 1);
  }
  const lxr_index *index = lxr_index_find("v");
  ASSERT_TRUE(index->fast_ready);
  std::vector<std::string> tokens;
  for (int i = 0; i < 300; ++i) tokens.push_back(random_word(10));
  for (int i = 0; i < 200; ++i) {  // near misses of real terms
    std::string w = words[rng() % words.size()];
    size_t at = rng() % w.size();
    switch (rng() % 3) {
      case 0: w.erase(at, 1); break;
      case 1: w.insert(at, 1, 'c'); break;
      default: w[at] = 'b'; break;
    }
    if (!w.empty()) tokens.push_back(w);
  }
  int compared = 0;
  for (const std::string &token : tokens) {
    if (token.size() > LXR_MAX_TOKEN ||
        lxr_term_find(index, token.data(), token.size(), lxr_hash(token.data(), token.size())))
      continue;
    lxr_array<const lxr_term *> accepted;
    ASSERT_TRUE(lxr_expand_candidates(index, token.data(), token.size(), &accepted));
    EXPECT_EQ(std::vector<const lxr_term *>(accepted.data, accepted.data + accepted.count),
              Accepted(index, token))
        << token;
    ++compared;
  }
  EXPECT_GT(compared, 300);
  lexora_cleanup();
}

// The sorted terms decide comparisons on their first eight bytes and read a
// term only past them: terms and tokens around that boundary (equal heads,
// a term ending at it, a two-byte character across it, the deepest row of
// the edit table at or beyond it) must be accepted exactly as the walk
// accepts them.
TEST(ExpansionEngines, FastCandidatesAtTheHeadBoundaryEqualTheWalk) {
  TempDir dir;
  EngineScope engine(false);
  ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
  ASSERT_EQ(lexora_index_create("v", nullptr), 0);
  const char *terms =
      "abcdefg abcdefgh abcdefgha abcdefghz abcdefgz abcdefh abcdefhh abcdefghij "
      "abcdefghijk abcdefg\xc3\xa9 abcdefg\xc3\xa9x abcdefgg abcdefggg bcdefgh abcdexgh";
  std::string doc = std::string(R"({"id":"1","t":")") + terms + "\"}";
  ASSERT_EQ(lexora_documents_add("v", doc.c_str()), 1);
  const lxr_index *index = lxr_index_find("v");
  ASSERT_TRUE(index->fast_ready);
  const char *tokens[] = {
      "abcdef",     "abcdefgx",       "abcdefghx",          "abcdefghi",    "abcdefgi",
      "abcdefhx",   "abcdefghiz",     "abcdefgzz",          "bcdefghh",     "abcdexghx",
      "abcdefghk",  "abcdefgxh",      "abcdefg\xc3",        "abcdefg\xc3\xa9z",
      "abcdefghijkl", "xbcdefgh",     "abcdefghhh"};
  for (const std::string token : tokens) {
    ASSERT_EQ(lxr_term_find(index, token.data(), token.size(), lxr_hash(token.data(), token.size())),
              nullptr)
        << token;
    lxr_array<const lxr_term *> accepted;
    ASSERT_TRUE(lxr_expand_candidates(index, token.data(), token.size(), &accepted));
    EXPECT_EQ(std::vector<const lxr_term *>(accepted.data, accepted.data + accepted.count),
              Accepted(index, token))
        << token;
  }
  lexora_cleanup();
}

}  // namespace
