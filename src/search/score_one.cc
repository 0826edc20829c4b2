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
#include "search/search.h"

namespace {

constexpr uint32_t kCutTf = 32;  // term frequencies below this have cuts

}  // namespace

double lxr_length_estimate(double tf, double target, double avgdl, double idf) {
  double q = tf * (LXR_BM25_K1 + 1) * idf / target;
  return ((q - tf) / LXR_BM25_K1 - (1 - LXR_BM25_B)) / LXR_BM25_B * avgdl;
}

void lxr_score_one(const lxr_index *index, const lxr_query_term &term, lxr_ratios *ratios,
                   lxr_top_hits *top, uint64_t *total_hits) {
  // cut[title][tf]; column 0 holds the term frequencies without a cut. No
  // cut until the heap is full.
  double cut[2][kCutTf];
  for (auto &row : cut)
    for (double &c : row) c = INFINITY;
  const double *lengths = index->slot_lengths;
  const lxr_posting *postings = term.term->postings;
  const double idf = term.idf;
  const uint32_t n = term.term->posting_count;
  const bool judged = term.term->block_max != nullptr && s_search_tuning.block_bounds;
  const bool all_live = index->live_count == index->slot_count;
  uint64_t live = 0;
  for (uint32_t from = 0; from < n; from += LXR_BLOCK_POSTINGS) {
    const uint32_t end = n - from > LXR_BLOCK_POSTINGS ? from + LXR_BLOCK_POSTINGS : n;
    lxr_block_bound b;
    if (judged && top->full() &&
        lxr_block_of(term.term, from / LXR_BLOCK_POSTINGS, n, index->least_lengths, &b) &&
        lxr_block_ceiling(b, ratios, idf) <= top->worst().score) {
      // No posting of the block can enter: they come after every kept hit,
      // so they need a score above the floor. Counted all the same.
      if (!all_live)
        for (uint32_t i = from; i < end; ++i) live += lengths[postings[i].slot] >= 0;
      continue;
    }
    for (uint32_t i = from; i < end; ++i) {
      const lxr_posting &p = postings[i];
      double dl = lengths[p.slot];
      if (dl < 0) continue;  // not live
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
  }
  *total_hits = all_live ? n : live;
}
