// Prefix and typo expansion of a query token that has no exact term. One
// matcher decides which terms a token accepts; the reference walk visits
// every term of the dictionary, chains in ascending number and each chain
// from its head, and scores each accepted term at once, in that order.
#include <cstring>

#include "search/search.h"

bool lxr_within_edits(const char *a, uint64_t l, const char *b, uint64_t m, uint32_t t) {
  // S is the shorter string (the term when the lengths are equal), G the other.
  const unsigned char *s, *g;
  uint64_t n, rows;
  if (l >= m) {
    s = reinterpret_cast<const unsigned char *>(b);
    n = m;
    g = reinterpret_cast<const unsigned char *>(a);
    rows = l;
  } else {
    s = reinterpret_cast<const unsigned char *>(a);
    n = l;
    g = reinterpret_cast<const unsigned char *>(b);
    rows = m;
  }
  // Both strings hold at most 255 bytes, so the rows fit on the stack.
  int32_t row_a[LXR_MAX_TOKEN + 2];
  int32_t row_b[LXR_MAX_TOKEN + 2];
  int32_t *prev = row_a, *cur = row_b;
  for (uint64_t j = 0; j <= n; ++j) prev[j] = static_cast<int32_t>(j);
  for (uint64_t i = 1; i <= rows; ++i) {
    cur[0] = static_cast<int32_t>(i);
    int32_t row_min = cur[0];
    for (uint64_t j = 1; j <= n; ++j) {
      int32_t substitute = prev[j - 1] + (g[i - 1] == s[j - 1] ? 0 : 1);
      int32_t other = (cur[j - 1] < prev[j] ? cur[j - 1] : prev[j]) + 1;
      cur[j] = substitute < other ? substitute : other;
      if (cur[j] < row_min) row_min = cur[j];
    }
    // No later row can fall back to t or below.
    if (row_min > static_cast<int32_t>(t)) return false;
    int32_t *swap = prev;
    prev = cur;
    cur = swap;
  }
  return prev[n] <= static_cast<int32_t>(t);
}

bool lxr_term_matches(const char *a, uint64_t l, const char *b, uint64_t m) {
  uint32_t t = lxr_edit_allowance(l);
  if (t == 0 || m > l + t) return l >= 2 && m > l && std::memcmp(a, b, l) == 0;
  if (m + t < l) return false;
  return lxr_within_edits(a, l, b, m, t);
}

void lxr_expand_token(const lxr_index *index, const char *token, uint64_t length,
                      const lxr_search_stats &stats, double *scores, lxr_touched *touched) {
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (const lxr_term *term = index->buckets[b]; term; term = term->next)
      if (lxr_term_matches(token, length, term->text, term->length))
        lxr_score_term(index, term, stats, scores, touched);
}
