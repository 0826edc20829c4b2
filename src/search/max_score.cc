// A few terms, slot by slot. The terms are split by their bounds against
// the worst kept score (the floor): taking the terms in ascending bound, the
// longest run whose bounds sum to no more than the floor is "optional" and
// the rest "required". A slot held only by optional terms scores at most
// that sum, so it cannot enter; only the slots of required terms are
// visited, in slot order, and the optional terms are looked up for a slot
// only when the bound of its known part and their bounds could beat the
// floor. As the floor rises the run grows and fewer postings are read; once
// one required term is left, its postings are scanned with length cuts as
// for a single term, judged block by block as there (block_bounds.cc).
//
// Why no slot that could enter is passed over. Rounded addition is monotone
// in each operand, and adding a term >= 0 anywhere in an ordered sum of
// terms >= 0 does not lower the result. So a slot's score (its
// contributions added in scoring order) is at most the same ordered sum with
// every unknown contribution replaced by its term's bound and every term
// that cannot hold the slot by 0; and a slot held only by optional terms
// scores at most the ordered sum of all optional bounds. Slots are visited
// in ascending order, so a slot passed over comes after every kept hit and
// needs a score above the floor to enter; the floor only rises. A visited
// slot's score is the ordered sum of its exact contributions, as
// lxr_score_tokens adds them.
//
// The seed. Before the first slot, the best `capacity` slots of the term
// with the highest bound, by that term's contributions alone, are scored
// exactly. A slot scoring below the least of those scores is not among the
// best, whatever its slot (there are `capacity` better ones), so the floor
// starts at the double just below that score: at most the floor means below
// it. Until the heap fills, the floor is the seed's; then the higher of the
// two.
#include <algorithm>
#include <bit>
#include <cmath>

#include "search/search.h"

namespace {

struct lxr_cursor {
  const lxr_posting *postings;
  uint32_t count;
  uint32_t at;  // postings before `at` lie below every slot still to be visited
};

// The first position from `at` whose slot is not below `slot`: gallops, as
// the slots looked up come in ascending order and mostly close together.
uint32_t lxr_seek(const lxr_cursor &c, uint32_t slot) {
  uint32_t lo = c.at;
  if (lo >= c.count || c.postings[lo].slot >= slot) return lo;
  uint32_t step = 1, hi = lo + 1;
  while (hi < c.count && c.postings[hi].slot < slot) {
    lo = hi;
    step *= 2;
    hi = c.count - hi > step ? hi + step : c.count;
  }
  // postings[lo] is below slot; the answer lies in (lo, hi].
  ++lo;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (c.postings[mid].slot < slot)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The lowest term number in a mask of terms.
uint32_t lxr_lowest(uint32_t mask) { return static_cast<uint32_t>(std::countr_zero(mask)); }

// The ordered sum, in scoring order, of `value[e]` over the terms in `mask`.
double lxr_ordered_sum(const double *value, size_t n, uint32_t mask) {
  double s = 0;
  for (size_t e = 0; e < n; ++e)
    if (mask >> e & 1) s = value[e] + s;
  return s;
}

constexpr uint32_t kCutTf = 32;  // term frequencies below this have cuts
// A visited slot's length is a miss of its own over many slots: each term
// asks for the length of its posting this far ahead of the one visited.
constexpr uint32_t kAhead = 32;
// An optional term's ceiling in a block's slots is made from at most this
// many of its blocks (window_ceiling).
constexpr uint32_t kWindowBlocks = 4;
// A scanned term holds at least 1/kDenseShare of the slots for the others'
// ceilings to be made.
constexpr uint64_t kDenseShare = 8;

struct lxr_few {
  lxr_index *index;
  const lxr_array<lxr_query_term> &terms;
  lxr_ratios *ratios;
  lxr_top_hits *top;
  size_t n;
  uint64_t postings;  // of all the terms
  lxr_cursor cursor[LXR_MAX_SCORE_TERMS];
  double bound[LXR_MAX_SCORE_TERMS];
  uint32_t by_bound[LXR_MAX_SCORE_TERMS];  // term numbers, ascending bound
  uint32_t optional = 0;                    // mask of the optional terms
  size_t optional_run = 0;                  // they are by_bound[0 .. optional_run)
  double value[LXR_MAX_SCORE_TERMS];       // per term: its contribution, 0, or its bound
  // Per optional term: at least its contribution to the slots of the block
  // being scanned (scan_one), else its bound.
  double ceiling[LXR_MAX_SCORE_TERMS];
  // Below the score of `capacity` known slots (the seed), so that a slot at
  // or under it cannot enter; -infinity without a seed.
  double seed = -INFINITY;
  // Per term: the first of its blocks that may still reach the slots to
  // come (window_ceiling), and its kept factors (lxr_block_factors) once
  // asked for.
  uint32_t block_at[LXR_MAX_SCORE_TERMS] = {};
  double *factors[LXR_MAX_SCORE_TERMS] = {};
  bool factors_asked[LXR_MAX_SCORE_TERMS] = {};

  // Whether there is a floor yet: a slot scoring at most it cannot enter.
  bool pruning() const { return top->full() || seed > -INFINITY; }
  double floor() const {
    return top->full() && top->worst().score > seed ? top->worst().score : seed;
  }

  // Grows the optional run as far as the floor allows; true when it grew.
  bool settle() {
    if (!pruning()) return false;
    double floor = this->floor();
    size_t before = optional_run;
    while (optional_run < n) {
      uint32_t grown = optional | 1u << by_bound[optional_run];
      if (lxr_ordered_sum(bound, n, grown) > floor) break;
      optional = grown;
      ++optional_run;
    }
    return optional_run != before;
  }

  // Finishes a visited slot whose required terms are known (`held`, with
  // their contributions in value): checks its bound, looks the optional
  // terms up, most promising first, as long as the bound stays above the
  // floor (a term found absent adds 0), and offers its exact score. True
  // when the optional run grew.
  bool finish_slot(uint32_t slot, double dl, uint32_t held) {
    if (pruning()) {
      for (uint32_t m = optional; m; m &= m - 1) {
        uint32_t e = lxr_lowest(m);
        value[e] = ceiling[e];
      }
      double floor = this->floor();
      if (lxr_ordered_sum(value, n, held | optional) <= floor) return false;
      for (size_t k = optional_run; k-- > 0;) {
        uint32_t e = by_bound[k];
        lxr_cursor &c = cursor[e];
        c.at = lxr_seek(c, slot);
        if (c.at < c.count && c.postings[c.at].slot == slot) {
          value[e] = ratios->contribution(c.postings[c.at], dl, terms[e].idf);
          held |= 1u << e;
          ++c.at;
        } else {
          value[e] = 0;
          if (lxr_ordered_sum(value, n, held | optional) <= floor) return false;
        }
      }
    }
    lxr_hit hit{slot, lxr_ordered_sum(value, n, held)};
    if (!top->admits(hit)) return false;
    top->offer(hit);
    return settle();
  }

  // The ceiling of term e's block b (its posting count read whole), or
  // infinity without a bound.
  double block_ceiling(uint32_t e, uint32_t b) {
    const lxr_term *t = terms[e].term;
    if (!factors_asked[e]) {
      factors_asked[e] = true;
      factors[e] = lxr_block_factors(index, t, ratios);
    }
    if (factors[e] != nullptr) {
      double factor = lxr_kept_factor(index, t, b, ratios, factors[e]);
      return factor < 0 ? INFINITY : factor * terms[e].idf;
    }
    lxr_block_bound bb;
    if (!lxr_block_of(t, b, t->posting_count, index->least_lengths, &bb)) return INFINITY;
    return lxr_block_ceiling(bb, ratios, terms[e].idf);
  }

  // At least term e's contribution to any slot of [from, end): the highest
  // ceiling of its blocks that reach those slots (0 when none does), or its
  // bound. `j` is a block of the term at or before the first that reaches
  // `from`; it is moved to that block.
  double window_ceiling(uint32_t e, uint32_t from, uint32_t end, uint32_t &j) {
    const lxr_term *t = terms[e].term;
    if (t->block_max == nullptr) return bound[e];
    const uint32_t count = cursor[e].count;
    const uint32_t blocks = lxr_block_count(count);
    // Block j holds slots from its first up to the next block's first.
    while (j + 1 < blocks && t->block_max[j + 1].first_slot <= from) ++j;
    uint32_t at = j;
    double most = 0;
    for (; at < blocks && t->block_max[at].first_slot < end; ++at) {
      // Over many of its blocks the term's ceiling is seldom much below its
      // bound, and costs more than it saves.
      if (at - j == kWindowBlocks) return bound[e];
      most = std::max(most, block_ceiling(e, at));
    }
    return std::min(most, bound[e]);
  }

  // The one required term r, from its cursor on: each posting is passed
  // when its length is at or beyond the cut of its term frequency and title
  // flag, the cuts standing for the bound with the optional terms at their
  // bounds. Returns when the optional run grows (the cuts no longer hold),
  // the postings end, or too many postings need the optional terms looked
  // up (false: adding the terms up is then faster).
  bool scan_one(uint32_t r) {
    const bool found = scan_one_blocks(r);
    std::copy(bound, bound + n, ceiling);
    return found;
  }

  bool scan_one_blocks(uint32_t r) {
    double cut[2][kCutTf];
    for (auto &row : cut)
      for (double &c : row) c = INFINITY;
    // The cuts stand for the optional terms at their bounds, and hold in
    // every block: their sums are taken over these values.
    double at_bounds[LXR_MAX_SCORE_TERMS];
    for (uint32_t m = optional; m; m &= m - 1) {
      uint32_t e = lxr_lowest(m);
      value[e] = bound[e];
      at_bounds[e] = bound[e];
    }
    double rest = lxr_ordered_sum(bound, n, optional);  // for the estimates only
    const uint32_t with_r = optional | 1u << r;
    const double *lengths = index->slot_lengths;
    const uint16_t *shorts = index->short_lengths;
    const double idf = terms[r].idf;
    lxr_cursor &c = cursor[r];
    // The share of postings that may be looked up before adding up pays
    // (see lxr_search_tuning).
    const lxr_search_tuning &tuning = s_search_tuning;
    double adding = tuning.add_cost * static_cast<double>(postings) / static_cast<double>(c.count);
    double share = (adding - 1) /
                   (tuning.lookup_cost * static_cast<double>(std::popcount(optional)));
    uint32_t seen = 0, looked_up = 0;
    const lxr_term *term = terms[r].term;
    const bool judged = term->block_max != nullptr && tuning.block_bounds;
    uint32_t checked = UINT32_MAX;  // the block of postings last judged
    // The judged block's slots and r's ceiling there (infinity without one),
    // and whether the optional terms' values are their ceilings in those
    // slots (else their bounds).
    uint32_t from = 0, end = 0;
    double r_ceiling = INFINITY;
    bool sharpened = false;
    // Only a dense term's blocks span so few slots that the optional terms'
    // ceilings there fall well below their bounds.
    const bool sharpens = uint64_t{c.count} * kDenseShare >= index->slot_count;
    // The optional terms at their ceilings in the block's slots, often far
    // below their bounds. Made only for a block where the bounds leave a
    // posting to look up: they cost a few block ceilings each.
    auto sharpen = [&] {
      sharpened = true;
      for (uint32_t m = optional; m; m &= m - 1) {
        uint32_t e = lxr_lowest(m);
        value[e] = ceiling[e] = window_ceiling(e, from, end, block_at[e]);
      }
    };
    while (c.at < c.count) {
      if (judged && c.at / LXR_BLOCK_POSTINGS != checked && pruning()) {
        // A block (or what is left of it) is passed whole when its ceiling
        // with the optional terms at their bounds is at most the floor.
        checked = c.at / LXR_BLOCK_POSTINGS;
        from = term->block_max[checked].first_slot;
        end = (checked + 1) * LXR_BLOCK_POSTINGS < c.count
                  ? term->block_max[checked + 1].first_slot
                  : c.postings[c.count - 1].slot + 1;
        if (sharpened) {
          sharpened = false;
          for (uint32_t m = optional; m; m &= m - 1) {
            uint32_t e = lxr_lowest(m);
            value[e] = ceiling[e] = bound[e];
          }
        }
        r_ceiling = block_ceiling(r, checked);
        if (r_ceiling < INFINITY) {
          value[r] = r_ceiling;
          if (lxr_ordered_sum(value, n, with_r) <= floor()) {
            c.at = std::min(c.count, (checked + 1) * LXR_BLOCK_POSTINGS);
            continue;
          }
        }
      }
      if (++seen % tuning.scan_sample == 0 &&
          static_cast<double>(looked_up) > share * static_cast<double>(seen))
        return false;
      if (c.at + kAhead < c.count) __builtin_prefetch(shorts + c.postings[c.at + kAhead].slot);
      const lxr_posting &p = c.postings[c.at++];
      uint32_t length = shorts[p.slot];
      if (length == 0) continue;  // not live
      double dl = length < LXR_SHORT_LENGTH_MAX ? length : lengths[p.slot];
      uint32_t row = p.flags & LXR_POSTING_TITLE;
      uint32_t col = p.tf < kCutTf ? p.tf : 0;
      if (dl >= cut[row][col]) continue;
      value[r] = ratios->contribution(p, dl, idf);
      double floor = this->floor();
      if (lxr_ordered_sum(value, n, with_r) <= floor) {
        at_bounds[r] = value[r];
        double target = floor - rest;
        if (row) target = target / 2;
        if (col != 0 && target > 0 && lxr_ordered_sum(at_bounds, n, with_r) <= floor) {
          cut[row][col] = lxr_length_cut(
              [&](double d) {
                at_bounds[r] = ratios->contribution(p, d, idf);
                return lxr_ordered_sum(at_bounds, n, with_r);
              },
              lxr_length_estimate(static_cast<double>(p.tf), target, ratios->avgdl, idf),
              floor);
        }
        continue;
      }
      // Every block from the first judged one on is judged (the floor, once
      // there, stays), so a sharpened block is always the posting's.
      if (sharpens && !sharpened && checked == (c.at - 1) / LXR_BLOCK_POSTINGS) {
        sharpen();
        const double contribution = value[r];
        value[r] = r_ceiling;
        if (lxr_ordered_sum(value, n, with_r) <= floor) {
          c.at = std::min(c.count, (checked + 1) * LXR_BLOCK_POSTINGS);
          continue;
        }
        value[r] = contribution;
        if (lxr_ordered_sum(value, n, with_r) <= floor) continue;
      }
      ++looked_up;
      if (finish_slot(p.slot, dl, 1u << r)) return true;
      // finish_slot changed the optional values; put back those of the
      // block (ceiling holds the bounds until it is sharpened).
      for (uint32_t m = optional; m; m &= m - 1) {
        uint32_t e = lxr_lowest(m);
        value[e] = ceiling[e];
      }
    }
    return true;
  }

  // The seed: the best `capacity` slots of the term with the highest bound
  // by that term's contributions alone (from a part of its postings when it
  // has many), scored exactly; the floor is just below the least of those
  // scores. Slots are found by binary search, not by the cursors.
  void plant(lxr_top_hits *best) {
    uint32_t lead = by_bound[n - 1];
    const lxr_term *t = terms[lead].term;
    uint32_t part = static_cast<uint32_t>(std::max<uint64_t>(best->capacity * 64, t->posting_count / 4));
    uint64_t unused;
    lxr_score_one(index, {t, terms[lead].idf, bound[lead]}, ratios, best, &unused, part);
    if (!best->full()) return;
    double least = INFINITY;
    for (size_t h = 0; h < best->heap.count; ++h) {
      uint32_t slot = best->heap[h].slot;
      double dl = index->slot_lengths[slot];
      uint32_t held = 0;
      for (size_t e = 0; e < n; ++e) {
        lxr_cursor c{terms[e].term->postings, terms[e].term->posting_count, 0};
        c.at = lxr_seek(c, slot);
        if (c.at < c.count && c.postings[c.at].slot == slot) {
          value[e] = ratios->contribution(c.postings[c.at], dl, terms[e].idf);
          held |= 1u << e;
        }
      }
      double score = lxr_ordered_sum(value, n, held);
      if (score < least) least = score;
    }
    seed = std::nextafter(least, -INFINITY);
  }
};

}  // namespace

bool lxr_score_few(lxr_index *index, const lxr_array<lxr_query_term> &terms,
                   lxr_ratios *ratios, uint64_t budget, lxr_top_hits *top) {
  lxr_few f{index, terms, ratios, top, terms.count, 0, {}, {}, {}, 0, 0, {}, {}};
  const size_t n = terms.count;
  for (size_t e = 0; e < n; ++e) {
    f.postings += terms[e].term->posting_count;
    f.cursor[e] = {terms[e].term->postings, terms[e].term->posting_count, 0};
    f.bound[e] = terms[e].bound;
    f.ceiling[e] = terms[e].bound;
    f.by_bound[e] = static_cast<uint32_t>(e);
  }
  std::sort(f.by_bound, f.by_bound + n,
            [&](uint32_t x, uint32_t y) { return f.bound[x] < f.bound[y]; });
  {
    lxr_top_hits best;
    if (best.begin(top->capacity)) f.plant(&best);  // without a seed when memory ran out
  }
  f.settle();
  const uint32_t all = (1u << n) - 1;
  {
    // Several dense terms still required after the seed: a long merge.
    uint32_t required = all & ~f.optional;
    uint64_t left = 0;
    for (uint32_t m = required; m; m &= m - 1) left += terms[lxr_lowest(m)].term->posting_count;
    if ((required & (required - 1)) != 0 && (budget == 0 || left > 4 * budget)) return false;
  }
  const double *lengths = index->slot_lengths;
  const uint16_t *shorts = index->short_lengths;
  uint64_t visited = 0;
  for (;;) {
    uint32_t required = all & ~f.optional;
    if (required == 0) return true;
    if ((required & (required - 1)) == 0) {
      if (!f.scan_one(lxr_lowest(required))) return false;
      const lxr_cursor &c = f.cursor[lxr_lowest(required)];
      if (c.at >= c.count) return true;
      continue;
    }
    if (++visited > budget) return false;
    // The next slot of any required term.
    uint32_t slot = LXR_NO_SLOT;
    for (uint32_t m = required; m; m &= m - 1) {
      const lxr_cursor &c = f.cursor[lxr_lowest(m)];
      if (c.at < c.count && c.postings[c.at].slot < slot) slot = c.postings[c.at].slot;
    }
    if (slot == LXR_NO_SLOT) return true;
    uint32_t held = 0;  // required terms holding the slot, their cursors moved past it
    for (uint32_t m = required; m; m &= m - 1) {
      uint32_t e = lxr_lowest(m);
      lxr_cursor &c = f.cursor[e];
      if (c.at < c.count && c.postings[c.at].slot == slot) {
        held |= 1u << e;
        if (c.at + kAhead < c.count) __builtin_prefetch(shorts + c.postings[c.at + kAhead].slot);
        ++c.at;
      }
    }
    uint32_t length = shorts[slot];
    if (length == 0) continue;  // not live: none of its postings counts
    double dl = length < LXR_SHORT_LENGTH_MAX ? length : lengths[slot];
    for (uint32_t m = held; m; m &= m - 1) {
      uint32_t e = lxr_lowest(m);
      f.value[e] = ratios->contribution(f.cursor[e].postings[f.cursor[e].at - 1], dl, terms[e].idf);
    }
    f.finish_slot(slot, dl, held);
  }
}
