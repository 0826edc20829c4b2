// The terms in byte order, kept beside the hash chains so that the terms a
// prefix or typo token accepts are found without testing every term. A change
// merges its new terms in and drops its removed ones in one pass; nothing is
// re-sorted whole for a small change.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/memory.h"

int lxr_term_bytes_cmp(const char *a, uint64_t la, const char *b, uint64_t lb) {
  int c = std::memcmp(a, b, static_cast<size_t>(la < lb ? la : lb));
  if (c != 0) return c;
  return la < lb ? -1 : la > lb ? 1 : 0;
}

static bool lxr_term_before(const lxr_term *x, const lxr_term *y) {
  return lxr_term_bytes_cmp(x->text, x->length, y->text, y->length) < 0;
}

// Sorts terms into byte order. Each term's first eight bytes, read once as a
// big-endian number (zero-padded, which orders a shorter term first), decide
// most comparisons without touching the terms.
bool lxr_terms_sort_bytes(lxr_term **terms, size_t n) {
  struct keyed {
    uint64_t prefix;
    lxr_term *term;
  };
  lxr_owned<keyed> keys(static_cast<keyed *>(lxr_malloc(sizeof(keyed) * (n + 1))));
  if (!keys) return false;
  for (size_t i = 0; i < n; ++i) {
    uint64_t prefix = 0;
    for (uint64_t b = 0; b < 8; ++b)
      prefix = prefix << 8 |
               (b < terms[i]->length ? static_cast<unsigned char>(terms[i]->text[b]) : 0u);
    keys.get()[i] = {prefix, terms[i]};
  }
  std::sort(keys.get(), keys.get() + n, [](const keyed &x, const keyed &y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    return lxr_term_before(x.term, y.term);
  });
  for (size_t i = 0; i < n; ++i) terms[i] = keys.get()[i].term;
  return true;
}

bool lxr_sorted_terms_build(lxr_index *index) {
  uint32_t capacity = index->term_count < 16 ? 16 : index->term_count;
  if (capacity > index->sorted_capacity) {
    auto grown = static_cast<lxr_term **>(
        lxr_realloc(index->sorted_terms, sizeof(lxr_term *) * capacity));
    if (grown == nullptr) return false;
    index->sorted_terms = grown;
    index->sorted_capacity = capacity;
  }
  uint32_t n = 0;
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (lxr_term *t = index->buckets[b]; t; t = t->next) index->sorted_terms[n++] = t;
  if (!lxr_terms_sort_bytes(index->sorted_terms, n)) return false;
  index->sorted_count = n;
  return true;
}

bool lxr_sorted_terms_update(lxr_index *index, lxr_term **added, size_t added_count,
                             bool any_removed) {
  uint64_t needed = static_cast<uint64_t>(index->sorted_count) + added_count;
  if (needed > 0xFFFFFFFFu) return false;
  if (needed > index->sorted_capacity) {
    uint64_t capacity = static_cast<uint64_t>(index->sorted_capacity) * 2;
    if (capacity < needed) capacity = needed;
    if (capacity > 0xFFFFFFFFu) capacity = needed;
    auto grown = static_cast<lxr_term **>(
        lxr_realloc(index->sorted_terms, sizeof(lxr_term *) * capacity));
    if (grown == nullptr) return false;
    index->sorted_terms = grown;
    index->sorted_capacity = static_cast<uint32_t>(capacity);
  }
  if (!lxr_terms_sort_bytes(added, added_count)) return false;
  lxr_term **terms = index->sorted_terms;
  uint32_t kept = index->sorted_count;
  if (any_removed) {
    kept = 0;
    for (uint32_t i = 0; i < index->sorted_count; ++i)
      if (!(terms[i]->mark & LXR_MARK_REMOVED)) terms[kept++] = terms[i];
  }
  // Merge from the back, in place.
  uint64_t out = kept + added_count;
  uint64_t i = kept, j = added_count;
  while (j > 0) {
    if (i > 0 && lxr_term_before(added[j - 1], terms[i - 1]))
      terms[--out] = terms[--i];
    else
      terms[--out] = added[--j];
  }
  index->sorted_count = static_cast<uint32_t>(kept + added_count);
  return true;
}
