// Block bounds: what a block of LXR_BLOCK_POSTINGS consecutive postings of a
// term can contribute at most, from the term's block maxima (per title flag
// the highest term frequency T, the least length of its postings at T and the
// highest frequency below T, engine/block_max.cc) and the least lengths of
// the ranges of slots the block spans (index->least_lengths), without reading
// the block. A scan in slot order whose floor (the worst kept score) is at or
// above a block's ceiling passes the block.
//
// Each posting of a flag is bounded by one of two pairs (frequency, length):
// at T, by T and the larger of its least length at T and the ranges' least
// length; below T, by the next frequency and the ranges' least length. The
// ratio of each pair bounds those postings as the note below shows for one
// pair; the ceiling takes the larger.
//
// Why the ceiling is at least every contribution of the block. For one
// length dl the ratio is r(tf) = fl(fl(2.2 * tf) / fl(tf + L)), L being the
// length part computed from dl, the same for every tf. Each of the three
// operations errs by a factor within [1 - u, 1 + u] (u = 2^-53), so r(tf) is
// within (1 + u)^2 / (1 - u) above and (1 - u)^2 / (1 + u) below the real
// g(tf) = 2.2 * tf / (tf + L), which rises with tf. For tf <= T, then,
// r(tf) <= g(T) (1 + u)^2 / (1 - u) <= r(T) ((1 + u) / (1 - u))^3, less
// than r(T) (1 + 7u). The ratio never rises with the length (see
// lxr_length_cut), and every live slot of the block is at least as long as
// the least length of its range, so a posting has a ratio below
// r(T, D) (1 + 7u) <= fl(r(T, D) * (1 + 2^-48)), D the least of those
// least lengths. Multiplying by the idf and doubling for the title are
// rounded operations monotone in their operand, so the ceiling made from
// that product is at least the contribution.
#include <algorithm>
#include <cstring>

#include "search/search.h"

namespace {

// A block spread over more ranges of slots than this is not judged: its
// least length is far below most of its postings' and its ceiling would
// seldom pass it.
constexpr uint32_t kMaxRanges = 64;

// The kept factors: at most kKeptTerms terms', in one block of kKeptBytes
// (under the size that asks for huge pages: only the pages written count).
constexpr uint32_t kKeptTerms = 64;
constexpr uint64_t kKeptBytes = uint64_t{2} << 20;

struct lxr_kept_factors {
  struct entry {
    const lxr_term *term;
    uint64_t at;  // its first factor
  };
  double avgdl;    // that the factors were made with
  uint32_t count;  // entries made
  uint64_t used;   // factors made
  entry entries[kKeptTerms];

  double *factors() { return reinterpret_cast<double *>(this + 1); }
};
constexpr uint64_t kKeptRoom = (kKeptBytes - sizeof(lxr_kept_factors)) / sizeof(double);

}  // namespace

uint32_t s_block_factor_blocks = 16;

// Why a factor times the idf is the ceiling. lxr_block_ceiling is the
// larger of fl(a * idf) and fl(b * idf) + itself, a and b the parts' ratios
// times kAbove (a part without postings left out). Doubling is exact, so the
// second is fl(2b * idf); fl(x * idf) rises with x, so the larger of the two
// is fl(max(a, 2b) * idf). The factor is max(a, 2b): lxr_block_ceiling with
// idf 1, whose products with 1 are exact.
double lxr_block_factor(const lxr_index *index, const lxr_term *t, uint32_t b,
                        lxr_ratios *ratios) {
  lxr_block_bound bound;
  if (!lxr_block_of(t, b, t->posting_count, index->least_lengths, &bound)) return -1;
  return lxr_block_ceiling(bound, ratios, 1);
}

bool lxr_block_of(const lxr_term *t, uint32_t b, uint32_t count, const double *least,
                  lxr_block_bound *out) {
  const lxr_block_max &m = t->block_max[b];
  // The block's slots run from its first to the next block's first (or the
  // last posting's slot).
  uint32_t next = (b + 1) * LXR_BLOCK_POSTINGS;
  uint32_t last_slot = next < count ? t->block_max[b + 1].first_slot : t->postings[count - 1].slot;
  uint32_t first = m.first_slot / LXR_LENGTH_RANGE, last = last_slot / LXR_LENGTH_RANGE;
  if (last - first >= kMaxRanges) return false;
  double d = least[first];
  for (uint32_t r = first + 1; r <= last; ++r) d = std::min(d, least[r]);
  // A saturated maximum stands for any frequency; the frequency below it
  // never saturates.
  auto tf = [](uint16_t v) { return v == LXR_BLOCK_TF_MAX ? LXR_TF_MAX : uint32_t{v}; };
  *out = {tf(m.title_tf), tf(m.plain_tf), d, static_cast<double>(m.title_top_length),
          static_cast<double>(m.plain_top_length), m.title_next_tf, m.plain_next_tf};
  return true;
}

namespace {

// The larger ratio of a flag's two pairs, with the margin: 0 without
// postings of the flag.
double lxr_flag_ratio(uint32_t top_tf, double top_dl, uint32_t next_tf, double least_dl,
                      lxr_ratios *ratios) {
  constexpr double kAbove = 1 + 0x1p-48;  // more than the 1 + 7u of the note above
  if (top_tf == 0) return 0;
  double r = ratios->ratio(top_tf, std::max(top_dl, least_dl)) * kAbove;
  if (next_tf != 0) r = std::max(r, ratios->ratio(next_tf, least_dl) * kAbove);
  return r;
}

}  // namespace

double lxr_block_ceiling(const lxr_block_bound &b, lxr_ratios *ratios, double idf) {
  double best = 0;
  if (b.plain_tf != 0) {
    double r = lxr_flag_ratio(b.plain_tf, b.plain_top_dl, b.plain_next_tf, b.least_dl, ratios);
    best = r * idf;
  }
  if (b.title_tf != 0) {
    double r = lxr_flag_ratio(b.title_tf, b.title_top_dl, b.title_next_tf, b.least_dl, ratios);
    double c = r * idf;
    c = c + c;
    if (c > best) best = c;
  }
  return best;
}

double *lxr_block_factors(lxr_index *index, const lxr_term *t, lxr_ratios *ratios) {
  const uint32_t blocks = lxr_block_count(t->posting_count);
  if (blocks < s_block_factor_blocks) return nullptr;
  auto *kept = static_cast<lxr_kept_factors *>(index->block_factors);
  if (kept != nullptr && kept->avgdl != ratios->avgdl) {
    // Not the lengths the factors were made with: every change drops them
    // first, so this only guards against a path that would not.
    lxr_free(kept);
    index->block_factors = kept = nullptr;
  }
  if (kept == nullptr) {
    kept = static_cast<lxr_kept_factors *>(lxr_malloc(kKeptBytes));
    if (kept == nullptr) return nullptr;
    kept->avgdl = ratios->avgdl;
    kept->count = 0;
    kept->used = 0;
    index->block_factors = kept;
  }
  for (uint32_t i = 0; i < kept->count; ++i)
    if (kept->entries[i].term == t) return kept->factors() + kept->entries[i].at;
  if (kept->count == kKeptTerms || kept->used + blocks > kKeptRoom) return nullptr;
  double *factors = kept->factors() + kept->used;
  // None made yet: a block holds a posting, so its factor is above 0 (or -1).
  std::memset(factors, 0, sizeof(double) * blocks);
  kept->entries[kept->count++] = {t, kept->used};
  kept->used += blocks;
  return factors;
}

bool lxr_block_factors_hold(const lxr_index *index) {
  auto *kept = static_cast<lxr_kept_factors *>(index->block_factors);
  if (kept == nullptr) return true;
  if (kept->avgdl != lxr_collection_stats(index, LXR_ENGINE_FAST).avgdl) return false;
  lxr_ratios ratios;
  ratios.avgdl = kept->avgdl;
  for (uint32_t i = 0; i < kept->count; ++i) {
    const lxr_term *t = kept->entries[i].term;
    const double *factors = kept->factors() + kept->entries[i].at;
    for (uint32_t b = 0; b < lxr_block_count(t->posting_count); ++b)
      if (factors[b] != 0 && factors[b] != lxr_block_factor(index, t, b, &ratios)) return false;
  }
  return true;
}
