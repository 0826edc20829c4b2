// Search: BM25 scoring of a query's tokens, prefix and typo expansion of
// tokens without an exact term, and the ranking of the candidates.
//
// The order of operations is part of the contract: a slot's score is the sum
// of its contributions taken in this order: tokens in query order; within a
// token, its exact term or its expanded terms in dictionary-walk order;
// within a term, its postings in stored order. That order fixes the rounding
// of every sum and with it the ranking of near-equal documents.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"
#include "frame/memory.h"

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

// The slots that received a contribution, each once (the fast engine's).
using lxr_touched = lxr_array<uint32_t>;

// N and avgdl. The reference counts the live slots; `counted_live` takes the
// count the record keeps instead (the fast engine's).
lxr_search_stats lxr_collection_stats(const lxr_index *index, bool counted_live = false);
// idf = ln((N - df + 0.5) / (df + 0.5) + 1), at least 0.
double lxr_idf(double n, uint32_t doc_freq);
// The contribution of one posting, before the title doubling.
double lxr_bm25(double tf, double dl, double avgdl, double idf);
// Adds the term's contribution to every live slot of its postings, listing
// in `touched` (when given) each slot on its first contribution.
void lxr_score_term(const lxr_index *index, const lxr_term *term,
                    const lxr_search_stats &stats, double *scores, lxr_touched *touched);
// Scores every token into `scores` (one zeroed element per slot). With
// `touched` the fast engine is used: live count kept by the record, expansion
// through the sorted terms; without it, the reference: every slot counted,
// every term walked.
void lxr_score_tokens(const lxr_index *index, const lxr_token_list &tokens, double *scores,
                      lxr_touched *touched);
// Ranks the live slots with a score above 0 (of `touched`, when given, else
// of all slots) by lxr_hit_cmp. Only the first `window_end` ranks are put in
// order; the list holds every candidate.
void lxr_rank_candidates(const lxr_index *index, const double *scores,
                         const lxr_touched *touched, uint64_t window_end,
                         lxr_array<lxr_hit> *ranked);
// Higher score first, then lower slot: a total order.
int lxr_hit_cmp(const void *a, const void *b);

// ---- expand.cc ---------------------------------------------------------------------

// Scores every term that the token matches, walking the chains in ascending
// number and each from its head.
void lxr_expand_token(const lxr_index *index, const char *token, uint64_t length,
                      const lxr_search_stats &stats, double *scores, lxr_touched *touched);

// ---- expand_fast.cc ----------------------------------------------------------------

// The terms that the token accepts, found through the sorted terms, in the
// walk's order (chain number ascending, then position in the chain), which
// fixes the rounding of the sums. False when memory ran out.
// REQUIRES: index->fast_ready.
bool lxr_expand_candidates(const lxr_index *index, const char *token, uint64_t length,
                           lxr_array<const lxr_term *> *accepted);
