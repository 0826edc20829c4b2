// One term's postings, in slot order, offered to the best hits. A slot's
// score is its one contribution (0 + c is c), so nothing is summed and no
// per-slot array is needed.
//
// Once the heap is full, a posting comes after every kept hit in slot order,
// so on an equal score it ranks after them too: it enters only with a score
// above the worst kept one, the floor. For each term frequency and title
// flag the scan keeps a length cut (lxr_length_cut): a posting at or beyond
// it scores at most the floor, and is passed with one comparison, without
// the arithmetic. A cut found for one floor stays true as the floor rises;
// it is renewed when a posting passes it and still does not enter. A term
// with many postings is also judged block by block (block_bounds.cc): a
// block whose ceiling is at most the floor is passed without reading one
// length. With no slot deleted, every posting is a candidate.
#include <algorithm>

#include "search/search.h"

namespace {

constexpr uint32_t kCutTf = 32;  // term frequencies below this have cuts

}  // namespace

double lxr_length_estimate(double tf, double target, double avgdl, double idf) {
  double q = tf * (LXR_BM25_K1 + 1) * idf / target;
  return ((q - tf) / LXR_BM25_K1 - (1 - LXR_BM25_B)) / LXR_BM25_B * avgdl;
}

void lxr_score_one(lxr_index *index, const lxr_query_term &term, lxr_ratios *ratios,
                   lxr_top_hits *top, uint64_t *total_hits, uint32_t limit) {
  // cut[title][tf]; column 0 holds the term frequencies without a cut. No
  // cut until the heap is full.
  double cut[2][kCutTf];
  for (auto &row : cut)
    for (double &c : row) c = INFINITY;
  const double *lengths = index->slot_lengths;
  const uint16_t *shorts = index->short_lengths;
  const lxr_posting *postings = term.term->postings;
  const double idf = term.idf;
  const uint32_t n = std::min(term.term->posting_count, limit);
  const bool judged = term.term->block_max != nullptr && s_search_tuning.block_bounds;
  const bool all_live = index->live_count == index->slot_count;
  uint64_t live = 0;
  auto scan = [&](uint32_t from, uint32_t end) {
    for (uint32_t i = from; i < end; ++i) {
      const lxr_posting &p = postings[i];
      uint32_t length = shorts[p.slot];
      if (length == 0) continue;  // not live
      double dl = length < LXR_SHORT_LENGTH_MAX ? length : lengths[p.slot];
      if (!all_live) ++live;
      uint32_t row = p.flags & LXR_POSTING_TITLE;
      uint32_t col = p.tf < kCutTf ? p.tf : 0;
      if (dl >= cut[row][col]) continue;
      lxr_hit hit{p.slot, ratios->contribution(p, dl, idf)};
      if (top->admits(hit)) {
        top->offer(hit);
      } else if (col != 0) {
        double floor = top->worst().score;
        double tf = static_cast<double>(p.tf);
        double target = row ? floor / 2 : floor;
        cut[row][col] = lxr_length_cut(
            [&](double d) { return ratios->contribution(p, d, idf); },
            lxr_length_estimate(tf, target, ratios->avgdl, idf), floor);
      }
    }
  };
  auto end_of = [n](uint32_t block) {
    uint32_t from = block * LXR_BLOCK_POSTINGS;
    return n - from > LXR_BLOCK_POSTINGS ? from + LXR_BLOCK_POSTINGS : n;
  };
  if (!judged) {
    scan(0, n);
    *total_hits = all_live ? n : live;
    return;
  }
  // No posting of a block whose ceiling is at most the floor can enter: its
  // postings come after every kept hit, so they need a score above it. Such
  // a block is only counted.
  // A term searched before has its blocks' ceilings kept as factors of the
  // idf. Those of a term read in part bound its blocks whole: no less than
  // the part's.
  double *factors = judged ? lxr_block_factors(index, term.term, ratios) : nullptr;
  auto passed = [&](uint32_t block) {
    if (!top->full()) return false;
    double ceiling;
    if (factors != nullptr) {
      double factor = lxr_kept_factor(index, term.term, block, ratios, factors);
      if (factor < 0) return false;
      ceiling = factor * idf;
    } else {
      lxr_block_bound b;
      if (!lxr_block_of(term.term, block, n, index->least_lengths, &b)) return false;
      ceiling = lxr_block_ceiling(b, ratios, idf);
    }
    if (ceiling > top->worst().score) return false;
    if (!all_live)
      for (uint32_t i = block * LXR_BLOCK_POSTINGS, end = end_of(block); i < end; ++i)
        live += shorts[postings[i].slot] != 0;
    return true;
  };
  // The blocks left to read lie apart, where the processor does not foresee
  // the reads and each would wait for memory in turn: a window of blocks is
  // judged first and the postings of those left are asked for, then their
  // lengths, then they are scanned, so that the reads of a window overlap. A
  // block judged against an older, lower floor is judged again before its
  // scan (the floor only rises).
  constexpr uint32_t kWindow = 64;
  const uint32_t blocks = lxr_block_count(n);
  for (uint32_t first = 0; first < blocks; first += kWindow) {
    uint32_t left[kWindow], count = 0;
    for (uint32_t block = first; block < blocks && block < first + kWindow; ++block) {
      if (passed(block)) continue;
      left[count++] = block;
      const char *at = reinterpret_cast<const char *>(postings + block * LXR_BLOCK_POSTINGS);
      for (uint32_t line = 0; line < sizeof(lxr_posting) * LXR_BLOCK_POSTINGS; line += 64)
        __builtin_prefetch(at + line);
    }
    for (uint32_t k = 0; k < count; ++k)
      for (uint32_t i = left[k] * LXR_BLOCK_POSTINGS, end = end_of(left[k]); i < end; ++i)
        __builtin_prefetch(shorts + postings[i].slot);
    for (uint32_t k = 0; k < count; ++k) {
      if (k > 0 && passed(left[k])) continue;
      scan(left[k] * LXR_BLOCK_POSTINGS, end_of(left[k]));
    }
  }
  *total_hits = all_live ? n : live;
}
