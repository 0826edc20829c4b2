// BM25 with k1 = 1.2 and b = 0.75 in three visible pieces: the collection
// statistics, the per-term idf, and the per-posting contribution. Each is IEEE
// double arithmetic, every operation rounded on its own (the build forbids
// fused multiply-adds), in exactly the grouping written here.
#include <algorithm>
#include <cmath>

#include "search/search.h"

static_assert(LXR_BM25_K1 + 1 == 2.2 && 1 - LXR_BM25_B == 0.25,
              "the constants of lxr_bm25 are exact in binary");

lxr_search_stats lxr_collection_stats(const lxr_index *index, lxr_engine engine) {
  uint32_t live = index->live_count;
  if (engine == LXR_ENGINE_REFERENCE) {
    live = 0;
    for (uint32_t i = 0; i < index->slot_count; ++i)
      if (index->slots[i].live) ++live;
  }
  lxr_search_stats stats;
  stats.n = static_cast<double>(live);
  stats.avgdl = static_cast<double>(index->total_tokens) / stats.n;
  if (stats.avgdl < 1) stats.avgdl = 1;
  return stats;
}

double lxr_idf(double n, uint32_t doc_freq) {
  double df = static_cast<double>(doc_freq);
  double a = n - df;
  a = a + 0.5;
  double d = df + 0.5;
  a = a / d;
  a = a + 1;
  double idf = std::log(a);
  return idf < 0 ? 0 : idf;
}

double lxr_bm25_ratio(double tf, double dl, double avgdl) {
  double q = dl / avgdl;
  q = q * LXR_BM25_B;
  q = q + (1 - LXR_BM25_B);
  q = q * LXR_BM25_K1;
  q = q + tf;
  double c = tf * (LXR_BM25_K1 + 1);
  c = c / q;
  return c;
}

double lxr_bm25(double tf, double dl, double avgdl, double idf) {
  double c = lxr_bm25_ratio(tf, dl, avgdl);
  c = c * idf;
  return c;
}

bool lxr_score_term(const lxr_index *index, const lxr_term *term,
                    const lxr_search_stats &stats, lxr_scoring *scoring) {
  double idf = lxr_idf(stats.n, term->posting_count);
  double *scores = scoring->scores;
  bool fast = scoring->engine == LXR_ENGINE_FAST;
  // The fast engine reads each slot's length from the dense array: the same
  // value the slot record gives, without touching the record.
  const double *lengths = index->slot_lengths;
  for (uint32_t i = 0; i < term->posting_count; ++i) {
    const lxr_posting &p = term->postings[i];
    double dl;
    if (fast) {
      dl = lengths[p.slot];
      if (dl < 0) continue;  // not live
    } else {
      const lxr_doc &doc = index->slots[p.slot];
      if (!doc.live) continue;
      dl = doc.token_count == 0 ? 1 : static_cast<double>(doc.token_count);
    }
    double c = lxr_bm25(static_cast<double>(p.tf), dl, stats.avgdl, idf);
    // The title doubles the whole contribution, not the term frequency.
    if (p.flags & LXR_POSTING_TITLE) c = c + c;
    double before = scores[p.slot];
    scores[p.slot] = c + before;
    // Contributions are positive, so a slot is listed once: on the first.
    if (fast && before == 0 && scores[p.slot] != 0 && !scoring->touched.push(p.slot, 256))
      return false;
  }
  return true;
}

bool lxr_score_tokens(const lxr_index *index, const lxr_token_list &tokens,
                      lxr_scoring *scoring) {
  lxr_search_stats stats = lxr_collection_stats(index, scoring->engine);
  lxr_array<const lxr_term *> accepted;
  // A repeated token is scored again each time it occurs.
  for (size_t i = 0; i < tokens.count(); ++i) {
    const char *token = tokens.text(i);
    uint64_t length = tokens.items[i].length;
    const lxr_term *term = lxr_term_find(index, token, length, lxr_hash(token, length));
    if (term != nullptr) {
      if (!lxr_score_term(index, term, stats, scoring)) return false;  // never expanded
      continue;
    }
    accepted.count = 0;
    bool found = scoring->engine == LXR_ENGINE_FAST && index->fast_ready
                     ? lxr_expand_candidates(index, token, length, &accepted)
                     : lxr_expand_walk(index, token, length, &accepted);
    if (!found) return false;
    for (size_t k = 0; k < accepted.count; ++k)
      if (!lxr_score_term(index, accepted[k], stats, scoring)) return false;
  }
  return true;
}

int lxr_hit_cmp(const void *a, const void *b) {
  const lxr_hit *x = static_cast<const lxr_hit *>(a);
  const lxr_hit *y = static_cast<const lxr_hit *>(b);
  if (y->score > x->score) return 1;
  if (x->score > y->score) return -1;
  return x->slot < y->slot ? -1 : x->slot > y->slot ? 1 : 0;
}

bool lxr_rank_candidates(const lxr_index *index, const lxr_scoring &scoring,
                         uint64_t window_end, lxr_array<lxr_hit> *ranked) {
  bool fast = scoring.engine == LXR_ENGINE_FAST;
  const double *scores = scoring.scores;
  uint64_t n = fast ? scoring.touched.count : index->slot_count;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t s = fast ? scoring.touched[i] : static_cast<uint32_t>(i);
    bool live = fast ? index->slot_lengths[s] >= 0 : index->slots[s].live != 0;
    if (!live || !(scores[s] > 0)) continue;
    if (!ranked->push({s, scores[s]}, 256)) return false;
  }
  // The order is total, so ordering only the window gives the same window.
  auto before = [](const lxr_hit &x, const lxr_hit &y) { return lxr_hit_cmp(&x, &y) < 0; };
  lxr_hit *first = ranked->data;
  lxr_hit *last = first + ranked->count;
  if (window_end >= ranked->count) {
    std::sort(first, last, before);
  } else {
    std::partial_sort(first, first + window_end, last, before);
  }
  return true;
}
