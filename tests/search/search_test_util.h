// Helpers of the search tests: the hits' ids, the BM25 arithmetic written out
// independently, and per-document scores taken from the scoring step itself
// so that they can be compared bit for bit.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "search/search.h"
#include "support/test_support.h"


// The string "id" member of every hit, in rank order.
inline std::vector<std::string> HitIds(const std::string &result) {
  std::vector<std::string> ids;
  yyjson_doc *doc = yyjson_read(result.data(), result.size(), 0);
  yyjson_val *hits = yyjson_obj_get(yyjson_doc_get_root(doc), "hits");
  yyjson_arr_iter iter = yyjson_arr_iter_with(hits);
  while (yyjson_val *hit = yyjson_arr_iter_next(&iter)) {
    const char *id = yyjson_get_str(yyjson_obj_get(hit, "id"));
    ids.push_back(id ? id : "<no string id>");
  }
  yyjson_doc_free(doc);
  return ids;
}

inline int64_t TotalHits(const std::string &result) {
  yyjson_doc *doc = yyjson_read(result.data(), result.size(), 0);
  yyjson_val *total = yyjson_obj_get(yyjson_doc_get_root(doc), "totalHits");
  int64_t n = yyjson_is_int(total) ? yyjson_get_sint(total) : -1;
  yyjson_doc_free(doc);
  return n;
}

// BM25 exactly as the ranking defines it: every operation rounded on its own
// (volatile intermediates keep the compiler from fusing or regrouping).
inline double RefIdf(double n, double df) {
  volatile double a = n - df;
  a = a + 0.5;
  volatile double d = df + 0.5;
  a = a / d;
  a = a + 1;
  double idf = std::log(a);
  return idf < 0 ? 0 : idf;
}

inline double RefContribution(double tf, double dl, double avgdl, double idf, bool title = false) {
  volatile double q = dl / avgdl;
  q = q * 0.75;
  q = q + 0.25;
  q = q * 1.2;
  q = q + tf;
  volatile double c = tf * 2.2;
  c = c / q;
  c = c * idf;
  if (title) c = c + c;
  return c;
}

// A slot's score: contributions added in order, each as c + score.
inline double RefSum(std::initializer_list<double> contributions) {
  volatile double s = 0;
  for (double c : contributions) s = c + s;
  return s;
}

inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

// Per-slot scores of `query` from the scoring step, by the engine in use.
inline std::vector<double> SlotScores(const lxr_index *index, const char *query) {
  std::vector<double> scores(index->slot_count, 0.0);
  lxr_token_list tokens;
  EXPECT_TRUE(lxr_tokenize(query, 0, &tokens));
  lxr_scoring scoring{s_engine, scores.data(), {}};
  // The fast engine's scoring reads the dense lengths.
  if (s_engine == LXR_ENGINE_FAST) {
    EXPECT_TRUE(lxr_slot_lengths_ready(const_cast<lxr_index *>(index)));
  }
  EXPECT_TRUE(lxr_score_tokens(index, tokens, &scoring));
  return scores;
}

// The same, keyed by document id; slots without a score are left out.
inline std::map<std::string, double> Scores(const char *index_name, const char *query) {
  const lxr_index *index = lxr_index_find(index_name);
  std::map<std::string, double> out;
  if (index == nullptr) return out;
  std::vector<double> scores = SlotScores(index, query);
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (scores[s] != 0) out[index->slots[s].id ? index->slots[s].id : "<deleted>"] = scores[s];
  return out;
}

// Bit-for-bit comparison of two score maps, with a readable failure.
inline void ExpectSameScores(const std::map<std::string, double> &actual,
                             const std::map<std::string, double> &expected) {
  EXPECT_EQ(actual.size(), expected.size());
  for (const auto &[id, score] : expected) {
    auto it = actual.find(id);
    if (it == actual.end()) {
      ADD_FAILURE() << "no score for " << id;
      continue;
    }
    EXPECT_EQ(Bits(it->second), Bits(score))
        << id << ": " << it->second << " vs expected " << score;
  }
}
