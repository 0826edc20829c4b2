// The fast engine's search: the query's terms in scoring order, then one of
// its ways to the best hits and the count of candidates, chosen by the
// shape of the query:
//   - one term: its postings straight into the best hits (score_one.cc);
//   - a few terms: slot by slot with bounds (max_score.cc), the count from
//     a union of the postings (hit_count.cc);
//   - many terms, or a window too deep for a heap: every term added into
//     the kept per-slot score array, in scoring order, as the reference
//     does, then the touched slots ranked; sparse terms over many slots
//     slice by slice of slots instead (lxr_score_slices).
// Each gives the hits of the reference's ranking with the reference's
// scores: a hit's score is always its contributions in scoring order.
#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "search/search.h"

namespace {

// Adds one term's contributions to the slots below `end` into the score
// array, from posting *at on (moved past them). Unless `kDense`, lists the
// slots it gives their first contribution after list[count] and returns the
// new count (contributions are above 0: a slot is new exactly when it held
// 0); a dense search counts its slots when it ranks them. `kAllLive` when no
// slot is deleted. Written without branches that would guess wrong half the
// time, and with the ratios inline, since the stores to the scores could
// otherwise alias every other value the loop reads.
template <bool kDense, bool kAllLive>
uint64_t lxr_add_term(const lxr_query_term &term, uint32_t *at, uint32_t end,
                      const uint16_t *__restrict shorts, const double *__restrict lengths,
                      double *__restrict scores, const lxr_ratios &ratios,
                      uint32_t *__restrict list, uint64_t count) {
  static constexpr double kTitle[2] = {1, 2};
  double *__restrict table = ratios.table;
  const double avgdl = ratios.avgdl, idf = term.idf;
  const lxr_posting *p = term.term->postings;
  uint32_t i = *at;
  const uint32_t n = term.term->posting_count;
  for (; i < n && p[i].slot < end; ++i) {
    if (kDense) {
      // Postings over most slots touch lines of the lengths and scores
      // that no search has brought in yet: ask for them 16 postings ahead.
      uint32_t ahead = p[i + 16 < n ? i + 16 : n - 1].slot;
      __builtin_prefetch(shorts + ahead);
      __builtin_prefetch(scores + ahead, 1);
    }
    uint32_t s = p[i].slot, tf = p[i].tf;
    uint32_t length = shorts[s];
    if (!kAllLive && length == 0) continue;  // not live
    double dl = length < LXR_SHORT_LENGTH_MAX ? length : lengths[s];
    double r;
    if ((tf < LXR_RATIO_TF) & (length < LXR_RATIO_LENGTH) && table) {
      double *entry = table + tf * LXR_RATIO_LENGTH + length;
      r = *entry;
      if (r == 0) *entry = r = lxr_bm25_ratio(static_cast<double>(tf), dl, avgdl);
    } else {
      r = lxr_bm25_ratio(static_cast<double>(tf), dl, avgdl);
    }
    double c = r * idf;
    c = c * kTitle[p[i].flags & LXR_POSTING_TITLE];
    double before = scores[s];
    scores[s] = c + before;
    if (!kDense) {
      list[count] = s;
      count += before == 0;
    }
  }
  *at = i;
  return count;
}

// Where the best hits of the add-up way go: the heap, or, for a window
// deeper than the heap's, a list of every candidate.
struct lxr_collector {
  bool deep;
  lxr_top_hits top;
  lxr_array<lxr_hit> all;

  void offer(uint32_t s, double score) {
    if (deep) {
      all[all.count++] = {s, score};
    } else if (top.admits({s, score})) {
      top.offer({s, score});
    }
  }
  // Below what a slot offered in ascending order cannot enter: once the heap
  // is full, a later slot needs a score above the worst kept one.
  double floor() const { return !deep && top.full() ? top.worst().score : 0; }
  // The first window_end in rank order into out->ranked.
  bool finish(uint64_t window_end, lxr_evaluation *out) {
    out->ranked.count = 0;
    if (!deep) {
      top.finish();
      return out->ranked.append(top.heap.data, top.heap.count);
    }
    lxr_hit *first = all.data, *last = first + all.count;
    if (window_end < all.count) {
      std::nth_element(first, first + window_end, last, lxr_hit_before);
      last = first + window_end;
    }
    std::sort(first, last, lxr_hit_before);
    return out->ranked.append(first, static_cast<size_t>(last - first));
  }
};

// A dense search's ranking of slots [from, end) of the score array: every
// slot above 0 is a candidate, offered in slot order; one comparison with the
// floor, which rarely holds, finds those that can enter. Clears the slots
// and returns how many were above 0.
uint64_t lxr_offer_dense_scalar(double *scores, uint32_t from, uint32_t end,
                                lxr_collector *best) {
  uint64_t count = 0;
  double floor = best->floor();
  for (uint32_t s = from; s < end; ++s) {
    count += scores[s] > 0;
    if (!(scores[s] > floor)) continue;
    best->offer(s, scores[s]);
    floor = best->floor();
  }
  std::memset(scores + from, 0, sizeof(double) * (end - from));
  return count;
}

#if defined(__x86_64__)
// The same four slots at a time, each group cleared as it is read: a slot
// of a group above the floor the group began with is judged again against
// the floor of its turn, so that the slots offered are those the scalar
// pass offers, in its order (the floor only rises).
__attribute__((target("avx2,popcnt"))) uint64_t lxr_offer_dense_avx2(double *scores,
                                                                     uint32_t from, uint32_t end,
                                                                     lxr_collector *best) {
  uint64_t count = 0;
  uint32_t s = from;
  const __m256d zero = _mm256_setzero_pd();
  __m256d floor = _mm256_set1_pd(best->floor());
  for (; end - s >= 4; s += 4) {
    __m256d v = _mm256_loadu_pd(scores + s);
    _mm256_storeu_pd(scores + s, zero);
    count += static_cast<uint64_t>(
        __builtin_popcount(static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(v, zero, _CMP_GT_OQ)))));
    unsigned above = static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(v, floor, _CMP_GT_OQ)));
    if (above == 0) continue;
    double lanes[4];
    _mm256_storeu_pd(lanes, v);
    for (; above; above &= above - 1) {
      unsigned lane = static_cast<unsigned>(__builtin_ctz(above));
      if (lanes[lane] > best->floor()) best->offer(s + lane, lanes[lane]);
    }
    floor = _mm256_set1_pd(best->floor());
  }
  return count + lxr_offer_dense_scalar(scores, s, end, best);
}
#endif

uint64_t lxr_offer_dense(double *scores, uint32_t from, uint32_t end, lxr_collector *best) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2 && s_search_tuning.vector_pass) return lxr_offer_dense_avx2(scores, from, end, best);
#endif
  return lxr_offer_dense_scalar(scores, from, end, best);
}

// A term's place in the sliced add-up: all a visit of a slice reads of it,
// side by side with the other terms', so that deciding whether the term has
// postings in the slice waits on no term record.
struct lxr_slice_term {
  const lxr_posting *postings;
  uint32_t next;   // its first posting not yet added
  uint32_t count;  // its postings
  double idf;
};

// Sparse terms added up slice by slice of slots. The add-up way reads a
// posting's length and adds into its score at its slot, two misses at
// scattered places of two arrays as large as the slots, which leave the
// cache between searches. Here the slots go in slices of 2^shift, and
// each term adds its postings in the slice, from where it stopped in the
// slice before, into the slice's scores: the first 2^shift of the kept
// score array, which stay in the nearest caches from slice to slice. A
// slot's contributions are still added in scoring order (the terms in
// order), so its score is the add-up way's bit for bit. The lengths are
// asked for eight postings ahead, and each term's next postings as it
// leaves a slice. Returns how many slots have a score.
template <bool kTiny>
uint64_t lxr_sum_slices(lxr_slice_term *terms, size_t term_count, uint32_t slots,
                        uint32_t shift, const lxr_length_source<kTiny> &source,
                        lxr_ratios *ratios, double *scores, uint32_t *first_touch,
                        lxr_collector *best) {
  const uint32_t span = uint32_t{1} << shift;
  uint64_t count = 0;
  for (uint64_t from = 0; from < slots; from += span) {
    const uint32_t base = static_cast<uint32_t>(from);
    const uint32_t end = slots - base > span ? base + span : slots;
    uint32_t n = 0;
    for (size_t e = 0; e < term_count; ++e) {
      lxr_slice_term &term = terms[e];
      const lxr_posting *p = term.postings;
      const uint32_t postings = term.count;
      const double idf = term.idf;
      uint32_t i = term.next;
      for (; i < postings && p[i].slot < end; ++i) {
        if (i + 8 < postings) __builtin_prefetch(source.line_of(p[i + 8].slot));
        const uint32_t slot = p[i].slot;
        double dl = source.at(slot);
        if (dl == 0) continue;  // not live
        double c = ratios->contribution(p[i], dl, idf);
        // Listed without a branch: whether a slot is new is a coin toss the
        // processor would guess wrong at every other posting. The list has
        // room for one past the slice's slots, where a repeat's entry may
        // land.
        double &score = scores[slot - base];
        first_touch[n] = slot - base;
        n += score == 0;
        score = c + score;
      }
      term.next = i;
      if (i < postings) __builtin_prefetch(p + std::min(i + 8, postings - 1));
    }
    // In first-touch order: the heap keeps the same hits in any order. A
    // slot below the floor cannot enter; the one comparison with the floor,
    // kept in a register, passes over most of them. Each score read is
    // cleared, which leaves the slice's scores zero for the next.
    double floor = best->floor();
    for (uint32_t k = 0; k < n; ++k) {
      const uint32_t w = first_touch[k];
      const double score = scores[w];
      scores[w] = 0;
      if (score >= floor) {
        best->offer(base + w, score);
        floor = best->floor();
      }
    }
    count += n;
  }
  return count;
}

bool lxr_score_slices(lxr_index *index, const lxr_array<lxr_query_term> &terms,
                      lxr_ratios *ratios, uint64_t postings, uint64_t window_end,
                      lxr_evaluation *out) {
  out->way = LXR_WAY_SLICES;
  const lxr_search_tuning &tuning = s_search_tuning;
  const uint32_t slots = index->slot_count;
  // Wider slices for many terms with few postings each: every term is
  // looked at in every slice, which should cost less than its postings.
  uint32_t shift = tuning.slice_shift;
  while (shift < tuning.slice_shift_most &&
         (static_cast<uint64_t>(slots) >> shift) * terms.count * 4 > postings)
    ++shift;
  const uint32_t span = uint32_t{1} << shift;
  lxr_collector best{window_end > tuning.heap_window, {}, {}};
  uint64_t room = std::min<uint64_t>(postings, slots) + 1;
  if (!(best.deep ? best.all.reserve(room) : best.top.begin(std::min(window_end, room))) ||
      !lxr_search_scratch(index))
    return false;
  // One kept buffer: the terms' places, then a slice's slots by first
  // touch (the places first keep their alignment).
  static_assert(alignof(lxr_slice_term) <= alignof(std::max_align_t));
  const uint64_t touch_at = sizeof(lxr_slice_term) * terms.count;
  char *buffer = static_cast<char *>(
      lxr_search_buffer(index, touch_at + sizeof(uint32_t) * (uint64_t{span} + 1)));
  if (buffer == nullptr) return false;
  lxr_slice_term *places = reinterpret_cast<lxr_slice_term *>(buffer);
  uint32_t *first_touch = reinterpret_cast<uint32_t *>(buffer + touch_at);
  for (size_t e = 0; e < terms.count; ++e)
    places[e] = {terms[e].term->postings, 0, terms[e].term->posting_count, terms[e].idf};
  // The kept scores are all zero between searches; the slice's slots are
  // their first span entries, each below the slot count.
  double *scores = index->scores;
  out->total_hits =
      lxr_tiny_lengths_serve(*ratios)
          ? lxr_sum_slices(places, terms.count, slots, shift, lxr_length_source<true>(index),
                           ratios, scores, first_touch, &best)
          : lxr_sum_slices(places, terms.count, slots, shift, lxr_length_source<false>(index),
                           ratios, scores, first_touch, &best);
  return best.finish(window_end, out);
}

// Every term added into the kept score array in scoring order, as the
// reference adds them, then the slots with a score ranked. Over many slots
// the slots go in blocks, each with every term's postings into it, so that
// the random reads and writes stay within a block's pages and the cache.
// When the terms' postings are many next to the slots ("dense"), the
// touched slots are not listed but found again by a pass over each block,
// which is then cleared whole. The array is all zero again on return.
bool lxr_score_every_term(lxr_index *index, const lxr_array<lxr_query_term> &terms,
                          lxr_ratios *ratios, uint64_t postings, uint64_t window_end,
                          lxr_evaluation *out) {
  const bool dense = postings >= index->slot_count / 4;
  if (!dense && s_search_tuning.slice_slots != 0 &&
      index->slot_count >= s_search_tuning.slice_slots)
    return lxr_score_slices(index, terms, ratios, postings, window_end, out);
  out->way = LXR_WAY_EVERY;
  if (!lxr_search_scratch(index)) return false;
  double *scores = index->scores;
  const double *lengths = index->slot_lengths;
  const uint16_t *shorts = index->short_lengths;
  const uint32_t slots = index->slot_count;
  const bool all_live = index->live_count == slots;
  const uint32_t block = s_search_tuning.block_slots;
  lxr_array<uint32_t> touched;  // sparse: every slot with a score, once
  lxr_array<uint32_t> at;       // per term: its next posting
  lxr_collector best{window_end > s_search_tuning.heap_window, {}, {}};
  uint64_t room = std::min<uint64_t>(postings, slots) + 1;
  if (!touched.reserve(dense ? 1 : room) || !at.reserve(terms.count) ||
      !(best.deep ? best.all.reserve(room) : best.top.begin(std::min(window_end, room))))
    return false;
  for (size_t e = 0; e < terms.count; ++e) at[e] = 0;
  auto add = dense ? (all_live ? lxr_add_term<true, true> : lxr_add_term<true, false>)
                   : (all_live ? lxr_add_term<false, true> : lxr_add_term<false, false>);
  uint64_t count = 0;
  for (uint32_t from = 0; from < slots; from = slots - from > block ? from + block : slots) {
    uint32_t end = slots - from > block ? from + block : slots;
    for (size_t e = 0; e < terms.count; ++e) {
      // Many small terms are many scattered arrays, each too short for the
      // processor to foresee: ask for the records sixteen terms ahead and
      // the postings (up to 256) eight ahead, as the loop over this one
      // cannot.
      if (e + 16 < terms.count) __builtin_prefetch(&terms[e + 16].term->postings);
      if (e + 8 < terms.count) {
        const lxr_term *ahead = terms[e + 8].term;
        const char *from_p = reinterpret_cast<const char *>(ahead->postings + at[e + 8]);
        uint32_t left = ahead->posting_count - at[e + 8];
        uint32_t bytes = std::min<uint32_t>(left, 256) * sizeof(lxr_posting);
        for (uint32_t b = 0; b < bytes; b += 64) __builtin_prefetch(from_p + b);
      }
      count = add(terms[e], &at[e], end, shorts, lengths, scores, *ratios, touched.data, count);
    }
    if (dense) count += lxr_offer_dense(scores, from, end, &best);
  }
  if (!dense) {
    // In first-touch order: the heap keeps the same hits in any order.
    for (uint64_t i = 0; i < count; ++i) best.offer(touched[i], scores[touched[i]]);
    for (uint64_t i = 0; i < count; ++i) scores[touched[i]] = 0;
  }
  out->total_hits = count;
  return best.finish(window_end, out);
}

// Whether a few rare terms are likely to lead. The slot-by-slot way pays
// when the other terms' bounds together stay well below the contributions
// of the rare ones: once the best hits hold some of their slots, the others
// become optional and only the rare terms' postings are visited. A bound is
// about 2.2 * idf (twice that with a title posting), so the idfs stand for
// the bounds. The leading terms are the fewest of highest idf whose least
// idf is at least twice the sum of the rest; they must hold few postings:
// a quarter of all when one term leads (its scan has length cuts), or what
// the merge may visit when several do. *idf_leads says whether some terms
// lead by their idfs, however many postings they hold.
bool lxr_few_lead(const lxr_array<lxr_query_term> &terms, uint64_t postings,
                  bool *idf_leads) {
  uint32_t order[LXR_MAX_SCORE_TERMS];
  for (size_t e = 0; e < terms.count; ++e) order[e] = static_cast<uint32_t>(e);
  std::sort(order, order + terms.count,
            [&](uint32_t x, uint32_t y) { return terms[x].idf > terms[y].idf; });
  double rest = 0;
  for (size_t e = 0; e < terms.count; ++e) rest += terms[e].idf;
  uint64_t leading = 0;
  for (size_t k = 0; k < terms.count; ++k) {
    const lxr_query_term &t = terms[order[k]];
    rest -= t.idf;
    leading += t.term->posting_count;
    if (rest <= s_search_tuning.lead_share * t.idf) {
      *idf_leads = true;
      return leading * (k == 0 ? s_search_tuning.one_lead_share : s_search_tuning.merge_share) <=
             postings;
    }
  }
  return false;
}

// Whether the slot-by-slot way is likely to pay: a few rare terms lead, or
// terms lead by their idfs over terms that hold many postings, most of them
// in terms with block maxima. In the second case it pays only when the seed
// leaves one term to scan (*merge false: a merge of several dense ones is
// slower than adding them up); that term is scanned block by block, the
// others at their ceilings in each block's slots, often far below their
// bounds, where adding every posting up would read them all.
bool lxr_slot_by_slot_pays(const lxr_index *index, const lxr_array<lxr_query_term> &terms,
                           uint64_t postings, bool *merge) {
  bool idf_leads = false;
  *merge = true;
  if (lxr_few_lead(terms, postings, &idf_leads)) return true;
  *merge = false;
  if (!idf_leads || postings < index->slot_count / 4 || !s_search_tuning.block_bounds)
    return false;
  uint64_t judged = 0;
  for (size_t e = 0; e < terms.count; ++e)
    if (terms[e].term->block_max != nullptr) judged += terms[e].term->posting_count;
  return judged * 4 >= postings * 3;
}

}  // namespace

lxr_search_tuning s_search_tuning;

// Before the doubling, a contribution is fl(fl(fl(tf * 2.2) / q) * idf) with
// q >= tf (q is tf plus a positive length part) and tf >= 1. fl(tf * 2.2) /
// tf is within 2.2 * 2^-53 of 2.2 (the rounding of one product), less than
// one unit in the last place of 2.2, so the quotient rounds to at most the
// double after 2.2, and by monotony so does fl(fl(tf * 2.2) / q). Two
// doubles up from 2.2, times idf, rounded, is at least every undoubled
// contribution; doubled (exactly), at least every contribution.
double lxr_term_bound(double idf, bool title) {
  static const double kRatio =
      std::nextafter(std::nextafter(LXR_BM25_K1 + 1, INFINITY), INFINITY);
  double c = kRatio * idf;
  return title ? c + c : c;
}

bool lxr_query_terms(const lxr_index *index, const lxr_token_list &tokens,
                     const lxr_search_stats &stats, lxr_array<lxr_query_term> *terms) {
  lxr_array<const lxr_term *> accepted;
  // A term's idf is its document frequency's: the many rare terms an
  // expansion accepts share a few, each computed once (0 marks one not yet
  // known; an idf of 0 is computed again, and is 0 again).
  constexpr uint32_t kKnownFrequencies = 64;
  double idf_of[kKnownFrequencies] = {};
  for (size_t i = 0; i < tokens.count(); ++i) {
    const char *token = tokens.text(i);
    uint64_t length = tokens.items[i].length;
    const lxr_term *term = lxr_term_find(index, token, length, lxr_hash(token, length));
    accepted.count = 0;
    if (term != nullptr) {
      if (!accepted.push(term)) return false;
    } else if (!(index->fast_ready ? lxr_expand_candidates(index, token, length, &accepted)
                                   : lxr_expand_walk(index, token, length, &accepted))) {
      return false;
    }
    for (size_t k = 0; k < accepted.count; ++k) {
      const lxr_term *t = accepted[k];
      const uint32_t df = t->posting_count;
      double idf = df < kKnownFrequencies && idf_of[df] != 0 ? idf_of[df] : lxr_idf(stats.n, df);
      if (df < kKnownFrequencies) idf_of[df] = idf;
      // idf 0 makes every contribution 0, and adding 0 changes no sum.
      if (!(idf > 0) || t->posting_count == 0) continue;
      if (!terms->push({t, idf, lxr_term_bound(idf, true)})) return false;
    }
  }
  return true;
}

bool lxr_search_fast(lxr_index *index, const lxr_token_list &tokens, uint64_t window_end,
                     lxr_evaluation *out) {
  lxr_search_stats stats = lxr_collection_stats(index, LXR_ENGINE_FAST);
  lxr_array<lxr_query_term> terms;
  if (!lxr_query_terms(index, tokens, stats, &terms)) return false;
  out->ranked.count = 0;
  out->total_hits = 0;
  if (terms.count == 0) return true;
  uint64_t postings = 0;
  for (size_t e = 0; e < terms.count; ++e) postings += terms[e].term->posting_count;
  lxr_ratios ratios;
  ratios.avgdl = stats.avgdl;
  // Without the table (no memory for it) every ratio is computed.
  const lxr_search_tuning &tuning = s_search_tuning;
  if (postings >= tuning.ratio_table_postings) ratios.table = lxr_ratio_table(index, stats.avgdl);
  if (window_end <= tuning.heap_window && terms.count <= LXR_MAX_SCORE_TERMS) {
    lxr_top_hits top;
    if (!top.begin(std::min<uint64_t>(window_end, postings))) return false;
    if (terms.count == 1) {
      out->way = LXR_WAY_ONE;
      lxr_score_one(index, terms[0], &ratios, &top, &out->total_hits);
    } else if (bool merge = true; !lxr_slot_by_slot_pays(index, terms, postings, &merge)) {
      return lxr_score_every_term(index, terms, &ratios, postings, window_end, out);
    } else {
      // Counted first: the terms read whole without a title posting get the
      // sharper bounds that often make them optional.
      if (!lxr_count_hits(index, &terms, &out->total_hits)) return false;
      // Slot by slot pays when the bounds soon leave one term to visit; a
      // merge of several dense terms is slower than adding them up, so it
      // gives up early in favour of that.
      uint64_t budget = postings / tuning.merge_share + tuning.merge_slack;
      if (!lxr_score_few(index, terms, &ratios, merge ? budget : 0, &top)) {
        out->gave_up = true;
        return lxr_score_every_term(index, terms, &ratios, postings, window_end, out);
      }
      out->way = LXR_WAY_FEW;
    }
    top.finish();
    return out->ranked.append(top.heap.data, top.heap.count);
  }
  return lxr_score_every_term(index, terms, &ratios, postings, window_end, out);
}
