// The one pass over a snapshot at a start (its layout: snapshot_format.h):
// the file is read once, a piece at a time through its descriptor, for its
// checksum, the zero bytes of its texts, the ends of its stored texts and
// every term's postings with their block maxima, so that a start maps none
// of the pages it does not go on to use.
#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame/alloc.h"
#include "frame/digest.h"
#include "storage/snapshot_format.h"
#include "storage/storage.h"

namespace {

// The lengths of a snapshot's documents as block maxima hold them, by slot:
// a slot past the slot records (a corrupt file, which the check then
// rejects) reads as the shortest.
struct lxr_pass_lengths {
  const uint16_t *lengths;
  uint32_t slots;
  uint32_t operator()(uint32_t s) const { return s < slots ? lengths[s] : 1; }
};

#if defined(__x86_64__)
// The maxima of whole blocks as lxr_block_max_of makes them, four postings
// to a vector (slots in the even 32-bit lanes, term frequency and flag in
// the odd ones: the layout lxr_avx2_usable checks): the highest frequencies
// per flag, then the frequencies below them, and the lengths of the
// postings at a highest frequency whose length is kept (few: those are read
// one by one). The postings are checked on the way, each slot above the one
// before it (slots compare unsigned, as biased signed numbers) and each tf
// at least 1, but for the first four when `from` is 0 (the first has no
// predecessor to read): nonzero when one fails.
__attribute__((target("avx2"))) uint32_t lxr_blocks_maxima_avx2(const lxr_posting *p,
                                                                uint32_t from, uint32_t blocks,
                                                                lxr_block_max *out,
                                                                const lxr_pass_lengths &lengths) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi32(INT32_MIN);
  const __m256i slot_lanes = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
  __m256i bad = zero;
  const __m256i odd = _mm256_setr_epi32(0, -1, 0, -1, 0, -1, 0, -1);
  const __m256i tf_lanes = _mm256_setr_epi32(0, LXR_TF_MAX, 0, LXR_TF_MAX, 0, LXR_TF_MAX, 0,
                                             LXR_TF_MAX);
  const __m256i cap = _mm256_set1_epi32(LXR_BLOCK_TF_MAX);
  const __m256i kept = _mm256_set1_epi32(LXR_BLOCK_LENGTH_TF - 1);
  for (uint32_t b = 0; b < blocks; ++b, from += LXR_BLOCK_POSTINGS) {
    const lxr_posting *q = p + from;
    __m256i tf[LXR_BLOCK_POSTINGS / 4], in_title[LXR_BLOCK_POSTINGS / 4];
    __m256i title = zero, plain = zero;
    for (uint32_t k = 0; k < LXR_BLOCK_POSTINGS / 4; ++k) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 4 * k));
      if (from + 4 * k > 0) {
        __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 4 * k - 1));
        __m256i no_tf = _mm256_cmpeq_epi32(_mm256_and_si256(v, tf_lanes), zero);
        no_tf = _mm256_andnot_si256(slot_lanes, no_tf);
        __m256i ascending =
            _mm256_cmpgt_epi32(_mm256_xor_si256(v, bias), _mm256_xor_si256(prev, bias));
        bad = _mm256_or_si256(bad, no_tf);
        bad = _mm256_or_si256(bad, _mm256_andnot_si256(ascending, slot_lanes));
      }
      tf[k] = _mm256_min_epu32(_mm256_and_si256(v, tf_lanes), cap);  // 0 in the slot lanes
      in_title[k] = _mm256_and_si256(_mm256_srai_epi32(v, 31), odd);
      title = _mm256_max_epu32(title, _mm256_and_si256(tf[k], in_title[k]));
      plain = _mm256_max_epu32(plain, _mm256_andnot_si256(in_title[k], tf[k]));
    }
    alignas(32) uint32_t t[8], n[8];
    _mm256_store_si256(reinterpret_cast<__m256i *>(t), title);
    _mm256_store_si256(reinterpret_cast<__m256i *>(n), plain);
    const uint32_t tm = std::max({t[1], t[3], t[5], t[7]}), nm = std::max({n[1], n[3], n[5], n[7]});
    const __m256i tm_v = _mm256_set1_epi32(static_cast<int>(tm));
    const __m256i nm_v = _mm256_set1_epi32(static_cast<int>(nm));
    __m256i next_title = zero, next_plain = zero;
    // The postings at their flag's highest frequency, one bit each, when
    // that frequency's length is kept (most blocks keep none).
    const bool keeps = tm >= LXR_BLOCK_LENGTH_TF || nm >= LXR_BLOCK_LENGTH_TF;
    uint32_t tops = 0;
    for (uint32_t k = 0; k < LXR_BLOCK_POSTINGS / 4; ++k) {
      __m256i target = _mm256_or_si256(_mm256_and_si256(in_title[k], tm_v),
                                       _mm256_andnot_si256(in_title[k], nm_v));
      __m256i below = _mm256_cmpgt_epi32(target, tf[k]);
      __m256i lower = _mm256_and_si256(below, tf[k]);
      next_title = _mm256_max_epu32(next_title, _mm256_and_si256(lower, in_title[k]));
      next_plain = _mm256_max_epu32(next_plain, _mm256_andnot_si256(in_title[k], lower));
      if (!keeps) continue;
      __m256i top = _mm256_and_si256(_mm256_cmpeq_epi32(tf[k], target),
                                     _mm256_cmpgt_epi32(target, kept));
      tops |= static_cast<uint32_t>(_mm256_movemask_pd(_mm256_castsi256_pd(
                  _mm256_and_si256(top, odd))))
              << (4 * k);
    }
    uint32_t top_length[2] = {0, 0};
    for (; tops; tops &= tops - 1) {
      const lxr_posting &e = q[__builtin_ctz(tops)];
      uint32_t f = e.flags & LXR_POSTING_TITLE, l = lengths(e.slot);
      if (top_length[f] == 0 || l < top_length[f]) top_length[f] = l;
    }
    _mm256_store_si256(reinterpret_cast<__m256i *>(t), next_title);
    _mm256_store_si256(reinterpret_cast<__m256i *>(n), next_plain);
    lxr_block_max &m = out[b];
    m.title_tf = static_cast<uint16_t>(tm);
    m.plain_tf = static_cast<uint16_t>(nm);
    m.first_slot = q[0].slot;
    m.title_top_length = static_cast<uint16_t>(top_length[1]);
    m.plain_top_length = static_cast<uint16_t>(top_length[0]);
    m.title_next_tf = static_cast<uint16_t>(std::max({t[1], t[3], t[5], t[7]}));
    m.plain_next_tf = static_cast<uint16_t>(std::max({n[1], n[3], n[5], n[7]}));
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
                                                 lxr_block_max *maxima,
                                                 const lxr_pass_lengths &lengths) {
  uint32_t bad = q[0].tf == 0, at = 0, b = 0;
#if defined(__x86_64__)
  // The whole blocks four postings at a time, checked on the way but for
  // the first posting, which has no predecessor to read.
  if (lxr_avx2_usable()) {
    b = count / LXR_BLOCK_POSTINGS;
    bad |= lxr_blocks_maxima_avx2(q, 0, b, maxima, lengths);
    at = b * LXR_BLOCK_POSTINGS;
  }
#endif
  for (uint32_t i = 1; i < (at > 0 ? 4 : count); ++i)
    bad |= (q[i].slot <= q[i - 1].slot) | (q[i].tf == 0);
  for (uint32_t i = at > 0 ? at : count; i < count; ++i)
    bad |= (q[i].slot <= q[i - 1].slot) | (q[i].tf == 0);
  for (; at < count; ++b, at += LXR_BLOCK_POSTINGS)
    maxima[b] = lxr_block_max_of(q, at, std::min(count, at + LXR_BLOCK_POSTINGS), lengths);
  return bad;
}

// The same check without maxima.
uint32_t lxr_run_check_plain(const lxr_posting *q, uint32_t count) {
  uint32_t bad = q[0].tf == 0;
  for (uint32_t i = 1; i < count; ++i) bad |= (q[i].slot <= q[i - 1].slot) | (q[i].tf == 0);
  return bad;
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
  // page of them. Without memory for the lists below the build checks them
  // instead (postings_checked stays false). The lists are by the terms'
  // ranks, the order of the postings section.
  lxr_block_max **maxima = nullptr;  // each term's block maxima, owned
  uint64_t *starts = nullptr;        // lxr_snapshot_posting_starts, owned
  uint32_t *first_slots = nullptr;   // each term's first slot, owned
  uint16_t *lengths = nullptr;       // lxr_block_length of each slot, owned
  uint32_t term = 0;                 // the rank whose postings come next
  uint32_t count = 0, done = 0;      // its posting count, and how many passed
  uint32_t prev_slot = 0;            // the slot of its posting before them
  bool postings_bad = false, postings_checked = false;
  // A block of the term that a piece ended in, and a posting's first bytes.
  lxr_posting staged[LXR_BLOCK_POSTINGS];
  uint32_t staged_count = 0;
  unsigned char partial[sizeof(lxr_posting)];
  uint32_t partial_len = 0;

  ~lxr_snapshot_pass() { free_lists(); }
  void free_lists() {
    if (maxima != nullptr)
      for (uint32_t i = 0; i < h.term_count; ++i) lxr_free(maxima[i]);
    lxr_free(maxima);
    lxr_free(starts);
    lxr_free(first_slots);
    lxr_free(lengths);
    maxima = nullptr;
    starts = nullptr;
    first_slots = nullptr;
    lengths = nullptr;
  }
  // Makes the lists and finds where each term's postings start; without
  // memory for them nothing is checked.
  void begin_postings(const lxr_file_view &view) {
    const size_t n = h.term_count;
    maxima = static_cast<lxr_block_max **>(lxr_calloc(n + 1, sizeof(lxr_block_max *)));
    starts = static_cast<uint64_t *>(lxr_malloc(sizeof(uint64_t) * (n + 1)));
    first_slots = static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * (n + 1)));
    lengths = static_cast<uint16_t *>(lxr_malloc(sizeof(uint16_t) * (uint64_t{h.slot_count} + 1)));
    if (maxima == nullptr || starts == nullptr || first_slots == nullptr || lengths == nullptr) {
      free_lists();
      return;
    }
    // The slot records, which the header's layout places inside the view.
    for (uint32_t s = 0; s < h.slot_count; ++s) {
      lxr_snapshot_slot rec;
      std::memcpy(&rec, view.data + layout.slots + sizeof rec * uint64_t{s}, sizeof rec);
      lengths[s] = lxr_block_length(rec.token_count);
    }
    if (!lxr_snapshot_posting_starts(view, h, layout, starts)) {
      postings_bad = true;
      return;
    }
    begin_term();
  }

  // Begins the postings of `term`, or ends the check after the last one.
  void begin_term() {
    done = 0;
    if (term == h.term_count) {
      postings_checked = true;
      return;
    }
    count = static_cast<uint32_t>(starts[term + 1] - starts[term]);  // at least 1
    maxima[term] = lxr_block_max_alloc(count);
  }
  bool checking() const { return maxima != nullptr && !postings_bad && term < h.term_count; }

  // A run of the term's postings from posting `done`, which begins a block:
  // whole blocks, or the rest of the term.
  void check_run(const lxr_posting *q, uint32_t n) {
    if (done == 0) first_slots[term] = q[0].slot;
    postings_bad |= done == 0 ? q[0].slot >= h.slot_count : q[0].slot <= prev_slot;
    lxr_block_max *m = maxima[term];
    postings_bad |= (m ? lxr_run_check(q, n, m + done / LXR_BLOCK_POSTINGS,
                                       {lengths, h.slot_count})
                       : lxr_run_check_plain(q, n)) != 0;
    prev_slot = q[n - 1].slot;
    done += n;
    if (done == count) {
      postings_bad |= prev_slot >= h.slot_count;
      ++term;
      begin_term();
    }
  }
  // Stages whole postings of a block that a piece splits.
  void stage(const lxr_posting *q, uint32_t n) {
    std::memcpy(staged + staged_count, q, sizeof *q * n);
    staged_count += n;
    if (staged_count == LXR_BLOCK_POSTINGS || done + staged_count == count) {
      uint32_t k = staged_count;
      staged_count = 0;
      check_run(staged, k);
    }
  }
  // The postings section's bytes [bytes, bytes + len), in order.
  void check_postings(const char *bytes, size_t len) {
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
          stage(&one, 1);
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
          stage(q, n);
        } else {
          for (uint32_t k = 0; k < n; ++k) {
            lxr_posting one;
            std::memcpy(&one, bytes + sizeof one * k, sizeof one);
            stage(&one, 1);
          }
        }
      } else if (n == left || n >= LXR_BLOCK_POSTINGS) {
        if (n != left) n -= n % LXR_BLOCK_POSTINGS;  // whole blocks, the rest staged
        check_run(q, n);
      } else {
        stage(q, n);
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
      p->begin_postings(view);
    }
    const lxr_snapshot_layout &l = p->layout;
    const uint64_t end = offset + len, texts_end = l.texts + p->h.text_bytes;
    if (offset < l.checksum)
      lxr_digest_update(&p->digest, bytes, (end < l.checksum ? end : l.checksum) - offset);
    const uint64_t postings_end = l.postings + sizeof(lxr_posting) * p->h.posting_count;
    if (offset < postings_end && end > l.postings) {
      uint64_t from = offset > l.postings ? offset : l.postings;
      uint64_t to = end < postings_end ? end : postings_end;
      p->check_postings(bytes + (from - offset), static_cast<size_t>(to - from));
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

}  // namespace

bool lxr_snapshot_posting_starts(const lxr_file_view &view, const lxr_snapshot_header &h,
                                 const lxr_snapshot_layout &layout, uint64_t *starts) {
  const uint32_t n = h.term_count;
  auto records = reinterpret_cast<const lxr_snapshot_term *>(view.data + layout.terms);
  // Each rank's count at starts[rank + 1], then the counts summed: a
  // count of 0 is no posting and marks a rank not seen yet.
  std::memset(starts, 0, sizeof(uint64_t) * (uint64_t{n} + 1));
  for (uint32_t i = 0; i < n; ++i) {
    const lxr_snapshot_term &rec = records[i];
    if (rec.rank >= n || rec.posting_count == 0 || starts[rec.rank + 1] != 0) return false;
    starts[rec.rank + 1] = rec.posting_count;
  }
  uint64_t at = 0;
  for (uint32_t r = 0; r < n; ++r) starts[r + 1] = at += starts[r + 1];
  return at == h.posting_count;
}

// Kept out of line: the loop reads every posting of the file, and inlined
// into the loader it lost its registers.
__attribute__((noinline)) bool lxr_postings_valid(const lxr_posting *p, uint32_t count,
                                                  uint32_t slots) {
  if (count == 0 || p[0].slot >= slots) return false;
  uint32_t bad = p[0].tf == 0;
  for (uint32_t i = 1; i < count; ++i) bad |= (p[i].slot <= p[i - 1].slot) | (p[i].tf == 0);
  // Ascending from a first slot below `slots`: the last one bounds them all.
  return bad == 0 && p[count - 1].slot < slots;
}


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
    out->posting_starts = pass.starts;
    out->first_slots = pass.first_slots;
    out->maxima_count = pass.h.term_count;
    pass.maxima = nullptr;
    pass.starts = nullptr;
    pass.first_slots = nullptr;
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
  lxr_free(file->posting_starts);
  lxr_free(file->first_slots);
  file->posting_starts = nullptr;
  file->first_slots = nullptr;
}
