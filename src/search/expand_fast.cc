// Expansion through the terms in byte order, accepting exactly the terms the
// full dictionary walk accepts:
//   - prefix: the terms that begin with the token and are longer than its
//     length plus its edit allowance form one range of the order;
//   - edits: a depth-first pass over the order as over a trie, one row of the
//     Levenshtein table per byte of the current term, rows reused along the
//     prefix it shares with the term before; a row whose minimum exceeds the
//     allowance rules out every term with that prefix, and the pass jumps
//     past them.
// The accepted terms are then put in the walk's order, chain number
// ascending and then position in the chain, since that order fixes the
// rounding of the score sums.
#include <algorithm>
#include <cstring>

#include "search/search.h"

namespace {

// How far ahead in the sorted terms a scan asks for the terms it will read,
// and the farthest position a visit of the edit pass asks for.
constexpr uint32_t kAhead = 8;
constexpr uint32_t kGallopAhead = 64;

// Whether the term begins with p[0..d). Byte by byte, reading only the
// text: p holds no zero byte, so a shorter term differs at its terminating
// zero. The prefixes are short, and a library call per probe of a gallop
// would cost more than the comparison.
bool lxr_has_prefix(const lxr_term *t, const char *p, uint64_t d) {
  const char *x = t->text;
  for (uint64_t k = 0; k < d; ++k)
    if (x[k] != p[k]) return false;
  return true;
}

// Whether the term sorts below p[0..d) in byte order (the same reading).
bool lxr_below(const lxr_term *t, const char *p, uint64_t d) {
  const unsigned char *x = reinterpret_cast<const unsigned char *>(t->text);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(p);
  for (uint64_t k = 0; k < d; ++k)
    if (x[k] != y[k]) return x[k] < y[k];
  return false;
}

// First position in [lo, hi) whose term is not below (a, l).
uint32_t lxr_lower_bound(lxr_term *const *terms, uint32_t lo, uint32_t hi, const char *a,
                         uint64_t l) {
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (lxr_below(terms[mid], a, l))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// First position after `i` whose term does not begin with p[0..d). Gallops
// from i, since most ranges ruled out by a prefix are short.
// REQUIRES: the term at i begins with it.
uint32_t lxr_prefix_end(lxr_term *const *terms, uint32_t i, uint32_t n, const char *p,
                        uint64_t d) {
  uint32_t lo = i + 1, step = 1;
  while (lo < n && lxr_has_prefix(terms[lo], p, d)) {
    i = lo;
    lo = (n - lo > step) ? lo + step : n;
    step *= 2;
  }
  // The end lies in (i, lo]: terms[i] has the prefix, terms[lo] (if any) not.
  uint32_t a = i + 1, b = lo;
  while (a < b) {
    uint32_t mid = a + (b - a) / 2;
    if (lxr_has_prefix(terms[mid], p, d))
      a = mid + 1;
    else
      b = mid;
  }
  return a;
}

// First position from `i` whose term is not below p[0..d) followed by the
// byte c. Gallops from i.
// REQUIRES: the term at i - 1 is below that key.
uint32_t lxr_seek_group(lxr_term *const *terms, uint32_t i, uint32_t n, const char *p, uint64_t d,
                        unsigned char c) {
  char key[LXR_MAX_TOKEN + 2];
  std::memcpy(key, p, d);
  key[d] = static_cast<char>(c);
  auto below = [&](uint32_t k) {
    return lxr_below(terms[k], key, d + 1);
  };
  uint32_t lo = i, step = 1;
  while (lo < n && below(lo)) {
    i = lo + 1;
    lo = (n - lo > step) ? lo + step : n;
    step *= 2;
  }
  // The answer lies in [i, lo]: terms before i are below, terms[lo] (if any) not.
  uint32_t hi = lo;
  lo = i;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (below(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Appends the terms of length L - t to L + t within t edits of the token.
// Row d of the table compares the first d bytes of the term with the token;
// only its cells j with |j - d| <= t can hold t or less, so only that band is
// computed and the cells just outside it hold t + 1, which stands for any
// larger distance.
bool lxr_edit_candidates(const lxr_index *index, const char *a, uint64_t l, uint32_t t,
                         lxr_array<const lxr_term *> *accepted) {
  uint64_t max_depth = l + t;
  uint64_t width = l + 2;  // one spare cell right of the token's length
  lxr_owned<int32_t> rows(
      static_cast<int32_t *>(lxr_malloc(sizeof(int32_t) * width * (max_depth + 1))));
  if (!rows) return false;
  int32_t *r = rows.get();
  const int32_t over = static_cast<int32_t>(t) + 1;
  for (uint64_t j = 0; j <= l + 1; ++j) r[j] = j <= t ? static_cast<int32_t>(j) : over;
  lxr_term *const *terms = index->sorted_terms;
  uint32_t n = index->sorted_count;
  const char *path = nullptr;  // the term whose prefix rows 1..valid describe
  uint64_t valid = 0;
  uint32_t i = 0;
  while (i < n) {
    // Most visits end in a jump past the terms of a prefix, whose gallop
    // reads these positions; each read of a term is a miss that would
    // otherwise wait for the one before it.
    for (uint32_t ahead = 1; ahead <= kGallopAhead && i + ahead < n; ahead *= 2) {
      __builtin_prefetch(terms[i + ahead]);
      __builtin_prefetch(terms[i + ahead] + 1);  // the text, when it follows the record
    }
    const lxr_term *term = terms[i];
    const unsigned char *b = reinterpret_cast<const unsigned char *>(term->text);
    uint64_t m = term->length;
    uint64_t depth = 0;
    uint64_t shared = valid < m ? valid : m;
    while (depth < shared && term->text[depth] == path[depth]) ++depth;
    uint64_t stop = m < max_depth ? m : max_depth;
    bool pruned = false;
    while (depth < stop) {
      ++depth;
      const int32_t *prev = r + (depth - 1) * width;
      int32_t *cur = r + depth * width;
      uint64_t lo = depth > t ? depth - t : 0;
      uint64_t hi = depth + t < l ? depth + t : l;
      int32_t row_min = over;
      if (lo == 0) {
        cur[0] = static_cast<int32_t>(depth);
        row_min = cur[0];
        lo = 1;
      } else {
        cur[lo - 1] = over;
      }
      unsigned char byte = b[depth - 1];
      for (uint64_t j = lo; j <= hi; ++j) {
        int32_t substitute = prev[j - 1] + (static_cast<unsigned char>(a[j - 1]) == byte ? 0 : 1);
        int32_t other = (cur[j - 1] < prev[j] ? cur[j - 1] : prev[j]) + 1;
        int32_t v = substitute < other ? substitute : other;
        cur[j] = v < over ? v : over;
        if (cur[j] < row_min) row_min = cur[j];
      }
      if (hi + 1 <= l + 1) cur[hi + 1] = over;
      if (row_min > static_cast<int32_t>(t)) {
        // No term that begins with these `depth` bytes is within t edits.
        path = term->text;
        valid = depth - 1;
        i = lxr_prefix_end(terms, i, n, term->text, depth);
        pruned = true;
        break;
      }
      if (row_min == static_cast<int32_t>(t) && depth >= t && depth < stop) {
        // No slack left: the next row keeps a cell at t only through a
        // match on the diagonal of a cell at t (every other move adds 1),
        // so only the bytes A[j - 1] with cur[j - 1] == t can follow. A
        // following byte outside them rules out its whole group; the pass
        // seeks straight to the next group that may live.
        unsigned char next = b[depth];
        unsigned char after = 0;  // the least live byte above next, 0 for none
        bool live = false;
        uint64_t from = depth + 1 > t ? depth + 1 - t : 1;
        uint64_t to = depth + 1 + t < l ? depth + 1 + t : l;
        for (uint64_t j = from; j <= to; ++j) {
          if (cur[j - 1] != static_cast<int32_t>(t)) continue;
          unsigned char c = static_cast<unsigned char>(a[j - 1]);
          if (c == next) live = true;
          if (c > next && (after == 0 || c < after)) after = c;
        }
        if (!live) {
          path = term->text;
          valid = depth;
          i = after == 0 ? lxr_prefix_end(terms, i, n, term->text, depth)
                         : lxr_seek_group(terms, i + 1, n, term->text, depth, after);
          pruned = true;
          break;
        }
      }
    }
    if (pruned) continue;
    path = term->text;
    valid = stop;
    if (m + t >= l && m <= max_depth && r[m * width + l] <= static_cast<int32_t>(t) &&
        !accepted->push(term))
      return false;
    ++i;
  }
  return true;
}

struct lxr_walk_key {
  uint32_t bucket;
  uint32_t position;
  const lxr_term *term;
};

}  // namespace

bool lxr_expand_candidates(const lxr_index *index, const char *token, uint64_t length,
                           lxr_array<const lxr_term *> *accepted) {
  uint32_t t = lxr_edit_allowance(length);
  lxr_term *const *terms = index->sorted_terms;
  uint32_t n = index->sorted_count;
  if (length >= 2) {
    // The range is read in order; the terms lie anywhere in memory, so the
    // ones ahead are asked for early.
    uint32_t first = lxr_lower_bound(terms, 0, n, token, length);
    for (uint32_t i = first; i < n; ++i) {
      if (i + kAhead < n) __builtin_prefetch(terms[i + kAhead]);
      if (!lxr_has_prefix(terms[i], token, length)) break;
      if (terms[i]->length > length + t && !accepted->push(terms[i])) return false;
    }
  }
  if (t > 0 && !lxr_edit_candidates(index, token, length, t, accepted)) return false;
  if (accepted->count < 2) return true;

  // Walk order: chain number, then position in the chain. Only terms that
  // share a chain need their positions, found by walking it once from its
  // head; the others sort by chain number alone.
  lxr_array<lxr_walk_key> keys;
  if (!keys.reserve(accepted->count)) return false;
  for (size_t k = 0; k < accepted->count; ++k) {
    const lxr_term *term = (*accepted)[k];
    keys[keys.count++] = {static_cast<uint32_t>(term->hash % index->bucket_count), 0, term};
  }
  auto by_bucket = [](const lxr_walk_key &x, const lxr_walk_key &y) { return x.bucket < y.bucket; };
  std::sort(keys.data, keys.data + keys.count, by_bucket);
  for (size_t a = 0; a < keys.count;) {
    size_t b = a + 1;
    while (b < keys.count && keys[b].bucket == keys[a].bucket) ++b;
    if (b - a > 1) {
      uint32_t position = 0;
      for (const lxr_term *c = index->buckets[keys[a].bucket]; c; c = c->next, ++position)
        for (size_t k = a; k < b; ++k)
          if (keys[k].term == c) keys[k].position = position;
      std::sort(keys.data + a, keys.data + b, [](const lxr_walk_key &x, const lxr_walk_key &y) {
        return x.position < y.position;
      });
    }
    a = b;
  }
  for (size_t k = 0; k < keys.count; ++k) (*accepted)[k] = keys[k].term;
  return true;
}
