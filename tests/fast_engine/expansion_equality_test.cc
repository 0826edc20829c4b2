// The sorted-term expansion must accept exactly the terms that the full
// dictionary walk accepts, in the walk's order.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fast_engine/dictionary_dump.h"
#include "search/search.h"

namespace {

std::vector<const lxr_term *> WalkAccepts(const lxr_index *index, const std::string &token) {
  std::vector<const lxr_term *> out;
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (const lxr_term *t = index->buckets[b]; t; t = t->next)
      if (lxr_term_matches(token.data(), token.size(), t->text, t->length)) out.push_back(t);
  return out;
}

std::vector<const lxr_term *> FastAccepts(const lxr_index *index, const std::string &token) {
  lxr_array<const lxr_term *> accepted;
  EXPECT_TRUE(lxr_expand_candidates(index, token.data(), token.size(), &accepted));
  return std::vector<const lxr_term *>(accepted.data, accepted.data + accepted.count);
}

// Letters drawn evenly, or mostly one, so that runs of terms sharing their
// first bytes span many blocks of head runs.
class ExpansionEqualityByLetters : public FastEngineTest,
                                   public ::testing::WithParamInterface<std::vector<double>> {};

INSTANTIATE_TEST_SUITE_P(Letters, ExpansionEqualityByLetters,
                         ::testing::Values(std::vector<double>{1, 1, 1, 1, 1, 1},
                                           std::vector<double>{30, 1, 1, 1, 1, 1}));

TEST_P(ExpansionEqualityByLetters, RandomDictionariesAndTokens) {
  std::mt19937 rng(42);
  // Few letters, so that many terms share prefixes and lie within an edit;
  // one two-byte character, so that byte-level distances are exercised.
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "e", "\xc3\xa9"};
  std::discrete_distribution<size_t> letter(GetParam().begin(), GetParam().end());
  std::uniform_int_distribution<int> length(1, 11);
  auto random_word = [&] {
    std::string w;
    for (int i = length(rng); i > 0; --i) w += alphabet[letter(rng)];
    return w;
  };
  lxr_index *index = lxr_index_new("t", nullptr);
  std::vector<std::string> words;
  std::string body;
  for (int i = 0; i < 3000; ++i) {
    words.push_back(random_word());
    body += words.back() + " ";
  }
  std::string raw = "{\"body\":\"" + body + "\"}";
  lxr_index_add_raw_doc(index, "only", raw.c_str());
  lxr_dictionary_build(index, LXR_ENGINE_FAST);
  ASSERT_TRUE(index->fast_ready);
  ASSERT_GT(index->bucket_count, 1024u);

  std::uniform_int_distribution<int> edit(0, 3);
  // With every table of the order (as every test keeps them), with the head
  // runs and quads alone, and with none.
  const uint32_t pairs_from = s_pair_table_terms, runs_from = s_run_table_terms;
  const std::pair<uint32_t, uint32_t> kTables[] = {
      {pairs_from, runs_from}, {UINT32_MAX, runs_from}, {UINT32_MAX, UINT32_MAX}};
  for (const auto &[pair_terms, run_terms] : kTables) {
    s_pair_table_terms = pair_terms;
    s_run_table_terms = run_terms;
    lxr_order_tables_make(index);
    s_pair_table_terms = pairs_from;
    s_run_table_terms = runs_from;
    ASSERT_EQ(index->pair_starts != nullptr, pair_terms != UINT32_MAX);
    ASSERT_EQ(index->head_runs != nullptr, run_terms != UINT32_MAX);
    for (int i = 0; i < 3000; ++i) {
      std::string token = words[rng() % words.size()];
      switch (edit(rng)) {
        case 0: token = token.substr(0, 1 + rng() % token.size()); break;      // a prefix
        case 1: token[rng() % token.size()] = 'e'; break;                       // a substitution
        case 2: token.insert(rng() % (token.size() + 1), "d"); break;           // an insertion
        default: token = random_word() + random_word(); break;                  // anything
      }
      ASSERT_EQ(FastAccepts(index, token), WalkAccepts(index, token)) << "token " << token;
    }
  }
  lxr_index_free(index);
}

}  // namespace
