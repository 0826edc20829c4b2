// Search: BM25 scoring of a query's tokens, prefix and typo expansion of
// tokens without an exact term, the ranking of the candidates and the result
// text.
//
// The order of operations is part of the contract: a slot's score is the sum
// of its contributions taken in this order: tokens in query order; within a
// token, its exact term or its expanded terms in dictionary-walk order;
// within a term, its postings in stored order. That order fixes the rounding
// of every sum and with it the ranking of near-equal documents. The two
// engines differ only in how they find a token's expanded terms and in where
// they keep their sums; the terms are scored by one loop, in one order.
#pragma once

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

// Where one search adds its contributions. Both engines sum into one score
// per slot. The reference uses an array of its own and reads a slot's length
// and liveness from its record; the fast engine uses the record's kept score
// array (zero between searches), reads lengths from the dense slot_lengths,
// and lists the slots it touches so that neither clearing nor ranking costs a
// pass over every slot.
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
// The contribution of one posting, before the title doubling.
double lxr_bm25(double tf, double dl, double avgdl, double idf);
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

// ---- result.cc ---------------------------------------------------------------------

// Runs a search and writes its result object {"hits","query",
// "processingTimeMs","limit","offset","totalHits"} compactly into a new text
// (the caller's, lxr_free). limit 0 means no limit. Null with the message set
// on failure: "query is not valid UTF-8", or "oom: search" when memory ran
// out anywhere; a partial result is never returned.
// REQUIRES: limit >= 0, offset >= 0.
char *lxr_search_run(lxr_index *index, lxr_engine engine, const char *query, int limit,
                     int offset, size_t *len);
