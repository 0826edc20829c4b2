// Prefix and typo expansion of a query token that has no exact term. One
// matcher decides which terms a token accepts; the reference walk visits
// every term of the dictionary, chains in ascending number and each chain
// from its head, and scores each accepted term at once, in that order.
#include <cstring>

#include "search/search.h"

void lxr_expand_token(const lxr_index *index, const char *token, uint64_t length,
                      const lxr_search_stats &stats, double *scores, lxr_touched *touched) {
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (const lxr_term *term = index->buckets[b]; term; term = term->next)
      if (lxr_term_matches(token, length, term->text, term->length))
        lxr_score_term(index, term, stats, scores, touched);
}
