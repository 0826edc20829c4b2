// The fast engine's incremental dictionary update. Its result is exactly the
// dictionary that lxr_index_rebuild builds from the same slots:
//   - the same postings: one per live slot holding the term, ascending by
//     slot, each with its tf, title flag and first position;
//   - the same chain order. The rebuild adds terms in order of first
//     occurrence, key = (lowest slot holding the term, the term's first
//     position in that document), pushing each onto its chain's head. So,
//     unless the table grows during the rebuild, every chain holds its terms
//     in descending key order, and a change only has to re-place the terms
//     whose key it changed. A growth re-links the chains (reversing terms
//     that share a chain); when a change would make the rebuild grow, or the
//     last rebuild grew (so the chains are not in key order), every term is
//     pushed again in key order through the table's own growth rule.
// Any shortage of memory falls back to the full rebuild, whose behaviour
// under shortage is the defined one.
#include <algorithm>
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/memory.h"

bool lxr_reference_engine = false;

namespace {

// One distinct token of a document.
struct lxr_doc_term {
  const char *text;
  uint64_t length;
  uint64_t hash;
  uint32_t tf;
  uint32_t flags;
  uint32_t first;  // position of its first occurrence
};

// A document's tokens, distinct, in first-occurrence order.
struct lxr_doc_analysis {
  lxr_doc_tokens tokens;        // owns the token texts
  lxr_doc_term *terms = nullptr;
  uint32_t term_count = 0;
  uint64_t token_count = 0;
};

void lxr_analysis_free(lxr_doc_analysis *a) {
  lxr_doc_tokens_free(&a->tokens);
  lxr_free(a->terms);
  a->terms = nullptr;
  a->term_count = 0;
}

// Tokenizes a stored text as the rebuild does. An unparsable text has none.
bool lxr_analyze(const char *raw, uint64_t len, lxr_doc_analysis *out) {
  lxr_json_doc parsed(lxr_json_read(raw, static_cast<size_t>(len)));
  if (!parsed || parsed.root() == nullptr) return true;
  lxr_collect_document(parsed.root(), &out->tokens);
  const lxr_token_list &list = out->tokens.list;
  out->token_count = list.count;
  if (list.count == 0) return true;
  if (list.count > 0xFFFFFFFFu) return false;
  out->terms = static_cast<lxr_doc_term *>(lxr_malloc(sizeof(lxr_doc_term) * list.count));
  size_t capacity = 16;
  while (capacity < list.count * 2) capacity *= 2;
  // Positions hold 1 + the index of a distinct token, 0 when empty.
  lxr_owned<uint32_t> table(static_cast<uint32_t *>(lxr_calloc(capacity, sizeof(uint32_t))));
  if (out->terms == nullptr || !table) return false;
  size_t mask = capacity - 1;
  for (uint64_t i = 0; i < list.count; ++i) {
    const char *text = list.tokens[i];
    uint64_t length = list.lengths[i];
    uint64_t h = lxr_hash(text, length);
    bool title = out->tokens.field_ids[i] == -1;
    size_t pos = static_cast<size_t>(h) & mask;
    for (;; pos = (pos + 1) & mask) {
      uint32_t at = table.get()[pos];
      if (at == 0) {
        out->terms[out->term_count] = {text, length, h, 1, title ? LXR_POSTING_TITLE : 0u,
                                       static_cast<uint32_t>(i)};
        table.get()[pos] = ++out->term_count;
        break;
      }
      lxr_doc_term &t = out->terms[at - 1];
      if (t.hash == h && t.length == length && std::memcmp(t.text, text, length) == 0) {
        ++t.tf;
        if (title) t.flags |= LXR_POSTING_TITLE;
        break;
      }
    }
  }
  return true;
}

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
  const lxr_posting &a = x->postings[0], &b = y->postings[0];
  return a.slot != b.slot ? a.slot < b.slot : a.first < b.first;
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
// the rebuild adds them. False when a growth could not be had (every term is
// still linked, so the caller's full rebuild can take over).
bool lxr_reinsert_all(lxr_index *index) {
  uint32_t n = index->term_count;
  lxr_owned<lxr_term *> all(static_cast<lxr_term **>(lxr_malloc(sizeof(lxr_term *) * (n + 1))));
  if (!all) return false;
  uint32_t k = 0;
  for (uint32_t b = 0; b < index->bucket_count; ++b) {
    for (lxr_term *t = index->buckets[b]; t; t = t->next) all.get()[k++] = t;
    index->buckets[b] = nullptr;
  }
  std::sort(all.get(), all.get() + k, lxr_key_before);
  uint32_t buckets_before = index->bucket_count;
  bool ok = true;
  index->term_count = 0;
  for (uint32_t i = 0; i < k; ++i) {
    lxr_term *t = all.get()[i];
    if (ok && static_cast<uint64_t>(index->term_count) + 1 >
                  static_cast<uint64_t>(index->bucket_count) * 3 / 4)
      ok = lxr_terms_grow(index);
    lxr_term **head = &index->buckets[t->hash % index->bucket_count];
    t->next = *head;
    *head = t;
    ++index->term_count;
  }
  index->chains_grown = index->bucket_count != buckets_before;
  return ok;
}

// Removes a document's postings from its terms, marking what changed.
void lxr_remove_postings(uint32_t slot, const lxr_doc_analysis &doc, lxr_index *index,
                         lxr_array<lxr_term *> &touched, bool *ok) {
  for (uint32_t i = 0; i < doc.term_count && *ok; ++i) {
    const lxr_doc_term &dt = doc.terms[i];
    lxr_term *term = lxr_term_find(index, dt.text, dt.length, dt.hash);
    uint32_t at = term ? lxr_posting_lower_bound(term, slot) : 0;
    if (term == nullptr || at == term->posting_count || term->postings[at].slot != slot) {
      *ok = false;  // the dictionary does not describe the old text
      return;
    }
    std::memmove(term->postings + at, term->postings + at + 1,
                 sizeof(lxr_posting) * (term->posting_count - at - 1));
    --term->posting_count;
    --term->doc_freq;
    uint32_t before = term->mark;
    if (term->posting_count == 0)
      term->mark |= LXR_MARK_REMOVED;
    else if (at == 0)
      term->mark |= LXR_MARK_MOVED;
    if (before == 0 && term->mark != 0 && !touched.push(term)) *ok = false;
  }
}

// The terms a change creates. They stay out of the chains until the change
// knows where they go, so that the chains keep the table's load (and their
// lookups their speed) however many terms a large change brings; an open-
// addressing table finds them meanwhile.
struct lxr_new_terms {
  lxr_array<lxr_term *> list;
  lxr_term **table = nullptr;  // power-of-two positions, null when empty
  size_t capacity = 0;

  ~lxr_new_terms() { lxr_free(table); }

  lxr_term *find(const char *text, uint64_t length, uint64_t hash) const {
    if (capacity == 0) return nullptr;
    for (size_t pos = static_cast<size_t>(hash) & (capacity - 1);; pos = (pos + 1) & (capacity - 1)) {
      lxr_term *t = table[pos];
      if (t == nullptr) return nullptr;
      if (t->hash == hash && t->length == length && std::memcmp(t->text, text, length) == 0)
        return t;
    }
  }

  static void place(lxr_term **slots, size_t capacity, lxr_term *t) {
    size_t pos = static_cast<size_t>(t->hash) & (capacity - 1);
    while (slots[pos]) pos = (pos + 1) & (capacity - 1);
    slots[pos] = t;
  }

  bool add(lxr_term *t) {
    if ((list.count + 1) * 2 > capacity) {
      size_t grown = capacity == 0 ? 64 : capacity * 2;
      auto slots = static_cast<lxr_term **>(lxr_calloc(grown, sizeof(lxr_term *)));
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
  void release_all() {
    for (size_t i = 0; i < list.count; ++i) {
      lxr_free(list[i]->postings);
      lxr_free(list[i]);
    }
    list.count = 0;
  }
};

lxr_term *lxr_new_term(const lxr_doc_term &dt) {
  auto term = static_cast<lxr_term *>(lxr_calloc(1, sizeof(lxr_term)));
  if (term == nullptr) return nullptr;
  term->hash = dt.hash;
  std::memcpy(term->text, dt.text, static_cast<size_t>(dt.length));
  term->text[dt.length] = '\0';
  term->length = dt.length;
  term->mark = LXR_MARK_NEW;
  return term;
}

// Adds a document's postings, creating its new terms.
void lxr_add_postings(uint32_t slot, const lxr_doc_analysis &doc, lxr_index *index,
                      lxr_array<lxr_term *> &touched, lxr_new_terms &fresh, bool *ok) {
  for (uint32_t i = 0; i < doc.term_count && *ok; ++i) {
    const lxr_doc_term &dt = doc.terms[i];
    lxr_term *term = lxr_term_find(index, dt.text, dt.length, dt.hash);
    if (term == nullptr) term = fresh.find(dt.text, dt.length, dt.hash);
    uint32_t before = 0;
    if (term == nullptr) {
      term = lxr_new_term(dt);
      if (term == nullptr || !fresh.add(term)) {
        lxr_free(term);
        *ok = false;
        return;
      }
    } else {
      before = term->mark;
      // Removed earlier in this change and back again: alive, key moved.
      if (term->mark & LXR_MARK_REMOVED) term->mark = (term->mark & ~LXR_MARK_REMOVED) | LXR_MARK_MOVED;
    }
    if (term->posting_count == term->posting_capacity) {
      uint32_t capacity = term->posting_capacity == 0 ? 8 : term->posting_capacity * 2;
      auto grown = static_cast<lxr_posting *>(
          lxr_realloc(term->postings, sizeof(lxr_posting) * capacity));
      if (grown == nullptr) {
        *ok = false;
        return;
      }
      term->postings = grown;
      term->posting_capacity = capacity;
    }
    uint32_t at = lxr_posting_lower_bound(term, slot);
    std::memmove(term->postings + at + 1, term->postings + at,
                 sizeof(lxr_posting) * (term->posting_count - at));
    term->postings[at] = {slot, dt.tf, dt.flags, dt.first};
    ++term->posting_count;
    ++term->doc_freq;
    if (at == 0) term->mark |= LXR_MARK_MOVED;
    // Listed once: when its mark first turns non-zero.
    if (before == 0 && term->mark != 0 && !(term->mark & LXR_MARK_NEW) && !touched.push(term))
      *ok = false;
  }
}

bool lxr_refresh_incremental(lxr_index *index, const lxr_slot_change *changes, size_t count) {
  uint64_t failures_before = lxr_alloc_failure_count();
  // Analyse every old and new text before anything changes.
  lxr_owned<lxr_doc_analysis> olds(
      static_cast<lxr_doc_analysis *>(lxr_calloc(count + 1, sizeof(lxr_doc_analysis))));
  lxr_owned<lxr_doc_analysis> news(
      static_cast<lxr_doc_analysis *>(lxr_calloc(count + 1, sizeof(lxr_doc_analysis))));
  if (!olds || !news) return false;
  struct Release {
    lxr_doc_analysis *a, *b;
    size_t n;
    ~Release() {
      for (size_t i = 0; i < n; ++i) {
        lxr_analysis_free(&a[i]);
        lxr_analysis_free(&b[i]);
      }
    }
  } release{olds.get(), news.get(), count};
  bool ok = true;
  for (size_t i = 0; i < count && ok; ++i) {
    const lxr_doc &slot = index->slots[changes[i].slot];
    if (changes[i].old_raw) ok = lxr_analyze(changes[i].old_raw, changes[i].old_len, &olds.get()[i]);
    if (ok && slot.live) ok = lxr_analyze(slot.raw, slot.raw_len, &news.get()[i]);
  }
  if (!ok || lxr_alloc_failure_count() != failures_before) return false;

  lxr_array<lxr_term *> touched;  // marked terms that existed before the change
  lxr_new_terms fresh;            // terms created by the change, not yet linked
  for (size_t i = 0; i < count && ok; ++i) {
    uint32_t s = changes[i].slot;
    lxr_remove_postings(s, olds.get()[i], index, touched, &ok);
    if (ok) lxr_add_postings(s, news.get()[i], index, touched, fresh, &ok);
    lxr_doc &slot = index->slots[s];
    // The old text's own count: a delete has already zeroed the slot's.
    index->total_tokens -= olds.get()[i].token_count;
    slot.token_count = news.get()[i].token_count;
    index->total_tokens += slot.token_count;
  }
  // New terms always hold a posting: changes name distinct slots, and a
  // slot's new postings are added after its old ones are removed.
  lxr_array<lxr_term *> &added = fresh.list;
  bool any_removed = false;
  for (size_t i = 0; i < touched.count; ++i)
    if (touched[i]->mark & LXR_MARK_REMOVED) any_removed = true;
  if (!ok || !lxr_sorted_terms_update(index, added.data, added.count, any_removed)) {
    fresh.release_all();
    return false;
  }

  // Release the emptied terms.
  auto release_removed = [index](lxr_term *t) {
    lxr_chain_unlink(index, t);
    lxr_free(t->postings);
    lxr_free(t);
    --index->term_count;
  };
  for (size_t i = 0; i < touched.count; ++i)
    if (touched[i]->mark & LXR_MARK_REMOVED) {
      release_removed(touched[i]);
      touched[i] = nullptr;
    }
  index->term_count += static_cast<uint32_t>(added.count);
  bool would_grow = static_cast<uint64_t>(index->term_count) >
                    static_cast<uint64_t>(index->bucket_count) * 3 / 4;
  if (would_grow || index->chains_grown) {
    for (size_t i = 0; i < added.count; ++i) {
      lxr_term **head = &index->buckets[added[i]->hash % index->bucket_count];
      added[i]->next = *head;
      *head = added[i];
    }
    ok = lxr_reinsert_all(index);
  } else {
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
  return ok && lxr_alloc_failure_count() == failures_before;
}

}  // namespace

void lxr_index_rebuild_all(lxr_index *index) {
  uint64_t failures_before = lxr_alloc_failure_count();
  lxr_index_rebuild(index);
  // After a shortage the dictionary may miss occurrences: it is not a base the
  // fast engine can update, and the next change rebuilds in full again.
  index->fast_ready = !lxr_reference_engine &&
                      lxr_alloc_failure_count() == failures_before &&
                      lxr_sorted_terms_build(index);
}

void lxr_index_refresh(lxr_index *index, const lxr_slot_change *changes, size_t count) {
  if (lxr_reference_engine) {
    lxr_index_rebuild(index);
    return;
  }
  if (index->fast_ready && lxr_refresh_incremental(index, changes, count)) return;
  lxr_index_rebuild_all(index);
}
