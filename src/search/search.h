// Search: BM25 scoring of a query's tokens, prefix and typo expansion of
// tokens without an exact term, the ranking of the candidates and the result
// text.
//
// The order of operations is part of the contract: a slot's score is the sum
// of its contributions taken in this order: tokens in query order; within a
// token, its exact term or its expanded terms in dictionary-walk order;
// within a term, its postings in stored order. That order fixes the rounding
// of every sum and with it the ranking of near-equal documents.
//
// The reference scores every term into a score per slot and ranks every
// slot with a score. The fast engine finds expanded terms through the sorted
// terms and needs only the count of slots with a score and the best window
// of them: it computes the scores of the slots that can still reach the
// window, each from the same contributions added in the same order, and
// counts the others without scoring them (lxr_search_fast).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/engine.h"
#include "frame/memory.h"

constexpr double LXR_BM25_K1 = 1.2;
constexpr double LXR_BM25_B = 0.75;

// ---- bm25.cc -----------------------------------------------------------------------

// Collection statistics, computed once per search.
struct lxr_search_stats {
  double n;      // live slots
  double avgdl;  // total tokens / n, at least 1
};

struct lxr_hit {
  uint32_t slot;
  double score;
};

// Where lxr_score_tokens adds its contributions: one score per slot. The
// reference uses an array of its own and reads a slot's length and liveness
// from its record. With LXR_ENGINE_FAST the loop reads lengths from the dense
// slot_lengths instead and lists the slots it touches; the tests use it to
// hold the two loops to each other (the fast engine's search itself adds its
// terms up in lxr_search_fast).
struct lxr_scoring {
  lxr_engine engine;
  double *scores;               // one per slot
  lxr_array<uint32_t> touched;  // fast engine: slots with a contribution, each once
};

// N and avgdl. The reference counts the live slots; the fast engine takes
// the count the record keeps.
lxr_search_stats lxr_collection_stats(const lxr_index *index, lxr_engine engine);
// idf = ln((N - df + 0.5) / (df + 0.5) + 1), at least 0.
double lxr_idf(double n, uint32_t doc_freq);
// The contribution of one posting, before the title doubling:
// lxr_bm25_ratio(tf, dl, avgdl) * idf, the ratio being the part that does
// not depend on the term.
double lxr_bm25(double tf, double dl, double avgdl, double idf);
double lxr_bm25_ratio(double tf, double dl, double avgdl);
// Adds the term's contribution to every live slot of its postings. False
// when memory ran out (the fast engine's list of touched slots).
[[nodiscard]] bool lxr_score_term(const lxr_index *index, const lxr_term *term,
                                  const lxr_search_stats &stats, lxr_scoring *scoring);
// Scores every query token: its exact term, or else every term it expands
// to, in walk order. False when memory ran out.
[[nodiscard]] bool lxr_score_tokens(const lxr_index *index, const lxr_token_list &tokens,
                                    lxr_scoring *scoring);
// Ranks the live slots with a score above 0 (the touched ones for the fast
// engine, every slot for the reference) by lxr_hit_cmp. Only the first
// `window_end` ranks are put in order; the list holds every candidate. False
// when memory ran out.
[[nodiscard]] bool lxr_rank_candidates(const lxr_index *index, const lxr_scoring &scoring,
                                       uint64_t window_end, lxr_array<lxr_hit> *ranked);
// Higher score first, then lower slot: a total order.
int lxr_hit_cmp(const void *a, const void *b);

// Rank order as a predicate: x before y (higher score, then lower slot).
inline bool lxr_hit_before(const lxr_hit &x, const lxr_hit &y) {
  return x.score > y.score || (x.score == y.score && x.slot < y.slot);
}

// ---- top_hits.cc -------------------------------------------------------------------

// The best `capacity` hits offered so far, in a heap whose root is the worst
// of them: once it is full, a hit enters only by ranking before that root,
// which then leaves. Offering every candidate gives exactly the first
// `capacity` ranks of the whole candidate list, since the order is total.
struct lxr_top_hits {
  lxr_array<lxr_hit> heap;
  size_t capacity = 0;

  // Makes room for `capacity` hits. False when memory ran out.
  // REQUIRES: capacity >= 1.
  [[nodiscard]] bool begin(size_t wanted);
  bool full() const { return heap.count == capacity; }
  // The hit that leaves next. REQUIRES: full().
  const lxr_hit &worst() const { return heap[0]; }
  bool admits(const lxr_hit &hit) const { return !full() || lxr_hit_before(hit, heap[0]); }
  // Keeps the hit when it is among the best so far.
  void offer(const lxr_hit &hit);
  // Puts the kept hits in rank order (the heap is used up).
  void finish();
};

// ---- evaluate.cc, score_one.cc, max_score.cc, hit_count.cc ------------------------
//
// The fast engine's search. It never needs a score for every slot: it needs
// the number of slots with a score above 0 and the best `window_end` of them
// with their exact scores. Each of its ways computes a hit's score with the
// same contributions, from lxr_bm25, added in the same order as
// lxr_score_tokens; what differs is which slots get that far.

// One term of a query's scoring order: tokens in query order, each with its
// exact term or its expanded terms in walk order. A term met twice is two
// entries, scored twice.
struct lxr_query_term {
  const lxr_term *term;
  double idf;    // above 0: terms with idf 0 add nothing and are left out
  double bound;  // at least every contribution of the term to any slot
};

// The ways of the fast engine's search, for tests and benchmarks to see.
enum lxr_way : uint8_t {
  LXR_WAY_NONE,   // no term with a contribution
  LXR_WAY_ONE,    // one term, through the heap
  LXR_WAY_FEW,    // a few terms slot by slot, through the heap
  LXR_WAY_EVERY,  // every term added up in the score array (also after a
                  // slot-by-slot attempt gave up)
  LXR_WAY_SLICES,  // sparse terms added up slice by slice of slots
};

// What a search hands back: the best hits in rank order (at least the first
// window_end of them, all when fewer) and the number of candidates.
struct lxr_evaluation {
  lxr_array<lxr_hit> ranked;
  uint64_t total_hits = 0;
  lxr_way way = LXR_WAY_NONE;
  bool gave_up = false;  // a slot-by-slot attempt came first
};

// The thresholds that choose between the ways and steer them. Whatever their
// values, every way gives the same hits, scores and count: they only trade
// work. Tests set extreme ones to drive every way on small indexes.
struct lxr_search_tuning {
  uint64_t heap_window = 4096;  // deeper windows are ranked from every candidate
  uint64_t ratio_table_postings = 2048;  // fewer postings compute every ratio
  uint32_t block_slots = 262144;  // the add-up way's slots per block
  // Terms that the add-up way would take, holding together fewer postings
  // than a quarter of the slots, are added up slice by slice of slots
  // instead (0: never) in an index of at least slice_slots slots: there a
  // posting's length and score, read at its slot, are each a miss in arrays
  // that have left the cache. A slice holds 2^slice_shift slots, more
  // (up to 2^slice_shift_most) where the terms are many next to their
  // postings.
  uint32_t slice_slots = 1u << 16;
  uint32_t slice_shift = 12;
  uint32_t slice_shift_most = 15;
  // A few terms go slot by slot when the leading ones (lxr_few_lead in
  // evaluate.cc) hold at most 1/one_lead_share of the postings (one term) or
  // 1/merge_share (several), the others' idfs summing to at most lead_share
  // of theirs.
  double lead_share = 0.5;
  uint64_t one_lead_share = 4;
  uint64_t merge_share = 16;
  // The merge of several required terms visits at most postings /
  // merge_share + merge_slack slots before giving up.
  uint64_t merge_slack = 64;
  // The scan of the last required term gives up, judged every scan_sample
  // postings, when so many need the optional terms looked up that adding
  // every term up would be faster: a scanned posting costs about 1, a
  // look-up about lookup_cost per optional term, adding up about add_cost
  // per posting of every term.
  uint32_t scan_sample = 1024;
  double lookup_cost = 10;
  double add_cost = 1.5;
  // Whether the scans judge the blocks of terms with block maxima.
  bool block_bounds = true;
  // Whether a dense search ranks its slots four at a time where the
  // processor can (the slots offered are the same).
  bool vector_pass = true;
  // How many bitmaps of the slots of terms with many postings the count
  // keeps for the searches to come (hit_count.cc; 0: none), within 16 MB
  // (128 at a million slots, 12 at ten million). Their block is allocated
  // whole and its pages are written as bitmaps fill them.
  uint32_t hit_bitmaps = 128;
  // The sliced way reads lengths from the byte copy (tiny_lengths) when
  // the index's average length is below this (0: never): its lengths are
  // then mostly below 255, and a scattered read touches half the lines of
  // the 16-bit copy; with longer documents most reads would need both. (The
  // other ways read the 16-bit copy: the byte copy gained them nothing.)
  double tiny_average = 64;
};
extern lxr_search_tuning s_search_tuning;

// A slot's length as the ways read it: from the byte copy (kTiny) or the
// 16-bit one, and from the exact lengths only past them; 0 for a slot that
// is not live (a live slot's length is at least 1).
template <bool kTiny>
struct lxr_length_source {
  const uint8_t *tiny;
  const uint16_t *shorts;
  const double *lengths;

  explicit lxr_length_source(const lxr_index *index)
      : tiny(index->tiny_lengths), shorts(index->short_lengths), lengths(index->slot_lengths) {}
  // Where the read of slot s begins, to ask for it ahead.
  const void *line_of(uint32_t s) const {
    if constexpr (kTiny) return tiny + s;
    return shorts + s;
  }
  double at(uint32_t s) const {
    if constexpr (kTiny) {
      uint8_t t = tiny[s];
      if (t < LXR_TINY_LENGTH_MAX) return t;
    }
    uint16_t h = shorts[s];
    return h < LXR_SHORT_LENGTH_MAX ? h : lengths[s];
  }
};

// The query's terms in scoring order, with their idf and bounds. False when
// memory ran out.
[[nodiscard]] bool lxr_query_terms(const lxr_index *index, const lxr_token_list &tokens,
                                   const lxr_search_stats &stats,
                                   lxr_array<lxr_query_term> *terms);
// The contribution of one posting to its slot, doubled for the title: the
// one expression of lxr_score_term.
inline double lxr_contribution(const lxr_posting &p, double dl, double avgdl, double idf) {
  double c = lxr_bm25(static_cast<double>(p.tf), dl, avgdl, idf);
  return (p.flags & LXR_POSTING_TITLE) ? c + c : c;
}

// ---- scratch.cc --------------------------------------------------------------------
//
// What the fast engine keeps between searches, in one block hung off
// index->scores (so that the record frees it with itself): scores_capacity
// per-slot scores, all zero between searches, then a table of ratios
// (lxr_bm25_ratio) for the small term frequencies and lengths, which are
// true for as long as avgdl is the same.

constexpr uint32_t LXR_RATIO_TF = 32;       // term frequencies below this are tabled
constexpr uint32_t LXR_RATIO_LENGTH = 512;  // and lengths below this

// Makes the per-slot scores cover every slot. False when memory ran out.
[[nodiscard]] bool lxr_search_scratch(lxr_index *index);
// At least `bytes` bytes of memory kept from one search to the next, its
// content unspecified; null when memory ran out. Kept, so that a search
// does not take page faults on memory fresh from the system every time.
void *lxr_search_buffer(lxr_index *index, uint64_t bytes);
// The ratio table for this avgdl, LXR_RATIO_TF * LXR_RATIO_LENGTH entries,
// 0 for each one not computed yet; null when the scratch cannot be had.
double *lxr_ratio_table(lxr_index *index, double avgdl);

// The ratios of one search. lxr_bm25_ratio depends on tf and dl, not on the
// term, so a posting's contribution costs a lookup and a product instead of
// two divisions when its ratio is in the table. An entry is the very value
// lxr_bm25_ratio returns, computed on first use; 0 marks one not computed
// yet (a ratio is above 0). A length is a whole number (a token count, or
// 1), so below LXR_RATIO_LENGTH it indexes the table.
struct lxr_ratios {
  double avgdl = 1;
  double *table = nullptr;  // or none: every ratio computed

  double ratio(uint32_t tf, double dl) {
    if ((tf < LXR_RATIO_TF) & (dl < LXR_RATIO_LENGTH) && table) {
      double &r = table[tf * LXR_RATIO_LENGTH + static_cast<uint32_t>(dl)];
      if (r == 0) r = lxr_bm25_ratio(static_cast<double>(tf), dl, avgdl);
      return r;
    }
    return lxr_bm25_ratio(static_cast<double>(tf), dl, avgdl);
  }
  // Equal to lxr_contribution(p, dl, avgdl, idf), bit for bit: doubling by
  // a product with 2 is as exact as c + c, and chosen without a branch.
  double contribution(const lxr_posting &p, double dl, double idf) {
    static constexpr double kTitle[2] = {1, 2};
    static_assert(LXR_POSTING_TITLE == 1);
    double c = ratio(p.tf, dl);
    c = c * idf;
    return c * kTitle[p.flags & LXR_POSTING_TITLE];
  }
};

// Whether this search reads the byte copy of the lengths where it may.
inline bool lxr_tiny_lengths_serve(const lxr_ratios &ratios) {
  return ratios.avgdl < s_search_tuning.tiny_average;
}

// Evaluates the query on the fast engine. False when memory ran out.
// REQUIRES: index->slot_lengths present and current, window_end >= 1.
[[nodiscard]] bool lxr_search_fast(lxr_index *index, const lxr_token_list &tokens,
                                   uint64_t window_end, lxr_evaluation *out);

// The bound of a term with this idf: of any contribution when `title`, of
// those without the title flag otherwise.
double lxr_term_bound(double idf, bool title);

// The length cut-off of the scans. For one term frequency and title flag, a
// slot's bound f(dl) (its score, or an ordered sum in which its one known
// contribution stands beside other terms' bounds) never grows with the
// length: each step of lxr_bm25 is a rounded operation monotone in its
// operand (dl / avgdl, * 0.75, + 0.25, * 1.2, + tf rise with dl; c / q falls
// as q rises; * idf, the doubling and rounded sums keep the order). So once
// a length d has f(d) <= floor, so has every length from d on. This finds
// such a d >= 1, starting from an estimate and as small as a few tries find,
// or infinity when there is none below 2^53 (no cut).
template <typename F>
double lxr_length_cut(F &&f, double estimate, double floor) {
  constexpr double kMaxLength = 9007199254740992.0;  // 2^53: every length is below
  double d = estimate >= 1 ? std::ceil(estimate) : 1;  // NaN gives 1
  if (d > kMaxLength) d = kMaxLength;
  if (f(d) <= floor) {
    if (d > 1 && f(d - 1) <= floor) d -= 1;  // which rounding may allow
    return d;
  }
  for (double step = 1; d < kMaxLength; step *= 2) {
    d = d + step < kMaxLength ? d + step : kMaxLength;
    if (f(d) <= floor) return d;
  }
  return INFINITY;
}
// Where c(tf, dl) = tf * 2.2 / (tf + 1.2 * (0.25 + 0.75 * dl / avgdl)) * idf
// falls to `target`, in real numbers: the estimate for lxr_length_cut.
double lxr_length_estimate(double tf, double target, double avgdl, double idf);

// One term: every posting in slot order, with the length cut-off against the
// worst kept score, and its blocks judged by their ceilings when it has block
// maxima. Every live posting is a candidate.
// Reads the first `limit` postings at most.
void lxr_score_one(lxr_index *index, const lxr_query_term &term, lxr_ratios *ratios,
                   lxr_top_hits *top, uint64_t *total_hits, uint32_t limit = UINT32_MAX);
// A few terms: slot by slot over the terms that can still place a slot in
// the best hits, looking a slot up in the others only when its bound says
// it might (the terms' bounds against the worst kept score). Does not count
// the candidates. Gives up (false) once it has visited `budget` slots in
// the merge of two or more terms without their bounds narrowing it to one
// (at once when the seed leaves several with a budget of 0); `top` then
// holds some hits, the caller starts over another way.
// REQUIRES: 2 <= terms.count <= LXR_MAX_SCORE_TERMS.
constexpr size_t LXR_MAX_SCORE_TERMS = 16;
bool lxr_score_few(lxr_index *index, const lxr_array<lxr_query_term> &terms,
                   lxr_ratios *ratios, uint64_t budget, lxr_top_hits *top);
// The number of live slots in the postings of any of the terms. Sharpens
// the bounds of the terms it reads whole that have no title posting. False
// when memory ran out.
[[nodiscard]] bool lxr_count_hits(lxr_index *index, lxr_array<lxr_query_term> *terms,
                                  uint64_t *count);
// Whether every kept bitmap of the count holds exactly its term's live
// slots and flags: the checks' test of the invariant.
bool lxr_hit_bitmaps_hold(const lxr_index *index);

// ---- block_bounds.cc ---------------------------------------------------------------
// What a block of postings can contribute at most: per title flag its
// highest term frequency (0 when it has none with that flag), a length no
// live slot of the block is shorter than (infinity when none is live), and
// per flag a length no live slot of a posting at the highest frequency is
// shorter than, with the highest frequency of the others (0: none, or
// unknown, when only the first three are set: every posting then counts at
// the highest frequency and the least length).
struct lxr_block_bound {
  uint32_t title_tf;
  uint32_t plain_tf;
  double least_dl;
  double title_top_dl = 0;
  double plain_top_dl = 0;
  uint32_t title_next_tf = 0;
  uint32_t plain_next_tf = 0;
};
// The bound of block b of a term read up to `count` postings, from its block
// maxima and the least lengths of its slots' ranges; false (no bound) when
// the block is spread over too many ranges to be worth one.
// REQUIRES: t->block_max, b * LXR_BLOCK_POSTINGS < count <= t->posting_count;
// least is index->least_lengths.
bool lxr_block_of(const lxr_term *t, uint32_t b, uint32_t count, const double *least,
                  lxr_block_bound *out);
// At least the contribution, with this idf and the ratios' avgdl, of any live
// posting of the block.
double lxr_block_ceiling(const lxr_block_bound &b, lxr_ratios *ratios, double idf);
// Per block of the term, read whole: the factor whose product with an idf is
// the block's ceiling with that idf, bit for bit, or -1 for a block without
// a bound; 0 for one not made yet (lxr_kept_factor makes it). Kept in the
// index (block_factors) from the term's first search until the index's next
// change, so that a term searched again has its blocks judged with a
// product each. Null when the term is not kept (too few blocks, no room
// left, no memory): its blocks are judged as they come.
// REQUIRES: t->block_max; ratios->avgdl is the index's.
double *lxr_block_factors(lxr_index *index, const lxr_term *t, lxr_ratios *ratios);
// Terms of fewer blocks than this are judged as they come: keeping them saves
// little. (Tests lower it, so that small indexes keep factors too.)
extern uint32_t s_block_factor_blocks;
// lxr_block_ceiling of the term's block b read whole, with idf 1.
double lxr_block_factor(const lxr_index *index, const lxr_term *t, uint32_t b,
                        lxr_ratios *ratios);
// Block b's factor from the term's kept ones, made now when it was not: a
// search judges only some of a term's blocks.
inline double lxr_kept_factor(const lxr_index *index, const lxr_term *t, uint32_t b,
                              lxr_ratios *ratios, double *factors) {
  double f = factors[b];
  if (f == 0) factors[b] = f = lxr_block_factor(index, t, b, ratios);
  return f;
}
// Whether every kept factor is what the index as it is gives: the checks'
// test of the invariant.
bool lxr_block_factors_hold(const lxr_index *index);

// ---- expand.cc ---------------------------------------------------------------------

// The reference's way to the terms a token accepts (lxr_term_matches): every
// term of the dictionary tested, chains in ascending number and each from its
// head. Appends them in that walk order. False when memory ran out.
bool lxr_expand_walk(const lxr_index *index, const char *token, uint64_t length,
                     lxr_array<const lxr_term *> *accepted);

// ---- expand_fast.cc ----------------------------------------------------------------

// The fast engine's way to the same terms, in the same walk order: found
// through the sorted terms, then ordered by chain number and position in the
// chain. False when memory ran out.
// REQUIRES: index->fast_ready.
bool lxr_expand_candidates(const lxr_index *index, const char *token, uint64_t length,
                           lxr_array<const lxr_term *> *accepted);

// ---- written_form.cc ---------------------------------------------------------------
//
// Whether `len` bytes of text are in a form that the JSON writer gives back
// unchanged from their parse: compact strict JSON whose strings hold only
// bytes 0x20 to 0x7E and no escape, and whose numbers are integers of at
// most 18 digits. True only for such texts; false says nothing (the text
// may still be in the writer's form, which its parse and write then find).
bool lxr_json_in_written_form(const char *text, uint64_t len);

// ---- result.cc ---------------------------------------------------------------------

// Runs a search and writes its result object {"hits","query",
// "processingTimeMs","limit","offset","totalHits"} compactly into `out`,
// NUL-terminated, and its length into *len. limit 0 means no limit. A
// result longer than `capacity` is not written, only measured: true with
// *len above the capacity. False with the message set on failure: "query
// is not valid UTF-8", or "oom: search" when memory ran out anywhere. What
// `out` holds after a failure or a result too long is unspecified. The
// query may lie in `out` (a text it returned before).
// REQUIRES: limit >= 0, offset >= 0; `out` holds capacity + 1 bytes.
[[nodiscard]] bool lxr_search_run(lxr_index *index, lxr_engine engine, const char *query,
                                  int limit, int offset, char *out, size_t capacity,
                                  size_t *len);
