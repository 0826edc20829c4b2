// What the comparisons of the fast engine's search with the reference's
// share: a seeded corpus (words over a small alphabet with shared prefixes
// and near misses, Zipf-like frequencies so that some terms are dense and
// some rare, titles, exact copies, short documents that repeat one word,
// queries of every class), the reference's whole ranking of a query, and
// the tunings that force each of the fast engine's ways.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lexora.h"
#include "search/search.h"

// Words drawn so that the first are in most documents and the last in few.
class SearchCorpus {
 public:
  // With `long_bodies`, documents are hundreds of tokens long: contributions
  // of neighbouring lengths differ in their last digits, and the short
  // documents that repeat one word come close to their term's bound.
  explicit SearchCorpus(uint32_t seed, bool long_bodies = false) : rng_(seed), long_(long_bodies) {
    const char *letters = "abcdeo";
    std::set<std::string> seen;
    while (words_.size() < 90) {
      std::string w;
      size_t length = 2 + words_.size() / 12 + rng_() % 3;
      for (size_t k = 0; k < length; ++k) w += letters[rng_() % 6];
      if (seen.insert(w).second) words_.push_back(w);
    }
  }
  const std::string &Word() {
    // Zipf-like: rank r drawn with weight about 1 / (r + 1).
    double u = std::uniform_real_distribution<double>(0, std::log(words_.size() + 1.0))(rng_);
    size_t r = static_cast<size_t>(std::exp(u)) - 1;
    return words_[std::min(r, words_.size() - 1)];
  }
  std::string Text(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? " " : "") + Word();
    return out;
  }
  std::string Document(int id) {
    // Ids of one token each: equal texts under two ids score alike.
    std::string out = R"({"id":"k)" + std::to_string(id) + "\"";
    if (rng_() % 16 == 0) {
      // One word many times in a short title: a contribution close to its
      // term's bound, where a bound or a cut-off a little too low shows.
      std::string word = Word(), title;
      for (uint32_t k = 8 + rng_() % 60; k > 0; --k) title += word + " ";
      return out + R"(,"title":")" + title + R"(","body":")" + Text(rng_() % 2) + "\"}";
    }
    if (rng_() % 4) out += R"(,"title":")" + Text(rng_() % 3) + "\"";
    out += R"(,"body":")" + Text(long_ ? 300 + rng_() % 300 : 2 + rng_() % 30) + "\"}";
    return out;
  }
  // Loads `docs` documents into the (new) index through the interface, some
  // copies of others under new ids (exact ties for every query), then
  // deletes some and replaces some. Returns the first failure's text, or "".
  std::string Load(const char *index, int docs) {
    std::vector<std::string> texts;
    std::string batch = "[";
    for (int d = 0; d < docs; ++d) {
      std::string doc = Document(d);
      if (d > 10 && rng_() % 5 == 0) {
        std::string copy = texts[rng_() % texts.size()];
        doc = R"({"id":"k)" + std::to_string(d) + copy.substr(copy.find('"', 7));
      }
      texts.push_back(doc);
      batch += (d ? "," : "") + doc;
    }
    if (lexora_documents_add(index, (batch + "]").c_str()) != docs) return lexora_last_error();
    for (int k = 0; k < docs / 25; ++k) {
      std::string id = "k" + std::to_string(rng_() % static_cast<uint32_t>(docs));
      lexora_document_delete(index, id.c_str());  // may be deleted already
    }
    std::string replaced = "[";
    for (int k = 0; k < docs / 25; ++k)
      replaced += (k ? "," : "") + Document(static_cast<int>(rng_() % static_cast<uint32_t>(docs)));
    if (lexora_documents_add(index, (replaced + "]").c_str()) <= 0) return lexora_last_error();
    return "";
  }
  // Queries of every class.
  std::vector<std::string> Queries() {
    std::vector<std::string> out;
    for (size_t r : {size_t{0}, size_t{1}, size_t{2}, size_t{10}, size_t{40}, size_t{89}})
      out.push_back(words_[r]);
    for (int i = 0; i < 6; ++i) out.push_back(Word() + " " + Word());
    for (int i = 0; i < 6; ++i) out.push_back(Word() + " " + Word() + " " + Word());
    out.push_back(words_[0] + " " + words_[0]);                 // a token twice
    out.push_back(words_[3] + " " + words_[80] + " " + words_[3]);
    out.push_back(words_[0] + " " + words_[85]);                // common and rare
    out.push_back(words_[1] + " " + words_[2]);                 // two common
    for (int i = 0; i < 6; ++i) {
      std::string w = words_[30 + rng_() % 60];
      out.push_back(w.substr(0, 2 + rng_() % 3));              // a prefix (or a word)
      std::string typo = w;
      typo[rng_() % typo.size()] = 'x';
      out.push_back(typo);                                      // a typing error
      out.push_back(typo + " " + words_[rng_() % 5]);
    }
    std::string many;
    for (int i = 0; i < 20; ++i) many += Word() + " ";
    out.push_back(many);                                        // past the few-term limit
    out.push_back("zzz qqq");                                   // nothing
    return out;
  }

 private:
  std::mt19937 rng_;
  bool long_;
  std::vector<std::string> words_;
};


// The reference's whole ranking of a query: every live slot with a score
// above 0, from the reference scoring, in rank order.
inline std::vector<lxr_hit> ReferenceRanking(const lxr_index *index, const std::string &query) {
  std::vector<double> scores(index->slot_count + 1, 0.0);
  lxr_token_list tokens;
  EXPECT_TRUE(lxr_tokenize(query.c_str(), 0, &tokens));
  lxr_scoring scoring{LXR_ENGINE_REFERENCE, scores.data(), {}};
  EXPECT_TRUE(lxr_score_tokens(index, tokens, &scoring));
  std::vector<lxr_hit> ranking;
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (index->slots[s].live && scores[s] > 0) ranking.push_back({s, scores[s]});
  std::sort(ranking.begin(), ranking.end(), lxr_hit_before);
  return ranking;
}

// The tunings every comparison runs under, each forcing some way.
struct Tuning {
  const char *name;
  std::function<void(lxr_search_tuning *)> set;
};

inline const Tuning kTunings[] = {
    {"default", [](lxr_search_tuning *) {}},
    {"every term added up",
     [](lxr_search_tuning *t) {
       t->lead_share = -1;
       t->slice_slots = 0;
       t->ratio_table_postings = 0;
     }},
    {"sparse terms added up in slices of four slots",
     [](lxr_search_tuning *t) {
       t->lead_share = -1;
       t->slice_slots = 1;
       t->slice_shift = t->slice_shift_most = 2;
     }},
    {"sparse terms added up in slices, lengths from the 16-bit copy",
     [](lxr_search_tuning *t) {
       t->lead_share = -1;
       t->slice_slots = 1;
       t->slice_shift = t->slice_shift_most = 3;
       t->tiny_average = 0;
     }},
    {"sparse terms added up in slices, lengths from the byte copy",
     [](lxr_search_tuning *t) {
       t->lead_share = -1;
       t->slice_slots = 1;
       t->slice_shift = t->slice_shift_most = 3;
       t->tiny_average = 1e300;
     }},
    {"sparse terms added up in slices that widen with the terms",
     [](lxr_search_tuning *t) {
       t->lead_share = -1;
       t->slice_slots = 1;
       t->slice_shift = 1;
       t->slice_shift_most = 6;
     }},
    {"sparse terms added up in slices of one slot, every window deep",
     [](lxr_search_tuning *t) {
       t->lead_share = -1;
       t->slice_slots = 1;
       t->slice_shift = t->slice_shift_most = 0;
       t->heap_window = 0;
     }},
    {"every term added up, dense slots ranked one at a time",
     [](lxr_search_tuning *t) {
       t->lead_share = -1;
       t->slice_slots = 0;
       t->vector_pass = false;
     }},
    {"every window deep", [](lxr_search_tuning *t) { t->heap_window = 0; }},
    {"no bitmaps kept for the count", [](lxr_search_tuning *t) { t->hit_bitmaps = 0; }},
    {"without block bounds", [](lxr_search_tuning *t) { t->block_bounds = false; }},
    {"every term added up, in small blocks",
     [](lxr_search_tuning *t) {
       t->lead_share = -1;
       t->slice_slots = 0;
       t->block_slots = 61;
     }},
    {"slot by slot, never giving up",
     [](lxr_search_tuning *t) {
       t->lead_share = 1e300;
       t->one_lead_share = 0;
       t->merge_share = 1;
       t->merge_slack = UINT64_MAX / 2;
       t->scan_sample = UINT32_MAX;
       t->ratio_table_postings = UINT64_MAX;
     }},
    {"slot by slot, giving up soon",
     [](lxr_search_tuning *t) {
       t->lead_share = 1e300;
       t->one_lead_share = 0;
       t->merge_share = 1;
       t->merge_slack = 3;
       t->scan_sample = 2;
       t->lookup_cost = 1e300;
       t->ratio_table_postings = 0;
     }},
};

class TuningScope {
 public:
  explicit TuningScope(const Tuning &tuning) : saved_(s_search_tuning) { tuning.set(&s_search_tuning); }
  ~TuningScope() { s_search_tuning = saved_; }

 private:
  lxr_search_tuning saved_;
};

