// totalHits without scores. Every term of a query has idf above 0, and then
// every contribution is above 0 (the smallest is far above the least
// positive double), so a slot is a candidate exactly when it is live and in
// the postings of at least one term: the count is the size of a union.
//
// The largest term L is counted by itself; the other terms' live slots go
// into a bitmap, counted by its bits; what the two share is subtracted. The
// shared part is found by reading L's postings against the bitmap, or, when
// the bitmap holds few slots next to L's many, by looking each of them up in
// L, which reads a small part of L. When no slot is deleted, every slot is
// live and L's count is its document frequency.
//
// A term read whole on the way whose postings carry no title flag gets the
// bound of a term without title postings, about half the general one.
//
// The bitmaps of terms with many postings are kept in the index between
// searches (index->hit_bitmaps, dropped by every change of a slot or of the
// dictionary, so that a kept bitmap always holds its term's live slots as
// they are): a term counted again is a pass over its bitmap, an eighth of a
// byte per slot, where its postings are eight bytes each. The other terms'
// are made as they are marked, L's as it is read whole (not when it is only
// looked up in), so that a first count reads what it read before; a count
// whose L has its bitmap kept is the number of bits of the union.
#include <algorithm>
#include <bit>
#include <cstring>

#include "frame/bits.h"
#include "search/search.h"

namespace {

// The bitmap's slots are looked up in L only when they are fewer than
// 1/kLookupShare of L's postings. A lookup is a gallop whose reads each wait
// for the one before, several of them misses when L is not in the cache;
// reading L whole streams it at memory speed. At 1/16 the lookups cost more
// than the read whenever the postings had left the cache (two-term queries
// 10-15% slower, three-term ones up to a third); at 1/64 neither way loses
// where the postings are in the cache.
constexpr uint64_t kLookupShare = 64;

// Whether slot s is in L's postings, looked up from position *at (the slots
// come in ascending order); moves *at past the slots below s.
bool lxr_holds(const lxr_term *l, uint32_t *at, uint32_t s) {
  const lxr_posting *p = l->postings;
  uint32_t n = l->posting_count, lo = *at;
  if (lo < n && p[lo].slot < s) {
    uint32_t step = 1, hi = lo + 1;
    while (hi < n && p[hi].slot < s) {
      lo = hi;
      step *= 2;
      hi = n - hi > step ? hi + step : n;
    }
    ++lo;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      if (p[mid].slot < s)
        lo = mid + 1;
      else
        hi = mid;
    }
  }
  *at = lo;
  return lo < n && p[lo].slot == s;
}

// Sets the bits of a term's live slots; returns the OR of its flags. The
// bits of one word are gathered in a register while the slots stay in it,
// so that a dense term does not wait on its own stores.
uint32_t lxr_mark(const lxr_term *t, const double *lengths, bool all_live, uint64_t *bits) {
  const lxr_posting *p = t->postings;
  uint32_t flags = 0;
  uint32_t word = p[0].slot >> 6;
  uint64_t gathered = 0;
  for (uint32_t i = 0, n = t->posting_count; i < n; ++i) {
    uint32_t s = p[i].slot;
    flags |= p[i].flags;
    if (!all_live && lengths[s] < 0) continue;
    if (s >> 6 != word) {
      bits[word] |= gathered;
      word = s >> 6;
      gathered = 0;
    }
    gathered |= uint64_t{1} << (s & 63);
  }
  bits[word] |= gathered;
  return flags;
}

// A term has its bitmap kept when it holds at least 1/kKeptShare of the
// slots: below that its postings are fewer bytes than the bitmap.
constexpr uint64_t kKeptShare = 64;

// The kept bitmaps: a header, its entries, then `capacity` bitmaps of
// `words` words each, in one block.
struct lxr_kept_bitmaps {
  struct entry {
    const lxr_term *term;  // null while unused
    uint32_t flags;        // the OR of the term's posting flags
  };
  uint32_t words;
  uint32_t capacity;
  uint32_t next;     // the entry given to the next term
  uint32_t claimed;  // the entry claim() gave last
  entry *entries() { return reinterpret_cast<entry *>(this + 1); }
  uint64_t *bits(uint32_t i) {
    return reinterpret_cast<uint64_t *>(entries() + capacity) + size_t{i} * words;
  }
  const entry *find(const lxr_term *t) {
    for (uint32_t i = 0; i < capacity; ++i)
      if (entries()[i].term == t) return entries() + i;
    return nullptr;
  }
  // The entry given longest ago, now the term's, its bitmap cleared for the
  // caller to fill and its flags to be set.
  uint64_t *claim(const lxr_term *t) {
    claimed = next;
    next = (next + 1) % capacity;
    entries()[claimed] = {t, 0};
    uint64_t *out = bits(claimed);
    std::memset(out, 0, sizeof(uint64_t) * words);
    return out;
  }
};

// The index's kept bitmaps for slots of `words` words, made when it has
// none; null when they are not kept (the tuning) or memory ran out.
lxr_kept_bitmaps *lxr_kept_bitmaps_of(lxr_index *index, uint32_t words) {
  auto *kept = static_cast<lxr_kept_bitmaps *>(index->hit_bitmaps);
  if (kept != nullptr && kept->words == words) return kept;
  lxr_hit_bitmaps_drop(index);
  // At most hit_bitmaps of them, in at most kKeptBytes (at least one).
  constexpr uint64_t kKeptBytes = uint64_t{16} << 20;
  const uint64_t fit = kKeptBytes / (sizeof(uint64_t) * uint64_t{words});
  const uint32_t capacity = static_cast<uint32_t>(
      std::min<uint64_t>(s_search_tuning.hit_bitmaps, fit > 0 ? fit : 1));
  if (capacity == 0) return nullptr;
  size_t bytes = sizeof(lxr_kept_bitmaps) + sizeof(lxr_kept_bitmaps::entry) * capacity +
                 sizeof(uint64_t) * size_t{words} * capacity;
  kept = static_cast<lxr_kept_bitmaps *>(lxr_malloc(bytes));
  if (kept == nullptr) return nullptr;
  kept->words = words;
  kept->capacity = capacity;
  kept->next = 0;
  kept->claimed = 0;
  for (uint32_t i = 0; i < capacity; ++i) kept->entries()[i] = {nullptr, 0};
  index->hit_bitmaps = kept;
  return kept;
}

// The kept bitmap of a term, made now when it has none; its flags in *flags.
const uint64_t *lxr_kept_bitmap(lxr_kept_bitmaps *kept, const lxr_term *t, const double *lengths,
                                bool all_live, uint32_t *flags) {
  if (const lxr_kept_bitmaps::entry *e = kept->find(t)) {
    *flags = e->flags;
    return kept->bits(static_cast<uint32_t>(e - kept->entries()));
  }
  uint64_t *bits = kept->claim(t);
  *flags = lxr_mark(t, lengths, all_live, bits);
  kept->entries()[kept->claimed].flags = *flags;
  return bits;
}

}  // namespace

bool lxr_hit_bitmaps_hold(const lxr_index *index) {
  auto *kept = static_cast<lxr_kept_bitmaps *>(index->hit_bitmaps);
  if (kept == nullptr) return true;
  if (kept->words != (index->slot_count + 63) / 64) return false;
  for (uint32_t i = 0; i < kept->capacity; ++i) {
    const lxr_term *t = kept->entries()[i].term;
    if (t == nullptr) continue;
    // Every live slot of the postings is set, and no other bit: as many set.
    const uint64_t *bits = kept->bits(i);
    uint32_t flags = 0;
    uint64_t live = 0, set = 0;
    for (uint32_t k = 0; k < t->posting_count; ++k) {
      uint32_t s = t->postings[k].slot;
      flags |= t->postings[k].flags;
      if (!index->slots[s].live) continue;
      ++live;
      if (!(bits[s >> 6] >> (s & 63) & 1)) return false;
    }
    set = lxr_count_bits(bits, kept->words);
    if (set != live || flags != kept->entries()[i].flags) return false;
  }
  return true;
}

bool lxr_count_hits(lxr_index *index, lxr_array<lxr_query_term> *terms, uint64_t *count) {
  const double *lengths = index->slot_lengths;
  const bool all_live = index->live_count == index->slot_count;
  // The distinct terms; the largest is L.
  lxr_array<const lxr_term *> distinct;
  if (!distinct.reserve(terms->count)) return false;
  for (size_t e = 0; e < terms->count; ++e) {
    const lxr_term *t = (*terms)[e].term;
    if (std::find(distinct.data, distinct.data + distinct.count, t) ==
        distinct.data + distinct.count)
      distinct[distinct.count++] = t;
  }
  size_t largest = 0;
  for (size_t k = 1; k < distinct.count; ++k)
    if (distinct[k]->posting_count > distinct[largest]->posting_count) largest = k;
  const lxr_term *l = distinct[largest];
  // Sharpens the bounds of a term read whole without a title posting.
  auto read_whole = [terms](const lxr_term *t, uint32_t flags) {
    if (flags & LXR_POSTING_TITLE) return;
    for (size_t e = 0; e < terms->count; ++e)
      if ((*terms)[e].term == t) (*terms)[e].bound = lxr_term_bound((*terms)[e].idf, false);
  };

  uint64_t in_l = 0, in_rest = 0, shared = 0;
  if (distinct.count > 1) {
    size_t words = (static_cast<size_t>(index->slot_count) + 63) / 64;
    lxr_owned<uint64_t> bits(static_cast<uint64_t *>(lxr_calloc(words + 1, sizeof(uint64_t))));
    if (!bits) return false;
    uint64_t *b = bits.get();
    // Terms with many postings keep their bitmaps (when the index can have
    // them): each of the others is kept as it is marked, L as it is read
    // whole; a search whose L has one already counts the union's bits.
    lxr_kept_bitmaps *kept =
        l->posting_count * kKeptShare >= index->slot_count
            ? lxr_kept_bitmaps_of(index, static_cast<uint32_t>(words))
            : nullptr;
    auto keeps = [&](const lxr_term *t) {
      return kept != nullptr && t->posting_count * kKeptShare >= index->slot_count;
    };
    for (size_t k = 0; k < distinct.count; ++k) {
      if (k == largest) continue;
      const lxr_term *t = distinct[k];
      uint32_t flags = 0;
      if (keeps(t)) {
        const uint64_t *own = lxr_kept_bitmap(kept, t, lengths, all_live, &flags);
        for (size_t w = 0; w < words; ++w) b[w] |= own[w];
      } else {
        flags = lxr_mark(t, lengths, all_live, b);
      }
      read_whole(t, flags);
    }
    if (const lxr_kept_bitmaps::entry *e = keeps(l) ? kept->find(l) : nullptr) {
      const uint64_t *own = kept->bits(static_cast<uint32_t>(e - kept->entries()));
      in_rest = lxr_count_bits_or(b, own, words);
      read_whole(l, e->flags);
      *count = in_rest;
      return true;
    }
    in_rest = lxr_count_bits(b, words);
    if (all_live && in_rest * kLookupShare < l->posting_count) {
      // Few slots: look each up in L.
      uint32_t at = 0;
      for (size_t w = 0; w < words; ++w)
        for (uint64_t m = b[w]; m; m &= m - 1)
          shared += lxr_holds(l, &at, static_cast<uint32_t>(w * 64 + static_cast<uint64_t>(std::countr_zero(m))));
      in_l = l->posting_count;
    } else {
      // L read whole, against the others' bits; its own kept on the way.
      uint64_t *own = keeps(l) ? kept->claim(l) : nullptr;
      const lxr_posting *p = l->postings;
      uint32_t flags = 0;
      for (uint32_t i = 0, n = l->posting_count; i < n; ++i) {
        uint32_t s = p[i].slot;
        flags |= p[i].flags;
        if (!all_live && lengths[s] < 0) continue;
        ++in_l;
        shared += b[s >> 6] >> (s & 63) & 1;
        if (own) own[s >> 6] |= uint64_t{1} << (s & 63);
      }
      if (own) kept->entries()[kept->claimed].flags = flags;
      read_whole(l, flags);
    }
  } else if (all_live) {
    in_l = l->posting_count;
  } else {
    for (uint32_t i = 0; i < l->posting_count; ++i) in_l += lengths[l->postings[i].slot] >= 0;
  }
  *count = in_l + in_rest - shared;
  return true;
}
