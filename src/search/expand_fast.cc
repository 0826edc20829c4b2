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
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "search/search.h"

namespace {

// How far ahead in the sorted terms a visit of the edit pass asks for the
// entries its jump will read (at every power of two up to it: a gallop's
// probes double, and a pass over sorted terms that have left the cache waits
// on each probe it did not ask for; asking up to 1,024 ahead made typo
// queries 12-15% faster than up to 64), and how far ahead a scan of a prefix
// range asks for the term records it reads.
constexpr uint32_t kGallopAhead = 1024;
constexpr uint32_t kAhead = 8;

// The bits of a head's first d bytes (all from 8 on).
inline uint64_t lxr_head_mask(uint64_t d) {
  return d >= LXR_HEAD_BYTES ? ~0ULL : ~(~0ULL >> (8 * d));
}

// Byte k (< 8) of an entry's term: 0 past its end.
inline unsigned char lxr_head_byte(const lxr_sorted_term &e, uint64_t k) {
  return static_cast<unsigned char>(e.head >> (56 - 8 * k));
}

// A key of the byte order: the first d bytes of a text without a zero byte,
// with its head. `text` is read only past the head, and may be null when
// d <= LXR_HEAD_BYTES.
struct lxr_key {
  const char *text;
  uint64_t d;
  uint64_t head;  // lxr_head_of of those d bytes
};

// Whether the term begins with the key. The head decides it up to eight
// bytes without reading the term; past them, byte by byte: the key holds no
// zero byte, so a shorter term differs at its terminating zero.
bool lxr_has_prefix(const lxr_sorted_term &e, const lxr_key &k) {
  if ((e.head & lxr_head_mask(k.d)) != k.head) return false;
  if (k.d <= LXR_HEAD_BYTES) return true;
  const char *x = e.term->text;
  for (uint64_t j = LXR_HEAD_BYTES; j < k.d; ++j)
    if (x[j] != k.text[j]) return false;
  return true;
}

// Whether the term sorts below the key in byte order (the same reading).
bool lxr_below(const lxr_sorted_term &e, const lxr_key &k) {
  uint64_t h = e.head & lxr_head_mask(k.d);
  if (h != k.head) return h < k.head;
  if (k.d <= LXR_HEAD_BYTES) return false;
  const unsigned char *x = reinterpret_cast<const unsigned char *>(e.term->text);
  const unsigned char *y = reinterpret_cast<const unsigned char *>(k.text);
  for (uint64_t j = LXR_HEAD_BYTES; j < k.d; ++j)
    if (x[j] != y[j]) return x[j] < y[j];
  return false;
}

// Whether the term is longer than `k` bytes.
bool lxr_longer_than(const lxr_sorted_term &e, uint64_t k) {
  return k < LXR_HEAD_BYTES ? lxr_head_byte(e, k) != 0 : e.term->length > k;
}

// First position in [lo, hi) where `holds` fails, given that it holds on a
// prefix of them: by halving.
template <class Pred>
uint32_t lxr_first_failing(uint32_t lo, uint32_t hi, Pred holds) {
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (holds(mid))
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The same in [i, n), galloping from i with steps from `step` on first,
// since most runs to pass are short.
template <class Pred>
uint32_t lxr_gallop(const lxr_sorted_term *terms, uint32_t i, uint32_t n, Pred holds,
                    uint32_t step = 1) {
  uint32_t lo = i, hi = i;  // `holds` is true before lo
  while (hi < n && holds(hi)) {
    lo = hi + 1;
    hi = n - hi > step ? hi + step : n;
    step *= 2;
  }
  // The halving's first two rounds read one of these three: asked for
  // together, they overlap.
  if (hi - lo >= 64) {
    const uint32_t q = (hi - lo) / 4;
    __builtin_prefetch(&terms[lo + 2 * q]);
    __builtin_prefetch(&terms[lo + q]);
    __builtin_prefetch(&terms[lo + 3 * q]);
  }
  return lxr_first_failing(lo, hi, holds);
}

// First position from `i` whose head, under `mask`, is past `limit`: above
// it (kAbove) or at least it. The heads ascend, so under any mask of
// leading bytes those not past form a prefix of the positions: a window is
// counted without a branch that could guess wrong, and most answers lie in
// the first; a longer run is galloped over.
template <bool kAbove>
uint32_t lxr_first_past(const lxr_sorted_term *terms, uint32_t i, uint32_t n, uint64_t mask,
                        uint64_t limit) {
  auto before = [&](uint32_t j) {
    uint64_t h = terms[j].head & mask;
    return kAbove ? h <= limit : h < limit;
  };
  constexpr uint32_t kWindow = 16;
  uint32_t end = n - i > kWindow ? i + kWindow : n, c = 0;
  for (uint32_t j = i; j < end; ++j) c += before(j);
  if (c < end - i || end == n) return i + c;
  return lxr_gallop(terms, end, n, before, kWindow);
}

// The sorted terms, with the starts of their leading byte pairs and their
// head runs when the index keeps them (null otherwise).
struct lxr_order {
  const lxr_sorted_term *terms;
  uint32_t n;
  const uint32_t *pairs;
  lxr_head_runs_view runs;
};

// Positions in [at, at + 16) of sixteen bytes whose value is below `limit`.
inline uint32_t lxr_bytes_below(const uint8_t *at, __m128i limit) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmplt_epi8(v, limit)));
}

// First position q >= p whose head shares fewer than `limit` (1 to 8)
// bytes with the next one's: the last of p's run of terms that share their
// first `limit` bytes. The rest of p's block is scanned, then the blocks'
// least values; the last position's zero ends both.
uint32_t lxr_run_last(const lxr_head_runs_view &runs, uint32_t p, uint32_t limit) {
  const __m128i below = _mm_set1_epi8(static_cast<char>(limit));
  uint32_t at = p & ~15u;
  const uint32_t block_end = (p | (LXR_RUN_BLOCK - 1)) + 1;
  uint32_t hits = lxr_bytes_below(runs.shared + at, below) & (~0u << (p - at));
  while (hits == 0 && (at += 16) < block_end) hits = lxr_bytes_below(runs.shared + at, below);
  if (hits != 0) return at + static_cast<uint32_t>(__builtin_ctz(hits));
  const uint32_t block = block_end / LXR_RUN_BLOCK;
  at = block & ~15u;
  hits = lxr_bytes_below(runs.least + at, below) & (~0u << (block - at));
  while (hits == 0) hits = lxr_bytes_below(runs.least + (at += 16), below);
  at = (at + static_cast<uint32_t>(__builtin_ctz(hits))) * LXR_RUN_BLOCK;
  while ((hits = lxr_bytes_below(runs.shared + at, below)) == 0) at += 16;
  return at + static_cast<uint32_t>(__builtin_ctz(hits));
}

// First position after `i` whose term does not begin with the key. The run
// of a key of one or two bytes ends where the pairs' starts say, that of a
// key of up to eight bytes where the head runs say: the edit pass ends most
// of its visits with such a jump, which a search of terms that have left
// the cache would wait on probe by probe.
// REQUIRES: the term at i begins with it.
uint32_t lxr_prefix_end(const lxr_order &o, uint32_t i, const lxr_key &k) {
  if (o.pairs && k.d >= 1 && k.d <= 2) {
    const uint32_t pair = static_cast<uint32_t>(k.head >> 48);
    return std::max(i + 1, o.pairs[k.d == 2 ? pair + 1 : ((pair >> 8) + 1) << 8]);
  }
  if (o.runs.shared && k.d >= 1 && k.d <= LXR_HEAD_BYTES)
    return lxr_run_last(o.runs, i, static_cast<uint32_t>(k.d)) + 1;
  if (k.d <= LXR_HEAD_BYTES)
    return lxr_first_past<true>(o.terms, i + 1, o.n, lxr_head_mask(k.d), k.head);
  return lxr_gallop(o.terms, i + 1, o.n, [&](uint32_t j) { return lxr_has_prefix(o.terms[j], k); });
}

// First position after `i` whose term is not below the key of d + 1 bytes
// (at most eight) that the term at i's first d bytes and `after` make, where
// the term at i has a byte below `after` at d: the run of those d bytes is
// passed sub-run by sub-run, each read only at its first term.
uint32_t lxr_seek_in_run(const lxr_order &o, uint32_t i, uint64_t d, unsigned char after) {
  const uint32_t limit = static_cast<uint32_t>(d) + 1;
  for (;;) {
    const uint32_t last = lxr_run_last(o.runs, i, limit);
    if (o.runs.shared[last] < d) return last + 1;  // the run of d bytes ends
    i = last + 1;
    if (static_cast<unsigned char>(o.terms[i].head >> (56 - 8 * d)) >= after) return i;
  }
}

// First position from `i` whose term is not below the key; that of a key of
// one or two bytes is read from the pairs' starts.
// REQUIRES: the term at i - 1 is below the key.
uint32_t lxr_seek(const lxr_order &o, uint32_t i, const lxr_key &k) {
  if (o.pairs && k.d >= 1 && k.d <= 2) {
    const uint32_t pair = static_cast<uint32_t>(k.head >> 48);
    return std::max(i, o.pairs[k.d == 2 ? pair : pair & 0xFF00]);
  }
  if (k.d <= LXR_HEAD_BYTES)
    return lxr_first_past<false>(o.terms, i, o.n, lxr_head_mask(k.d), k.head);
  return lxr_gallop(o.terms, i, o.n, [&](uint32_t j) { return lxr_below(o.terms[j], k); });
}

// First position from `from` whose quad is at least `target`, galloping:
// the quads sought lie mostly near.
uint32_t lxr_quad_lower_bound(const uint32_t *keys, uint32_t from, uint32_t count,
                              uint64_t target) {
  uint32_t lo = from, hi = from, step = 1;
  while (hi < count && keys[hi] < target) {
    lo = hi + 1;
    hi = count - hi > step ? hi + step : count;
    step *= 2;
  }
  return lxr_first_failing(lo, hi, [&](uint32_t j) { return keys[j] < target; });
}

// The bits of a quad's first d (at most four) bytes.
inline uint64_t lxr_quad_mask(uint64_t d) { return ~(0xFFFFFFFFULL >> (8 * d)) & 0xFFFFFFFFULL; }

// The edit pass of one token: appends the terms of length L - t to L + t
// within t edits of it. Row d of the table compares the first d bytes of the
// term with the token; only its cells j with |j - d| <= t can hold t or
// less, so only that band is computed and the cells just outside it hold
// t + 1, which stands for any larger distance. Rows are shared along the
// bytes that consecutive terms share.
struct lxr_edit_pass {
  const char *a;
  uint64_t l;
  uint32_t t;
  uint64_t max_depth;  // l + t, at least 5: the pass runs for tokens of 4 bytes on
  uint64_t width;      // l + 2: one spare cell right of the token's length
  int32_t over;        // t + 1
  int32_t *r;          // rows 0 to max_depth
  int32_t *mins;       // each row's least cell
  lxr_order order;
  lxr_array<const lxr_term *> *accepted;

  // Whether byte `next` can follow row `depth`, whose least cell is t: with
  // no slack left the next row keeps a cell at t only through a match on
  // the diagonal of a cell at t (every other move adds 1), so only the
  // bytes A[j - 1] with row[j - 1] == t can follow. Otherwise `*after` is
  // the least of them above `next`, 0 for none.
  bool can_follow(uint64_t depth, unsigned char next, unsigned char *after) const {
    const int32_t *row = r + depth * width;
    bool live = false;
    *after = 0;
    uint64_t from = depth + 1 > t ? depth + 1 - t : 1;
    uint64_t to = depth + 1 + t < l ? depth + 1 + t : l;
    for (uint64_t j = from; j <= to; ++j) {
      if (row[j - 1] != static_cast<int32_t>(t)) continue;
      unsigned char c = static_cast<unsigned char>(a[j - 1]);
      if (c == next) live = true;
      if (c > next && (*after == 0 || c < *after)) *after = c;
    }
    return live;
  }

  // Makes row depth + 1 from row `depth` and the byte `next`. Its least
  // cell is at most one above row depth's (a deletion adds 1 to any cell),
  // and at most t when row depth's is t and `next` can follow it: so the
  // pass, which asks can_follow before each step from a row at t, never
  // makes a row above t, and a row rules out its group only through that
  // check.
  void step(uint64_t depth, unsigned char next) {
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
    for (uint64_t j = lo; j <= hi; ++j) {
      int32_t substitute = prev[j - 1] + (static_cast<unsigned char>(a[j - 1]) == next ? 0 : 1);
      int32_t other = (cur[j - 1] < prev[j] ? cur[j - 1] : prev[j]) + 1;
      int32_t v = substitute < other ? substitute : other;
      cur[j] = v < over ? v : over;
      if (cur[j] < row_min) row_min = cur[j];
    }
    if (hi + 1 <= l + 1) cur[hi + 1] = over;
    mins[depth] = row_min;
  }

  bool walk_terms(uint32_t i, uint32_t end, const lxr_sorted_term *path, uint64_t valid);
  bool walk_quads(const uint32_t *keys, const uint32_t *starts, uint32_t count);
};

// The pass over sorted terms [i, end) as over a trie, where rows 1..valid
// describe the first `valid` bytes of `path`, which every term of the range
// shares (valid 0: none). A row without slack rules out the groups of every
// byte that cannot follow it, and the pass jumps past the group or seeks
// straight to the next one that may live. Checked
// before each row, those shared with the term before included, so that a
// run of groups that cannot live costs one seek. A term's bytes come from
// its head up to eight; its record is read only for the rows past them,
// which few terms reach.
bool lxr_edit_pass::walk_terms(uint32_t i, uint32_t end, const lxr_sorted_term *path,
                               uint64_t valid) {
  const lxr_sorted_term *terms = order.terms;
  const uint32_t n = order.n;
  while (i < end) {
    // Most visits end in a jump past the terms of a prefix, whose gallop
    // reads these positions.
    for (uint32_t ahead = 4; ahead <= kGallopAhead && i + ahead < n; ahead *= 2)
      __builtin_prefetch(&terms[i + ahead]);
    const lxr_sorted_term &e = terms[i];
    const char *text = nullptr;  // the term's bytes past its head, once read
    auto text_of = [&]() {
      if (text == nullptr) text = e.term->text;
      return text;
    };
    auto byte_at = [&](uint64_t k) -> unsigned char {
      return k < LXR_HEAD_BYTES ? lxr_head_byte(e, k) : static_cast<unsigned char>(text_of()[k]);
    };
    // The first position past the terms that begin with this one's first d
    // bytes.
    auto past_group = [&](uint64_t d) {
      lxr_key k{d > LXR_HEAD_BYTES ? text_of() : nullptr, d, e.head & lxr_head_mask(d)};
      return lxr_prefix_end(order, i, k);
    };
    uint64_t depth = 0;
    if (valid > 0) {
      // Two terms share no more bytes than their heads show up to eight: a
      // shorter term's zero differs from the other's byte.
      depth = lxr_heads_shared(e.head, path->head);
      if (depth > valid) depth = valid;
      if (depth == LXR_HEAD_BYTES) {
        const char *p = path->term->text;
        while (depth < valid && byte_at(depth) == static_cast<unsigned char>(p[depth])) ++depth;
      }
    }
    bool pruned = false;
    while (depth < max_depth) {
      unsigned char next = byte_at(depth);
      if (next == 0) break;  // the term ends here
      unsigned char after;
      if (mins[depth] == static_cast<int32_t>(t) && !can_follow(depth, next, &after)) {
        path = &e;
        valid = depth;
        if (after == 0) {
          i = past_group(depth);
        } else if (order.runs.shared && depth < LXR_HEAD_BYTES && (depth >= 2 || !order.pairs)) {
          i = lxr_seek_in_run(order, i, depth, after);
        } else {
          // The group of the term's first `depth` bytes and `after`.
          char key[LXR_MAX_TOKEN + 2];
          lxr_key k{key, depth + 1, 0};
          if (depth + 1 <= LXR_HEAD_BYTES) {
            k.head = (e.head & lxr_head_mask(depth)) |
                     static_cast<uint64_t>(after) << (56 - 8 * depth);
          } else {
            std::memcpy(key, text_of(), depth);
            key[depth] = static_cast<char>(after);
            k.head = e.head;
          }
          i = lxr_seek(order, i + 1, k);
        }
        pruned = true;
        break;
      }
      step(depth, next);
      ++depth;
    }
    if (pruned) continue;
    // The term is `depth` bytes long unless the rows stopped at the
    // deepest one first; only a term of at most that length can pass.
    bool whole = depth < max_depth || byte_at(depth) == 0;
    path = &e;
    valid = depth;
    if (whole && depth + t >= l && r[depth * width + l] <= static_cast<int32_t>(t) &&
        !accepted->push(e.term))
      return false;
    ++i;
  }
  return true;
}

// The same pass over the quads first: a quad ruled out within its bytes
// rules out its terms unread, and the terms of a quad that lives through
// them are walked from its last byte on. No term is accepted within its
// first four bytes (max_depth is at least 5, and a shorter term is a quad's
// only term), so the quads accept nothing themselves.
bool lxr_edit_pass::walk_quads(const uint32_t *keys, const uint32_t *starts, uint32_t count) {
  uint32_t path = 0;  // the quad whose first `valid` bytes rows 1..valid describe
  uint64_t valid = 0;
  uint32_t k = 0;
  while (k < count) {
    const uint32_t key = keys[k];
    uint64_t depth = 0;
    if (valid > 0) {
      const uint32_t x = key ^ path;
      depth = x == 0 ? LXR_QUAD_BYTES : static_cast<uint64_t>(__builtin_clz(x)) / 8;
      if (depth > valid) depth = valid;
    }
    bool pruned = false;
    for (; depth < LXR_QUAD_BYTES; ++depth) {
      const auto next = static_cast<unsigned char>(key >> (24 - 8 * depth));
      if (next == 0) break;  // a term shorter than four bytes
      unsigned char after;
      if (mins[depth] == static_cast<int32_t>(t) && !can_follow(depth, next, &after)) {
        const uint64_t group = key & lxr_quad_mask(depth);
        k = after == 0 ? lxr_quad_lower_bound(keys, k + 1, count,
                                              group + (uint64_t{1} << (32 - 8 * depth)))
                       : lxr_quad_lower_bound(keys, k + 1, count,
                                              group | uint64_t{after} << (24 - 8 * depth));
        pruned = true;
        break;
      }
      step(depth, next);
    }
    path = key;
    valid = depth;
    if (pruned) continue;
    if (!walk_terms(starts[k], starts[k + 1], &order.terms[starts[k]], depth)) return false;
    ++k;
  }
  return true;
}

bool lxr_edit_candidates(const lxr_index *index, const char *a, uint64_t l, uint32_t t,
                         lxr_array<const lxr_term *> *accepted) {
  const uint64_t max_depth = l + t, width = l + 2;
  // The rows, then each row's least cell.
  lxr_owned<int32_t> rows(
      static_cast<int32_t *>(lxr_malloc(sizeof(int32_t) * (width + 1) * (max_depth + 1))));
  if (!rows) return false;
  lxr_edit_pass pass{a,
                     l,
                     t,
                     max_depth,
                     width,
                     static_cast<int32_t>(t) + 1,
                     rows.get(),
                     rows.get() + width * (max_depth + 1),
                     {index->sorted_terms, index->sorted_count, index->pair_starts,
                      lxr_head_runs_of(index)},
                     accepted};
  pass.mins[0] = 0;
  for (uint64_t j = 0; j <= l + 1; ++j)
    pass.r[j] = j <= t ? static_cast<int32_t>(j) : pass.over;
  if (index->quad_keys)
    return pass.walk_quads(index->quad_keys, index->quad_starts, index->quad_count);
  return pass.walk_terms(0, index->sorted_count, nullptr, 0);
}

struct lxr_walk_key {
  uint32_t bucket;
  uint32_t position;
  const lxr_term *term;
};

// Sorts the keys by chain number. Many keys (a short prefix accepts
// thousands of terms) go by their chain number's digits of 11 bits, least
// first, through a second array: a few passes over the keys instead of a
// comparison sort's many. False when memory ran out.
bool lxr_sort_by_bucket(lxr_array<lxr_walk_key> *keys, uint32_t bucket_count) {
  constexpr size_t kFew = 256;
  constexpr uint32_t kDigit = 11;
  const size_t n = keys->count;
  if (n < kFew) {
    std::sort(keys->data, keys->data + n, [](const lxr_walk_key &x, const lxr_walk_key &y) {
      return x.bucket < y.bucket;
    });
    return true;
  }
  lxr_array<lxr_walk_key> other;
  if (!other.reserve(n)) return false;
  lxr_walk_key *from = keys->data, *to = other.data;
  uint32_t bits = 0;
  while (bits < 32 && (uint64_t{1} << bits) < bucket_count) ++bits;
  uint32_t passes = 0;
  for (uint32_t shift = 0; shift < bits; shift += kDigit, ++passes) {
    uint32_t count[(1u << kDigit) + 1] = {};
    for (size_t k = 0; k < n; ++k) ++count[((from[k].bucket >> shift) & ((1u << kDigit) - 1)) + 1];
    for (uint32_t d = 1; d <= (1u << kDigit); ++d) count[d] += count[d - 1];
    for (size_t k = 0; k < n; ++k) to[count[(from[k].bucket >> shift) & ((1u << kDigit) - 1)]++] = from[k];
    std::swap(from, to);
  }
  if (passes % 2 == 1) std::memcpy(keys->data, from, sizeof(lxr_walk_key) * n);
  return true;
}

}  // namespace

bool lxr_expand_candidates(const lxr_index *index, const char *token, uint64_t length,
                           lxr_array<const lxr_term *> *accepted) {
  uint32_t t = lxr_edit_allowance(length);
  const lxr_sorted_term *terms = index->sorted_terms;
  uint32_t n = index->sorted_count;
  if (length >= 2) {
    // The range is read in order, from the heads; only a length past them
    // reads the terms, which lie anywhere in memory, so those ahead are
    // asked for early then.
    lxr_key key{token, length, lxr_head_of(token, length)};
    uint64_t shortest = length + t;  // the range's terms pass when longer
    // The range begins within the run of the token's first two bytes.
    const uint32_t pair = static_cast<uint32_t>(key.head >> 48);
    const uint32_t *pairs = index->pair_starts;
    uint32_t first = lxr_first_failing(pairs ? pairs[pair] : 0, pairs ? pairs[pair + 1] : n,
                                       [&](uint32_t j) { return lxr_below(terms[j], key); });
    for (uint32_t i = first; i < n; ++i) {
      if (shortest >= LXR_HEAD_BYTES && i + kAhead < n) __builtin_prefetch(terms[i + kAhead].term);
      if (!lxr_has_prefix(terms[i], key)) break;
      if (lxr_longer_than(terms[i], shortest) && !accepted->push(terms[i].term)) return false;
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
    // The records lie anywhere: those ahead are asked for early.
    if (k + kAhead < accepted->count) __builtin_prefetch((*accepted)[k + kAhead]);
    const lxr_term *term = (*accepted)[k];
    keys[keys.count++] = {static_cast<uint32_t>(term->hash % index->bucket_count), 0, term};
  }
  if (!lxr_sort_by_bucket(&keys, index->bucket_count)) return false;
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
