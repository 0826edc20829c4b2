// The index made from a snapshot that its pass found whole (its layout:
// snapshot_format.h). Every count, offset and slot is checked before use;
// the record then borrows the mapped file until it is freed.
#include <cstring>

#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "storage/snapshot_format.h"
#include "storage/storage.h"

namespace {

// What an index borrows: the view, and where in it the postings lie, which
// a change copies from.
struct lxr_snapshot_owner {
  lxr_file_view view;
  uint64_t postings, postings_len;
};

void lxr_snapshot_release(void *owner) {
  auto o = static_cast<lxr_snapshot_owner *>(owner);
  lxr_unmap_file(&o->view);
  lxr_free(o);
}

enum lxr_build_result { LXR_BUILT, LXR_BUILD_INVALID, LXR_BUILD_SHORT };

// How many terms ahead the snapshot's build asks for a term's entry in the
// byte order.
constexpr uint32_t kRankAhead = 16;

// lxr_head_of in one load: a text's first eight bytes (fewer, zeros after
// them, for a shorter one), the first the most significant.
// REQUIRES: eight bytes readable at `text` (the snapshot's texts are
// followed by at least the checksum).
inline uint64_t lxr_text_head(const char *text, uint64_t length) {
  uint64_t w;
  std::memcpy(&w, text, sizeof w);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  w = __builtin_bswap64(w);  // the first byte the most significant
#endif
  return length >= LXR_HEAD_BYTES ? w : w & ~(~0ULL >> (8 * length));
}

// Fills the new index from the view: slots and id map, terms, chains and
// sorted terms. Every count, offset and slot is checked before it is used,
// so that no file, whatever its bytes, makes the index point outside it,
// and what the record's structure promises is checked too (texts without
// zero bytes, each term's hash, chains and byte order, ascending postings of
// live slots); what a checksum made right cannot prove is that postings
// describe the texts (a change that finds otherwise builds from scratch).
// `zeros` is the count of zero bytes in the texts: each text is checked to
// end in one, and all of them to fill their sections exactly, so exactly
// one per text means that none holds another. Until that last check nothing
// relies on it: an id, a stored text or a term text is read within its
// recorded length, and a build that fails is thrown away.
lxr_build_result lxr_snapshot_build(lxr_index *index, const lxr_file_view &view,
                                    const lxr_snapshot_header &h,
                                    const lxr_snapshot_layout &layout, uint64_t zeros,
                                    const lxr_snapshot_file &pass) {
  const char *base = view.data;
  const uint32_t slots = h.slot_count, n = h.term_count;
  if (!lxr_index_reserve(index, slots, slots)) return LXR_BUILD_SHORT;
  auto slot_records = reinterpret_cast<const lxr_snapshot_slot *>(base + layout.slots);
  const char *ids = base + layout.ids, *raws = base + layout.raws;
  uint64_t id_at = 0, raw_at = 0, tokens = 0;
  // In runs: the id map positions of a run are asked for before its
  // documents are placed, so that their misses overlap.
  constexpr uint32_t kRun = 16;
  struct pending {
    char *id, *raw;
    uint64_t hash;
  } run[kRun];
  // The stored texts' last bytes were checked by the pass that read the
  // file (lxr_snapshot_pass), not here: that would read a page of every one.
  for (uint32_t first = 0; first < slots; first += kRun) {
    uint32_t count = slots - first < kRun ? slots - first : kRun;
    for (uint32_t k = 0; k < count; ++k) {
      const lxr_snapshot_slot &rec = slot_records[first + k];
      if (rec.id_len >= h.id_bytes - id_at || rec.raw_len >= h.raw_bytes - raw_at)
        return LXR_BUILD_INVALID;
      char *id = const_cast<char *>(ids + id_at);
      char *raw = const_cast<char *>(raws + raw_at);
      if (id[rec.id_len] != '\0') return LXR_BUILD_INVALID;
      run[k] = {id, raw, lxr_hash(id, rec.id_len)};
      lxr_id_map_prefetch(index, run[k].hash);
      id_at += rec.id_len + 1;
      raw_at += rec.raw_len + 1;
      tokens += rec.token_count;
    }
    for (uint32_t k = 0; k < count; ++k) {
      const lxr_snapshot_slot &rec = slot_records[first + k];
      if (!lxr_index_adopt_doc(index, run[k].id, rec.id_len, run[k].hash, run[k].raw,
                               rec.raw_len, rec.token_count))
        return LXR_BUILD_INVALID;  // an id twice
    }
  }
  if (id_at != h.id_bytes || raw_at != h.raw_bytes || tokens != h.total_tokens)
    return LXR_BUILD_INVALID;

  const uint32_t bucket_count = lxr_terms_fresh_bucket_count(n);
  if (h.bucket_count != bucket_count || h.chains_grown != (bucket_count != 1024 ? 1u : 0u))
    return LXR_BUILD_INVALID;
  uint32_t sorted_capacity = n < 16 ? 16 : n;
  lxr_owned<lxr_sorted_term> sorted(
      static_cast<lxr_sorted_term *>(lxr_calloc(sorted_capacity, sizeof(lxr_sorted_term))));
  // The block is the index's from here on: it goes with the index should
  // the snapshot prove unusable.
  lxr_term_block *block =
      sorted ? lxr_term_block_new(index, sizeof(lxr_term_block) + sizeof(lxr_term) * (n + 1))
             : nullptr;
  if (block == nullptr) return LXR_BUILD_SHORT;
  lxr_term *terms = reinterpret_cast<lxr_term *>(block + 1);
  auto term_records = reinterpret_cast<const lxr_snapshot_term *>(base + layout.terms);
  auto postings = reinterpret_cast<lxr_posting *>(const_cast<char *>(base + layout.postings));
  const char *texts = base + layout.texts;
  uint64_t text_at = 0;
  // The postings and block maxima lie in rank order: where each term's
  // begin is the pass's, or found here when the pass had no memory to check
  // the postings. The pass checked every maximum's first slot.
  const bool checked = pass.posting_starts != nullptr;
  const uint32_t *first_slots = pass.first_slots;
  lxr_owned<uint64_t> own_starts, own_block_starts;
  const uint64_t *starts = pass.posting_starts, *block_starts = pass.block_starts;
  if (!checked) {
    own_starts.reset(static_cast<uint64_t *>(lxr_malloc(sizeof(uint64_t) * (uint64_t{n} + 1))));
    own_block_starts.reset(
        static_cast<uint64_t *>(lxr_malloc(sizeof(uint64_t) * (uint64_t{n} + 1))));
    if (!own_starts || !own_block_starts) return LXR_BUILD_SHORT;
    if (!lxr_snapshot_posting_starts(view, h, layout, own_starts.get()) ||
        !lxr_snapshot_block_starts(h, own_starts.get(), own_block_starts.get()))
      return LXR_BUILD_INVALID;
    starts = own_starts.get();
    block_starts = own_block_starts.get();
  }
  auto maxima = reinterpret_cast<lxr_block_max *>(const_cast<char *>(base + layout.maxima));
  for (uint32_t i = 0; i < n; ++i) {
    const lxr_snapshot_term &rec = term_records[i];
    // The entries are placed, and the lists read, by rank, in no order
    // here: those of a term ahead are asked for early, so that the misses
    // overlap. A rank out of range asks for nothing that is read.
    if (i + kRankAhead < n && term_records[i + kRankAhead].rank < n) {
      const uint32_t ahead = term_records[i + kRankAhead].rank;
      __builtin_prefetch(sorted.get() + ahead, 1);
      __builtin_prefetch(starts + ahead);
      __builtin_prefetch(block_starts + ahead);
      if (first_slots) __builtin_prefetch(first_slots + ahead);
    }
    if (rec.length == 0 || rec.length > LXR_MAX_TOKEN || rec.length >= h.text_bytes - text_at ||
        rec.rank >= n || sorted.get()[rec.rank].term != nullptr ||
        starts[rec.rank + 1] - starts[rec.rank] != rec.posting_count)
      return LXR_BUILD_INVALID;
    const char *text = texts + text_at;
    lxr_posting *own = postings + starts[rec.rank];
    if (text[rec.length] != '\0' || rec.hash != lxr_hash(text, rec.length) ||
        (!checked && !lxr_postings_valid(own, rec.posting_count, slots)))
      return LXR_BUILD_INVALID;
    lxr_term &t = terms[i];
    t = lxr_term{};
    t.storage = LXR_TERM_IN_BLOCK | LXR_TERM_POSTINGS_BORROWED;
    if (rec.posting_count >= h.block_postings) {
      t.block_max = maxima + block_starts[rec.rank];
      t.storage |= LXR_TERM_MAXIMA_BORROWED;
    }
    t.hash = rec.hash;
    t.text = text;
    t.length = rec.length;
    t.postings = own;
    t.posting_count = t.posting_capacity = rec.posting_count;
    // Read by the pass: here each would be a page of its own.
    t.first_slot = first_slots ? first_slots[rec.rank] : own[0].slot;
    t.first_position = rec.first_position;
    // The head is read here, with the text, in walk order: read in rank
    // order by the check below, the texts would be missed one by one.
    sorted.get()[rec.rank] = {lxr_text_head(text, rec.length), &t};
    text_at += rec.length + 1;
  }
  if (text_at != h.text_bytes ||
      zeros != 2 * uint64_t{slots} + n)
    return LXR_BUILD_INVALID;
  // Strictly ascending byte order: no term twice, and the order that the
  // expansion's search relies on.
  // Terms of different heads compare as their heads; of equal heads, they
  // are the same text unless longer.
  for (uint32_t r = 1; r < n; ++r) {
    const lxr_sorted_term &a = sorted.get()[r - 1], &b = sorted.get()[r];
    if (a.head < b.head) continue;
    if (a.head > b.head || a.term->length < LXR_HEAD_BYTES ||
        lxr_term_bytes_cmp(a.term->text, a.term->length, b.term->text, b.term->length) >= 0)
      return LXR_BUILD_INVALID;
  }
  if (!lxr_terms_adopt(index, terms, n, bucket_count)) {
    // Either a shortage or chains out of order; the table is unchanged.
    return LXR_BUILD_INVALID;
  }
  lxr_free(index->sorted_terms);
  index->sorted_terms = sorted.release();
  index->sorted_count = n;
  index->sorted_capacity = sorted_capacity;
  lxr_order_tables_make(index);
  index->chains_grown = h.chains_grown != 0;
  index->fast_ready = true;
  index->dictionary_complete = true;
  return LXR_BUILT;
}

}  // namespace

lxr_index *lxr_snapshot_load(lxr_snapshot_file *file, const char *name, const char *primary_key,
                             const lxr_file_state &files, uint64_t covered_digest) {
  lxr_file_view view = file->view;
  file->view = {};
  // The pass's lists go with the file.
  struct lists_left {
    lxr_snapshot_file *file;
    ~lists_left() { lxr_snapshot_close(file); }
  } left{file};
  lxr_snapshot_header h;
  lxr_snapshot_layout layout;
  if (!file->whole || !lxr_snapshot_header_of(view, &h, &layout) ||
      h.covered_len > files.docs_len || h.covered_digest != covered_digest ||
      h.meta_len != files.meta_len || h.meta_digest != files.meta_digest) {
    lxr_unmap_file(&view);
    return nullptr;
  }
  auto owner = static_cast<lxr_snapshot_owner *>(lxr_malloc(sizeof(lxr_snapshot_owner)));
  lxr_index *index = owner ? lxr_index_new(name, primary_key) : nullptr;
  if (index == nullptr) {
    lxr_free(owner);
    lxr_unmap_file(&view);
    return nullptr;
  }
  *owner = {view, layout.postings, layout.ids - layout.postings};
  index->borrowed = {view.data, view.data + view.len, owner, lxr_snapshot_release};
  if (lxr_snapshot_build(index, view, h, layout, file->text_zeros, *file) != LXR_BUILT) {
    lxr_index_free(index);
    return nullptr;
  }
  // Read once for the checksum and the checks, the records and postings
  // leave this process's memory until a search reads them again; the ids
  // and the term texts, which lookups read, stay. The stored texts, which
  // the pass read through the file, not the view, are mapped now: every hit
  // of a search reads one, a page fault each when they were not, and every
  // write of docs.json reads them all. They are the file's pages in the
  // page cache, which the system may take back when memory runs short.
  lxr_view_drop_resident(&view, 0, layout.ids);
  lxr_snapshot_settle(index);
  lxr_view_populate(&view, layout.raws, h.raw_bytes);
  index->files = files;
  index->files.known = true;
  index->files.meta_known = true;
  index->files.snapshot_len = h.covered_len;
  index->files.snapshot_digest = h.covered_digest;
  index->files.snapshot_serves = true;
  // The caller adds what docs.json holds after the covered bytes, and
  // knows whether there is any.
  index->files.snapshot_current = false;
  return index;
}

void lxr_snapshot_settle(const lxr_index *index) {
  if (index->borrowed.release != lxr_snapshot_release) return;
  auto o = static_cast<const lxr_snapshot_owner *>(index->borrowed.owner);
  lxr_view_drop_resident(&o->view, o->postings, o->postings_len);
}
