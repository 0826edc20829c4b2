// Writing the index snapshot (its layout: snapshot_format.h): the state a
// load of docs.json builds, whatever happened since, written like every
// stored file through a temporary file, a flush and a rename.
#include <algorithm>
#include <cstring>

#include "frame/alloc.h"
#include "frame/digest.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "storage/snapshot_format.h"
#include "storage/storage.h"

namespace {

// The terms of the index in the walk order of a build from scratch, and the
// chain count it ends with. False when memory ran out.
bool lxr_fresh_walk(const lxr_index *index, lxr_term **walk, uint32_t *bucket_count) {
  const uint32_t n = index->term_count;
  // Keys in the slot numbering of the index: a load renumbers the slots but
  // keeps their order, so the order of the keys is the load's.
  struct keyed {
    uint64_t key;
    uint64_t hash;
    lxr_term *term;
  };
  lxr_owned<keyed> keys(static_cast<keyed *>(lxr_malloc(sizeof(keyed) * (n + 1))));
  lxr_owned<uint64_t> hashes(static_cast<uint64_t *>(lxr_malloc(sizeof(uint64_t) * (n + 1))));
  lxr_owned<uint32_t> order(static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * (n + 1))));
  if (!keys || !hashes || !order) return false;
  uint32_t k = 0;
  for (uint32_t b = 0; b < index->bucket_count; ++b)
    for (lxr_term *t = index->buckets[b]; t; t = t->next)
      keys.get()[k++] = {static_cast<uint64_t>(t->first_slot) << 32 | t->first_position,
                         t->hash, t};
  std::sort(keys.get(), keys.get() + k,
            [](const keyed &x, const keyed &y) { return x.key < y.key; });
  for (uint32_t i = 0; i < n; ++i) hashes.get()[i] = keys.get()[i].hash;
  if (!lxr_terms_fresh_layout(hashes.get(), n, order.get(), bucket_count)) return false;
  for (uint32_t i = 0; i < n; ++i) walk[i] = keys.get()[order.get()[i]].term;
  return true;
}

// Each walk position's rank in byte order, and the walk position of each
// rank. The terms' marks serve as scratch and are 0 again afterwards. False
// when memory ran out.
bool lxr_byte_ranks(const lxr_index *index, lxr_term *const *walk, uint32_t *rank,
                    uint32_t *by_rank) {
  const uint32_t n = index->term_count;
  lxr_owned<lxr_sorted_term> sorted;
  const lxr_sorted_term *by_bytes = index->sorted_terms;
  if (!index->fast_ready || index->sorted_count != n) {
    sorted.reset(static_cast<lxr_sorted_term *>(lxr_malloc(sizeof(lxr_sorted_term) * (n + 1))));
    if (!sorted) return false;
    for (uint32_t i = 0; i < n; ++i) sorted.get()[i] = lxr_sorted_entry(walk[i]);
    lxr_sorted_terms_sort(sorted.get(), n);
    by_bytes = sorted.get();
  }
  for (uint32_t i = 0; i < n; ++i) walk[i]->mark = i + 1;
  for (uint32_t r = 0; r < n; ++r) {
    by_rank[r] = by_bytes[r].term->mark - 1;
    rank[by_rank[r]] = r;
  }
  for (uint32_t i = 0; i < n; ++i) walk[i]->mark = 0;
  return true;
}

}  // namespace

int lxr_snapshot_write(const char *store_dir, lxr_index *index) {
  if (lxr_index_dir_usable(store_dir, index->name) != 0) return -1;
  const uint32_t n = index->term_count;
  bool dense = index->slot_count == index->live_count;
  lxr_owned<uint32_t> renumber;
  lxr_owned<lxr_term *> walk(static_cast<lxr_term **>(lxr_malloc(sizeof(lxr_term *) * (n + 1))));
  lxr_owned<uint32_t> rank(static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * (n + 1))));
  lxr_owned<uint32_t> by_rank(static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * (n + 1))));
  // The writer's buffer is too large for every caller's stack; the
  // snapshot, a cache, may fail for want of memory.
  lxr_owned<lxr_buffered_file> out(
      static_cast<lxr_buffered_file *>(lxr_malloc(sizeof(lxr_buffered_file))));
  if (!dense)
    renumber.reset(static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * index->slot_count)));
  uint32_t bucket_count = 0;
  if (!walk || !rank || !by_rank || !out || (!dense && !renumber) ||
      !lxr_fresh_walk(index, walk.get(), &bucket_count) ||
      !lxr_byte_ranks(index, walk.get(), rank.get(), by_rank.get())) {
    lxr_error("oom: snapshot of index '%s'", index->name);
    return -1;
  }

  lxr_snapshot_header h = {};
  std::memcpy(h.magic, LXR_SNAPSHOT_MAGIC, sizeof LXR_SNAPSHOT_MAGIC);
  h.version = LXR_SNAPSHOT_VERSION;
  h.byte_order = LXR_SNAPSHOT_BYTE_ORDER;
  h.header_size = sizeof(lxr_snapshot_header);
  h.slot_record_size = sizeof(lxr_snapshot_slot);
  h.term_record_size = sizeof(lxr_snapshot_term);
  h.posting_size = sizeof(lxr_posting);
  h.block_postings = s_block_max_postings;
  h.block_record_size = sizeof(lxr_block_max);
  // A file in lexora's form is described up to its closing bracket, so
  // that documents appended after it leave the snapshot in use.
  const lxr_file_state &files = index->files;
  h.covered_is_body = files.body_len != 0;
  h.covered_len = h.covered_is_body ? files.body_len : files.docs_len;
  h.covered_digest = h.covered_is_body ? files.body_digest : files.docs_digest;
  h.meta_len = index->files.meta_len;
  h.meta_digest = index->files.meta_digest;
  h.slot_count = index->live_count;
  h.term_count = n;
  h.bucket_count = bucket_count;
  h.chains_grown = bucket_count != 1024;
  h.total_tokens = index->total_tokens;
  for (uint32_t s = 0, live = 0; s < index->slot_count; ++s) {
    const lxr_doc &doc = index->slots[s];
    if (!doc.live) continue;
    if (!dense) renumber.get()[s] = live;
    ++live;
    h.id_bytes += std::strlen(doc.id) + 1;
    h.raw_bytes += doc.raw_len + 1;
    if (doc.token_count > UINT32_MAX) return -1;  // beyond any stored text
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t count = walk.get()[i]->posting_count;
    h.posting_count += count;
    if (count >= h.block_postings) h.block_count += lxr_block_count(count);
    h.text_bytes += walk.get()[i]->length + 1;
  }
  lxr_snapshot_layout layout;
  if (!lxr_snapshot_layout_of(h, &layout)) return -1;
  h.file_len = layout.end;

  char path[LXR_FILE_PATH_SIZE];
  lxr_index_file(store_dir, index->name, LXR_SNAPSHOT_FILE, path);
  lxr_buffered_file &o = *out.get();
  if (o.begin(path) != 0) return -1;
  // Not flushed: a snapshot cut or emptied by a power loss fails its
  // checks and the next start loads docs.json, while a flush of a file
  // nearly three times the size of docs.json would double a cleanup's cost.
  o.file.durable = false;
  o.put(&h, sizeof h);
  for (uint32_t s = 0; s < index->slot_count; ++s) {
    const lxr_doc &doc = index->slots[s];
    if (!doc.live) continue;
    lxr_snapshot_slot rec = {doc.raw_len, static_cast<uint32_t>(std::strlen(doc.id)),
                             static_cast<uint32_t>(doc.token_count)};
    o.put(&rec, sizeof rec);
  }
  for (uint32_t i = 0; i < n; ++i) {
    const lxr_term *t = walk.get()[i];
    lxr_snapshot_term rec = {t->hash, t->posting_count, t->first_position,
                             static_cast<uint32_t>(t->length), rank.get()[i]};
    o.put(&rec, sizeof rec);
  }
  for (uint32_t r = 0; r < n; ++r) {
    const lxr_term *t = walk.get()[by_rank.get()[r]];
    if (dense) {
      o.put(t->postings, sizeof(lxr_posting) * t->posting_count);
      continue;
    }
    for (uint32_t p = 0; p < t->posting_count; ++p) {
      lxr_posting q = t->postings[p];
      q.slot = renumber.get()[q.slot];
      o.put(&q, sizeof q);
    }
  }
  // The maxima the term keeps describe its postings (a term without them,
  // for want of memory, has them made here), but for the slot numbers.
  const auto length = [index](uint32_t s) {
    return lxr_block_length(index->slots[s].token_count);
  };
  for (uint32_t r = 0; r < n; ++r) {
    const lxr_term *t = walk.get()[by_rank.get()[r]];
    const uint32_t count = t->posting_count;
    if (count < h.block_postings) continue;
    for (uint32_t b = 0, from = 0; from < count; ++b, from += LXR_BLOCK_POSTINGS) {
      lxr_block_max m = t->block_max ? t->block_max[b]
                                     : lxr_block_max_of(t->postings, from,
                                                        std::min(count, from + LXR_BLOCK_POSTINGS),
                                                        length);
      if (!dense) m.first_slot = renumber.get()[m.first_slot];
      o.put(&m, sizeof m);
    }
  }
  static const char kZero[8] = {};  // the padding of a section, less than 8 bytes
  o.put(kZero, layout.ids - (layout.maxima + h.block_count * sizeof(lxr_block_max)));
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (index->slots[s].live) o.put(index->slots[s].id, std::strlen(index->slots[s].id) + 1);
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (index->slots[s].live) o.put(index->slots[s].raw, index->slots[s].raw_len + 1);
  for (uint32_t i = 0; i < n; ++i) o.put(walk.get()[i]->text, walk.get()[i]->length + 1);
  o.put(kZero, layout.checksum - (layout.texts + h.text_bytes));
  o.flush();
  uint64_t checksum = lxr_digest_final(&o.digest);
  lxr_atomic_put(&o.file, reinterpret_cast<const char *>(&checksum), sizeof checksum);
  if (lxr_atomic_commit(&o.file) != 0) return -1;
  index->files.snapshot_len = h.covered_len;
  index->files.snapshot_digest = h.covered_digest;
  index->files.snapshot_serves = true;
  index->files.snapshot_current = true;
  return 0;
}
