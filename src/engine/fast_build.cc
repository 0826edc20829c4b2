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

// The terms of the build, found by hash, in the order they were made.
struct lxr_build_terms {
  struct entry {
    uint64_t hash;
    lxr_term *term;  // null marks an empty position
  };
  lxr_index *index;
  lxr_array<lxr_term *> list;
  entry *table = nullptr;
  size_t capacity = 0;  // a power of two, at most 70% full
  char *room = nullptr;  // the free part of the newest block
  size_t room_left = 0;

  explicit lxr_build_terms(lxr_index *owner) : index(owner) {}
  ~lxr_build_terms() { lxr_free(table); }

  lxr_term *find(const char *text, uint64_t length, uint64_t hash) const {
    size_t mask = capacity - 1;
    for (size_t pos = static_cast<size_t>(hash) & mask;; pos = (pos + 1) & mask) {
      const entry &e = table[pos];
      if (e.term == nullptr) return nullptr;
      if (e.hash == hash && e.term->length == length &&
          lxr_bytes_equal(e.term->text, text, static_cast<size_t>(length)))
        return e.term;
    }
  }

  // The first table is sized for `expected` terms (at most 70% full, from
  // 64 up to 65,536 positions): a small index does not pay for a large
  // table, a large one does not grow through the small sizes.
  bool grow(uint64_t expected = 0) {
    size_t first = 64;
    while (first < (size_t{1} << 16) && first * 7 < expected * 10) first *= 2;
    size_t grown = capacity == 0 ? first : capacity * 2;
    auto slots = static_cast<entry *>(lxr_calloc(grown, sizeof(entry)));
    if (slots == nullptr) return false;
    size_t mask = grown - 1;
    for (size_t i = 0; i < capacity; ++i) {
      if (table[i].term == nullptr) continue;
      size_t pos = static_cast<size_t>(table[i].hash) & mask;
      while (slots[pos].term) pos = (pos + 1) & mask;
      slots[pos] = table[i];
    }
    lxr_free(table);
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
    table[pos] = {hash, term};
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
  size_t mask = terms.capacity - 1;
  const lxr_build_terms::entry *table = terms.table;
  for (size_t i = 0; i < n; ++i)
    __builtin_prefetch(&table[static_cast<size_t>(doc.terms[i].hash) & mask]);
  for (size_t i = 0; i < n; ++i) {
    const lxr_build_terms::entry &e = table[static_cast<size_t>(doc.terms[i].hash) & mask];
    if (e.term && e.hash == doc.terms[i].hash) __builtin_prefetch(e.term);
  }
  for (size_t i = 0; i < n; ++i) {
    const lxr_distinct_term &dt = doc.terms[i];
    lxr_term *t = terms.find(doc.text(dt), dt.length, dt.hash);
    found[i] = t;
    if (t) __builtin_prefetch(&t->postings[t->posting_count - 1], 1);
  }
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
  lxr_pair_starts_drop(index);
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
  for (uint32_t i = 0; i < n; ++i) lxr_block_max_make(terms.list[i]);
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
  lxr_pair_starts_make(index);
  lxr_slot_lengths_refill(index);
  // A growth that could not be had shapes other chains than the
  // reference's: the caller builds again its way.
  index->fast_ready = grown;
  return grown;
}
