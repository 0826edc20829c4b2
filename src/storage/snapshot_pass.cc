// The one pass over a snapshot at a start (its layout: snapshot_format.h):
// the file is read once, a piece at a time through its descriptor, for its
// checksum, the zero bytes of its texts, the ends of its stored texts and
// every term's postings, and the first slots of their block maxima, so
// that a start maps none of the pages it does not go on to use.
#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame/alloc.h"
#include "frame/digest.h"
#include "storage/snapshot_format.h"
#include "storage/storage.h"

namespace {

#if defined(__x86_64__)
// The check of postings [from, end), four to a vector (slots in the even
// 32-bit lanes, term frequency and flag in the odd ones: the layout
// lxr_avx2_usable checks): each slot above the one before it (slots compare
// unsigned, as biased signed numbers) and each tf at least 1. Nonzero when
// one fails.
// REQUIRES: from >= 1, end - from a multiple of 4.
__attribute__((target("avx2"))) uint32_t lxr_postings_check_avx2(const lxr_posting *p,
                                                                  uint32_t from, uint32_t end) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i bias = _mm256_set1_epi32(INT32_MIN);
  const __m256i tf_lanes = _mm256_setr_epi32(0, LXR_TF_MAX, 0, LXR_TF_MAX, 0, LXR_TF_MAX, 0,
                                             LXR_TF_MAX);
  const __m256i slot_lanes = _mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0);
  __m256i bad = zero;
  for (uint32_t k = from; k < end; k += 4) {
    const lxr_posting *q = p + k;
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q));
    __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q - 1));
    __m256i tf = _mm256_and_si256(v, tf_lanes);
    __m256i no_tf = _mm256_andnot_si256(slot_lanes, _mm256_cmpeq_epi32(tf, zero));
    __m256i ascending =
        _mm256_cmpgt_epi32(_mm256_xor_si256(v, bias), _mm256_xor_si256(prev, bias));
    bad = _mm256_or_si256(bad, _mm256_or_si256(no_tf, _mm256_andnot_si256(ascending, slot_lanes)));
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

// The check of a run of one term's postings, q[0, count): each slot above
// the one before it within the run, each tf at least 1. Nonzero when one is
// not. The run's first posting is the caller's to compare with its
// predecessor.
__attribute__((noinline)) uint32_t lxr_run_check(const lxr_posting *q, uint32_t count) {
  uint32_t bad = q[0].tf == 0, i = 1;
#if defined(__x86_64__)
  if (count > 8 && lxr_avx2_usable()) {
    const uint32_t end = 1 + (count - 1) / 4 * 4;
    bad |= lxr_postings_check_avx2(q, 1, end);
    i = end;
  }
#endif
  for (; i < count; ++i) bad |= (q[i].slot <= q[i - 1].slot) | (q[i].tf == 0);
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
  // Every term's postings, checked as lxr_postings_valid does while they
  // pass: the start then reads no page of them. Without memory for the
  // lists below the build checks them instead (postings_checked stays
  // false). The lists are by the terms' ranks, the order of the postings
  // section.
  uint64_t *starts = nullptr;        // lxr_snapshot_posting_starts, owned
  uint64_t *block_starts = nullptr;  // lxr_snapshot_block_starts, owned
  uint32_t *first_slots = nullptr;   // each term's first slot, owned
  uint32_t term = 0;                 // the rank whose postings come next
  uint32_t count = 0, done = 0;      // its posting count, and how many passed
  uint32_t prev_slot = 0;            // the slot of its posting before them
  bool postings_bad = false, postings_checked = false;
  // Postings of a piece that is not aligned to them, and a posting's first
  // bytes.
  lxr_posting staged[LXR_BLOCK_POSTINGS];
  unsigned char partial[sizeof(lxr_posting)];
  uint32_t partial_len = 0;
  // Every block maxima record's first slot is below the slot count, read as
  // they pass: a search reads the least lengths of the slots' ranges from
  // it. The rest of a record bounds no read. A record that pieces split is
  // put together in `record`.
  unsigned char record[sizeof(lxr_block_max)];
  bool maxima_bad = false;

  ~lxr_snapshot_pass() { free_lists(); }
  void free_lists() {
    lxr_free(starts);
    lxr_free(block_starts);
    lxr_free(first_slots);
    starts = nullptr;
    block_starts = nullptr;
    first_slots = nullptr;
  }
  // Makes the lists and finds where each term's postings and maxima start;
  // without memory for them no posting is checked.
  void begin_postings(const lxr_file_view &view) {
    const size_t n = h.term_count;
    starts = static_cast<uint64_t *>(lxr_malloc(sizeof(uint64_t) * (n + 1)));
    block_starts = static_cast<uint64_t *>(lxr_malloc(sizeof(uint64_t) * (n + 1)));
    first_slots = static_cast<uint32_t *>(lxr_malloc(sizeof(uint32_t) * (n + 1)));
    if (starts == nullptr || block_starts == nullptr || first_slots == nullptr) {
      free_lists();
      return;
    }
    if (!lxr_snapshot_posting_starts(view, h, layout, starts) ||
        !lxr_snapshot_block_starts(h, starts, block_starts)) {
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
  }
  bool checking() const { return starts != nullptr && !postings_bad && term < h.term_count; }

  // A run of the term's postings from posting `done`.
  void check_run(const lxr_posting *q, uint32_t n) {
    if (done == 0) first_slots[term] = q[0].slot;
    postings_bad |= done == 0 ? q[0].slot >= h.slot_count : q[0].slot <= prev_slot;
    postings_bad |= lxr_run_check(q, n) != 0;
    prev_slot = q[n - 1].slot;
    done += n;
    if (done == count) {
      postings_bad |= prev_slot >= h.slot_count;
      ++term;
      begin_term();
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
          check_run(&one, 1);
        }
        continue;
      }
      const uint32_t left = count - done;
      const size_t whole = len / sizeof(lxr_posting);
      uint32_t n = whole < left ? static_cast<uint32_t>(whole) : left;
      // The section is 8-byte aligned in the file and the buffer is
      // page-aligned; pieces of other sizes come only from tests.
      if (reinterpret_cast<uintptr_t>(bytes) % alignof(lxr_posting) == 0) {
        check_run(reinterpret_cast<const lxr_posting *>(bytes), n);
      } else {
        n = std::min(n, LXR_BLOCK_POSTINGS);
        std::memcpy(staged, bytes, sizeof(lxr_posting) * n);
        check_run(staged, n);
      }
      bytes += sizeof(lxr_posting) * size_t{n};
      len -= sizeof(lxr_posting) * size_t{n};
    }
  }
  // The maxima section's bytes [bytes, bytes + len), `at` bytes into it.
  void check_maxima(uint64_t at, const char *bytes, size_t len) {
    constexpr size_t kSize = sizeof(lxr_block_max), kSlot = offsetof(lxr_block_max, first_slot);
    while (len > 0) {
      const size_t in = at % kSize;
      if (in == 0 && len >= kSize) {
        const size_t whole = len / kSize;
        uint32_t most = 0;
        for (size_t k = 0; k < whole; ++k) {
          uint32_t slot;
          std::memcpy(&slot, bytes + kSize * k + kSlot, sizeof slot);
          most = std::max(most, slot);
        }
        maxima_bad |= most >= h.slot_count;
        at += kSize * whole;
        bytes += kSize * whole;
        len -= kSize * whole;
        continue;
      }
      const size_t take = std::min(kSize - in, len);
      std::memcpy(record + in, bytes, take);
      at += take;
      bytes += take;
      len -= take;
      if (in + take == kSize) {
        uint32_t slot;
        std::memcpy(&slot, record + kSlot, sizeof slot);
        maxima_bad |= slot >= h.slot_count;
      }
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
    const uint64_t maxima_end = l.maxima + sizeof(lxr_block_max) * p->h.block_count;
    if (offset < maxima_end && end > l.maxima) {
      uint64_t from = offset > l.maxima ? offset : l.maxima;
      uint64_t to = end < maxima_end ? end : maxima_end;
      p->check_maxima(from - l.maxima, bytes + (from - offset), static_cast<size_t>(to - from));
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

bool lxr_snapshot_block_starts(const lxr_snapshot_header &h, const uint64_t *posting_starts,
                               uint64_t *starts) {
  uint64_t at = 0;
  for (uint32_t r = 0; r < h.term_count; ++r) {
    starts[r] = at;
    const uint64_t count = posting_starts[r + 1] - posting_starts[r];
    if (count >= h.block_postings) at += (count + LXR_BLOCK_POSTINGS - 1) / LXR_BLOCK_POSTINGS;
  }
  starts[h.term_count] = at;
  return at == h.block_count;
}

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
               pass.raw_slot == pass.h.slot_count && !pass.postings_bad && !pass.maxima_bad;
  out->text_zeros = pass.zeros;
  if (pass.postings_checked && out->whole) {
    out->posting_starts = pass.starts;
    out->block_starts = pass.block_starts;
    out->first_slots = pass.first_slots;
    pass.starts = nullptr;
    pass.block_starts = nullptr;
    pass.first_slots = nullptr;
  }
  return true;
}

void lxr_snapshot_close(lxr_snapshot_file *file) {
  lxr_unmap_file(&file->view);
  lxr_free(file->posting_starts);
  lxr_free(file->block_starts);
  lxr_free(file->first_slots);
  file->posting_starts = nullptr;
  file->block_starts = nullptr;
  file->first_slots = nullptr;
}
