// The index snapshot: a file beside docs.json (LXR_SNAPSHOT_FILE) holding
// what loading that docs.json builds, so that a start whose docs.json is the
// one the snapshot was made from opens the index without parsing or
// tokenizing anything. It is a cache: made after a complete load from
// docs.json and at cleanup for an index changed since its last one, never
// needed, and ignored whenever it is absent, was made from other bytes of
// docs.json or meta.json, is of another format version, byte order or
// record layout, or fails its checksum. The index is then loaded from
// docs.json exactly as it would be without it.
//
// A snapshot of a docs.json in lexora's form describes its bytes up to the
// closing bracket. A docs.json that begins with exactly those bytes and
// continues with further documents, each with an id of its own (what
// adding documents makes of it), still opens from the snapshot: the loader
// adds those documents to it, as their add did. So a change that only
// appends leaves the snapshot in use, and the cleanup after a few added
// documents need not write it again.
//
// Layout, in the machine's byte order, each section 8-byte aligned:
//   header        lxr_snapshot_header
//   slot records  per document in slot order: raw length, id length, tokens
//   term records  per term in walk order (chains ascending, each from its
//                 head): hash, posting count, first position, length, and
//                 its rank in byte order
//   postings      every term's postings in byte order of the terms, as
//                 lxr_posting: the terms of a prefix, which a search reads
//                 together, lie together
//   block maxima  in the same order, the lxr_block_max of every block of
//                 each term of at least block_postings postings (the terms
//                 the fast engine keeps them for), so that a start makes
//                 none
//   ids           each document's id and a NUL, in slot order
//   raws          each document's stored text and a NUL, in slot order
//   term texts    each term's bytes and a NUL, in walk order
//   checksum      lxr_digest_of every byte before it
//
// The state written is the one a load builds, whatever happened since: the
// live documents numbered densely in slot order (a load drops deleted
// slots), the table of a build from scratch (the chain count of its growth
// and the chains of adding the terms in key order). A loaded snapshot's
// slots, terms, postings and block maxima point into the file's view, which
// the index borrows until it is freed; the first change of a term's
// postings copies them and its maxima.
//
// Its writing is snapshot_write.cc; the pass that reads it once at a start,
// checking every byte that needs checking, is snapshot_pass.cc; the index
// built from it is snapshot_load.cc.
#pragma once

#include <cstdint>
#include <cstring>

#include "storage/storage.h"

inline constexpr char LXR_SNAPSHOT_MAGIC[8] = {'l', 'x', 'r', 's', 'n', 'a', 'p', '\0'};
// 2: postings of eight bytes; 3: documents appended after it; 4: the digest
// of eight lanes; 5: postings in byte order of the terms; 6: block maxima.
inline constexpr uint32_t LXR_SNAPSHOT_VERSION = 6;
// Reads otherwise on another byte order.
inline constexpr uint32_t LXR_SNAPSHOT_BYTE_ORDER = 0x01020304;

struct lxr_snapshot_header {
  char magic[8];
  uint32_t version;
  uint32_t byte_order;
  uint32_t header_size;       // the sizes of the records, so that another
  uint32_t slot_record_size;  // layout of them is never read as this one
  uint32_t term_record_size;
  uint32_t posting_size;
  uint64_t covered_len;       // what it was made from: docs.json's first
  uint64_t covered_digest;    // covered_len bytes,
  uint32_t covered_is_body;   // 1 when they are all of it but its closing bracket
  uint32_t reserved;          // 0
  uint64_t meta_len;          // and meta.json
  uint64_t meta_digest;
  uint64_t file_len;
  uint32_t slot_count;
  uint32_t term_count;
  uint32_t bucket_count;
  uint32_t chains_grown;
  uint64_t total_tokens;
  uint64_t posting_count;
  uint64_t id_bytes;
  uint64_t raw_bytes;
  uint64_t text_bytes;
  uint64_t block_count;         // the block maxima's records, of
  uint32_t block_postings;      // the terms of at least this many postings
  uint32_t block_record_size;
};

struct lxr_snapshot_slot {
  uint64_t raw_len;
  uint32_t id_len;
  uint32_t token_count;
};

struct lxr_snapshot_term {
  uint64_t hash;
  uint32_t posting_count;
  uint32_t first_position;
  uint32_t length;
  uint32_t rank;  // position in byte order
};

static_assert(sizeof(lxr_snapshot_header) % 8 == 0 && sizeof(lxr_snapshot_slot) == 16 &&
              sizeof(lxr_snapshot_term) == 24 && alignof(lxr_posting) <= 8 &&
              sizeof(lxr_block_max) % alignof(lxr_posting) == 0 &&
              alignof(lxr_block_max) <= alignof(lxr_posting));

// Where each section starts, from the header's counts.
struct lxr_snapshot_layout {
  uint64_t slots, terms, postings, maxima, ids, raws, texts, checksum, end;
};

// False when the counts overflow.
inline bool lxr_snapshot_layout_of(const lxr_snapshot_header &h, lxr_snapshot_layout *out) {
  uint64_t at = sizeof(lxr_snapshot_header), size = 0;
  auto section = [&at, &size](uint64_t count, uint64_t each, uint64_t *start) {
    *start = at;
    return !__builtin_mul_overflow(count, each, &size) && !__builtin_add_overflow(at, size, &at);
  };
  uint64_t pad = 0;
  bool ok = section(h.slot_count, sizeof(lxr_snapshot_slot), &out->slots) &&
            section(h.term_count, sizeof(lxr_snapshot_term), &out->terms) &&
            section(h.posting_count, sizeof(lxr_posting), &out->postings) &&
            section(h.block_count, sizeof(lxr_block_max), &out->maxima) &&
            section((8 - at % 8) % 8, 1, &pad) && section(h.id_bytes, 1, &out->ids) &&
            section(h.raw_bytes, 1, &out->raws) && section(h.text_bytes, 1, &out->texts) &&
            section((8 - at % 8) % 8, 1, &pad) && section(8, 1, &out->checksum);
  out->end = at;
  return ok;
}

// The header of a view, when it is one this build can read: its maxima kept
// for the terms this build keeps them for.
inline bool lxr_snapshot_header_of(const lxr_file_view &view, lxr_snapshot_header *h,
                                   lxr_snapshot_layout *layout) {
  if (view.len < sizeof(lxr_snapshot_header) + 8) return false;
  std::memcpy(h, view.data, sizeof *h);
  return std::memcmp(h->magic, LXR_SNAPSHOT_MAGIC, sizeof LXR_SNAPSHOT_MAGIC) == 0 &&
         h->version == LXR_SNAPSHOT_VERSION && h->byte_order == LXR_SNAPSHOT_BYTE_ORDER &&
         h->header_size == sizeof(lxr_snapshot_header) &&
         h->slot_record_size == sizeof(lxr_snapshot_slot) &&
         h->term_record_size == sizeof(lxr_snapshot_term) &&
         h->posting_size == sizeof(lxr_posting) &&
         h->block_record_size == sizeof(lxr_block_max) &&
         h->block_postings == s_block_max_postings && h->covered_is_body <= 1 &&
         h->reserved == 0 && h->file_len == view.len && lxr_snapshot_layout_of(*h, layout) &&
         layout->end == view.len;
}

// Where each term's postings begin in the postings section, by the term's
// rank, and the section's posting count after the last: starts[n + 1] for
// n terms. False when the ranks are not each rank once, a term holds no
// posting, or the counts do not fill the section (snapshot_pass.cc).
bool lxr_snapshot_posting_starts(const lxr_file_view &view, const lxr_snapshot_header &h,
                                 const lxr_snapshot_layout &layout, uint64_t *starts);

// Where each term's block maxima begin in their section, by the term's rank
// (0 for a term without), from where its postings begin: starts[n] for n
// terms. False when they do not fill the section (snapshot_pass.cc).
bool lxr_snapshot_block_starts(const lxr_snapshot_header &h, const uint64_t *posting_starts,
                               uint64_t *starts);

// A term's postings as a load makes them: at least one, slots strictly
// ascending below `slots`, tf at least 1 (snapshot_pass.cc).
bool lxr_postings_valid(const lxr_posting *p, uint32_t count, uint32_t slots);
