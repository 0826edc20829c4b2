// The index engine: the record of one open index with its document slots and
// id map, the tokenizer, the term dictionary with its postings, and the
// rebuild of the dictionary from the stored documents.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yyjson.h>

#include "frame/memory.h"
#include "text/text.h"

// ---- hash.cc ---------------------------------------------------------------

// 64-bit FNV-1a. The term dictionary uses all 64 bits, the id map the low 32.
inline uint64_t lxr_hash(const void *bytes, uint64_t length) {
  const unsigned char *p = static_cast<const unsigned char *>(bytes);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (uint64_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

// ---- tokenizer.cc ----------------------------------------------------------

// Parallel arrays of owned tokens and their byte lengths (1 to 255). The two
// arrays are present or absent together; whenever they are present the owner
// releases every token and both arrays (lxr_token_list_free).
struct lxr_token_list {
  char **tokens = nullptr;     // owned NUL-terminated texts
  uint64_t *lengths = nullptr; // byte length of each token
  uint64_t count = 0;          // number of tokens
};

// Splits `text` (may be null) into folded tokens, appended to the empty list
// `out`. Returns the token count. Running out of memory gives fewer tokens.
uint64_t lxr_tokenize(const char *text, lxr_token_list *out);
void lxr_token_list_free(lxr_token_list *list);

// ---- index_record.cc, id_map.cc ---------------------------------------------

struct lxr_posting {
  uint32_t slot;   // document slot index
  uint32_t tf;     // occurrences of the term in the document, >= 1
  uint32_t flags;  // bit 0: at least one occurrence in the title field
  uint32_t first;  // position of the term's first occurrence in the document's tokens
};

constexpr uint32_t LXR_POSTING_TITLE = 1;

struct lxr_term {
  uint64_t hash;                // lxr_hash of text
  char text[256];               // the term's bytes, NUL-terminated
  uint64_t length;              // 1 to 255
  uint32_t doc_freq;            // == posting_count
  lxr_posting *postings;        // strictly ascending slots, owned
  uint32_t posting_count;
  uint32_t posting_capacity;    // 0 while postings is absent, then 8, 16, ...
  lxr_term *next;               // next term of the same chain
  uint32_t mark;                // scratch of an incremental change, 0 between changes
};

// One document slot. Life cycle: vacant (index >= slot_count, all zero) ->
// live (id and raw present) <-> deleted (live 0, id and raw absent). A slot is
// never vacated again and never given to another id.
struct lxr_doc {
  char *id;              // owned; absent while deleted
  char *raw;             // owned stored JSON text; absent while deleted
  uint64_t raw_len;      // byte length of raw; 0 while deleted
  uint64_t token_count;  // tokens at the last rebuild; 0 if deleted/unparsable
  int32_t live;          // 1 while the slot holds a document
  char *elem;            // owned docs.json element text, or absent (built on demand)
  uint64_t elem_len;     // byte length of elem
};

constexpr uint32_t LXR_NO_SLOT = 0xFFFFFFFFu;

// The record of one open index.
// Invariants: every slot >= slot_count is zero; every id ever added has one id
// map entry pointing at its slot, and the map is at most 70% full after each
// insertion; a live slot has an id and a raw; total_tokens is the sum of the
// slots' token_count after each rebuild; term_count <= 3/4 bucket_count unless
// a growth failed; bucket_count is 1024 times a power of two.
struct lxr_index {
  char name[256];            // at most 255 bytes of the given name
  char primary_key[128];     // at most 127 bytes of the given key
  uint32_t bucket_count;     // chains of the term table
  lxr_term **buckets;        // chain heads, owned
  uint32_t term_count;       // terms in all chains
  lxr_doc *slots;            // owned, slot_capacity entries
  uint32_t slot_count;       // slots in use
  uint32_t slot_capacity;    // 64 at creation, doubles
  uint32_t id_map_capacity;  // power of two, 256 at creation
  char **id_map_keys;        // owned ids; null marks an empty position
  uint32_t *id_map_values;   // slot of the id at the same position
  uint32_t id_map_count;     // ids in the map
  uint64_t total_tokens;     // sum of token_count over all slots

  // State of the fast engine; derived from the above, never stored.
  uint32_t live_count;       // live slots
  bool chains_grown;         // the table grew during the last full rebuild, so the
                             // chains are not in plain first-occurrence order
  bool fast_ready;           // sorted_terms lists exactly the dictionary's terms
  lxr_term **sorted_terms;   // every term, in byte order (owned array)
  uint32_t sorted_count;
  uint32_t sorted_capacity;
  double *scores;            // per-slot search scratch, zero between searches
  uint32_t scores_capacity;
  double *slot_lengths;      // per slot: its length for the ranking (token_count,
                             // 1 when 0), or -1 while not live; made by the
                             // first search, kept by every change, dropped
                             // when it cannot grow. Dense, so that scoring a
                             // posting does not touch the slot record.
};

// The engine in use: the fast one, or the straightforward reference that
// rebuilds the whole dictionary after every change and walks every term for
// each expanded token. Both give the same results bit for bit; tests switch.
extern bool lxr_reference_engine;

// REQUIRES: name non-null. A null primary_key selects "id".
// Null on failure with "oom: index", "oom: buckets" or "oom: docs".
lxr_index *lxr_index_new(const char *name, const char *primary_key);
void lxr_index_free(lxr_index *index);
// Adds a new document slot for an unknown id, or replaces the stored text of
// the id's slot (bringing a deleted document back). Copies both texts.
// Reports "oom: docs" (or "oom: document") and changes nothing on failure.
void lxr_index_add_raw_doc(lxr_index *index, const char *id, const char *raw);

uint32_t lxr_id_map_find(const lxr_index *index, const char *id);
// REQUIRES: id not in the map (lxr_id_map_find gave LXR_NO_SLOT).
void lxr_id_map_insert(lxr_index *index, const char *id, uint32_t slot);
// Grows the map ahead so that `extra` more ids fit within its load limit.
[[nodiscard]] bool lxr_id_map_reserve(lxr_index *index, uint64_t extra);
// Inserts an owned key; false (key still the caller's) when no position is free.
bool lxr_id_map_insert_owned(lxr_index *index, char *key, uint32_t slot);

// Makes room for `new_slots` more slots and `new_ids` more ids, so that that
// many lxr_index_put_doc calls cannot fail. False with "oom: docs" otherwise;
// the record is then unchanged in content.
[[nodiscard]] bool lxr_index_reserve(lxr_index *index, uint64_t new_slots,
                                     uint64_t new_ids);
// Adds or replaces one document, taking ownership of all three texts
// (`slot_id` and `map_id` are two copies of the id). Returns the slot, and in
// *old_raw the text it replaced (the caller's now), or null.
// REQUIRES: room made by lxr_index_reserve for a new id.
uint32_t lxr_index_put_doc(lxr_index *index, char *slot_id, char *map_id, char *raw,
                           uint64_t raw_len, char **old_raw);
// Empties a slot; returns its old stored text (the caller's now), or null.
char *lxr_index_clear_slot(lxr_index *index, uint32_t slot);
// Brings slot_lengths (when present) up to date for one slot, or for all.
void lxr_slot_length_update(lxr_index *index, uint32_t slot);
void lxr_slot_lengths_refill(lxr_index *index);
// Makes slot_lengths present and current; false when memory ran out.
bool lxr_slot_lengths_ready(lxr_index *index);

// ---- term_dict.cc ------------------------------------------------------------

lxr_term *lxr_term_find(const lxr_index *index, const char *text,
                        uint64_t length, uint64_t hash);
// REQUIRES: lxr_term_find found no such term.
lxr_term *lxr_term_add(lxr_index *index, const char *text, uint64_t length,
                       uint64_t hash);
// `position` is the occurrence's index in the document's tokens.
void lxr_term_add_occurrence(lxr_term *term, uint32_t slot, bool in_title,
                             uint32_t position = 0);
void lxr_terms_clear(lxr_index *index);
// Doubles the chain count, re-linking every term by the table's rule;
// false (table unchanged) when the larger array cannot be had.
bool lxr_terms_grow(lxr_index *index);
// A new term pushed onto its chain's head, without the growth check.
lxr_term *lxr_term_new_linked(lxr_index *index, const char *text, uint64_t length,
                              uint64_t hash);

// ---- rebuild.cc ----------------------------------------------------------------

// The tokens of one document with the field id of each (-1: the title field).
struct lxr_doc_tokens {
  lxr_token_list list;
  int32_t *field_ids = nullptr;  // parallel to list.tokens, owned
};

constexpr size_t LXR_JOIN_SIZE = 2048;  // value texts hold at most 2047 bytes

void lxr_doc_tokens_free(lxr_doc_tokens *doc);
// The text a member value is tokenized from: a string's own, a number's
// "%.10g", "true"/"false", an array's joined text (made in `buffer`, of
// LXR_JOIN_SIZE bytes); null for null and objects.
const char *lxr_value_text(yyjson_val *value, char *buffer);
void lxr_collect_tokens(yyjson_val *value, lxr_doc_tokens *doc,
                        int32_t field_id);
// Collects every token of a parsed document root into the empty `doc`.
void lxr_collect_document(yyjson_val *root, lxr_doc_tokens *doc);
// Empties the term dictionary and fills it again from every live slot.
void lxr_index_rebuild(lxr_index *index);

// ---- incremental.cc ----------------------------------------------------------------

// One slot whose stored text changed: the text it held before the change
// (null when it held none, that is, it was new or deleted).
struct lxr_slot_change {
  uint32_t slot;
  const char *old_raw;
  uint64_t old_len;
};

// Brings the dictionary up to date after the slots in `changes` (each listed
// once) changed. The result is exactly what lxr_index_rebuild gives; the fast
// engine reaches it by updating only what the changed documents touch, and
// falls back to the full rebuild when it cannot.
void lxr_index_refresh(lxr_index *index, const lxr_slot_change *changes, size_t count);
// Rebuilds in full and prepares the fast engine's state for the result.
void lxr_index_rebuild_all(lxr_index *index);

// ---- doc_terms.cc ------------------------------------------------------------------

// One distinct token of a document.
struct lxr_doc_term {
  uint64_t offset;  // of its bytes in lxr_doc_terms::bytes
  uint64_t length;
  uint64_t hash;
  uint32_t tf;      // occurrences
  uint32_t flags;   // LXR_POSTING_TITLE when one occurrence is in the title field
  uint32_t first;   // position of its first occurrence in the document's tokens
};

// A document's distinct tokens in first-occurrence order, with what their
// postings need: exactly what the rebuild counts for the document. Reused
// from one document to the next so that its buffers are allocated rarely.
struct lxr_doc_terms {
  lxr_array<char> bytes;
  lxr_array<lxr_doc_term> terms;
  lxr_array<uint32_t> table;  // 1 + index into terms; 0 marks an empty position
  uint64_t token_count = 0;
  const char *text(const lxr_doc_term &t) const { return bytes.data + t.offset; }
};

// Analyses a stored text (an unparsable one has no tokens). False when
// memory ran out.
bool lxr_doc_terms_analyze(const char *raw, uint64_t len, lxr_doc_terms *out);

// ---- term_order.cc -----------------------------------------------------------------

// Byte order of terms: memcmp over the shorter length, then shorter first.
int lxr_term_bytes_cmp(const char *a, uint64_t la, const char *b, uint64_t lb);
// Fills sorted_terms from the chains; false when memory ran out.
bool lxr_sorted_terms_build(lxr_index *index);
// Merges `added` (any order) into sorted_terms and drops every term whose
// mark has LXR_MARK_REMOVED; false (sorted_terms unchanged) when memory ran out.
bool lxr_sorted_terms_update(lxr_index *index, lxr_term **added, size_t added_count,
                             bool any_removed);

constexpr uint32_t LXR_MARK_MOVED = 1;    // first occurrence changed
constexpr uint32_t LXR_MARK_NEW = 2;      // created by this change
constexpr uint32_t LXR_MARK_REMOVED = 4;  // lost its last posting
