// The reference's expansion: every term of the dictionary tested with the one
// matcher, chains in ascending number and each chain from its head. That
// walk order is the order in which accepted terms are scored, so it fixes
// the rounding of the sums; the fast engine must reproduce it.
#include "search/search.h"

bool lxr_expand_walk(const lxr_index *index, const char *token, uint64_t length,
                     lxr_array<const lxr_term *> *accepted) {
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (const lxr_term *term = index->buckets[b]; term; term = term->next)
      if (lxr_term_matches(token, length, term->text, term->length) && !accepted->push(term))
        return false;
  return true;
}
