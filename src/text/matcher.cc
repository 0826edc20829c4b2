// The matcher of prefix and typo expansion. A token of l bytes has an edit
// allowance t (0 below 4 bytes, 1 up to 7, 2 from 8). A term of m bytes
// matches when it is longer than the token and begins with it (tokens of at
// least 2 bytes) and either t is 0 or m > l + t; otherwise when its length is
// within t of l and its byte-level Levenshtein distance to the token is at
// most t.
#include <cstring>

#include "text/text.h"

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
