// The term dictionary: a chained hash table over all 64 bits of each term's
// hash, 1024 chains at first, doubling when a new term would take it past
// three quarters of its chain count, and never shrinking.
//
// Chain order is observable and must be kept exactly: a new term is pushed
// onto the head of its chain, and a growth re-links the old chains in
// ascending number, each from its head, pushing every term onto its new
// chain's head (which reverses terms that share old and new chain). Prefix
// and typo expansion walk the chains in this order, and that order fixes the
// order in which floating-point contributions are summed. Every caller that
// adds, re-places or re-links terms goes through the functions here.
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/memory.h"

lxr_term *lxr_term_find(const lxr_index *index, const char *text, uint64_t length,
                        uint64_t hash) {
  for (lxr_term *term = index->buckets[hash % index->bucket_count]; term;
       term = term->next) {
    if (term->hash == hash && term->length == length &&
        std::memcmp(term->text, text, length) == 0)
      return term;
  }
  return nullptr;
}

lxr_term *lxr_term_new(const char *text, uint64_t length, uint64_t hash) {
  if (length > LXR_MAX_TOKEN) length = LXR_MAX_TOKEN;
  // The text follows the record in the same allocation: a term costs one
  // block, and a lookup that compares the text reads next to the record.
  auto term = static_cast<lxr_term *>(lxr_malloc(sizeof(lxr_term) + length + 1));
  if (term == nullptr) return nullptr;
  char *own = reinterpret_cast<char *>(term + 1);
  std::memcpy(own, text, length);
  own[length] = '\0';
  *term = lxr_term{};
  term->hash = hash;
  term->text = own;
  term->length = length;
  return term;
}

void lxr_term_release(lxr_index *index, lxr_term *term) {
  if (!(term->storage & LXR_TERM_POSTINGS_BORROWED)) lxr_free(term->postings);
  if (!(term->storage & LXR_TERM_MAXIMA_BORROWED)) lxr_free(term->block_max);
  if (!(term->storage & LXR_TERM_IN_BLOCK)) {
    lxr_free(term);
    return;
  }
  // The blocks go with the last of their terms.
  if (--index->block_terms == 0) {
    while (lxr_term_block *block = index->term_blocks) {
      index->term_blocks = block->next;
      lxr_free(block);
    }
  }
}

lxr_term_block *lxr_term_block_new(lxr_index *index, size_t size) {
  auto block = static_cast<lxr_term_block *>(lxr_malloc(size));
  if (block == nullptr) return nullptr;
  block->next = index->term_blocks;
  block->size = size;
  index->term_blocks = block;
  return block;
}

bool lxr_terms_grow(lxr_index *index) {
  uint64_t count = static_cast<uint64_t>(index->bucket_count) * 2;
  if (count > 0x80000000u) return false;
  auto buckets = static_cast<lxr_term **>(lxr_calloc(count, sizeof(lxr_term *)));
  if (buckets == nullptr) return false;
  for (uint32_t b = 0; b < index->bucket_count; ++b) {
    lxr_term *term = index->buckets[b];
    while (term) {
      lxr_term *next = term->next;
      lxr_term **head = &buckets[term->hash % count];
      term->next = *head;
      *head = term;
      term = next;
    }
  }
  lxr_free(index->buckets);
  index->buckets = buckets;
  index->bucket_count = static_cast<uint32_t>(count);
  return true;
}

bool lxr_terms_grow_for_one_more(lxr_index *index) {
  if (!lxr_terms_over_load(static_cast<uint64_t>(index->term_count) + 1,
                           index->bucket_count))
    return true;
  return lxr_terms_grow(index);
}

void lxr_chain_push(lxr_index *index, lxr_term *term) {
  lxr_term **head = &index->buckets[term->hash % index->bucket_count];
  term->next = *head;
  *head = term;
  ++index->term_count;
}

lxr_term *lxr_term_add(lxr_index *index, const char *text, uint64_t length,
                       uint64_t hash, bool *grown_ok) {
  // A failed growth leaves the table as it is; the term is still added.
  bool grown = lxr_terms_grow_for_one_more(index);
  if (grown_ok) *grown_ok = grown;
  lxr_term *term = lxr_term_new(text, length, hash);
  if (term == nullptr) {
    lxr_error("oom: term");
    return nullptr;
  }
  lxr_chain_push(index, term);
  return term;
}

namespace {

// Replaces the postings with an owned array of `capacity` (at least the
// count) holding them. False when memory ran out; nothing changes then.
bool lxr_postings_move_to(lxr_term *term, uint32_t capacity) {
  lxr_posting *postings;
  if (term->storage & LXR_TERM_POSTINGS_BORROWED) {
    postings = static_cast<lxr_posting *>(lxr_malloc(sizeof(lxr_posting) * capacity));
    if (postings == nullptr) return false;
    std::memcpy(postings, term->postings, sizeof(lxr_posting) * term->posting_count);
    term->storage = static_cast<uint8_t>(term->storage & ~LXR_TERM_POSTINGS_BORROWED);
  } else {
    postings = static_cast<lxr_posting *>(
        lxr_realloc(term->postings, sizeof(lxr_posting) * capacity));
    if (postings == nullptr) return false;
  }
  term->postings = postings;
  term->posting_capacity = capacity;
  return true;
}

}  // namespace

bool lxr_postings_room(lxr_term *term) {
  bool borrowed = term->storage & LXR_TERM_POSTINGS_BORROWED;
  if (!borrowed && term->posting_count < term->posting_capacity) return true;
  uint32_t count = term->posting_count;
  uint32_t capacity = count < 8 ? 8 : count * 2;
  if (capacity < count) return false;
  return lxr_postings_move_to(term, capacity);
}

bool lxr_postings_own(lxr_term *term) {
  if (!(term->storage & LXR_TERM_POSTINGS_BORROWED)) return true;
  return lxr_postings_move_to(term, term->posting_count == 0 ? 1 : term->posting_count);
}

bool lxr_term_add_occurrence(lxr_term *term, uint32_t slot, bool in_title,
                             uint32_t position) {
  // The rebuild visits slots in ascending order, so a slot's posting, when
  // it exists, is the last one; the scan from the first gives the same answer.
  for (uint32_t i = term->posting_count; i-- > 0;) {
    if (term->postings[i].slot == slot) {
      if (!lxr_postings_own(term)) return false;
      lxr_posting &p = term->postings[i];
      if (p.tf < LXR_TF_MAX) ++p.tf;
      if (in_title) p.flags |= LXR_POSTING_TITLE;
      return true;
    }
    if (term->postings[i].slot < slot) break;
  }
  if (!lxr_postings_room(term)) return false;
  if (term->posting_count == 0) {
    term->first_slot = slot;
    term->first_position = position;
  }
  term->postings[term->posting_count++] = lxr_posting_of(slot, 1, in_title ? LXR_POSTING_TITLE : 0u);
  return true;
}

void lxr_terms_clear(lxr_index *index) {
  lxr_order_tables_drop(index);
  // term_count is the number of terms in the chains: the walk stops at the
  // last one, and the heads are cleared at once.
  uint32_t left = index->term_count;
  for (uint32_t b = 0; left > 0 && b < index->bucket_count; ++b) {
    for (lxr_term *term = index->buckets[b]; term;) {
      lxr_term *next = term->next;
      lxr_term_release(index, term);
      term = next;
      --left;
    }
  }
  if (index->buckets) std::memset(index->buckets, 0, sizeof(lxr_term *) * index->bucket_count);
  index->term_count = 0;
}

uint32_t lxr_terms_fresh_bucket_count(uint32_t n) {
  uint64_t buckets = 1024;
  while (lxr_terms_over_load(n, static_cast<uint32_t>(buckets)) && buckets < 0x80000000u)
    buckets *= 2;
  return static_cast<uint32_t>(buckets);
}

bool lxr_terms_fresh_layout(const uint64_t *hashes, uint32_t n, uint32_t *order,
                            uint32_t *bucket_count) {
  constexpr uint32_t kEnd = UINT32_MAX;
  const uint32_t final_count = lxr_terms_fresh_bucket_count(n);
  lxr_owned<uint32_t> heads(static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * final_count)));
  lxr_owned<uint32_t> next(static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * (n + 1))));
  if (!heads || !next) return false;
  uint32_t *head = heads.get(), *link = next.get();
  uint32_t count = 1024;
  for (uint32_t b = 0; b < final_count; ++b) head[b] = kEnd;
  for (uint32_t i = 0; i < n; ++i) {
    if (lxr_terms_over_load(static_cast<uint64_t>(i) + 1, count)) {
      // lxr_terms_grow, on positions: old chains in ascending number, each
      // from its head, every term pushed onto its new chain's head. A term of
      // old chain b lands in b or b + count, neither of which a later old
      // chain feeds, so the chains can be re-linked in place.
      uint32_t grown = count * 2;
      for (uint32_t b = 0; b < count; ++b) {
        uint32_t t = head[b];
        head[b] = kEnd;
        while (t != kEnd) {
          uint32_t after = link[t];
          uint32_t *h = &head[hashes[t] % grown];
          link[t] = *h;
          *h = t;
          t = after;
        }
      }
      count = grown;
    }
    uint32_t *h = &head[hashes[i] % count];
    link[i] = *h;
    *h = i;
  }
  uint32_t k = 0;
  for (uint32_t b = 0; b < count; ++b)
    for (uint32_t t = head[b]; t != kEnd; t = link[t]) order[k++] = t;
  *bucket_count = count;
  return true;
}

bool lxr_terms_adopt(lxr_index *index, lxr_term *terms, uint32_t n, uint32_t bucket_count) {
  if (index->term_count != 0 || bucket_count < 1024 || (bucket_count & (bucket_count - 1)) ||
      bucket_count > 0x80000000u)
    return false;
  // Chains in ascending number: a walk order never goes back to a lower one.
  for (uint32_t i = 1; i < n; ++i)
    if (terms[i].hash % bucket_count < terms[i - 1].hash % bucket_count) return false;
  auto buckets = static_cast<lxr_term **>(lxr_calloc(bucket_count, sizeof(lxr_term *)));
  if (buckets == nullptr) return false;
  for (uint32_t i = n; i-- > 0;) {
    uint64_t b = terms[i].hash % bucket_count;
    terms[i].next = buckets[b];
    buckets[b] = &terms[i];
  }
  lxr_free(index->buckets);
  index->buckets = buckets;
  index->bucket_count = bucket_count;
  index->term_count = n;
  index->block_terms += n;
  return true;
}
