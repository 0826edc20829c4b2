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
//   postings      every term's postings in walk order, as lxr_posting
//   ids           each document's id and a NUL, in slot order
//   raws          each document's stored text and a NUL, in slot order
//   term texts    each term's bytes and a NUL, in walk order
//   checksum      lxr_digest_of every byte before it
//
// The state written is the one a load builds, whatever happened since: the
// live documents numbered densely in slot order (a load drops deleted
// slots), the table of a build from scratch (the chain count of its growth
// and the chains of adding the terms in key order). A loaded snapshot's
// slots, terms and postings point into the file's view, which the index
// borrows until it is freed; the first change of a term's postings copies
// them.
#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame/alloc.h"
#include "frame/digest.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "storage/storage.h"

namespace {

constexpr char kMagic[8] = {'l', 'x', 'r', 's', 'n', 'a', 'p', '\0'};
// 2: postings of eight bytes; 3: documents appended after it; 4: the digest
// of eight lanes.
constexpr uint32_t kVersion = 4;
constexpr uint32_t kByteOrder = 0x01020304;  // reads otherwise on another byte order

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
              sizeof(lxr_snapshot_term) == 24 && alignof(lxr_posting) <= 8);

// Where each section starts, from the header's counts.
struct lxr_snapshot_layout {
  uint64_t slots, terms, postings, ids, raws, texts, checksum, end;
};

// False when the counts overflow.
bool lxr_snapshot_layout_of(const lxr_snapshot_header &h, lxr_snapshot_layout *out) {
  uint64_t at = sizeof(lxr_snapshot_header), size = 0;
  auto section = [&at, &size](uint64_t count, uint64_t each, uint64_t *start) {
    *start = at;
    return !__builtin_mul_overflow(count, each, &size) && !__builtin_add_overflow(at, size, &at);
  };
  uint64_t pad = 0;
  bool ok = section(h.slot_count, sizeof(lxr_snapshot_slot), &out->slots) &&
            section(h.term_count, sizeof(lxr_snapshot_term), &out->terms) &&
            section(h.posting_count, sizeof(lxr_posting), &out->postings) &&
            section((8 - at % 8) % 8, 1, &pad) && section(h.id_bytes, 1, &out->ids) &&
            section(h.raw_bytes, 1, &out->raws) && section(h.text_bytes, 1, &out->texts) &&
            section((8 - at % 8) % 8, 1, &pad) && section(8, 1, &out->checksum);
  out->end = at;
  return ok;
}

// ---- writing ---------------------------------------------------------------------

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

// Each walk position's rank in byte order. The terms' marks serve as
// scratch and are 0 again afterwards. False when memory ran out.
bool lxr_byte_ranks(const lxr_index *index, lxr_term *const *walk, uint32_t *rank) {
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
  for (uint32_t r = 0; r < n; ++r) rank[by_bytes[r].term->mark - 1] = r;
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
  // The writer's buffer is too large for every caller's stack; the
  // snapshot, a cache, may fail for want of memory.
  lxr_owned<lxr_buffered_file> out(
      static_cast<lxr_buffered_file *>(lxr_malloc(sizeof(lxr_buffered_file))));
  if (!dense)
    renumber.reset(static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * index->slot_count)));
  uint32_t bucket_count = 0;
  if (!walk || !rank || !out || (!dense && !renumber) ||
      !lxr_fresh_walk(index, walk.get(), &bucket_count) ||
      !lxr_byte_ranks(index, walk.get(), rank.get())) {
    lxr_error("oom: snapshot of index '%s'", index->name);
    return -1;
  }

  lxr_snapshot_header h = {};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.version = kVersion;
  h.byte_order = kByteOrder;
  h.header_size = sizeof(lxr_snapshot_header);
  h.slot_record_size = sizeof(lxr_snapshot_slot);
  h.term_record_size = sizeof(lxr_snapshot_term);
  h.posting_size = sizeof(lxr_posting);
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
    h.posting_count += walk.get()[i]->posting_count;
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
  for (uint32_t i = 0; i < n; ++i) {
    const lxr_term *t = walk.get()[i];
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
  static const char kZero[8] = {};  // the padding of a section, less than 8 bytes
  o.put(kZero, layout.ids - (layout.postings + h.posting_count * sizeof(lxr_posting)));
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

// ---- reading ---------------------------------------------------------------------

namespace {

// What an index borrows: the view, and where in it the sections lie that
// are read in full now and then (the postings, copied by a change; the
// stored texts, read by every write of docs.json).
struct lxr_snapshot_owner {
  lxr_file_view view;
  uint64_t postings, postings_len;
  uint64_t raws, raws_len;
};

void lxr_snapshot_release(void *owner) {
  auto o = static_cast<lxr_snapshot_owner *>(owner);
  lxr_unmap_file(&o->view);
  lxr_free(o);
}

// The header of a view, when it is one this build can read.
bool lxr_snapshot_header_of(const lxr_file_view &view, lxr_snapshot_header *h,
                            lxr_snapshot_layout *layout) {
  if (view.len < sizeof(lxr_snapshot_header) + 8) return false;
  std::memcpy(h, view.data, sizeof *h);
  return std::memcmp(h->magic, kMagic, sizeof kMagic) == 0 && h->version == kVersion &&
         h->byte_order == kByteOrder && h->header_size == sizeof(lxr_snapshot_header) &&
         h->slot_record_size == sizeof(lxr_snapshot_slot) &&
         h->term_record_size == sizeof(lxr_snapshot_term) &&
         h->posting_size == sizeof(lxr_posting) && h->covered_is_body <= 1 &&
         h->reserved == 0 && h->file_len == view.len && lxr_snapshot_layout_of(*h, layout) &&
         layout->end == view.len;
}

// A term's postings as a load makes them: at least one, slots strictly
// ascending below `slots`, tf at least 1. Kept out
// of line: the loop reads every posting of the file, and inlined into the
// loader it lost its registers.
__attribute__((noinline)) bool lxr_postings_valid(const lxr_posting *p, uint32_t count,
                                                  uint32_t slots) {
  if (count == 0 || p[0].slot >= slots) return false;
  uint32_t bad = p[0].tf == 0;
  for (uint32_t i = 1; i < count; ++i) bad |= (p[i].slot <= p[i - 1].slot) | (p[i].tf == 0);
  // Ascending from a first slot below `slots`: the last one bounds them all.
  return bad == 0 && p[count - 1].slot < slots;
}

// The same check of a term with block maxima, which it fills on the way
// while the postings pass through the cache once. The postings of one block,
// from `from`, checked against their predecessors (the first posting of all
// has none), and the block's maxima.
void lxr_block_check(const lxr_posting *p, uint32_t from, uint32_t end, uint32_t *bad,
                     lxr_block_max *out) {
  uint32_t b = 0;
  for (uint32_t i = from; i < end; ++i) b |= (i > 0 && p[i].slot <= p[i - 1].slot) | (p[i].tf == 0);
  *bad |= b;
  *out = lxr_block_max_of(p, from, end);
}

#if defined(__x86_64__)
// The same for whole blocks, four postings to a vector: slots in the even
// 32-bit lanes, term frequency and flag in the odd ones (the layout
// lxr_avx2_usable checks). Slots compare unsigned, as biased signed numbers.
// The maxima are saturated after the highest is found, which gives what
// lxr_block_max_of gives (the least of the highest and the limit is the
// highest of the least of each).
__attribute__((target("avx2"))) uint32_t lxr_blocks_check_avx2(const lxr_posting *p,
                                                                uint32_t from, uint32_t blocks,
                                                                lxr_block_max *out) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi32(INT32_MIN);
  const __m256i tf_lanes = _mm256_setr_epi32(0, LXR_TF_MAX, 0, LXR_TF_MAX, 0, LXR_TF_MAX, 0,
                                             LXR_TF_MAX);
  const __m256i slot_lanes = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
  __m256i bad = zero;
  for (uint32_t b = 0; b < blocks; ++b, from += LXR_BLOCK_POSTINGS) {
    __m256i title = zero, plain = zero;
    for (uint32_t k = 0; k < LXR_BLOCK_POSTINGS; k += 4) {
      const lxr_posting *q = p + from + k;
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
      __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q - 1));
      __m256i tf = _mm256_and_si256(v, tf_lanes);
      __m256i in_title = _mm256_srai_epi32(v, 31);
      title = _mm256_max_epu32(title, _mm256_and_si256(tf, in_title));
      plain = _mm256_max_epu32(plain, _mm256_andnot_si256(in_title, tf));
      __m256i no_tf = _mm256_andnot_si256(slot_lanes, _mm256_cmpeq_epi32(tf, zero));
      __m256i ascending =
          _mm256_cmpgt_epi32(_mm256_xor_si256(v, bias), _mm256_xor_si256(prev, bias));
      bad = _mm256_or_si256(bad, _mm256_or_si256(no_tf, _mm256_andnot_si256(ascending, slot_lanes)));
    }
    alignas(32) uint32_t t[8], n[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(t), title);
    _mm256_store_si256(reinterpret_cast<__m256i *>(n), plain);
    uint32_t tm = std::max({t[1], t[3], t[5], t[7]}), nm = std::max({n[1], n[3], n[5], n[7]});
    out[b] = {static_cast<uint16_t>(std::min<uint32_t>(tm, LXR_BLOCK_TF_MAX)),
              static_cast<uint16_t>(std::min<uint32_t>(nm, LXR_BLOCK_TF_MAX)), p[from].slot};
  }
  return _mm256_testz_si256(bad, bad) ? 0 : 1;
}

// Whether the vector check may run: the processor has it and a posting is
// laid out as it assumes.
bool lxr_avx2_usable() {
  static const bool usable = [] {
    if (!__builtin_cpu_supports("avx2")) return false;
    lxr_posting probe = lxr_posting_of(7, 5, LXR_POSTING_TITLE);
    uint32_t words[2];
    std::memcpy(words, &probe, sizeof words);
    return words[0] == 7 && words[1] == (5u | 1u << 31);
  }();
  return usable;
}
#endif

// The check of a run of one term's postings, q[0, count), that begins a
// block of it, with the maxima of the run's blocks: each slot above the one
// before it within the run, each tf at least 1. Nonzero when one is not.
// The run's first posting is the caller's to compare with its predecessor.
__attribute__((noinline)) uint32_t lxr_run_check(const lxr_posting *q, uint32_t count,
                                                 lxr_block_max *maxima) {
  uint32_t bad = 0, from = 0, b = 0;
#if defined(__x86_64__)
  // The first block by itself (its first posting has no predecessor to read),
  // then the whole blocks four postings at a time.
  if (count > LXR_BLOCK_POSTINGS && lxr_avx2_usable()) {
    lxr_block_check(q, 0, LXR_BLOCK_POSTINGS, &bad, &maxima[0]);
    uint32_t whole = count / LXR_BLOCK_POSTINGS - 1;
    bad |= lxr_blocks_check_avx2(q, LXR_BLOCK_POSTINGS, whole, maxima + 1);
    from = (whole + 1) * LXR_BLOCK_POSTINGS;
    b = whole + 1;
  }
#endif
  for (; from < count; from += LXR_BLOCK_POSTINGS, ++b)
    lxr_block_check(q, from, count - from > LXR_BLOCK_POSTINGS ? from + LXR_BLOCK_POSTINGS : count,
                    &bad, &maxima[b]);
  return bad;
}

// The same check without maxima.
uint32_t lxr_run_check_plain(const lxr_posting *q, uint32_t count) {
  uint32_t bad = q[0].tf == 0;
  for (uint32_t i = 1; i < count; ++i) bad |= (q[i].slot <= q[i - 1].slot) | (q[i].tf == 0);
  return bad;
}

bool lxr_postings_valid_with_maxima(const lxr_posting *p, uint32_t count, uint32_t slots,
                                    lxr_block_max *maxima) {
  return count > 0 && p[0].slot < slots && lxr_run_check(p, count, maxima) == 0 &&
         p[count - 1].slot < slots;
}

// Frees the block maxima of the first `made` terms unless they were kept
// (the terms became the index's, which frees them with each term).
struct lxr_maxima_guard {
  lxr_term *terms;
  uint32_t made = 0;
  bool kept = false;
  ~lxr_maxima_guard() {
    if (kept) return;
    for (uint32_t k = 0; k < made; ++k) lxr_free(terms[k].block_max);
  }
};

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

// The zero bytes of [p, p + n).
#if defined(__x86_64__)
__attribute__((target("avx2,popcnt"))) uint64_t lxr_zero_bytes_avx2(const char *p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  uint64_t count = 0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + i));
    count += static_cast<uint64_t>(
        __builtin_popcount(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)))));
  }
  for (; i < n; ++i) count += p[i] == 0;
  return count;
}
#endif

uint64_t lxr_zero_bytes(const char *p, size_t n) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  if (avx2) return lxr_zero_bytes_avx2(p, n);
#endif
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) count += p[i] == 0;
  return count;
}

// The pass over a snapshot while its view is made: the checksum of its bytes
// before the checksum, the zero bytes of its texts (ids, stored texts and
// term texts, one run of bytes from layout.ids to their end), and whether
// every stored text ends in a zero byte where the slot records say, each
// piece read once while it is in the cache. Nothing else at a start reads
// the stored texts, so their pages stay out of the process.
struct lxr_snapshot_pass {
  bool readable = false;  // its header is one this build reads
  lxr_snapshot_header h;
  lxr_snapshot_layout layout;
  lxr_digest digest;
  uint64_t zeros = 0;
  // The end of slot raw_slot's stored text, which starts raw_at bytes into
  // the section: where the next zero byte must be. UINT64_MAX once every
  // end was found, or a length left the section (which the build finds too).
  uint32_t raw_slot = 0;
  uint64_t raw_at = 0, raw_end = 0;
  bool raws_end_well = true;
  // Every term's postings, checked as lxr_postings_valid(_with_maxima) does
  // and their block maxima made, while they pass: the start then reads no
  // page of them. Without memory for the list of maxima the build checks
  // them instead (postings_checked stays false).
  lxr_block_max **maxima = nullptr;  // per term in walk order, owned
  uint32_t term = 0;                 // the term whose postings come next
  uint32_t count = 0, done = 0;      // its posting count, and how many passed
  uint32_t prev_slot = 0;            // the slot of its posting before them
  uint64_t posting_at = 0;           // postings of the terms before it
  bool postings_bad = false, postings_checked = false;
  // A block of the term that a piece ended in, and a posting's first bytes.
  lxr_posting staged[LXR_BLOCK_POSTINGS];
  uint32_t staged_count = 0;
  unsigned char partial[sizeof(lxr_posting)];
  uint32_t partial_len = 0;

  ~lxr_snapshot_pass() { free_maxima(); }
  void free_maxima() {
    if (maxima == nullptr) return;
    for (uint32_t i = 0; i < h.term_count; ++i) lxr_free(maxima[i]);
    lxr_free(maxima);
    maxima = nullptr;
  }

  // Begins the postings of `term`, or ends the check after the last one.
  void begin_term(const lxr_file_view &view) {
    done = 0;
    if (term == h.term_count) {
      postings_checked = posting_at == h.posting_count;
      postings_bad |= !postings_checked;
      return;
    }
    lxr_snapshot_term rec;
    std::memcpy(&rec, view.data + layout.terms + sizeof rec * uint64_t{term}, sizeof rec);
    count = rec.posting_count;
    if (count == 0 || count > h.posting_count - posting_at) {
      postings_bad = true;  // the build finds it too
      return;
    }
    maxima[term] = lxr_block_max_alloc(count);
  }
  bool checking() const { return maxima != nullptr && !postings_bad && term < h.term_count; }

  // A run of the term's postings from posting `done`, which begins a block:
  // whole blocks, or the rest of the term.
  void check_run(const lxr_file_view &view, const lxr_posting *q, uint32_t n) {
    postings_bad |= done == 0 ? q[0].slot >= h.slot_count : q[0].slot <= prev_slot;
    lxr_block_max *m = maxima[term];
    postings_bad |= (m ? lxr_run_check(q, n, m + done / LXR_BLOCK_POSTINGS)
                       : lxr_run_check_plain(q, n)) != 0;
    prev_slot = q[n - 1].slot;
    done += n;
    if (done == count) {
      postings_bad |= prev_slot >= h.slot_count;
      posting_at += count;
      ++term;
      begin_term(view);
    }
  }
  // Stages whole postings of a block that a piece splits.
  void stage(const lxr_file_view &view, const lxr_posting *q, uint32_t n) {
    std::memcpy(staged + staged_count, q, sizeof *q * n);
    staged_count += n;
    if (staged_count == LXR_BLOCK_POSTINGS || done + staged_count == count) {
      uint32_t k = staged_count;
      staged_count = 0;
      check_run(view, staged, k);
    }
  }
  // The postings section's bytes [bytes, bytes + len), in order.
  void check_postings(const lxr_file_view &view, const char *bytes, size_t len) {
    while (len > 0 && checking()) {
      if (partial_len > 0 || len < sizeof(lxr_posting)) {
        size_t take = std::min(sizeof(lxr_posting) - partial_len, len);
        std::memcpy(partial + partial_len, bytes, take);
        partial_len += static_cast<uint32_t>(take);
        bytes += take;
        len -= take;
        if (partial_len == sizeof(lxr_posting)) {
          partial_len = 0;
          lxr_posting one;
          std::memcpy(&one, partial, sizeof one);
          stage(view, &one, 1);
        }
        continue;
      }
      const uint32_t left = count - done - staged_count;
      const size_t whole = len / sizeof(lxr_posting);
      uint32_t n = whole < left ? static_cast<uint32_t>(whole) : left;
      // The section is 8-byte aligned in the file and the buffer is
      // page-aligned; pieces of other sizes come only from tests.
      const lxr_posting *q = reinterpret_cast<const lxr_posting *>(bytes);
      bool aligned = reinterpret_cast<uintptr_t>(bytes) % alignof(lxr_posting) == 0;
      if (staged_count > 0 || !aligned) {
        n = std::min(n, LXR_BLOCK_POSTINGS - staged_count);
        if (aligned) {
          stage(view, q, n);
        } else {
          for (uint32_t k = 0; k < n; ++k) {
            lxr_posting one;
            std::memcpy(&one, bytes + sizeof one * k, sizeof one);
            stage(view, &one, 1);
          }
        }
      } else if (n == left || n >= LXR_BLOCK_POSTINGS) {
        if (n != left) n -= n % LXR_BLOCK_POSTINGS;  // whole blocks, the rest staged
        check_run(view, q, n);
      } else {
        stage(view, q, n);
      }
      bytes += sizeof(lxr_posting) * size_t{n};
      len -= sizeof(lxr_posting) * size_t{n};
    }
  }

  void find_raw_end(const lxr_file_view &view) {
    raw_end = UINT64_MAX;
    if (raw_slot >= h.slot_count) return;
    lxr_snapshot_slot rec;
    std::memcpy(&rec, view.data + layout.slots + sizeof rec * uint64_t{raw_slot}, sizeof rec);
    if (rec.raw_len < h.raw_bytes - raw_at) raw_end = layout.raws + raw_at + rec.raw_len;
  }

  static bool piece(void *context, const lxr_file_view &view, uint64_t offset,
                    const char *bytes, size_t len) {
    auto p = static_cast<lxr_snapshot_pass *>(context);
    if (offset == 0) {
      p->readable = lxr_snapshot_header_of(view, &p->h, &p->layout);
      if (!p->readable) return false;
      lxr_digest_init(&p->digest);
      p->find_raw_end(view);
      p->maxima = static_cast<lxr_block_max **>(
          lxr_calloc(p->h.term_count ? p->h.term_count : 1, sizeof(lxr_block_max *)));
      if (p->maxima) p->begin_term(view);
    }
    const lxr_snapshot_layout &l = p->layout;
    const uint64_t end = offset + len, texts_end = l.texts + p->h.text_bytes;
    if (offset < l.checksum)
      lxr_digest_update(&p->digest, bytes, (end < l.checksum ? end : l.checksum) - offset);
    const uint64_t postings_end = l.postings + sizeof(lxr_posting) * p->h.posting_count;
    if (offset < postings_end && end > l.postings) {
      uint64_t from = offset > l.postings ? offset : l.postings;
      uint64_t to = end < postings_end ? end : postings_end;
      p->check_postings(view, bytes + (from - offset), static_cast<size_t>(to - from));
    }
    uint64_t from = offset > l.ids ? offset : l.ids, to = end < texts_end ? end : texts_end;
    if (from < to) p->zeros += lxr_zero_bytes(bytes + (from - offset), to - from);
    // Every end found so far lay before this piece.
    while (p->raw_end < end) {
      if (bytes[p->raw_end - offset] != 0) {
        p->raws_end_well = false;
        p->raw_end = UINT64_MAX;
        break;
      }
      p->raw_at = p->raw_end - l.raws + 1;
      ++p->raw_slot;
      p->find_raw_end(view);
    }
    return true;
  }
};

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
                                    lxr_block_max **checked) {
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
  uint64_t posting_at = 0, text_at = 0;
  lxr_maxima_guard maxima_guard{terms};
  for (uint32_t i = 0; i < n; ++i) {
    const lxr_snapshot_term &rec = term_records[i];
    // The entries are placed by rank, in no order here: the one of a term
    // ahead is asked for early, so that the misses overlap. A rank out of
    // range asks for nothing that is read.
    if (i + kRankAhead < n && term_records[i + kRankAhead].rank < n)
      __builtin_prefetch(sorted.get() + term_records[i + kRankAhead].rank, 1);
    if (rec.length == 0 || rec.length > LXR_MAX_TOKEN || rec.length >= h.text_bytes - text_at ||
        rec.posting_count > h.posting_count - posting_at || rec.rank >= n ||
        sorted.get()[rec.rank].term != nullptr)
      return LXR_BUILD_INVALID;
    const char *text = texts + text_at;
    lxr_posting *own = postings + posting_at;
    // Without memory for a term's block maxima a search reads it whole.
    // The pass that read the file checked the postings already when it
    // hands over their maxima (`checked`, null entries where it had no
    // memory for them).
    lxr_owned<lxr_block_max> maxima(checked ? checked[i] : lxr_block_max_alloc(rec.posting_count));
    if (checked) checked[i] = nullptr;
    if (text[rec.length] != '\0' || rec.hash != lxr_hash(text, rec.length) ||
        (!checked &&
         !(maxima ? lxr_postings_valid_with_maxima(own, rec.posting_count, slots, maxima.get())
                  : lxr_postings_valid(own, rec.posting_count, slots))))
      return LXR_BUILD_INVALID;
    lxr_term &t = terms[i];
    t = lxr_term{};
    t.block_max = maxima.release();
    maxima_guard.made = i + 1;
    t.hash = rec.hash;
    t.text = text;
    t.length = rec.length;
    t.postings = own;
    t.posting_count = t.posting_capacity = rec.posting_count;
    t.first_slot = own[0].slot;
    t.first_position = rec.first_position;
    t.storage = LXR_TERM_IN_BLOCK | LXR_TERM_POSTINGS_BORROWED;
    // The head is read here, with the text, in walk order: read in rank
    // order by the check below, the texts would be missed one by one.
    sorted.get()[rec.rank] = {lxr_text_head(text, rec.length), &t};
    posting_at += rec.posting_count;
    text_at += rec.length + 1;
  }
  if (posting_at != h.posting_count || text_at != h.text_bytes ||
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
  maxima_guard.kept = true;
  lxr_free(index->sorted_terms);
  index->sorted_terms = sorted.release();
  index->sorted_count = n;
  index->sorted_capacity = sorted_capacity;
  lxr_pair_starts_make(index);
  index->chains_grown = h.chains_grown != 0;
  index->fast_ready = true;
  index->dictionary_complete = true;
  return LXR_BUILT;
}

}  // namespace

bool lxr_snapshot_open(const char *path, lxr_snapshot_file *out) {
  *out = {};
  lxr_snapshot_pass pass;
  const lxr_view_pass each = {lxr_snapshot_pass::piece, &pass};
  if (lxr_map_file(path, &out->view, &each) != LXR_READ_OK) return false;
  if (!pass.readable) {
    lxr_unmap_file(&out->view);
    return false;
  }
  uint64_t checksum;
  std::memcpy(&checksum, out->view.data + pass.layout.checksum, sizeof checksum);
  out->covered_len = pass.h.covered_len;
  out->covered_is_body = pass.h.covered_is_body != 0;
  out->whole = lxr_digest_final(&pass.digest) == checksum && pass.raws_end_well &&
               pass.raw_slot == pass.h.slot_count && !pass.postings_bad;
  out->text_zeros = pass.zeros;
  if (pass.postings_checked && out->whole) {
    out->maxima = pass.maxima;
    out->maxima_count = pass.h.term_count;
    pass.maxima = nullptr;
  }
  return true;
}

void lxr_snapshot_close(lxr_snapshot_file *file) {
  lxr_unmap_file(&file->view);
  if (file->maxima) {
    for (uint32_t i = 0; i < file->maxima_count; ++i) lxr_free(file->maxima[i]);
    lxr_free(file->maxima);
    file->maxima = nullptr;
  }
}

lxr_index *lxr_snapshot_load(lxr_snapshot_file *file, const char *name, const char *primary_key,
                             const lxr_file_state &files, uint64_t covered_digest) {
  lxr_file_view view = file->view;
  file->view = {};
  // The maxima the build did not take go with the file.
  struct maxima_left {
    lxr_snapshot_file *file;
    ~maxima_left() { lxr_snapshot_close(file); }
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
  *owner = {view, layout.postings, layout.ids - layout.postings, layout.raws,
            layout.texts - layout.raws};
  index->borrowed = {view.data, view.data + view.len, owner, lxr_snapshot_release};
  if (lxr_snapshot_build(index, view, h, layout, file->text_zeros, file->maxima) != LXR_BUILT) {
    lxr_index_free(index);
    return nullptr;
  }
  // Read once for the checksum and the checks, the big sections leave this
  // process's memory until a search or a get reads them again; the ids and
  // the term texts, which lookups read, stay.
  lxr_view_drop_resident(&view, 0, layout.ids);
  lxr_snapshot_settle(index);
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
  lxr_view_drop_resident(&o->view, o->raws, o->raws_len);
}
