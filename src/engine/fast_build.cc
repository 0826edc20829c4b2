// The fast engine's build from scratch: every live slot in ascending order,
// each document's distinct terms in order of first occurrence, so that the
// terms are made in key order and every posting is appended at its term's
// end. The result is exactly the reference rebuild's: the same postings, and
// the same chains, made by pushing the terms in that order through the
// table's growth rule once all are known.
//
// Where the time goes is memory latency: a document's terms are found in
// passes, each asking for what the next reads (the table position, then the
// term, then its last posting), so that the misses overlap. New terms are
// laid out one after another in blocks (record, room for the first posting,
// text): a term of one posting, the most common kind, costs no allocation of
// its own, and terms met together lie together.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/bytes.h"
#include "frame/memory.h"
#include "frame/probe.h"

namespace {

// A term's first 16 bytes, zero-padded, as two words. A term holds no zero
// byte, so the head of a term shorter than 16 bytes is the term itself.
// REQUIRES: `text` is readable for 16 bytes however short the term is.
struct lxr_head16 {
  uint64_t lo, hi;
  lxr_head16(const char *text, uint64_t length) {
    std::memcpy(&lo, text, 8);
    std::memcpy(&hi, text + 8, 8);
    if (length < 8) {
      lo &= (uint64_t{1} << (8 * length)) - 1;
      hi = 0;
    } else if (length < 16) {
      hi &= (uint64_t{1} << (8 * (length - 8))) - 1;
    }
  }
};

// The terms of the build, found by hash, in the order they were made.
struct lxr_build_terms {
  // A position holds the term's head beside its hash, so that a lookup of a
  // term shorter than 16 bytes, nearly every one, reads no term record: the
  // table's line is the only miss it waits on.
  struct alignas(32) entry {
    uint64_t hash;
    lxr_term *term;  // null marks an empty position
    uint64_t lo, hi;
  };
  lxr_index *index;
  lxr_array<lxr_term *> list;
  entry *table = nullptr;  // within `table_block`, on a 64-byte boundary
  void *table_block = nullptr;
  size_t capacity = 0;  // a power of two, at most 70% full
  char *room = nullptr;  // the free part of the newest block
  size_t room_left = 0;

  explicit lxr_build_terms(lxr_index *owner) : index(owner) {}
  ~lxr_build_terms() { drop_table(); }

  // Once every document is in, only the list is read: the table (32 bytes
  // a position) goes before the byte order and the chains are made.
  void drop_table() {
    lxr_free(table_block);
    table_block = nullptr;
    table = nullptr;
    capacity = 0;
  }

  static bool matches(const entry &e, uint64_t hash, const lxr_head16 &head,
                      const char *text, uint64_t length) {
    if (e.hash != hash || e.lo != head.lo || e.hi != head.hi) return false;
    return length < 16 || (e.term->length == length &&
                           lxr_bytes_equal(e.term->text, text, static_cast<size_t>(length)));
  }

  lxr_term *find(const char *text, uint64_t length, uint64_t hash) const {
    lxr_head16 head(text, length);
    size_t mask = capacity - 1;
    for (size_t pos = static_cast<size_t>(hash) & mask;; pos = (pos + 1) & mask) {
      const entry &e = table[pos];
      if (e.term == nullptr) return nullptr;
      if (matches(e, hash, head, text, length)) return e.term;
    }
  }

  // The first table is sized for `expected` terms (at most 70% full, from
  // 64 up to 65,536 positions): a small index does not pay for a large
  // table, a large one does not grow through the small sizes.
  bool grow(uint64_t expected = 0) {
    size_t first = 64;
    while (first < (size_t{1} << 16) && first * 7 < expected * 10) first *= 2;
    size_t grown = capacity == 0 ? first : capacity * 2;
    void *fresh = lxr_calloc(grown * sizeof(entry) + 64, 1);
    if (fresh == nullptr) return false;
    auto slots = reinterpret_cast<entry *>((reinterpret_cast<uintptr_t>(fresh) + 63) &
                                           ~uintptr_t{63});
    size_t mask = grown - 1;
    for (size_t i = 0; i < capacity; ++i) {
      if (table[i].term == nullptr) continue;
      size_t pos = static_cast<size_t>(table[i].hash) & mask;
      while (slots[pos].term) pos = (pos + 1) & mask;
      slots[pos] = table[i];
    }
    lxr_free(table_block);
    table_block = fresh;
    table = slots;
    capacity = grown;
    return true;
  }

  // A new term of one posting, in a block. Null when memory ran out.
  lxr_term *make(const char *text, uint64_t length, uint64_t hash, uint32_t slot,
                 const lxr_distinct_term &dt) {
    if ((list.count + 1) * 10 > capacity * 7 && !grow()) return nullptr;
    if (list.count == list.capacity && !list.reserve(list.capacity * 2 + 1024)) return nullptr;
    constexpr size_t kAlign = alignof(lxr_term);
    size_t need = (sizeof(lxr_term) + sizeof(lxr_posting) + length + 1 + kAlign - 1) / kAlign * kAlign;
    if (need > room_left) {
      // Blocks grow with the build, from 64 KiB to 16 MiB.
      size_t size = index->term_blocks ? index->term_blocks->size * 2 : size_t{1} << 16;
      if (size > (size_t{1} << 24)) size = size_t{1} << 24;
      lxr_term_block *block = lxr_term_block_new(index, size);
      if (block == nullptr) return nullptr;
      room = reinterpret_cast<char *>(block + 1);
      room_left = size - sizeof(lxr_term_block);
    }
    auto term = reinterpret_cast<lxr_term *>(room);
    auto first = reinterpret_cast<lxr_posting *>(term + 1);
    char *own = reinterpret_cast<char *>(first + 1);
    room += need;
    room_left -= need;
    std::memcpy(own, text, static_cast<size_t>(length));
    own[length] = '\0';
    *term = lxr_term{};
    term->hash = hash;
    term->text = own;
    term->length = length;
    term->postings = first;
    term->posting_capacity = 1;
    term->storage = LXR_TERM_IN_BLOCK | LXR_TERM_POSTINGS_BORROWED;
    term->first_slot = slot;
    term->first_position = dt.first;
    ++index->block_terms;
    list.data[list.count++] = term;
    size_t mask = capacity - 1;
    size_t pos = static_cast<size_t>(hash) & mask;
    while (table[pos].term) pos = (pos + 1) & mask;
    lxr_head16 head(text, length);
    table[pos] = {hash, term, head.lo, head.hi};
    return term;
  }

  // Releases every term made (after a failure, before any was linked).
  void release_all() {
    for (size_t i = 0; i < list.count; ++i) lxr_term_release(index, list[i]);
    list.count = 0;
  }
};

// Adds one document's postings. False when memory ran out.
bool lxr_build_document(uint32_t slot, const lxr_distinct_terms &doc, lxr_build_terms &terms,
                        lxr_array<lxr_term *> &found) {
  size_t n = doc.terms.count;
  if (!found.reserve(n)) return false;
  found.count = n;
  // A table that will grow for this document's new terms grows first, so
  // that the positions asked for below stay where they are.
  if ((terms.list.count + n + 1) * 10 > terms.capacity * 7 && !terms.grow()) return false;
  // Three passes, each asking for what the next reads: the table's
  // positions, then the terms found there, then each one's end of postings.
  size_t mask = terms.capacity - 1;
  const lxr_build_terms::entry *table = terms.table;
  for (size_t i = 0; i < n; ++i)
    __builtin_prefetch(&table[static_cast<size_t>(doc.terms[i].hash) & mask]);
  for (size_t i = 0; i < n; ++i) {
    const lxr_distinct_term &dt = doc.terms[i];
    lxr_term *t = terms.find(doc.text(dt), dt.length, dt.hash);
    found[i] = t;
    if (t) {
      // The record may straddle two lines: the postings' place and count
      // are read next, its storage when the posting is appended.
      __builtin_prefetch(&t->postings);
      __builtin_prefetch(&t->storage);
    }
  }
  for (size_t i = 0; i < n; ++i)
    if (lxr_term *t = found[i]) __builtin_prefetch(&t->postings[t->posting_count], 1);
  for (size_t i = 0; i < n; ++i) {
    const lxr_distinct_term &dt = doc.terms[i];
    lxr_term *t = found[i];
    if (t == nullptr) {
      t = terms.make(doc.text(dt), dt.length, dt.hash, slot, dt);
      if (t == nullptr) return false;
    } else if (!lxr_postings_room(t)) {
      return false;
    }
    t->postings[t->posting_count++] = lxr_posting_of(slot, dt.tf, dt.flags);
  }
  return true;
}

}  // namespace

bool lxr_fast_build(lxr_index *index) {
  lxr_terms_clear(index);
  index->total_tokens = 0;
  index->sorted_count = 0;
  lxr_order_tables_drop(index);
  index->fast_ready = false;
  lxr_build_terms terms(index);
  lxr_distinct_terms doc;
  lxr_array<lxr_term *> found;
  // A document of n bytes has at most n / 2 + 1 distinct terms.
  uint64_t text_bytes = 0;
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (index->slots[s].live) text_bytes += index->slots[s].raw_len / 2 + 1;
  bool ok = terms.grow(text_bytes);
  for (uint32_t s = 0; s < index->slot_count && ok; ++s) {
    lxr_doc &slot = index->slots[s];
    slot.token_count = 0;
    if (!slot.live) continue;
    ok = lxr_distinct_terms_of(slot.raw, slot.raw_len, &doc) &&
         lxr_build_document(s, doc, terms, found);
    slot.token_count = doc.token_count;
    index->total_tokens += doc.token_count;
  }
  terms.drop_table();
  // The byte order, then the chains: nothing is linked before both can be.
  uint32_t n = static_cast<uint32_t>(terms.list.count);
  ok = ok && lxr_sorted_terms_reserve(index, n);
  if (ok) {
    for (uint32_t i = 0; i < n; ++i) index->sorted_terms[i] = lxr_sorted_entry(terms.list[i]);
    lxr_sorted_terms_sort(index->sorted_terms, n);
  }
  if (!ok) {
    terms.release_all();
    for (uint32_t s = 0; s < index->slot_count; ++s) index->slots[s].token_count = 0;
    index->total_tokens = 0;
    lxr_slot_lengths_refill(index);
    return false;
  }
  // Postings at their exact size: what doubling left over is given back (a
  // shrinking reallocation stays where it is, and cannot fail in a way that
  // matters: the larger array is kept then).
  for (uint32_t i = 0; i < n; ++i) {
    lxr_term *t = terms.list[i];
    if ((t->storage & LXR_TERM_POSTINGS_BORROWED) || t->posting_count == t->posting_capacity)
      continue;
    auto exact = static_cast<lxr_posting *>(
        lxr_realloc(t->postings, sizeof(lxr_posting) * t->posting_count));
    if (exact == nullptr) continue;
    t->postings = exact;
    t->posting_capacity = t->posting_count;
  }
  // Without memory for a term's block maxima a search reads it whole.
  for (uint32_t i = 0; i < n; ++i) lxr_block_max_make(terms.list[i], index->slots);
  // Made in key order: pushed in that order through the table's rule they
  // form the reference's chains, growth points included.
  uint32_t buckets_before = index->bucket_count;
  bool grown = true;
  for (uint32_t i = 0; i < n; ++i) {
    if (grown) grown = lxr_terms_grow_for_one_more(index);
    lxr_chain_push(index, terms.list[i]);
  }
  terms.list.count = 0;  // linked: the chains own them
  index->chains_grown = index->bucket_count != buckets_before;
  index->sorted_count = n;
  lxr_order_tables_make(index);
  lxr_slot_lengths_refill(index);
  // A growth that could not be had shapes other chains than the
  // reference's: the caller builds again its way.
  index->fast_ready = grown;
  return grown;
}
