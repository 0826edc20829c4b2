// The fast engine's incremental dictionary update. Its result is exactly the
// dictionary that lxr_index_rebuild builds from the same slots:
//   - the same postings: one per live slot holding the term, ascending by
//     slot, each with its tf and title flag;
//   - the same chain order. The rebuild adds terms in order of first
//     occurrence, key = (lowest slot holding the term, the term's first
//     position in that document), pushing each onto its chain's head. The
//     key is kept once per term (first_slot, first_position); when a
//     change takes a term's first posting away, the position is read again
//     from the document that holds its new first posting. So,
//     unless the table grows during the rebuild, every chain holds its terms
//     in descending key order, and a change only has to re-place the terms
//     whose key it changed. A growth re-links the chains (reversing terms
//     that share a chain); when a change would make the rebuild grow, every
//     term is pushed again in key order through the table's own growth
//     rule. When the last rebuild grew but this one will not, each chain is
//     put back in descending key order where it stands, which is what
//     pushing every term again would give.
// A start that opened an index from its snapshot and finds documents added
// after it wants the chains a load of all of them links (from 1,024 chains,
// lxr_chains_as_loaded). A load adds the new documents' terms after every
// other, so unless they make it grow once more, each goes to the head of its
// chain and nothing else moves.
// Whatever stops the update (a shortage of memory, a dictionary that does not
// describe the old texts) is reported, and the caller builds from scratch.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/bytes.h"
#include "frame/memory.h"
#include "frame/probe.h"

namespace {

uint32_t lxr_posting_lower_bound(const lxr_term *term, uint32_t slot) {
  uint32_t lo = 0, hi = term->posting_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (term->postings[mid].slot < slot)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Key order of first occurrence: true when x was met before y.
bool lxr_key_before(const lxr_term *x, const lxr_term *y) {
  uint32_t a = x->first_slot, b = y->first_slot;
  return a != b ? a < b : x->first_position < y->first_position;
}

void lxr_chain_unlink(lxr_index *index, lxr_term *term) {
  lxr_term **link = &index->buckets[term->hash % index->bucket_count];
  while (*link != term) link = &(*link)->next;
  *link = term->next;
  term->next = nullptr;
}

// Inserts into its chain, which is in descending key order.
void lxr_chain_insert_by_key(lxr_index *index, lxr_term *term) {
  lxr_term **link = &index->buckets[term->hash % index->bucket_count];
  while (*link && lxr_key_before(term, *link)) link = &(*link)->next;
  term->next = *link;
  *link = term;
}

// Pushes every term again in key order through the table's growth rule, as
// the reference rebuild adds them. False when a growth could not be had (every term is
// still linked, so the caller's full rebuild can take over).
// With `fresh` (1024 empty chains, taken over), the terms start again from
// them, as in a new record; otherwise from the table's present size.
bool lxr_reinsert_all(lxr_index *index, lxr_term **fresh = nullptr) {
  // Each term with its key read once, so that sorting compares integers
  // instead of chasing two pointers per comparison. Keys are distinct: one
  // slot's position holds one token.
  struct keyed {
    uint64_t key;  // first slot, then first position
    lxr_term *term;
  };
  uint32_t n = index->term_count;
  lxr_owned<keyed> all(static_cast<keyed *>(lxr_malloc(sizeof(keyed) * (n + 1))));
  if (!all) {
    lxr_free(fresh);
    return false;
  }
  uint32_t k = 0;
  for (uint32_t b = 0; b < index->bucket_count; ++b) {
    for (lxr_term *t = index->buckets[b]; t; t = t->next)
      all.get()[k++] = {static_cast<uint64_t>(t->first_slot) << 32 | t->first_position, t};
    index->buckets[b] = nullptr;
  }
  std::sort(all.get(), all.get() + k,
            [](const keyed &x, const keyed &y) { return x.key < y.key; });
  uint32_t buckets_before = index->bucket_count;
  if (fresh != nullptr) {
    lxr_free(index->buckets);
    index->buckets = fresh;
    index->bucket_count = buckets_before = 1024;
  }
  bool ok = true;
  index->term_count = 0;
  for (uint32_t i = 0; i < k; ++i) {
    if (ok) ok = lxr_terms_grow_for_one_more(index);
    lxr_chain_push(index, all.get()[i].term);
  }
  index->chains_grown = index->bucket_count != buckets_before;
  return ok;
}

// A chain in descending key order, by merge sort: it needs no memory and
// assumes nothing of the chain's order (a grown table's chains are runs of
// ascending and descending keys); most chains hold one or two terms.
lxr_term *lxr_chain_sorted(lxr_term *head) {
  if (head == nullptr || head->next == nullptr) return head;
  lxr_term *middle = head;
  for (lxr_term *far = head->next; far && far->next; far = far->next->next) middle = middle->next;
  lxr_term *second = middle->next;
  middle->next = nullptr;
  lxr_term *a = lxr_chain_sorted(head), *b = lxr_chain_sorted(second);
  lxr_term *sorted = nullptr, **tail = &sorted;
  while (a && b) {
    lxr_term **later = lxr_key_before(b, a) ? &a : &b;  // the greater key goes first
    *tail = *later;
    tail = &(*later)->next;
    *later = (*later)->next;
  }
  *tail = a ? a : b;
  return sorted;
}

// Every chain in descending key order: the chains that pushing every term
// again in key order into a table of this size gives.
void lxr_chains_sort_by_key(lxr_index *index) {
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    index->buckets[b] = lxr_chain_sorted(index->buckets[b]);
  index->chains_grown = false;
}

// Removes a document's postings from its terms, marking what changed.
void lxr_remove_postings(uint32_t slot, const lxr_distinct_terms &doc, lxr_index *index,
                         lxr_array<lxr_term *> &touched, bool *ok) {
  for (size_t i = 0; i < doc.terms.count && *ok; ++i) {
    const lxr_distinct_term &dt = doc.terms[i];
    lxr_term *term = lxr_term_find(index, doc.text(dt), dt.length, dt.hash);
    uint32_t at = term ? lxr_posting_lower_bound(term, slot) : 0;
    if (term == nullptr || at == term->posting_count || term->postings[at].slot != slot) {
      *ok = false;  // the dictionary does not describe the old text
      return;
    }
    if (!lxr_postings_own(term)) {
      *ok = false;
      return;
    }
    std::memmove(term->postings + at, term->postings + at + 1,
                 sizeof(lxr_posting) * (term->posting_count - at - 1));
    --term->posting_count;
    lxr_block_max_changed(term, at, term->posting_count + 1, index->slots);
    uint32_t before = term->mark;
    if (term->posting_count == 0) {
      term->mark |= LXR_MARK_REMOVED;
    } else if (at == 0) {
      // The first posting is another document's now: where the term first
      // occurs in it is found once the change's postings are all in place.
      term->first_slot = term->postings[0].slot;
      term->mark |= LXR_MARK_MOVED | LXR_MARK_FIRST_UNKNOWN;
    }
    if (before == 0 && term->mark != 0 && !touched.push(term)) *ok = false;
  }
}

// The terms a change creates. They stay out of the chains until the change
// knows where they go, so that the chains keep the table's load (and their
// lookups their speed) however many terms a large change brings; an open-
// addressing table finds them meanwhile.
struct lxr_new_terms {
  struct entry {
    uint64_t hash;  // kept beside the pointer: a probe rarely touches a term
    lxr_term *term;
  };
  lxr_array<lxr_term *> list;
  entry *table = nullptr;  // power-of-two positions; null term marks an empty one
  size_t capacity = 0;

  ~lxr_new_terms() { lxr_free(table); }

  lxr_term *find(const char *text, uint64_t length, uint64_t hash) const {
    if (capacity == 0) return nullptr;
    const entry *slots = table;
    size_t pos = lxr_probe(
        capacity, hash, [slots](size_t p) { return slots[p].term == nullptr; },
        [slots, text, length, hash](size_t p) {
          return slots[p].hash == hash && slots[p].term->length == length &&
                 lxr_bytes_equal(slots[p].term->text, text, static_cast<size_t>(length));
        });
    return slots[pos].term;
  }

  static void place(entry *slots, size_t capacity, lxr_term *t) {
    slots[lxr_probe_empty(capacity, t->hash,
                          [slots](size_t p) { return slots[p].term == nullptr; })] = {t->hash, t};
  }

  bool add(lxr_term *t) {
    if ((list.count + 1) * 2 > capacity) {
      size_t grown = capacity == 0 ? 64 : capacity * 2;
      auto slots = static_cast<entry *>(lxr_calloc(grown, sizeof(entry)));
      if (slots == nullptr) return false;
      for (size_t i = 0; i < list.count; ++i) place(slots, grown, list[i]);
      lxr_free(table);
      table = slots;
      capacity = grown;
    }
    if (!list.push(t)) return false;
    place(table, capacity, t);
    return true;
  }

  // Releases every term still held here (after a failure).
  void release_all(lxr_index *index) {
    for (size_t i = 0; i < list.count; ++i) lxr_term_release(index, list[i]);
    list.count = 0;
  }
};

// Finds the existing terms of a document's tokens (null for a new one). Each
// lookup is bound by memory latency, so the work runs in passes over all the
// document's terms, each pass asking for what the next one reads: the misses
// then overlap instead of queueing.
bool lxr_resolve_terms(const lxr_distinct_terms &doc, const lxr_index *index,
                       const lxr_new_terms &fresh, lxr_array<lxr_term *> &resolved) {
  size_t n = doc.terms.count;
  if (!resolved.reserve(n)) return false;
  resolved.count = n;
  for (size_t i = 0; i < n; ++i) {
    uint64_t h = doc.terms[i].hash;
    __builtin_prefetch(&index->buckets[h % index->bucket_count]);
    if (fresh.capacity) __builtin_prefetch(&fresh.table[static_cast<size_t>(h) & (fresh.capacity - 1)]);
  }
  for (size_t i = 0; i < n; ++i) {
    uint64_t h = doc.terms[i].hash;
    const lxr_term *head = index->buckets[h % index->bucket_count];
    if (head) __builtin_prefetch(head);
    if (fresh.capacity) {
      const lxr_new_terms::entry &e = fresh.table[static_cast<size_t>(h) & (fresh.capacity - 1)];
      if (e.term && e.hash == h) {
        // A new term's text follows its record (lxr_term_new).
        __builtin_prefetch(e.term);
        __builtin_prefetch(e.term + 1);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    const lxr_distinct_term &dt = doc.terms[i];
    const char *text = doc.text(dt);
    lxr_term *term = lxr_term_find(index, text, dt.length, dt.hash);
    if (term == nullptr) term = fresh.find(text, dt.length, dt.hash);
    resolved[i] = term;
    if (term && term->posting_count)
      __builtin_prefetch(&term->postings[term->posting_count - 1], 1);
  }
  return true;
}

// Adds a document's postings, creating its new terms.
void lxr_add_postings(uint32_t slot, const lxr_distinct_terms &doc, lxr_index *index,
                      lxr_array<lxr_term *> &touched, lxr_new_terms &fresh,
                      lxr_array<lxr_term *> &resolved, bool *ok) {
  if (!lxr_resolve_terms(doc, index, fresh, resolved)) {
    *ok = false;
    return;
  }
  for (size_t i = 0; i < doc.terms.count && *ok; ++i) {
    const lxr_distinct_term &dt = doc.terms[i];
    lxr_term *term = resolved[i];
    uint32_t before = 0;
    if (term == nullptr) {
      term = lxr_term_new(doc.text(dt), dt.length, dt.hash);
      if (term) term->mark = LXR_MARK_NEW;
      if (term == nullptr || !fresh.add(term)) {
        if (term) lxr_term_release(index, term);
        *ok = false;
        return;
      }
    } else {
      before = term->mark;
      // Removed earlier in this change and back again: alive, key moved.
      if (term->mark & LXR_MARK_REMOVED) term->mark = (term->mark & ~LXR_MARK_REMOVED) | LXR_MARK_MOVED;
    }
    if (!lxr_postings_room(term)) {
      *ok = false;
      return;
    }
    // A new slot, the common case, goes last.
    uint32_t n = term->posting_count;
    uint32_t at = n == 0 || term->postings[n - 1].slot < slot ? n
                                                              : lxr_posting_lower_bound(term, slot);
    std::memmove(term->postings + at + 1, term->postings + at,
                 sizeof(lxr_posting) * (n - at));
    term->postings[at] = lxr_posting_of(slot, dt.tf, dt.flags);
    ++term->posting_count;
    lxr_block_max_changed(term, at, n, index->slots);
    if (at == 0) {
      term->first_slot = slot;
      term->first_position = dt.first;
      term->mark = (term->mark & ~LXR_MARK_FIRST_UNKNOWN) | LXR_MARK_MOVED;
    }
    // Listed once: when its mark first turns non-zero.
    if (before == 0 && term->mark != 0 && !(term->mark & LXR_MARK_NEW) && !touched.push(term))
      *ok = false;
  }
}

// The terms whose first posting went to another document (its own first
// posting removed): where each first occurs in that document, read from the
// document's current text, one analysis per document. False when memory ran
// out or a term is not in the text (the dictionary does not describe it).
bool lxr_resolve_first_positions(const lxr_index *index, const lxr_array<lxr_term *> &touched,
                                 lxr_distinct_terms *doc) {
  struct pending {
    uint32_t slot;
    lxr_term *term;
  };
  lxr_array<pending> list;
  for (size_t i = 0; i < touched.count; ++i) {
    lxr_term *t = touched[i];
    if ((t->mark & LXR_MARK_FIRST_UNKNOWN) && !(t->mark & LXR_MARK_REMOVED) &&
        !list.push({t->first_slot, t}))
      return false;
  }
  std::sort(list.data, list.data + list.count,
            [](const pending &a, const pending &b) { return a.slot < b.slot; });
  for (size_t i = 0; i < list.count; ++i) {
    const lxr_doc &slot = index->slots[list[i].slot];
    if (i == 0 || list[i].slot != list[i - 1].slot) {
      if (!slot.live || !lxr_distinct_terms_of(slot.raw, slot.raw_len, doc)) return false;
    }
    lxr_term *t = list[i].term;
    const lxr_distinct_term *dt = lxr_distinct_terms_find(*doc, t->text, t->length, t->hash);
    if (dt == nullptr) return false;
    t->first_position = dt->first;
    t->mark &= ~LXR_MARK_FIRST_UNKNOWN;
  }
  return true;
}

}  // namespace

bool lxr_chains_as_loaded(lxr_index *index) {
  // A table that never grew holds every chain in key order either way.
  if (index->bucket_count == 1024) return true;
  auto fresh = static_cast<lxr_term **>(lxr_calloc(1024, sizeof(lxr_term *)));
  return fresh != nullptr && lxr_reinsert_all(index, fresh);
}

bool lxr_fast_update(lxr_index *index, const lxr_slot_change *changes, size_t count,
                     lxr_chain_rule rule) {
  lxr_array<lxr_term *> touched;  // marked terms that existed before the change
  lxr_new_terms fresh;            // terms created by the change, not yet linked
  lxr_distinct_terms doc;         // one document at a time
  lxr_array<lxr_term *> resolved; // the existing terms of doc's tokens
  bool ok = true;
  // Only documents in new slots: their new terms come after every other
  // term in key order, and no other term's key moves.
  bool appends_only = true;
  for (size_t i = 0; i < count && ok; ++i) {
    appends_only &= changes[i].appended && changes[i].old_raw == nullptr;
    uint32_t s = changes[i].slot;
    lxr_doc &slot = index->slots[s];
    uint64_t old_tokens = 0;
    if (changes[i].old_raw) {
      ok = lxr_distinct_terms_of(changes[i].old_raw, changes[i].old_len, &doc);
      if (ok) lxr_remove_postings(s, doc, index, touched, &ok);
      old_tokens = doc.token_count;
    }
    uint64_t new_tokens = 0;
    if (ok && slot.live) {
      ok = lxr_distinct_terms_of(slot.raw, slot.raw_len, &doc);
      // The slot's new length before its new postings: the block maxima
      // they change read it.
      if (ok) slot.token_count = new_tokens = doc.token_count;
      if (ok) lxr_add_postings(s, doc, index, touched, fresh, resolved, &ok);
    }
    index->total_tokens = index->total_tokens - old_tokens + new_tokens;
    slot.token_count = new_tokens;
    lxr_slot_length_update(index, s);
  }
  // New terms always hold a posting: changes name distinct slots, and a
  // slot's new postings are added after its old ones are removed.
  lxr_array<lxr_term *> &added = fresh.list;
  bool any_removed = false;
  for (size_t i = 0; i < touched.count; ++i)
    if (touched[i]->mark & LXR_MARK_REMOVED) any_removed = true;
  if (ok) ok = lxr_resolve_first_positions(index, touched, &doc);
  if (!ok || !lxr_sorted_terms_update(index, added.data, added.count, any_removed)) {
    fresh.release_all(index);
    return false;
  }

  // Release the emptied terms.
  auto release_removed = [index](lxr_term *t) {
    lxr_chain_unlink(index, t);
    lxr_term_release(index, t);
    --index->term_count;
  };
  for (size_t i = 0; i < touched.count; ++i)
    if (touched[i]->mark & LXR_MARK_REMOVED) {
      release_removed(touched[i]);
      touched[i] = nullptr;
    }
  // The rebuild would grow the table exactly when the final count is over
  // its load: the count only rises while the rebuild adds terms.
  bool would_grow = lxr_terms_over_load(
      static_cast<uint64_t>(index->term_count) + added.count, index->bucket_count);
  bool linked_as_loaded = false;
  if (rule == LXR_CHAINS_AS_LOADED && appends_only && touched.count == 0 && !would_grow) {
    // What a load does after its last growth: each pushed onto its chain's
    // head, in key order.
    std::sort(added.data, added.data + added.count, lxr_key_before);
    for (size_t i = 0; i < added.count; ++i) lxr_chain_push(index, added[i]);
    linked_as_loaded = true;
  } else if (would_grow) {
    // Linked anywhere for now: every term is pushed again in key order.
    for (size_t i = 0; i < added.count; ++i) lxr_chain_push(index, added[i]);
    ok = lxr_reinsert_all(index);
  } else {
    if (index->chains_grown) lxr_chains_sort_by_key(index);
    index->term_count += static_cast<uint32_t>(added.count);
    // Take every re-placed term out first, so that each is inserted into a
    // chain whose other terms are in key order.
    for (size_t i = 0; i < touched.count; ++i)
      if (touched[i]) lxr_chain_unlink(index, touched[i]);
    for (size_t i = 0; i < touched.count; ++i)
      if (touched[i]) lxr_chain_insert_by_key(index, touched[i]);
    for (size_t i = 0; i < added.count; ++i) lxr_chain_insert_by_key(index, added[i]);
  }
  for (size_t i = 0; i < touched.count; ++i)
    if (touched[i]) touched[i]->mark = 0;
  for (size_t i = 0; i < added.count; ++i) added[i]->mark = 0;
  added.count = 0;  // linked now: the chains own them
  if (ok && rule == LXR_CHAINS_AS_LOADED && !linked_as_loaded) ok = lxr_chains_as_loaded(index);
  return ok;
}
