// The index engine: the record of one open index with its document slots and
// id map, the tokenizer's token lists, the term dictionary with its postings,
// and the two ways of keeping the dictionary true to the stored texts.
//
// Two engines build the same dictionary. The reference rebuilds it from every
// live slot after each change; the fast engine updates only the terms a change
// touches. Which one runs is decided by the caller and passed to every entry
// point that differs (lxr_dictionary_build, lxr_dictionary_update, and the
// search's scoring); both must give the same observable results bit for bit:
// the same postings, the same chain order, the same statistics.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yyjson.h>

#include "frame/memory.h"
#include "text/text.h"

enum lxr_engine : uint8_t {
  LXR_ENGINE_FAST,       // incremental updates, expansion through sorted terms
  LXR_ENGINE_REFERENCE,  // full rebuilds, expansion by walking every term
};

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

// ---- tokenizer.cc ----------------------------------------------------------------

// The field of a token: the position of the document member it came from,
// or the title field, whose occurrences count double.
constexpr int32_t LXR_TITLE_FIELD = -1;

struct lxr_token {
  uint64_t offset;  // of its bytes in lxr_token_list::bytes
  uint32_t length;  // 1 to 255
  int32_t field;    // member position, LXR_TITLE_FIELD, or 0 for a query
};

// Tokens in text order, each a record; their bytes live in one arena, each
// token followed by a NUL.
struct lxr_token_list {
  lxr_array<char> bytes;
  lxr_array<lxr_token> items;
  size_t count() const { return items.count; }
  const char *text(size_t i) const { return bytes.data + items[i].offset; }
};

// Appends the folded tokens of `text` (may be null), each of `field`.
// False when memory ran out (the list then holds a prefix of the tokens).
[[nodiscard]] bool lxr_tokenize(const char *text, int32_t field, lxr_token_list *out);
// The same over `len` bytes, in which a zero byte separates tokens.
[[nodiscard]] bool lxr_tokenize(const char *text, uint64_t len, int32_t field,
                                lxr_token_list *out);

// ---- document_tokens.cc --------------------------------------------------------------

constexpr size_t LXR_JOIN_SIZE = 2048;  // value texts hold at most 2047 bytes

// The text a member value is tokenized from, with its length in *len: a
// string's own (all its bytes, zero bytes included), a number's "%.10g",
// "true"/"false", an array's joined text (made in `buffer`, of LXR_JOIN_SIZE
// bytes); null for null and objects.
const char *lxr_value_text(yyjson_val *value, char *buffer, uint64_t *len);
// The fields of a parsed document root, the one order in which both engines
// read a document: an object's member values in order, each with its
// position as field (the title field's with LXR_TITLE_FIELD), or an array's
// elements with field 0; nothing for any other root. Calls visit(value,
// field) for each, and stops (returning false) when visit returns false.
template <typename Visit>
bool lxr_for_each_field(yyjson_val *root, Visit &&visit) {
  if (yyjson_is_obj(root)) {
    yyjson_val *title_key = lxr_title_key(root);
    int32_t position = 0;
    yyjson_obj_iter iter = yyjson_obj_iter_with(root);
    while (yyjson_val *key = yyjson_obj_iter_next(&iter)) {
      if (!visit(yyjson_obj_iter_get_val(key), key == title_key ? LXR_TITLE_FIELD : position))
        return false;
      ++position;
    }
  } else if (yyjson_is_arr(root)) {
    yyjson_arr_iter iter = yyjson_arr_iter_with(root);
    while (yyjson_val *element = yyjson_arr_iter_next(&iter))
      if (!visit(element, 0)) return false;
  }
  return true;
}
// Appends every token of a parsed document root, field by field. False when
// memory ran out.
[[nodiscard]] bool lxr_document_tokens(yyjson_val *root, lxr_token_list *out);

// ---- index_record.cc, id_map.cc ------------------------------------------------------

// Eight bytes: the title flag shares a word with the occurrence count, so
// that a million documents' 85 million postings take a third less memory,
// snapshot and bandwidth than with a word of their own.
struct lxr_posting {
  uint32_t slot;       // document slot index
  uint32_t tf : 31;    // occurrences of the term in the document, >= 1
  uint32_t flags : 1;  // LXR_POSTING_TITLE: at least one occurrence in the title field
};
static_assert(sizeof(lxr_posting) == 8);

constexpr uint32_t LXR_POSTING_TITLE = 1;
// The largest occurrence count a posting holds; counting stops there (a
// document would need two billion occurrences of one term to reach it).
constexpr uint32_t LXR_TF_MAX = (1u << 31) - 1;

// REQUIRES: 1 <= tf <= LXR_TF_MAX, flags 0 or LXR_POSTING_TITLE.
inline lxr_posting lxr_posting_of(uint32_t slot, uint32_t tf, uint32_t flags) {
  lxr_posting p;
  p.slot = slot;
  p.tf = tf & LXR_TF_MAX;
  p.flags = flags & LXR_POSTING_TITLE;
  return p;
}

// Where a term's record and postings live (lxr_term::storage). A term made
// by a change owns one allocation holding the record and its text, and its
// posting array. A term of a build from scratch lives in a block of many
// (the record, room for its first posting, its text), and a term adopted
// from a snapshot in a block of records that read their texts and postings
// from the snapshot's view (lxr_borrowed), as its block maxima do. Before
// postings or maxima that are not the term's own change, they are copied
// into an array of its own.
constexpr uint8_t LXR_TERM_IN_BLOCK = 1;           // the record is in index->term_blocks
constexpr uint8_t LXR_TERM_POSTINGS_BORROWED = 2;  // postings not owned: in a block or the view
constexpr uint8_t LXR_TERM_MAXIMA_BORROWED = 4;    // block maxima not owned: in the view

// What the postings of one block of a term hold at most: per title flag the
// highest term frequency (0 when none has the flag; LXR_BLOCK_TF_MAX stands
// for that many or more), the least length of the documents of the postings
// with that frequency, and the highest frequency below it (0 when none); and
// the block's first slot. Kept by the fast engine for terms with many
// postings, so that a search can tell that a block cannot reach its best
// hits without reading the block. The highest frequency is most often that
// of a long document: its own length, rather than the least of the block,
// keeps the bound near the block's best contribution.
constexpr uint32_t LXR_BLOCK_POSTINGS = 32;
// Blocks of LXR_BLOCK_POSTINGS that `postings` postings fill, the last one
// perhaps in part.
inline uint32_t lxr_block_count(uint32_t postings) {
  return (postings + LXR_BLOCK_POSTINGS - 1) / LXR_BLOCK_POSTINGS;
}
constexpr uint16_t LXR_BLOCK_TF_MAX = 0xFFFF;
struct lxr_block_max {
  uint16_t title_tf;
  uint16_t plain_tf;
  uint32_t first_slot;
  // The least length of the postings at title_tf when it is at least
  // LXR_BLOCK_LENGTH_TF, as lxr_block_length gives it; 0 otherwise (not
  // known).
  uint16_t title_top_length;
  uint16_t plain_top_length;
  uint16_t title_next_tf;  // highest title tf below title_tf
  uint16_t plain_next_tf;
};
// The lowest highest frequency whose least length the block maxima keep.
// Below it the postings at the highest frequency are most of the block's,
// and the least length of the slots' ranges bounds them about as well as
// their own would: the lengths are then not read (a load reads one for each
// posting at a kept highest frequency).
constexpr uint32_t LXR_BLOCK_LENGTH_TF = 3;
// A document's length as the block maxima hold it: the length its postings
// are scored with (an empty document counts one token), cut to 16 bits,
// which never makes it longer than it is.
inline uint16_t lxr_block_length(uint64_t token_count) {
  return token_count == 0 ? 1 : token_count < 0xFFFF ? static_cast<uint16_t>(token_count) : 0xFFFF;
}
// The maxima of postings [from, end), each document's length from
// length(slot) as lxr_block_length gives it.
template <typename Length>
lxr_block_max lxr_block_max_of(const lxr_posting *p, uint32_t from, uint32_t end,
                               Length &&length);

struct lxr_term {
  uint64_t hash;                // lxr_hash of text
  const char *text;             // the term's bytes, NUL-terminated and holding no
                                // other zero byte; after the record, or in the
                                // borrowed view
  uint64_t length;              // 1 to 255
  lxr_posting *postings;        // strictly ascending slots
  uint32_t posting_count;       // the term's document frequency
  uint32_t posting_capacity;    // of an owned array: 0 while absent, then 8, 16, ...;
                                // of a borrowed one: posting_count
  lxr_term *next;               // next term of the same chain
  uint32_t first_slot;          // postings[0].slot, kept here so that ordering the
                                // terms by key reads no posting
  uint32_t first_position;      // position of the term's first occurrence in the
                                // tokens of that slot's document: with first_slot,
                                // the key of the chain order
  uint32_t mark;                // scratch of an incremental change, 0 between changes
  uint8_t storage;              // LXR_TERM_IN_BLOCK, LXR_TERM_POSTINGS_BORROWED,
                                // LXR_TERM_MAXIMA_BORROWED
  lxr_block_max *block_max;     // one per LXR_BLOCK_POSTINGS postings, owned or in
                                // the borrowed view, or null; when present, true
                                // for the postings as they are (block_max.cc)
};

// A term in the byte order with its head beside it (its first eight bytes,
// lxr_head_of), which decides most comparisons: a search of the order then
// rarely reads the scattered term records.
struct lxr_sorted_term {
  uint64_t head;
  lxr_term *term;
};

constexpr uint64_t LXR_HEAD_BYTES = 8;

// One document slot. Life cycle: vacant (index >= slot_count, all zero) ->
// live (id and raw present) <-> deleted (live 0, id and raw absent). A slot is
// never vacated again and never given to another id. Its texts are owned, or
// borrowed from the index's view of a snapshot (lxr_index_release_text tells
// the two apart).
struct lxr_doc {
  char *id;              // absent while deleted
  char *raw;             // stored JSON text, NUL-terminated; absent while deleted
  uint64_t raw_len;      // byte length of raw; 0 while deleted
  uint64_t token_count;  // tokens at the last rebuild; 0 if deleted/unparsable
  int32_t live;          // 1 while the slot holds a document
  uint8_t raw_form;      // LXR_RAW_FORM_*: what a search found out about raw,
                         // UNKNOWN again whenever raw changes
};

// Whether a stored text is, byte for byte, what the search result's writer
// writes for its parsed value: a hit then puts the stored text itself into
// the result instead of parsing and writing it again. Texts the serializer
// made for the same values hold reals and some integers in a form of their
// own, and a docs.json written elsewhere may hold any form, so it is found
// out per text, at its first hit.
constexpr uint8_t LXR_RAW_FORM_UNKNOWN = 0;
constexpr uint8_t LXR_RAW_FORM_WRITTEN = 1;  // the writer's bytes exactly
constexpr uint8_t LXR_RAW_FORM_OTHER = 2;    // other bytes, or no JSON at all

constexpr uint32_t LXR_NO_SLOT = 0xFFFFFFFFu;
constexpr size_t LXR_MAX_INDEX_NAME = 255;

// Memory holding the records of many terms (of a build from scratch, or
// adopted from a snapshot), owned by the index and freed with the last of
// its terms: a term in a block is never freed alone.
struct lxr_term_block {
  lxr_term_block *next;  // the index's other blocks
  size_t size;           // bytes allocated, this header included
};

// Memory an index reads but did not allocate: the view of the snapshot it
// was loaded from. Slot texts, id map keys, term texts and postings may
// point into [begin, end); the view is released with the index (through
// `release`, which the room that made it provides).
struct lxr_borrowed {
  const char *begin;
  const char *end;
  void *owner;
  void (*release)(void *owner);
};

// What the index's files hold, as far as the index knows: the digests
// (lxr_digest_of) of the docs.json and meta.json that its memory state was
// last read from or written to, and whether the snapshot beside them
// describes that state. Kept by storage; never observable.
struct lxr_file_state {
  uint64_t docs_len;
  uint64_t docs_digest;
  uint64_t meta_len;
  uint64_t meta_digest;
  // docs.json's bytes before its closing bracket, where documents appended
  // later begin; body_len is 0 when unknown (a file not in the form lexora
  // writes).
  uint64_t body_len;
  uint64_t body_digest;
  // The snapshot file describes docs.json's first snapshot_len bytes (of
  // digest snapshot_digest). It serves while those bytes stay as they are:
  // every document after them was appended with an id of its own, and a
  // start adds them to what the snapshot holds.
  uint64_t snapshot_len;
  uint64_t snapshot_digest;
  bool known;             // memory holds exactly the docs.json of docs_digest
  bool meta_known;        // meta.json holds the bytes of meta_digest
  bool snapshot_serves;   // the snapshot file describes a beginning of docs.json, as above
  bool snapshot_current;  // ... and all of it: the snapshot describes this state
};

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
  uint64_t *id_map_hashes;   // lxr_hash of the id at the same position: a probe
                             // passes other ids without reading their texts
  uint32_t id_map_count;     // ids in the map
  uint64_t total_tokens;     // sum of token_count over all slots
  uint32_t live_count;       // live slots

  // State of the fast engine; derived from the above, never stored.
  bool chains_grown;         // the table grew during the last full build, so the
                             // chains are not in plain first-occurrence order
  bool fast_ready;           // the dictionary is complete and sorted_terms lists
                             // exactly its terms: a base the fast engine updates
  bool dictionary_complete;  // the dictionary describes every live slot; false
                             // after a build ran short of memory, until the
                             // next build succeeds (a search builds first)
  lxr_sorted_term *sorted_terms;  // every term in byte order, with its head
                                  // (owned array)
  uint32_t sorted_count;
  uint32_t sorted_capacity;
  uint32_t *pair_starts;     // per value v of two leading bytes (and 65,536 for
                             // the end): the first position in sorted_terms
                             // whose term's first two bytes are at least v;
                             // made with sorted_terms when they hold at least
                             // s_pair_table_terms terms, null otherwise
  uint8_t *head_runs;        // owned, or null (lxr_order_tables_make): per
                             // position p of sorted_terms, how many
                             // leading bytes (at most eight) p's head shares
                             // with the next one's, 0 at the last; then per
                             // block of LXR_RUN_BLOCK positions their least
                             // (lxr_head_runs_of)
  uint32_t *quad_keys;       // in head_runs's block, null with it: the
                             // distinct first four bytes of the sorted
                             // terms (big-endian, zero past a shorter term),
                             // ascending, quad_count of them
  uint32_t *quad_starts;     // per quad its first position in sorted_terms,
                             // then sorted_count
  uint32_t quad_count;
  double *scores;            // the fast engine's search scratch (search/scratch.cc):
                             // per-slot scores, zero between searches, then
                             // its table of BM25 length ratios
  uint32_t scores_capacity;
  void *search_buffer;       // the fast engine's memory reused from one search to
                             // the next, whatever it holds (search/scratch.cc)
  uint64_t search_buffer_bytes;
  void *hit_bitmaps;         // the fast engine's bitmaps of the slots of terms with
                             // many postings, kept for the counts of the searches
                             // to come (search/hit_count.cc); one block, dropped
                             // by every change of a slot or of the dictionary
  void *block_factors;       // the fast engine's factors of the block ceilings of
                             // terms searched, kept for the searches to come
                             // (search/block_bounds.cc); dropped with hit_bitmaps
  double *slot_lengths;      // per slot: its length for the ranking (token_count,
                             // 1 when 0), or -1 while not live; made by the
                             // first search, kept by every change, dropped
                             // when it cannot grow. Dense, so that scoring a
                             // posting does not touch the slot record.
  double *least_lengths;     // per LXR_LENGTH_RANGE slots from slot 0: at most
                             // the least length of a live slot among them
                             // (infinity when none was seen), present exactly
                             // while slot_lengths is: what lets a search judge
                             // a run of postings without reading their lengths
  uint16_t *short_lengths;   // per slot: its length when below LXR_SHORT_LENGTH_MAX,
                             // LXR_SHORT_LENGTH_MAX for a longer one, 0 while not
                             // live; present exactly while slot_lengths is: a
                             // quarter of its size, so that scattered reads of
                             // lengths touch fewer lines
  uint8_t *tiny_lengths;     // the same in a byte: LXR_TINY_LENGTH_MAX stands
                             // for that length or more (short_lengths holds
                             // it); present exactly while slot_lengths is

  lxr_borrowed borrowed;     // the snapshot view texts and postings may point into
  lxr_term_block *term_blocks;  // owned blocks of term records, or null
  uint32_t block_terms;      // terms in those blocks not yet released
  lxr_file_state files;
};

// One slot changed by a call: what it held before, so that the dictionary can
// be brought up to date and, when the call fails, the slot put back exactly.
struct lxr_slot_change {
  uint32_t slot;
  const char *old_raw;  // the text it held before (the change's, owned), or null
  uint64_t old_len;
  bool appended;        // the call made the slot (it was vacant)
  bool was_live;        // it held a document before
  char *old_id;         // the id a delete took from it (owned), or null
};

// Why `name` cannot be an index name, or null when it can: it names the
// index's directory, so it must not be empty, contain '/' or be "." or "..";
// it is kept whole and written to the index list, so it must hold at most
// 255 bytes of valid UTF-8.
const char *lxr_index_name_problem(const char *name);
// REQUIRES: name non-null. A null primary_key selects "id".
// Null on failure with "oom: index", "oom: buckets" or "oom: docs".
lxr_index *lxr_index_new(const char *name, const char *primary_key);
void lxr_index_free(lxr_index *index);
// True when `p` lies in the view the index borrows.
inline bool lxr_index_borrows(const lxr_index *index, const void *p) {
  const char *c = static_cast<const char *>(p);
  return c != nullptr && c >= index->borrowed.begin && c < index->borrowed.end;
}
// Releases a slot text or id map key of the index: frees an owned one; a
// borrowed one goes with the view.
void lxr_index_release_text(const lxr_index *index, const char *text);
// Writes {"name":"<name>","primary_key":"<key>, both escaped, the key's
// string left open: the common start of meta.json and of the statistics.
// Returns the length, at most LXR_IDENTITY_JSON_MAX.
constexpr size_t LXR_IDENTITY_JSON_MAX = 32 + 6 * (255 + 127);
size_t lxr_index_identity_json(const lxr_index *index, char *out);
// Adds a new document slot for an unknown id, or replaces the stored text of
// the id's slot (bringing a deleted document back). Copies both texts.
// Reports "oom: docs" (or "oom: document '%s'") and returns false, changing
// nothing, on failure.
bool lxr_index_add_raw_doc(lxr_index *index, const char *id, const char *raw);

uint32_t lxr_id_map_find(const lxr_index *index, const char *id);
// Grows the map ahead so that `extra` more ids fit within its load limit.
[[nodiscard]] bool lxr_id_map_reserve(lxr_index *index, uint64_t extra);
// Inserts an owned key; false (key still the caller's) when no position is free.
// REQUIRES: the id is not in the map.
bool lxr_id_map_insert_owned(lxr_index *index, char *key, uint32_t slot);
// Takes an id out of the map (its key is freed), closing the gap so that
// every probe still ends at an empty position. Only the undo of a failed
// call removes ids: otherwise entries stay for good.
void lxr_id_map_remove(lxr_index *index, const char *id);

// Adds a live document whose texts the index borrows, with the token count
// of its dictionary. Its id, of `id_len` bytes, is the id map's key too: one
// text for both, which only a borrowed text can be. False when the id is in
// the map already; nothing changes then.
// `hash` is lxr_hash of the id.
// REQUIRES: room made by lxr_index_reserve; strlen(id) == id_len.
bool lxr_index_adopt_doc(lxr_index *index, char *id, uint64_t id_len, uint64_t hash,
                         char *raw, uint64_t raw_len, uint64_t token_count);
// Asks for the id map positions where an id of this lxr_hash is placed, ahead
// of its adoption: a run of adoptions then overlaps its cache misses.
void lxr_id_map_prefetch(const lxr_index *index, uint64_t hash);

// Counts the ids of a batch that the index does not know yet, each once, and
// marks in `first` the batch positions whose id the batch names for the first
// time. False when memory ran out.
bool lxr_index_count_new_ids(const lxr_index *index, char *const *ids, size_t count,
                             uint64_t *new_ids, bool *first);
// Makes room for `new_slots` more slots and `new_ids` more ids, so that that
// many lxr_index_put_doc calls cannot fail. False with "oom: docs" otherwise;
// the record is then unchanged in content.
[[nodiscard]] bool lxr_index_reserve(lxr_index *index, uint64_t new_slots,
                                     uint64_t new_ids);
// Adds or replaces one document, taking ownership of all three texts
// (`slot_id` and `map_id` are two copies of the id). Returns the slot, and in
// *change what it held before (the old text is the caller's now).
// REQUIRES: room made by lxr_index_reserve for a new id.
uint32_t lxr_index_put_doc(lxr_index *index, char *slot_id, char *map_id, char *raw,
                           uint64_t raw_len, lxr_slot_change *change);
// Empties a slot, moving its id and text into *change (the caller's now).
void lxr_index_clear_slot(lxr_index *index, uint32_t slot, lxr_slot_change *change);
// Puts the slots of `changes` back as they were before the call, in reverse
// order: a slot the call appended is vacated again (its id leaves the id
// map), a document it brought back is deleted again, a replaced one gets its
// old text, a deleted one its id and text. Each change's old_raw then holds
// the text the slot held during the call, so that the same list brings the
// dictionary back too. Cannot fail.
void lxr_index_revert(lxr_index *index, lxr_slot_change *changes, size_t count);
// Releases the texts that changes hold (lxr_index_release_text).
void lxr_slot_changes_release(const lxr_index *index, lxr_slot_change *changes,
                              size_t count);
// Slots per entry of least_lengths.
constexpr uint32_t LXR_LENGTH_RANGE = 64;
// The short length that stands for this length or more (slot_lengths holds it).
constexpr uint16_t LXR_SHORT_LENGTH_MAX = 0xFFFF;
// The tiny length that stands for this length or more (short_lengths holds it).
constexpr uint8_t LXR_TINY_LENGTH_MAX = 0xFF;
// Brings slot_lengths (when present, with short_lengths) up to date for one
// slot, or for all. One slot only lowers its range's least length, which
// stays a lower bound when a slot dies or grows; all make every range's
// exact.
void lxr_slot_length_update(lxr_index *index, uint32_t slot);
void lxr_slot_lengths_refill(lxr_index *index);
// Makes slot_lengths present and current; false when memory ran out.
bool lxr_slot_lengths_ready(lxr_index *index);
// Makes slot_lengths, least_lengths and short_lengths, which covered `before`
// slots, cover `capacity` (the ranges added hold infinity). False when memory
// ran out: any of them may then have moved and grown, and the caller drops
// them all.
bool lxr_slot_lengths_grow(lxr_index *index, uint32_t before, uint32_t capacity);
// Frees the derived arrays; the next search makes them again.
void lxr_slot_lengths_drop(lxr_index *index);
// Frees the search's kept bitmaps of terms' slots, which describe the slots
// and postings as they were; the searches to come make them again.
void lxr_hit_bitmaps_drop(lxr_index *index);
// Frees all that searches keep for those to come (the bitmaps, the blocks'
// ceiling factors): every change of a slot or of the dictionary calls it.
void lxr_search_keeps_drop(lxr_index *index);

// ---- block_max.cc ------------------------------------------------------------------
//
// The fast engine gives every term with at least s_block_max_postings
// postings its block maxima, and keeps them true through every change of the
// term's postings; a term without them (too few postings, or no memory) is
// read whole by a search, which gives the same results.
extern uint32_t s_block_max_postings;
// Makes the term's block maxima when it has enough postings (dropping stale
// ones), from the lengths of `slots`. False when memory ran out; the term has
// none then.
bool lxr_block_max_make(lxr_term *term, const lxr_doc *slots);
// Room for the block maxima of a term of `postings` postings (the caller's,
// lxr_free), or null when it has too few for them or memory ran out.
lxr_block_max *lxr_block_max_alloc(uint32_t postings);
// After the postings from position `at` on changed (inserted, removed or
// appended), the count having been `before`: brings the maxima up to date,
// makes them when the term has just come to enough postings, or drops them
// when memory ran out.
// REQUIRES: the lengths of `slots` are those of the documents the postings
// now describe (a slot's new length is set before its new postings go in).
void lxr_block_max_changed(lxr_term *term, uint32_t at, uint32_t before, const lxr_doc *slots);
// Whether the term's block maxima (when present) describe its postings and
// the lengths of `slots`: the checks' test of the invariant.
bool lxr_block_max_holds(const lxr_term *term, const lxr_doc *slots);

template <typename Length>
lxr_block_max lxr_block_max_of(const lxr_posting *p, uint32_t from, uint32_t end,
                               Length &&length) {
  uint32_t top[2] = {0, 0};
  for (uint32_t i = from; i < end; ++i) {
    uint32_t tf = p[i].tf < LXR_BLOCK_TF_MAX ? p[i].tf : LXR_BLOCK_TF_MAX;
    uint32_t f = p[i].flags & LXR_POSTING_TITLE;
    if (tf > top[f]) top[f] = tf;
  }
  uint32_t top_length[2] = {0, 0}, next[2] = {0, 0};
  for (uint32_t i = from; i < end; ++i) {
    uint32_t tf = p[i].tf < LXR_BLOCK_TF_MAX ? p[i].tf : LXR_BLOCK_TF_MAX;
    uint32_t f = p[i].flags & LXR_POSTING_TITLE;
    if (tf == top[f]) {
      if (tf < LXR_BLOCK_LENGTH_TF) continue;
      uint32_t l = length(p[i].slot);
      if (top_length[f] == 0 || l < top_length[f]) top_length[f] = l;
    } else if (tf > next[f]) {
      next[f] = tf;
    }
  }
  lxr_block_max m;
  m.title_tf = static_cast<uint16_t>(top[1]);
  m.plain_tf = static_cast<uint16_t>(top[0]);
  m.first_slot = p[from].slot;
  m.title_top_length = static_cast<uint16_t>(top_length[1]);
  m.plain_top_length = static_cast<uint16_t>(top_length[0]);
  m.title_next_tf = static_cast<uint16_t>(next[1]);
  m.plain_next_tf = static_cast<uint16_t>(next[0]);
  return m;
}

// ---- term_dict.cc ------------------------------------------------------------------
//
// The chained term table. Its chain order is observable (expansion walks it,
// and the walk fixes the order of floating-point sums), so each rule that
// shapes it is written once here: a term joins its chain at the head
// (lxr_chain_push); the table doubles when one more term would take it past
// three quarters of its chains (lxr_terms_over_load), re-linking the old
// chains in ascending number, each from its head (lxr_terms_grow).

lxr_term *lxr_term_find(const lxr_index *index, const char *text,
                        uint64_t length, uint64_t hash);
// A new term, in no chain and with no postings; null when memory ran out.
// One allocation holds the record and its text.
lxr_term *lxr_term_new(const char *text, uint64_t length, uint64_t hash);
// Releases a term taken out of the chains, with its postings; a term of the
// index's term block frees the block with the last of its terms.
void lxr_term_release(lxr_index *index, lxr_term *term);
// True when a table of `buckets` chains holding `terms` terms is past its load.
inline bool lxr_terms_over_load(uint64_t terms, uint32_t buckets) {
  return terms > static_cast<uint64_t>(buckets) * 3 / 4;
}
// Doubles the chain count when one more term would put the table over its
// load. False when that growth could not be had (the table is unchanged and
// still usable, only fuller).
bool lxr_terms_grow_for_one_more(lxr_index *index);
// Doubles the chain count, re-linking every term by the table's rule;
// false (table unchanged) when the larger array cannot be had.
bool lxr_terms_grow(lxr_index *index);
// Pushes `term` onto the head of its chain and counts it.
void lxr_chain_push(lxr_index *index, lxr_term *term);
// The dictionary's one way to add a term: the growth test, then the push.
// Null with "oom: term" when the term cannot be allocated; a failed growth
// is reported through *grown_ok (when given) and the term is still added.
// REQUIRES: lxr_term_find found no such term.
lxr_term *lxr_term_add(lxr_index *index, const char *text, uint64_t length,
                       uint64_t hash, bool *grown_ok = nullptr);
// Makes room for one more posting (8, then doubling; a borrowed array is
// copied into an owned one with that room). False when memory ran out; the
// postings are unchanged.
[[nodiscard]] bool lxr_postings_room(lxr_term *term);
// Makes the postings the term's own, so that they can be changed in place:
// a borrowed array is copied into an owned one of its exact size. False
// when memory ran out; the postings are unchanged.
[[nodiscard]] bool lxr_postings_own(lxr_term *term);
// Counts one occurrence of the term in `slot` (the slots come in ascending
// order); `position` is the occurrence's index in the document's tokens,
// which becomes the term's first_position when it makes the first posting.
// False when memory ran out and the occurrence could not be counted.
[[nodiscard]] bool lxr_term_add_occurrence(lxr_term *term, uint32_t slot, bool in_title,
                                           uint32_t position = 0);
void lxr_terms_clear(lxr_index *index);
// The walk order of the chains that a build from scratch makes of `n` terms
// added in key order, given their hashes in that order: a table of 1024
// chains growing by the table's rule, each term pushed onto its chain's
// head. Writes the key positions of the terms in walk order into `order`
// and the final chain count into *bucket_count. False when memory ran out.
bool lxr_terms_fresh_layout(const uint64_t *hashes, uint32_t n, uint32_t *order,
                            uint32_t *bucket_count);
// The chain count that a build from scratch of `n` terms ends with.
uint32_t lxr_terms_fresh_bucket_count(uint32_t n);
// A block of `size` bytes (the header's included) for term records, owned by
// the index; null when memory ran out. Each term placed in it counts in
// block_terms.
lxr_term_block *lxr_term_block_new(lxr_index *index, size_t size);
// Makes the `n` terms of `terms` (in walk order, in a block of the index)
// the index's dictionary in a table of `bucket_count` chains, each chain's
// terms in the order given. The dictionary must be empty. False, with
// nothing changed, when memory ran out or the order is not a walk order of
// that table.
bool lxr_terms_adopt(lxr_index *index, lxr_term *terms, uint32_t n, uint32_t bucket_count);

// ---- rebuild_reference.cc ----------------------------------------------------------

// The reference engine's rebuild: empties the dictionary and fills it again
// from every live slot, in slot order, each document's tokens in order. False
// when memory ran out; the dictionary then misses occurrences (it is not a
// base the fast engine can update) until the next complete build.
bool lxr_dictionary_rebuild_reference(lxr_index *index);

// ---- distinct_terms.cc ----------------------------------------------------------------

// One distinct token of a document.
struct lxr_distinct_term {
  uint64_t offset;  // of its bytes in lxr_distinct_terms::bytes
  uint64_t length;
  uint64_t hash;
  uint32_t tf;      // occurrences
  uint32_t flags;   // LXR_POSTING_TITLE when one occurrence is in the title field
  uint32_t first;   // position of its first occurrence in the document's tokens
};

// A document's distinct tokens in first-occurrence order, with what their
// postings need: exactly what the reference rebuild counts for the document.
// Reused from one document to the next so that its buffers are allocated
// rarely.
struct lxr_distinct_terms {
  lxr_array<char> bytes;  // each term's bytes, readable for at least 16 from its offset
  lxr_array<lxr_distinct_term> terms;
  lxr_array<uint32_t> table;  // 1 + index into terms; 0 marks an empty position
  uint64_t token_count = 0;
  const char *text(const lxr_distinct_term &t) const { return bytes.data + t.offset; }
};

// Analyses a stored text (an unparsable one has no tokens) into `out`. False
// when memory ran out.
bool lxr_distinct_terms_of(const char *raw, uint64_t len, lxr_distinct_terms *out);
// The distinct token of the analysed document equal to the given bytes, or null.
const lxr_distinct_term *lxr_distinct_terms_find(const lxr_distinct_terms &doc,
                                                 const char *text, uint64_t length,
                                                 uint64_t hash);

// ---- dictionary.cc ---------------------------------------------------------------------

// Builds the dictionary from scratch from every live slot. False when memory
// ran out; the dictionary may then miss occurrences until the next build.
bool lxr_dictionary_build(lxr_index *index, lxr_engine engine);
// Brings the dictionary up to date after the slots in `changes` (each listed
// once) changed. The result is exactly what the reference rebuild gives; the
// fast engine reaches it by updating only what the changed documents touch,
// and builds from scratch when it cannot. False when memory ran out, as for
// lxr_dictionary_build.
bool lxr_dictionary_update(lxr_index *index, lxr_engine engine,
                           const lxr_slot_change *changes, size_t count);
// The same for documents that a start found after what the snapshot holds,
// ending with the chains a load of every document links
// (lxr_chains_as_loaded).
// REQUIRES: the chains are as a load of the slots before the change links them.
bool lxr_dictionary_update_as_loaded(lxr_index *index, lxr_engine engine,
                                     const lxr_slot_change *changes, size_t count);

// ---- fast_update.cc -----------------------------------------------------------------------

// The fast engine's update: removes the changed slots' old postings, adds
// their new ones, re-places the terms whose first occurrence moved. False
// when it could not finish (memory, or a dictionary that does not describe
// the old texts); the caller then builds from scratch.
// REQUIRES: index->fast_ready.
// How a change leaves the chains: as the rebuild of a change links them (the
// table keeps its size), or as a load of every document does (from 1,024
// chains; the chains before the change must be a load's).
enum lxr_chain_rule { LXR_CHAINS_AS_CHANGED, LXR_CHAINS_AS_LOADED };
bool lxr_fast_update(lxr_index *index, const lxr_slot_change *changes, size_t count,
                     lxr_chain_rule rule);
// Links the chains as a new record's build does: from 1024 chains, growing
// as the terms are pushed in key order. A change keeps the table's size, a
// load starts it afresh, so an index that a start opened from its snapshot
// and then brought up to date with documents added after it must end with
// this. False when memory ran out (every term still linked, the layout
// another).
bool lxr_chains_as_loaded(lxr_index *index);

// ---- fast_build.cc ------------------------------------------------------------------------

// The fast engine's build from scratch of every live slot: exactly the
// reference rebuild's dictionary, with sorted_terms. False when it could not
// finish (memory); the caller then builds the reference's way.
bool lxr_fast_build(lxr_index *index);

// ---- term_order.cc ----------------------------------------------------------------------

// Byte order of terms: memcmp over the shorter length, then shorter first.
int lxr_term_bytes_cmp(const char *a, uint64_t la, const char *b, uint64_t lb);
// A text's first eight bytes (zeros after a shorter one's last), the first
// the most significant, so that heads order as those bytes: since no term
// holds a zero byte, terms of different heads compare as their heads, and a
// head with a zero byte is a whole term.
uint64_t lxr_head_of(const char *text, uint64_t length);
// How many leading bytes two heads share (8 when they are equal).
inline uint64_t lxr_heads_shared(uint64_t a, uint64_t b) {
  uint64_t x = a ^ b;
  return x == 0 ? LXR_HEAD_BYTES : static_cast<uint64_t>(__builtin_clzll(x)) / 8;
}
inline lxr_sorted_term lxr_sorted_entry(lxr_term *term) {
  return {lxr_head_of(term->text, term->length), term};
}
// Grows sorted_terms to hold `needed` entries (doubling, at least 16); false
// when memory ran out, and then the capacity is unchanged.
bool lxr_sorted_terms_reserve(lxr_index *index, uint64_t needed);
// Fills sorted_terms from the chains; false when memory ran out.
bool lxr_sorted_terms_build(lxr_index *index);
// Sorts entries into byte order (in place: it cannot fail).
void lxr_sorted_terms_sort(lxr_sorted_term *entries, size_t n);
// Merges `added` (any order) into sorted_terms and drops every term whose
// mark has LXR_MARK_REMOVED; false (sorted_terms unchanged) when memory ran out.
bool lxr_sorted_terms_update(lxr_index *index, lxr_term **added, size_t added_count,
                             bool any_removed);
// Tables of the byte order that the expansions read instead of searching
// the sorted terms, which may have left the cache. Make fills them from
// sorted_terms, each for sorted terms of at least its threshold (a search in
// fewer stays within the cache anyway), and leaves one null when memory ran
// out (the expansions then do without it); drop frees them, and every
// change of sorted_terms does.
//
// The starts of the leading byte pairs say where a run of terms sharing
// their first one or two bytes ends, and bound the search of a longer
// prefix's run: 256 KB, from s_pair_table_terms terms on.
extern uint32_t s_pair_table_terms;
constexpr uint32_t LXR_PAIR_VALUES = 65536;
void lxr_order_tables_make(lxr_index *index);
void lxr_order_tables_drop(lxr_index *index);
// The head runs (and the quads, in the same block) from s_run_table_terms
// terms on: about nine bytes a term at most.
extern uint32_t s_run_table_terms;
// The head runs say where a run of terms sharing their first one to eight
// bytes ends, or where its next sub-run begins, by scanning one byte per
// term (and one per block of LXR_RUN_BLOCK terms). Both arrays are padded
// with zeros, the positions to a multiple of LXR_RUN_BLOCK and the blocks to
// a multiple of 16, so that they are read sixteen bytes at a time; the last
// position's zero ends every scan.
constexpr uint32_t LXR_RUN_BLOCK = 64;
constexpr uint64_t LXR_QUAD_BYTES = 4;
inline uint32_t lxr_quad_of(uint64_t head) { return static_cast<uint32_t>(head >> 32); }
struct lxr_head_runs_view {
  const uint8_t *shared;  // per position
  const uint8_t *least;   // per block
};
inline uint64_t lxr_head_run_positions(uint32_t n) {
  return (static_cast<uint64_t>(n) + LXR_RUN_BLOCK - 1) / LXR_RUN_BLOCK * LXR_RUN_BLOCK;
}
inline uint64_t lxr_head_run_blocks(uint32_t n) {
  return (lxr_head_run_positions(n) / LXR_RUN_BLOCK + 15) / 16 * 16;
}
inline lxr_head_runs_view lxr_head_runs_of(const lxr_index *index) {
  if (index->head_runs == nullptr) return {nullptr, nullptr};
  return {index->head_runs, index->head_runs + lxr_head_run_positions(index->sorted_count)};
}

constexpr uint32_t LXR_MARK_MOVED = 1;    // first occurrence changed
constexpr uint32_t LXR_MARK_NEW = 2;      // created by this change
constexpr uint32_t LXR_MARK_REMOVED = 4;  // lost its last posting
constexpr uint32_t LXR_MARK_FIRST_UNKNOWN = 8;  // first_position not yet read from the
                                                // document of its new first posting
