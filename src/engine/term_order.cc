// The terms in byte order, kept beside the hash chains so that the terms a
// prefix or typo token accepts are found without testing every term. A change
// merges its new terms in and drops its removed ones in one pass; nothing is
// re-sorted whole for a small change.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/memory.h"

// Compares the shared length first, then lets the shorter text win a tie, so "car" sorts before
// "cart". memcmp reads bytes as unsigned, the same view lxr_head_of takes, so both orders agree.
int lxr_term_bytes_cmp(const char *a, uint64_t la, const char *b, uint64_t lb) {
  int c = std::memcmp(a, b, static_cast<size_t>(la < lb ? la : lb));
  if (c != 0) return c;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

static bool lxr_term_before(const lxr_term *x, const lxr_term *y) {
  return lxr_term_bytes_cmp(x->text, x->length, y->text, y->length) < 0;
}

// Equal heads do not mean equal texts: long texts may differ past the head, and zero padding hides
// a trailing zero byte. The full comparison settles those ties.
static bool lxr_entry_before(const lxr_sorted_term &x, const lxr_sorted_term &y) {
  if (x.head != y.head) return x.head < y.head;
  return lxr_term_before(x.term, y.term);
}

// Packs the leading bytes with the first one most significant, so comparing two heads as integers
// gives byte order. A shorter text is padded with zeros at the low end.
uint64_t lxr_head_of(const char *text, uint64_t length) {
  uint64_t head = 0;
  for (uint64_t b = 0; b < LXR_HEAD_BYTES; ++b)
    head = head << 8 | (b < length ? static_cast<unsigned char>(text[b]) : 0u);
  return head;
}

// The heads decide most comparisons without touching the terms.
void lxr_sorted_terms_sort(lxr_sorted_term *entries, size_t n) {
  std::sort(entries, entries + n, lxr_entry_before);
}

bool lxr_sorted_terms_reserve(lxr_index *index, uint64_t needed) {
  // Every change of the sorted terms reserves room first.
  lxr_order_tables_drop(index);
  // Counts and capacities are kept in 32 bits. The order tables are already gone on this return,
  // while the entries stay as they were.
  if (needed > 0xFFFFFFFFu) return false;
  if (needed <= index->sorted_capacity) return true;
  // Doubles, but takes at least the need and at least 16: from 16, a need of 17 gives 32 and a
  // need of 100 gives 100. Where doubling would pass 32 bits, exactly the need is taken.
  uint64_t capacity = static_cast<uint64_t>(index->sorted_capacity) * 2;
  if (capacity < needed) capacity = needed;
  if (capacity < 16) capacity = 16;
  if (capacity > 0xFFFFFFFFu) capacity = needed;
  auto grown = static_cast<lxr_sorted_term *>(
      lxr_realloc(index->sorted_terms, sizeof(lxr_sorted_term) * capacity));
  if (grown == nullptr) return false;
  index->sorted_terms = grown;
  index->sorted_capacity = static_cast<uint32_t>(capacity);
  return true;
}

// The term counts from which lxr_order_tables_make builds each table.
uint32_t s_pair_table_terms = 65536;
uint32_t s_run_table_terms = 1024;

void lxr_order_tables_drop(lxr_index *index) {
  lxr_free(index->pair_starts);
  lxr_free(index->head_runs);
  index->pair_starts = nullptr;
  index->head_runs = nullptr;
  // The quad arrays point into the head_runs block freed above, so they are only cleared.
  index->quad_keys = nullptr;
  index->quad_starts = nullptr;
  index->quad_count = 0;
}

namespace {

// Entries starts[p] up to starts[p + 1] bound the terms whose first two bytes form p. With pairs
// 3, 3, 5, starts 0 to 3 hold 0, starts 4 and 5 hold 2, and the rest hold 3.
void lxr_pair_starts_make(lxr_index *index) {
  const uint32_t n = index->sorted_count;
  auto starts = static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * (LXR_PAIR_VALUES + 1)));
  if (starts == nullptr) return;
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t pair = static_cast<uint32_t>(index->sorted_terms[i].head >> 48);
    while (v <= pair) starts[v++] = i;
  }
  while (v <= LXR_PAIR_VALUES) starts[v++] = n;
  index->pair_starts = starts;
}

// The head runs and the quads, in one block.
void lxr_head_runs_make(lxr_index *index) {
  const uint32_t n = index->sorted_count;
  const lxr_sorted_term *terms = index->sorted_terms;
  auto starts_quad = [terms](uint32_t i) {
    return i == 0 || lxr_quad_of(terms[i].head) != lxr_quad_of(terms[i - 1].head);
  };
  // Counted ahead so that one allocation fits exactly: a key and a start per quad, plus one
  // closing start.
  uint32_t quads = 0;
  for (uint32_t i = 0; i < n; ++i) quads += starts_quad(i);
  const uint64_t positions = lxr_head_run_positions(n), blocks = lxr_head_run_blocks(n);
  const uint64_t quad_bytes = sizeof(uint32_t) * (2 * uint64_t{quads} + 1);
  auto shared = static_cast<uint8_t *>(lxr_malloc(positions + blocks + quad_bytes));
  if (shared == nullptr) return;
  uint8_t *least = shared + positions;
  // After whole blocks of sixteen bytes: aligned for its words.
  auto quad_keys = reinterpret_cast<uint32_t *>(least + blocks);
  uint32_t *quad_starts = quad_keys + quads;
  uint32_t q = 0;
  for (uint32_t i = 0; i < n; ++i) {
    shared[i] = i + 1 < n ? static_cast<uint8_t>(lxr_heads_shared(terms[i].head, terms[i + 1].head))
                          : 0;
    if (starts_quad(i)) {
      quad_keys[q] = lxr_quad_of(terms[i].head);
      quad_starts[q++] = i;
    }
  }
  quad_starts[quads] = n;
  // The block minima below read whole blocks, so the tail past the last term must be set too.
  std::memset(shared + n, 0, positions - n);
  std::memset(least, 0, blocks);
  for (uint64_t b = 0; b < positions / LXR_RUN_BLOCK; ++b)
    least[b] = *std::min_element(shared + b * LXR_RUN_BLOCK, shared + (b + 1) * LXR_RUN_BLOCK);
  index->head_runs = shared;
  index->quad_keys = quad_keys;
  index->quad_starts = quad_starts;
  index->quad_count = quads;
}

}  // namespace

// Needs sorted entries and a current sorted_count. A table whose allocation fails stays null, and
// the callers still report success.
void lxr_order_tables_make(lxr_index *index) {
  lxr_order_tables_drop(index);
  const uint32_t n = index->sorted_count;
  if (n > 0 && n >= s_pair_table_terms) lxr_pair_starts_make(index);
  if (n > 0 && n >= s_run_table_terms) lxr_head_runs_make(index);
}

bool lxr_sorted_terms_build(lxr_index *index) {
  // The loop below writes without a bounds check and relies on term_count matching the terms in
  // the chains.
  if (!lxr_sorted_terms_reserve(index, index->term_count)) return false;
  uint32_t n = 0;
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (lxr_term *t = index->buckets[b]; t; t = t->next)
      index->sorted_terms[n++] = lxr_sorted_entry(t);
  lxr_sorted_terms_sort(index->sorted_terms, n);
  index->sorted_count = n;
  lxr_order_tables_make(index);
  return true;
}

bool lxr_sorted_terms_update(lxr_index *index, lxr_term **added, size_t added_count,
                             bool any_removed) {
  uint64_t needed = static_cast<uint64_t>(index->sorted_count) + added_count;
  // The extra entry keeps the request above zero bytes when nothing is added. Both allocations
  // come before any entry changes, so a false return leaves the sorted terms intact.
  lxr_owned<lxr_sorted_term> fresh(
      static_cast<lxr_sorted_term *>(lxr_malloc(sizeof(lxr_sorted_term) * (added_count + 1))));
  if (!fresh || !lxr_sorted_terms_reserve(index, needed)) return false;
  for (size_t k = 0; k < added_count; ++k) fresh.get()[k] = lxr_sorted_entry(added[k]);
  lxr_sorted_terms_sort(fresh.get(), added_count);
  lxr_sorted_term *terms = index->sorted_terms;
  uint32_t kept = index->sorted_count;
  // Closes the gaps without disturbing the order. The marks are read through the term pointers, so
  // removed terms must not be released before this call.
  if (any_removed) {
    kept = 0;
    for (uint32_t i = 0; i < index->sorted_count; ++i)
      if (!(terms[i].term->mark & LXR_MARK_REMOVED)) terms[kept++] = terms[i];
  }
  // Merge from the back, in place.
  const lxr_sorted_term *add = fresh.get();
  uint64_t out = kept + added_count;
  uint64_t i = kept, j = added_count;
  // The write position is always i + j, so no unread kept entry is overwritten. Adding c to b, d,
  // f moves f and d up one place and puts c second; b is already in place when j reaches 0.
  while (j > 0) {
    if (i > 0 && lxr_entry_before(add[j - 1], terms[i - 1]))
      terms[--out] = terms[--i];
    else
      terms[--out] = add[--j];
  }
  index->sorted_count = static_cast<uint32_t>(kept + added_count);
  lxr_order_tables_make(index);
  return true;
}
