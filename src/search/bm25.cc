// BM25 with k1 = 1.2 and b = 0.75 in three visible pieces: the collection
// statistics, the per-term idf, and the per-posting contribution. Each is IEEE
// double arithmetic, every operation rounded on its own (the build forbids
// fused multiply-adds), in exactly the grouping written here.
#include <algorithm>
#include <cmath>

#include "search/search.h"

lxr_search_stats lxr_collection_stats(const lxr_index *index, bool counted_live) {
  uint32_t live = index->live_count;
  if (!counted_live) {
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

double lxr_bm25(double tf, double dl, double avgdl, double idf) {
  double q = dl / avgdl;
  q = q * 0.75;
  q = q + 0.25;
  q = q * 1.2;
  q = q + tf;
  double c = tf * 2.2;
  c = c / q;
  c = c * idf;
  return c;
}

void lxr_score_term(const lxr_index *index, const lxr_term *term,
                    const lxr_search_stats &stats, double *scores, lxr_touched *touched) {
  double idf = lxr_idf(stats.n, term->doc_freq);
  // The fast engine reads each slot's length from the dense array: the same
  // value the slot record gives, without touching the record.
  const double *lengths = touched ? index->slot_lengths : nullptr;
  for (uint32_t i = 0; i < term->posting_count; ++i) {
    const lxr_posting &p = term->postings[i];
    double dl;
    if (lengths) {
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
    if (touched && before == 0 && scores[p.slot] != 0 && !touched->push(p.slot, 256))
      scores[p.slot] = before;  // dropped, as when the accumulator cannot grow
  }
}

void lxr_score_tokens(const lxr_index *index, const lxr_token_list &tokens, double *scores,
                      lxr_touched *touched) {
  lxr_search_stats stats = lxr_collection_stats(index, touched != nullptr);
  lxr_array<const lxr_term *> accepted;
  // A repeated token is scored again each time it occurs.
  for (uint64_t i = 0; i < tokens.count; ++i) {
    const char *token = tokens.tokens[i];
    uint64_t length = tokens.lengths[i];
    const lxr_term *term = lxr_term_find(index, token, length, lxr_hash(token, length));
    if (term != nullptr) {
      lxr_score_term(index, term, stats, scores, touched);  // never expanded
      continue;
    }
    accepted.count = 0;
    if (touched && index->fast_ready && lxr_expand_candidates(index, token, length, &accepted)) {
      for (size_t k = 0; k < accepted.count; ++k)
        lxr_score_term(index, accepted[k], stats, scores, touched);
    } else {
      lxr_expand_token(index, token, length, stats, scores, touched);
    }
  }
}

int lxr_hit_cmp(const void *a, const void *b) {
  const lxr_hit *x = static_cast<const lxr_hit *>(a);
  const lxr_hit *y = static_cast<const lxr_hit *>(b);
  if (y->score > x->score) return 1;
  if (x->score > y->score) return -1;
  return x->slot < y->slot ? -1 : x->slot > y->slot ? 1 : 0;
}

void lxr_rank_candidates(const lxr_index *index, const double *scores,
                         const lxr_touched *touched, uint64_t window_end,
                         lxr_array<lxr_hit> *ranked) {
  uint64_t n = touched ? touched->count : index->slot_count;
  const double *lengths = touched ? index->slot_lengths : nullptr;
  for (uint64_t i = 0; i < n; ++i) {
    uint32_t s = touched ? (*touched)[i] : static_cast<uint32_t>(i);
    bool live = lengths ? lengths[s] >= 0 : index->slots[s].live != 0;
    if (!live || !(scores[s] > 0)) continue;
    // When the list cannot grow, the candidates so far are ranked as usual.
    if (!ranked->push({s, scores[s]}, 256)) break;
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
}
