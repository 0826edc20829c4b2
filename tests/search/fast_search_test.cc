// The fast engine's search (lxr_search_fast) against the definition: for
// seeded corpora full of near and exact ties, title postings, deleted and
// replaced documents, and queries of every class, its count and its best
// hits, slot and score bits, must be the reference's ranking cut at the
// window. Each query runs under several tunings that force each of its ways
// (one term, slot by slot, every term added up; giving up half way; with
// and without the ratio table), since any tuning must give the same result.
// Also the pieces the ways rest on: the heap, the bounds, the ratio table,
// the length cut-off, and the count of a union.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "search/fast_search_util.h"
#include "storage/storage.h"
#include "search_test_util.h"

namespace {

// ---- the pieces ----------------------------------------------------------------------

TEST(TopHits, KeepExactlyTheFirstRanksWhateverTheOrder) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    // Few distinct scores, so that most ranks are decided by the slot.
    std::vector<lxr_hit> hits;
    uint32_t n = 1 + rng() % 60;
    for (uint32_t s = 0; s < n; ++s)
      if (rng() % 3)
        hits.push_back({s * 7 + static_cast<uint32_t>(rng() % 7),
                        static_cast<double>(1 + rng() % 4) / 8});
    if (hits.empty()) continue;
    std::shuffle(hits.begin(), hits.end(), rng);
    std::vector<lxr_hit> sorted = hits;
    std::sort(sorted.begin(), sorted.end(), lxr_hit_before);
    size_t capacity = 1 + rng() % (hits.size() + 3);
    lxr_top_hits top;
    ASSERT_TRUE(top.begin(capacity));
    for (const lxr_hit &h : hits)
      if (top.admits(h)) top.offer(h);
    top.finish();
    size_t kept = std::min(capacity, hits.size());
    ASSERT_EQ(top.heap.count, kept);
    for (size_t i = 0; i < kept; ++i) {
      EXPECT_EQ(top.heap[i].slot, sorted[i].slot) << "round " << round << " rank " << i;
      EXPECT_EQ(Bits(top.heap[i].score), Bits(sorted[i].score));
    }
  }
}

lxr_posting Posting(uint32_t tf, bool title) {
  lxr_posting p{};
  p.slot = 0;
  p.tf = tf;
  p.flags = title ? LXR_POSTING_TITLE : 0;
  return p;
}

const double kAvgdls[] = {1, 1.5, 3.0 / 7, 2.6, 97.25, 12345.5};
const double kIdfs[] = {1e-9, 0.0870113769896297, 0.47000362924573563, 2.5, 13.41004644985561};

TEST(SearchPieces, TermBoundIsAtLeastEveryContribution) {
  for (double avgdl : kAvgdls)
    for (double idf : kIdfs)
      for (uint32_t tf : {1u, 2u, 3u, 5u, 7u, 13u, 31u, 32u, 100u, 1000u, 1u << 20, 1u << 30})
        for (double dl : {1.0, 2.0, 3.0, 10.0, 100.0, 1e4, 1e9}) {
          if (dl < tf) continue;  // a term cannot occur more often than there are tokens
          for (bool title : {false, true}) {
            double c = lxr_contribution(Posting(tf, title), dl, avgdl, idf);
            EXPECT_LE(c, lxr_term_bound(idf, true)) << tf << " " << dl << " " << avgdl;
            if (!title) {
              EXPECT_LE(c, lxr_term_bound(idf, false)) << tf << " " << dl << " " << avgdl;
            }
          }
        }
}

TEST(SearchPieces, RatioTableGivesTheSameContributions) {
  std::vector<double> table(LXR_RATIO_TF * LXR_RATIO_LENGTH, 0.0);
  for (double avgdl : kAvgdls) {
    std::fill(table.begin(), table.end(), 0.0);
    lxr_ratios ratios;
    ratios.avgdl = avgdl;
    ratios.table = table.data();
    lxr_ratios untabled;
    untabled.avgdl = avgdl;
    for (int pass = 0; pass < 2; ++pass)  // filling the table, then reading it
      for (uint32_t tf : {1u, 2u, 7u, LXR_RATIO_TF - 1, LXR_RATIO_TF, LXR_RATIO_TF + 1, 400u})
        for (double dl : {1.0, 2.0, 99.0, LXR_RATIO_LENGTH - 1.0, LXR_RATIO_LENGTH + 0.0,
                          LXR_RATIO_LENGTH + 1.0, 1e6})
          for (double idf : kIdfs)
            for (bool title : {false, true}) {
              lxr_posting p = Posting(tf, title);
              uint64_t want = Bits(lxr_contribution(p, dl, avgdl, idf));
              EXPECT_EQ(Bits(ratios.contribution(p, dl, idf)), want) << tf << " " << dl;
              EXPECT_EQ(Bits(untabled.contribution(p, dl, idf)), want) << tf << " " << dl;
            }
  }
}

TEST(SearchPieces, ContributionNeverGrowsWithTheLength) {
  // The premise of every length cut-off, on the rounded arithmetic itself.
  for (double avgdl : kAvgdls)
    for (double idf : kIdfs)
      for (uint32_t tf : {1u, 2u, 3u, 8u, 31u})
        for (bool title : {false, true}) {
          lxr_posting p = Posting(tf, title);
          double before = lxr_contribution(p, 1, avgdl, idf);
          for (double dl = 2; dl < 5000; dl += 1) {
            double c = lxr_contribution(p, dl, avgdl, idf);
            ASSERT_LE(c, before) << tf << " " << dl << " " << avgdl << " " << idf;
            before = c;
          }
        }
}

TEST(SearchPieces, LengthCutHoldsFromItsLengthOn) {
  std::mt19937 rng(9);
  int finite = 0;
  for (int round = 0; round < 3000; ++round) {
    double avgdl = kAvgdls[rng() % std::size(kAvgdls)];
    double idf = kIdfs[rng() % std::size(kIdfs)];
    lxr_posting p = Posting(1 + rng() % 40, rng() % 2);
    auto f = [&](double d) { return lxr_contribution(p, d, avgdl, idf); };
    // Floors around the contributions of short documents, exact ones among them.
    double floor = f(1 + rng() % 300);
    if (rng() % 3 == 0) floor = std::nextafter(floor, rng() % 2 ? INFINITY : 0.0);
    double estimate = lxr_length_estimate(p.tf, p.flags ? floor / 2 : floor, avgdl, idf);
    // A poor estimate only costs tries.
    if (rng() % 4 == 0) estimate = rng() % 2 ? 1 : 1e15;
    double cut = lxr_length_cut(f, estimate, floor);
    if (std::isinf(cut)) continue;
    ++finite;
    ASSERT_GE(cut, 1);
    ASSERT_LE(f(cut), floor) << "round " << round;
    for (double d : {cut + 1, cut + 2, cut * 2, cut + 1000})
      ASSERT_LE(f(d), floor) << "round " << round;
  }
  EXPECT_GT(finite, 2000);
}

TEST(SearchPieces, BlockFactorTimesTheIdfIsTheCeiling) {
  // The kept factor of a block is its ceiling with idf 1; its product with
  // any idf must be the ceiling with that idf, bit for bit, whichever part
  // (plain, title, both) decides it.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 200000; ++i) {
    lxr_block_bound b{static_cast<uint32_t>(rng() % 3 ? rng() % 40 : rng() % 70000),
                      static_cast<uint32_t>(rng() % 3 ? rng() % 40 : rng() % 70000),
                      static_cast<double>(1 + rng() % (rng() % 2 ? 50 : 100000))};
    // Half of them with the pairs of the highest frequency's own length.
    if (rng() % 2) {
      b.title_top_dl = static_cast<double>(rng() % 200);
      b.plain_top_dl = static_cast<double>(rng() % 200);
      b.title_next_tf = b.title_tf > 1 ? 1 + static_cast<uint32_t>(rng() % (b.title_tf - 1)) : 0;
      b.plain_next_tf = b.plain_tf > 1 ? 1 + static_cast<uint32_t>(rng() % (b.plain_tf - 1)) : 0;
    }
    lxr_ratios ratios;
    ratios.avgdl = 1 + static_cast<double>(rng() % 100000) / 97;
    double idf = std::ldexp(static_cast<double>(rng() % (1u << 20) + 1), -static_cast<int>(rng() % 40));
    double factor = lxr_block_ceiling(b, &ratios, 1);
    ASSERT_EQ(Bits(factor * idf), Bits(lxr_block_ceiling(b, &ratios, idf)))
        << b.title_tf << " " << b.plain_tf << " " << b.least_dl << " " << ratios.avgdl << " "
        << idf;
  }
}

TEST(SearchPieces, BlockCeilingIsAtLeastEveryContributionItBounds) {
  // A block of highest frequency T and least length D, against postings of
  // any frequency up to T and any length from D on: the rounding of the
  // ratio is not monotone in the frequency by itself, so frequencies just
  // below large T are where a ceiling without its margin would fail.
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    double avgdl = kAvgdls[rng() % std::size(kAvgdls)];
    double idf = kIdfs[rng() % std::size(kIdfs)];
    uint32_t big_t = rng() % 4 ? 1 + rng() % 40 : 1 + rng() % (1u << 30);
    uint32_t least = big_t + rng() % 1000;  // a length holds at least tf tokens
    bool title = rng() % 2;
    lxr_block_bound b{0, 0, static_cast<double>(least)};
    (title ? b.title_tf : b.plain_tf) = big_t;
    lxr_ratios ratios;
    ratios.avgdl = avgdl;
    double ceiling = lxr_block_ceiling(b, &ratios, idf);
    uint32_t tf = rng() % 2 ? big_t - rng() % std::min<uint32_t>(big_t, 4) : 1 + rng() % big_t;
    double dl = least + (rng() % 2 ? 0.0 : static_cast<double>(rng() % 5000));
    ASSERT_LE(lxr_contribution(Posting(tf, title), dl, avgdl, idf), ceiling)
        << tf << " " << dl << " " << avgdl << " " << idf;
  }
}

TEST(SearchPieces, BlockCeilingBoundsBothPairsOfAFlag) {
  // A block whose postings at the highest frequency T are all at least D_T
  // long, and whose others are at most N: a short posting below T and a long
  // one at T must each stay under the ceiling, for either flag.
  std::mt19937 rng(12);
  for (int round = 0; round < 20000; ++round) {
    double avgdl = kAvgdls[rng() % std::size(kAvgdls)];
    double idf = kIdfs[rng() % std::size(kIdfs)];
    uint32_t big_t = 2 + rng() % (rng() % 4 ? 40 : 60000);
    uint32_t next = 1 + rng() % (big_t - 1);
    uint32_t least = next + rng() % 500;
    uint32_t top_dl = big_t + rng() % 5000;
    bool title = rng() % 2;
    lxr_block_bound b{0, 0, static_cast<double>(least)};
    (title ? b.title_tf : b.plain_tf) = big_t;
    (title ? b.title_top_dl : b.plain_top_dl) = top_dl;
    (title ? b.title_next_tf : b.plain_next_tf) = next;
    lxr_ratios ratios;
    ratios.avgdl = avgdl;
    double ceiling = lxr_block_ceiling(b, &ratios, idf);
    double at_top = std::max<double>(top_dl, least) + (rng() % 2 ? 0.0 : rng() % 1000);
    uint32_t below = rng() % 2 ? next : 1 + rng() % next;
    double below_dl = least + (rng() % 2 ? 0.0 : static_cast<double>(rng() % 1000));
    ASSERT_LE(lxr_contribution(Posting(big_t, title), at_top, avgdl, idf), ceiling)
        << big_t << " " << at_top << " " << avgdl << " " << idf;
    ASSERT_LE(lxr_contribution(Posting(below, title), below_dl, avgdl, idf), ceiling)
        << below << " " << below_dl << " " << avgdl << " " << idf;
  }
}

// ---- searches against the reference ------------------------------------------------

class FastSearch : public LibraryTest {
 protected:
  lxr_index *Build(SearchCorpus *corpus, const char *name, int docs) {
    EXPECT_EQ(lexora_index_create(name, nullptr), 0);
    EXPECT_EQ(corpus->Load(name, docs), "");
    lxr_index *index = lxr_index_find(name);
    EXPECT_TRUE(lxr_slot_lengths_ready(index));
    return index;
  }

  // Windows ending at both sides of every tie in the first ranks, and deep.
  static std::vector<uint64_t> Windows(const std::vector<lxr_hit> &ranking) {
    std::set<uint64_t> ends = {1, 2, 3, 10, 64, 4096, 4097, UINT64_MAX};
    for (size_t i = 0; i + 1 < ranking.size() && i < 200; ++i)
      if (ranking[i].score == ranking[i + 1].score) {
        ends.insert(i + 1);
        ends.insert(i + 2);
      }
    for (uint64_t n : {uint64_t{0}, uint64_t{1}})
      if (ranking.size() >= n) ends.insert(ranking.size() - n + 1);
    ends.erase(0);
    return {ends.begin(), ends.end()};
  }

  // Compares one query under one tuning for every window; counts the ways.
  void Compare(lxr_index *index, const std::string &query, const std::vector<lxr_hit> &ranking) {
    lxr_token_list tokens;
    ASSERT_TRUE(lxr_tokenize(query.c_str(), 0, &tokens));
    for (uint64_t window : Windows(ranking)) {
      SCOPED_TRACE("window " + std::to_string(window));
      lxr_evaluation found;
      ASSERT_TRUE(lxr_search_fast(index, tokens, window, &found));
      ways_.insert(found.way);
      gave_up_ |= found.gave_up;
      ASSERT_EQ(found.total_hits, ranking.size());
      size_t shown = std::min<uint64_t>(window, ranking.size());
      ASSERT_GE(found.ranked.count, shown);
      for (size_t i = 0; i < shown; ++i) {
        ASSERT_EQ(found.ranked[i].slot, ranking[i].slot) << "rank " << i;
        ASSERT_EQ(Bits(found.ranked[i].score), Bits(ranking[i].score)) << "rank " << i;
      }
      for (uint32_t s = 0; s < index->scores_capacity; ++s)
        ASSERT_EQ(index->scores[s], 0) << "the score array is left dirty";
    }
  }

  void Run(uint32_t seed, int docs, bool long_bodies = false) {
    SearchCorpus corpus(seed, long_bodies);
    lxr_index *index = Build(&corpus, "f", docs);
    ASSERT_NE(index, nullptr);
    ASSERT_LT(index->live_count, index->slot_count) << "the corpus needs deleted slots";
    for (const std::string &query : corpus.Queries()) CompareUnderEveryTuning(index, query);
  }

  // The query against the reference's ranking under every tuning.
  void CompareUnderEveryTuning(lxr_index *index, const std::string &query) {
    SCOPED_TRACE("query '" + query + "'");
    std::vector<lxr_hit> ranking = ReferenceRanking(index, query);
    for (const Tuning &tuning : kTunings) {
      SCOPED_TRACE(tuning.name);
      TuningScope scope(tuning);
      Compare(index, query, ranking);
    }
  }

  std::set<lxr_way> ways_;
  bool gave_up_ = false;
};

TEST_F(FastSearch, EqualsTheReferenceRanking) {
  Run(1, 700);
  ASSERT_EQ(lexora_index_delete("f"), 0);
  Run(2, 5000);  // windows past the heap's, and dense terms
  ASSERT_EQ(lexora_index_delete("f"), 0);
  Run(7, 500, true);
  EXPECT_EQ(ways_, (std::set<lxr_way>{LXR_WAY_NONE, LXR_WAY_ONE, LXR_WAY_FEW, LXR_WAY_EVERY,
                                      LXR_WAY_SLICES}));
  EXPECT_TRUE(gave_up_);
}

TEST_F(FastSearch, NoDeletedSlotsAndNoTitles) {
  // Without deleted slots the count and the adding skip liveness tests, and
  // without title postings the bounds are halved.
  ASSERT_EQ(lexora_index_create("g", nullptr), 0);
  SearchCorpus corpus(3);
  std::string batch = "[";
  for (int d = 0; d < 900; ++d)
    batch += (d ? "," : "") + std::string(R"({"id":"k)") + std::to_string(d) + R"(","body":")" +
             corpus.Text(1 + d % 17) + "\"}";
  ASSERT_EQ(lexora_documents_add("g", (batch + "]").c_str()), 900);
  lxr_index *index = lxr_index_find("g");
  ASSERT_EQ(index->live_count, index->slot_count);
  ASSERT_TRUE(lxr_slot_lengths_ready(index));
  for (const std::string &query : corpus.Queries()) CompareUnderEveryTuning(index, query);
  EXPECT_TRUE(ways_.count(LXR_WAY_FEW));
}

// "beta" leads by its idf over "alpha", which every document holds; both
// are dense. Every document has the same length and "beta" in every third
// one, once, so the best hits are decided by "alpha" alone: once in most
// documents, six times in a run of them in the middle. Some are deleted.
lxr_index *BuildAlphaBeta() {
  EXPECT_EQ(lexora_index_create("d", nullptr), 0);
  std::string batch = "[";
  for (int d = 0; d < 3000; ++d) {
    int alphas = d >= 1500 && d < 1530 ? 6 : 1;
    std::string body = d % 3 == 0 ? "beta" : "gamma";
    for (int k = 0; k < alphas; ++k) body += " alpha";
    for (int k = alphas; k < 18; ++k) body += " w" + std::to_string(k);
    batch += (d ? "," : "") + std::string(R"({"id":"x)") + std::to_string(d) +
             R"(","body":")" + body + "\"}";
  }
  EXPECT_EQ(lexora_documents_add("d", (batch + "]").c_str()), 3000);
  for (int d = 7; d < 3000; d += 50)
    EXPECT_EQ(lexora_document_delete("d", ("x" + std::to_string(d)).c_str()), 0);
  lxr_index *index = lxr_index_find("d");
  EXPECT_TRUE(lxr_slot_lengths_ready(index));
  return index;
}

TEST_F(FastSearch, ADenseLeadingTermIsScannedWithTheOthersAtTheirBlockCeilings) {
  // A scan that judged the run's blocks by the ceilings of "alpha" elsewhere
  // would pass its documents.
  lxr_index *index = BuildAlphaBeta();
  ASSERT_NE(index, nullptr);
  for (const char *query : {"beta alpha", "alpha beta", "beta alpha alpha"})
    CompareUnderEveryTuning(index, query);
  lxr_token_list tokens;
  ASSERT_TRUE(lxr_tokenize("beta alpha", 0, &tokens));
  lxr_evaluation found;
  ASSERT_TRUE(lxr_search_fast(index, tokens, 10, &found));
  EXPECT_EQ(found.way, LXR_WAY_FEW);
  EXPECT_FALSE(found.gave_up);
}

TEST_F(FastSearch, ShortOfMemoryForTheKeptFactorsFindsTheSameHits) {
  // Each try starts with nothing kept, so that its search makes the terms'
  // block factors; without them the blocks are judged as they come.
  lxr_index *index = BuildAlphaBeta();
  ASSERT_NE(index, nullptr);
  for (const char *query : {"alpha", "beta alpha"}) {
    SCOPED_TRACE(query);
    std::vector<lxr_hit> ranking = ReferenceRanking(index, query);
    lxr_token_list tokens;
    ASSERT_TRUE(lxr_tokenize(query, 0, &tokens));
    bool ok = false;
    lxr_evaluation found;
    int points = ForEachAllocationFailure(
        [&] {
          lxr_search_keeps_drop(index);
          found.ranked.count = 0;
          ok = lxr_search_fast(index, tokens, 10, &found);
        },
        [&](bool injected) {
          if (injected && !ok) return;
          ASSERT_TRUE(ok);
          ASSERT_EQ(found.total_hits, ranking.size());
          for (size_t i = 0; i < 10; ++i) {
            ASSERT_EQ(found.ranked[i].slot, ranking[i].slot) << "rank " << i;
            ASSERT_EQ(Bits(found.ranked[i].score), Bits(ranking[i].score)) << "rank " << i;
          }
        });
    EXPECT_GT(points, 0);
    if (s_engine == LXR_ENGINE_FAST) {
      EXPECT_NE(index->block_factors, nullptr);
    }
  }
}

TEST_F(FastSearch, SumsOfManySparseTermsKeepTheScoringOrder) {
  // A slot's score sums its contributions in the query's term order; with
  // three or more of them another order rounds differently for some slots.
  // Sparse terms (a few postings next to many slots) meeting in the same
  // documents, with frequencies, lengths and title flags that vary, make
  // such sums for every way that adds them up; "beta" is in more documents
  // than the others, so that its postings fall into more of the slices.
  // Some of those documents are longer than a byte holds, one longer than
  // 16 bits hold: the lengths read past each copy of them.
  ASSERT_EQ(lexora_index_create("o", nullptr), 0);
  const char *const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  std::string batch = "[";
  for (int d = 0; d < 1400; ++d) {
    std::string body = "filler" + std::to_string(d);
    const int pads = d == 29 * 11 ? 70000 : d % 87 == 0 ? 250 + d % 13 : d % 23;
    for (int k = 0; k < pads; ++k) body += " pad" + std::to_string(k % 23);
    std::string title = "t" + std::to_string(d);
    if (d % 29 == 0)
      for (int w = 0; w < 5; ++w) {
        for (int r = 0; r <= (d / 29 + w) % 4; ++r) body += std::string(" ") + kWords[w];
        if ((d / 29 + w) % 5 == 0) title += std::string(" ") + kWords[w];
      }
    else if (d % 17 == 0)
      body += " beta";
    batch += (d ? "," : "") + std::string(R"({"id":"o)") + std::to_string(d) +
             R"(","title":")" + title + R"(","body":")" + body + "\"}";
  }
  ASSERT_EQ(lexora_documents_add("o", (batch + "]").c_str()), 1400);
  lxr_index *index = lxr_index_find("o");
  ASSERT_TRUE(lxr_slot_lengths_ready(index));
  for (const char *query : {"alpha beta gamma delta epsilon", "epsilon gamma alpha beta",
                            "delta alpha epsilon beta gamma delta", "gamma delta epsilon"})
    CompareUnderEveryTuning(index, query);
  EXPECT_TRUE(ways_.count(LXR_WAY_SLICES));
}

TEST_F(FastSearch, TiesMetInReverseWithinASliceGoToTheLowerSlot) {
  // Four documents of one length, each with one of four terms of one
  // document frequency: their scores are equal. The query's first term is in
  // the highest of them, so a slice meets them from the highest slot down,
  // and a window of one must still end with the lowest.
  ASSERT_EQ(lexora_index_create("tie", nullptr), 0);
  std::string batch = "[";
  for (int d = 0; d < 24; ++d) {
    std::string body = d < 4 ? std::string("q") + static_cast<char>('d' - d) : "filler";
    batch += (d ? "," : "") + std::string(R"({"id":"t)") + std::to_string(d) +
             R"(","body":")" + body + "\"}";
  }
  ASSERT_EQ(lexora_documents_add("tie", (batch + "]").c_str()), 24);
  lxr_index *index = lxr_index_find("tie");
  ASSERT_TRUE(lxr_slot_lengths_ready(index));
  CompareUnderEveryTuning(index, "qa qb qc qd");
  EXPECT_TRUE(ways_.count(LXR_WAY_SLICES));
}

TEST_F(FastSearch, CountOfAUnionWithSharedAndDeletedSlots) {
  SearchCorpus corpus(4);
  lxr_index *index = Build(&corpus, "f", 1200);
  lxr_search_stats stats = lxr_collection_stats(index, LXR_ENGINE_FAST);
  for (int round = 0; round < 60; ++round) {
    lxr_token_list tokens;
    std::string query = corpus.Text(2 + round % 5);
    ASSERT_TRUE(lxr_tokenize(query.c_str(), 0, &tokens));
    lxr_array<lxr_query_term> terms;
    ASSERT_TRUE(lxr_query_terms(index, tokens, stats, &terms));
    if (terms.count == 0) continue;
    std::set<uint32_t> live;
    for (size_t e = 0; e < terms.count; ++e)
      for (uint32_t i = 0; i < terms[e].term->posting_count; ++i) {
        uint32_t s = terms[e].term->postings[i].slot;
        if (index->slots[s].live) live.insert(s);
      }
    std::vector<double> bounds;
    for (size_t e = 0; e < terms.count; ++e) bounds.push_back(terms[e].bound);
    uint64_t count = 0;
    ASSERT_TRUE(lxr_count_hits(index, &terms, &count));
    EXPECT_EQ(count, live.size()) << query;
    // A sharpened bound is still a bound.
    for (size_t e = 0; e < terms.count; ++e) {
      EXPECT_LE(terms[e].bound, bounds[e]);
      for (uint32_t i = 0; i < terms[e].term->posting_count; ++i) {
        const lxr_posting &p = terms[e].term->postings[i];
        if (!index->slots[p.slot].live) continue;
        EXPECT_LE(lxr_contribution(p, index->slot_lengths[p.slot], stats.avgdl, terms[e].idf),
                  terms[e].bound);
      }
    }
  }
}

// The count of a union of terms whose bitmaps the index keeps must follow
// every change of their postings and of the slots: a delete, a replacement
// that drops a term, a deleted document brought back, a new document, and a
// failed change put back.
TEST_F(FastSearch, KeptBitmapsOfTheCountFollowEveryChange) {
  SearchCorpus corpus(11);
  lxr_index *index = Build(&corpus, "f", 1200);
  const std::string query = corpus.Text(3);
  auto expect_count = [&](const char *step) {
    SCOPED_TRACE(step);
    index = lxr_index_find("f");
    lxr_search_stats stats = lxr_collection_stats(index, LXR_ENGINE_FAST);
    lxr_token_list tokens;
    ASSERT_TRUE(lxr_tokenize(query.c_str(), 0, &tokens));
    lxr_array<lxr_query_term> terms;
    ASSERT_TRUE(lxr_query_terms(index, tokens, stats, &terms));
    ASSERT_GE(terms.count, 2u);
    std::set<uint32_t> live;
    for (size_t e = 0; e < terms.count; ++e)
      for (uint32_t i = 0; i < terms[e].term->posting_count; ++i)
        if (index->slots[terms[e].term->postings[i].slot].live)
          live.insert(terms[e].term->postings[i].slot);
    for (int again = 0; again < 2; ++again) {
      uint64_t count = 0;
      ASSERT_TRUE(lxr_count_hits(index, &terms, &count));
      ASSERT_EQ(count, live.size());
      ASSERT_NE(index->hit_bitmaps, nullptr) << "the terms are dense enough to be kept";
      ASSERT_TRUE(lxr_hit_bitmaps_hold(index));
    }
  };
  expect_count("first count");
  const std::string word = query.substr(0, query.find(' '));
  std::string holder;  // a document holding the query's first word
  for (uint32_t s = 0; s < index->slot_count && holder.empty(); ++s)
    if (index->slots[s].live && std::strstr(index->slots[s].raw, word.c_str())) holder = index->slots[s].id;
  ASSERT_FALSE(holder.empty());
  ASSERT_EQ(lexora_document_delete("f", holder.c_str()), 0);
  expect_count("deleted");
  ASSERT_EQ(lexora_documents_add("f", ("[{\"id\":\"" + holder + "\",\"body\":\"" + query + "\"}]").c_str()), 1);
  expect_count("brought back");
  ASSERT_EQ(lexora_documents_add("f", ("[{\"id\":\"" + holder + "\",\"body\":\"none\"}]").c_str()), 1);
  expect_count("replaced without the words");
  ASSERT_EQ(lexora_documents_add("f", ("[{\"id\":\"brand new\",\"body\":\"" + query + "\"}]").c_str()), 1);
  expect_count("a new one");
  lxr_io_fail_at(LXR_IO_RENAME, 1, EIO);
  EXPECT_EQ(lexora_documents_add("f", ("[{\"id\":\"failed\",\"body\":\"" + query + "\"}]").c_str()), -1);
  lxr_io_fail_at(LXR_IO_NONE, 0, 0);
  expect_count("a failed add put back");
}

// Every term's block maxima describe its postings.
void ExpectBlockMaximaHold(const lxr_index *index) {
  for (uint32_t i = 0; i < index->sorted_count; ++i)
    ASSERT_TRUE(lxr_block_max_holds(index->sorted_terms[i].term, index->slots))
        << std::string(index->sorted_terms[i].term->text, index->sorted_terms[i].term->length);
}

TEST_F(FastSearch, BlockBoundsHoldTheirBlocksLivePostings) {
  if (s_engine == LXR_ENGINE_REFERENCE) GTEST_SKIP() << "only the fast engine keeps block maxima";
  SearchCorpus corpus(8);
  lxr_index *index = Build(&corpus, "f", 1500);
  ExpectBlockMaximaHold(index);
  lxr_search_stats stats = lxr_collection_stats(index, LXR_ENGINE_FAST);
  lxr_ratios ratios;
  ratios.avgdl = stats.avgdl;
  int judged = 0;
  for (const std::string &query : corpus.Queries()) {
    lxr_token_list tokens;
    ASSERT_TRUE(lxr_tokenize(query.c_str(), 0, &tokens));
    lxr_array<lxr_query_term> terms;
    ASSERT_TRUE(lxr_query_terms(index, tokens, stats, &terms));
    for (size_t e = 0; e < terms.count; ++e) {
      const lxr_term *t = terms[e].term;
      if (t->block_max == nullptr) continue;
      // Every block, and the blocks of a scan that stops short of the end.
      for (uint32_t count : {t->posting_count, t->posting_count / 2 + 1}) {
        for (uint32_t b = 0; b * LXR_BLOCK_POSTINGS < count; ++b) {
          lxr_block_bound bound;
          if (!lxr_block_of(t, b, count, index->least_lengths, &bound)) continue;
          ++judged;
          double ceiling = lxr_block_ceiling(bound, &ratios, terms[e].idf);
          uint32_t end = std::min(count, (b + 1) * LXR_BLOCK_POSTINGS);
          for (uint32_t i = b * LXR_BLOCK_POSTINGS; i < end; ++i) {
            const lxr_posting &p = t->postings[i];
            if (!index->slots[p.slot].live) continue;
            ASSERT_LE(lxr_contribution(p, index->slot_lengths[p.slot], stats.avgdl, terms[e].idf),
                      ceiling);
          }
        }
      }
    }
  }
  EXPECT_GT(judged, 1000);
}

TEST_F(FastSearch, BlockBoundsFollowEveryChange) {
  // The block maxima and least lengths must follow every change: a document
  // that becomes the best by a delete, a replacement in its old slot, a
  // deleted one brought back, or a new one must still be found.
  SearchCorpus corpus(9);
  lxr_index *index = Build(&corpus, "f", 1200);
  const std::string query = corpus.Queries()[0];
  const std::string word = query.substr(0, query.find(' '));
  auto compare = [&](const char *step) {
    SCOPED_TRACE(step);
    index = lxr_index_find("f");
    ASSERT_TRUE(lxr_slot_lengths_ready(index));
    ExpectBlockMaximaHold(index);
    std::vector<lxr_hit> ranking = ReferenceRanking(index, word);
    Compare(index, word, ranking);
    if (s_engine == LXR_ENGINE_FAST) {
      // The term's factors are kept by its searches and made again after
      // each change, from the index as it is.
      EXPECT_NE(index->block_factors, nullptr);
      EXPECT_TRUE(lxr_block_factors_hold(index));
    }
  };
  compare("first search");
  auto best_id = [&] {
    std::vector<lxr_hit> ranking = ReferenceRanking(index, word);
    return std::string(index->slots[ranking.at(0).slot].id);
  };
  std::string id = best_id();
  ASSERT_EQ(lexora_document_delete("f", id.c_str()), 0);
  compare("the best deleted");
  std::string strong = "\"title\":\"" + word + " " + word + "\",\"body\":\"" + word + "\"}";
  ASSERT_EQ(lexora_documents_add("f", ("[{\"id\":\"" + id + "\"," + strong + "]").c_str()), 1);
  compare("brought back, stronger");
  std::string other = best_id() == id ? std::string(index->slots[5].id) : id;
  ASSERT_EQ(lexora_documents_add("f", ("[{\"id\":\"" + other + "\",\"body\":\"x\"}]").c_str()), 1);
  compare("replaced in its slot");
  ASSERT_EQ(lexora_documents_add("f", ("[{\"id\":\"new\"," + strong + "]").c_str()), 1);
  compare("a new one");
}

TEST_F(FastSearch, ShortOfMemoryFailsWholeAndLeavesTheScratchClean) {
  SearchCorpus corpus(6);
  lxr_index *index = Build(&corpus, "f", 400);
  // One term, two, three with a repeat, and many (the last query finds
  // nothing and allocates nothing).
  std::vector<std::string> all = corpus.Queries();
  const std::vector<std::string> queries = {all[0], all[8], all[19], all[all.size() - 2]};
  for (const std::string &query : queries) {
    std::vector<lxr_hit> ranking = ReferenceRanking(index, query);
    for (const Tuning &tuning : kTunings) {
      SCOPED_TRACE(query + " / " + tuning.name);
      TuningScope scope(tuning);
      lxr_token_list tokens;
      ASSERT_TRUE(lxr_tokenize(query.c_str(), 0, &tokens));
      bool ok = false;
      lxr_evaluation found;
      int points = ForEachAllocationFailure(
          [&] {
            found.ranked.count = 0;
            ok = lxr_search_fast(index, tokens, 10, &found);
          },
          [&](bool injected) {
            for (uint32_t s = 0; s < index->scores_capacity; ++s)
              ASSERT_EQ(index->scores[s], 0);
            if (injected && !ok) return;
            ASSERT_TRUE(ok);
            ASSERT_EQ(found.total_hits, ranking.size());
            for (size_t i = 0; i < std::min<size_t>(10, ranking.size()); ++i)
              ASSERT_EQ(found.ranked[i].slot, ranking[i].slot);
          });
      EXPECT_GT(points, 0);
    }
  }
}

}  // namespace
