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
  auto term = static_cast<lxr_term *>(lxr_calloc(1, sizeof(lxr_term)));
  if (term == nullptr) return nullptr;
  if (length > LXR_MAX_TOKEN) length = LXR_MAX_TOKEN;
  term->hash = hash;
  std::memcpy(term->text, text, length);
  term->text[length] = '\0';
  term->length = length;
  return term;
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

bool lxr_postings_room(lxr_term *term) {
  if (term->posting_count < term->posting_capacity) return true;
  uint32_t capacity = term->posting_capacity == 0 ? 8 : term->posting_capacity * 2;
  if (capacity < term->posting_capacity) return false;
  auto postings = static_cast<lxr_posting *>(
      lxr_realloc(term->postings, sizeof(lxr_posting) * capacity));
  if (postings == nullptr) return false;
  term->postings = postings;
  term->posting_capacity = capacity;
  return true;
}

bool lxr_term_add_occurrence(lxr_term *term, uint32_t slot, bool in_title,
                             uint32_t position) {
  // The rebuild visits slots in ascending order, so a slot's posting, when
  // it exists, is the last one; the scan from the first gives the same answer.
  for (uint32_t i = term->posting_count; i-- > 0;) {
    lxr_posting &p = term->postings[i];
    if (p.slot == slot) {
      ++p.tf;
      if (in_title) p.flags |= LXR_POSTING_TITLE;
      return true;
    }
    if (p.slot < slot) break;
  }
  if (!lxr_postings_room(term)) return false;
  term->postings[term->posting_count++] = {slot, 1, in_title ? LXR_POSTING_TITLE : 0u,
                                          position};
  return true;
}

void lxr_terms_clear(lxr_index *index) {
  for (uint32_t b = 0; b < index->bucket_count; ++b) {
    lxr_term *term = index->buckets[b];
    while (term) {
      lxr_term *next = term->next;
      lxr_free(term->postings);
      lxr_free(term);
      term = next;
    }
    index->buckets[b] = nullptr;
  }
  index->term_count = 0;
}
