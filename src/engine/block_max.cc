// Block maxima: per LXR_BLOCK_POSTINGS consecutive postings of a term, per
// title flag the highest term frequency, the least length of the documents
// at it (when it is at least LXR_BLOCK_LENGTH_TF) and the highest frequency
// below it, and the first slot. A search bounds what a block can contribute
// from them and from the least lengths of its slots' ranges, and passes a
// block that cannot enter its best hits without reading it. Made by the
// builds and the snapshot load, kept by every change of the postings (an
// append touches the last block only; an insertion or a removal in the
// middle, every block from it on, as its memmove does). A slot's length
// never changes while its postings stand: a changed document's postings are
// removed and added again, after its new length is set.
//
// Invariant: term->block_max is null or holds lxr_block_count(posting_count)
// entries describing the postings and their slots' lengths exactly, in an
// allocation of at least lxr_block_capacity(lxr_block_count(posting_count))
// entries, or, with LXR_TERM_MAXIMA_BORROWED, in the snapshot's view (those
// a load of a snapshot borrows, exactly as many as the blocks; the first
// change copies them).
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"

uint32_t s_block_max_postings = 256;

namespace {

// Entries allocated for a number of blocks: a power of two, so that one
// change at a time reallocates seldom and the count says the size.
size_t lxr_block_capacity(uint32_t blocks) { return std::bit_ceil(std::max(blocks, 1u)); }

// The lengths of the slots' documents, as the maxima hold them.
struct lxr_slot_length {
  const lxr_doc *slots;
  uint32_t operator()(uint32_t s) const { return lxr_block_length(slots[s].token_count); }
};

// Fills the entries of every block from `first` on.
void lxr_block_max_fill(lxr_term *term, uint32_t first, const lxr_doc *slots) {
  const uint32_t n = term->posting_count;
  for (uint32_t b = first, from = first * LXR_BLOCK_POSTINGS; from < n;
       ++b, from += LXR_BLOCK_POSTINGS)
    term->block_max[b] = lxr_block_max_of(term->postings, from,
                                          std::min(n, from + LXR_BLOCK_POSTINGS),
                                          lxr_slot_length{slots});
}

void lxr_block_max_drop(lxr_term *term) {
  if (!(term->storage & LXR_TERM_MAXIMA_BORROWED)) lxr_free(term->block_max);
  term->block_max = nullptr;
  term->storage = static_cast<uint8_t>(term->storage & ~LXR_TERM_MAXIMA_BORROWED);
}

// Replaces borrowed maxima with an owned array of `capacity` entries holding
// the first `kept` of them. False when memory ran out; nothing changes then.
bool lxr_block_max_own(lxr_term *term, size_t capacity, uint32_t kept) {
  auto own = static_cast<lxr_block_max *>(lxr_malloc(sizeof(lxr_block_max) * capacity));
  if (own == nullptr) return false;
  std::memcpy(own, term->block_max, sizeof(lxr_block_max) * kept);
  term->block_max = own;
  term->storage = static_cast<uint8_t>(term->storage & ~LXR_TERM_MAXIMA_BORROWED);
  return true;
}

}  // namespace

lxr_block_max *lxr_block_max_alloc(uint32_t postings) {
  if (postings < s_block_max_postings || postings == 0) return nullptr;
  return static_cast<lxr_block_max *>(
      lxr_malloc(sizeof(lxr_block_max) * lxr_block_capacity(lxr_block_count(postings))));
}

bool lxr_block_max_make(lxr_term *term, const lxr_doc *slots) {
  lxr_block_max_drop(term);
  term->block_max = lxr_block_max_alloc(term->posting_count);
  if (term->block_max == nullptr) return term->posting_count < s_block_max_postings;
  lxr_block_max_fill(term, 0, slots);
  return true;
}

void lxr_block_max_changed(lxr_term *term, uint32_t at, uint32_t before, const lxr_doc *slots) {
  if (term->block_max == nullptr) {
    // Made once the term reaches enough postings (or, after a shortage, at
    // its next change).
    if (term->posting_count >= s_block_max_postings) lxr_block_max_make(term, slots);
    return;
  }
  if (term->posting_count == 0) {
    lxr_block_max_drop(term);
    return;
  }
  const uint32_t first = std::min(at, term->posting_count - 1) / LXR_BLOCK_POSTINGS;
  const size_t wanted = lxr_block_capacity(lxr_block_count(term->posting_count));
  if (term->storage & LXR_TERM_MAXIMA_BORROWED) {
    // The blocks before the change stand; those from it on are made again.
    if (!lxr_block_max_own(term, wanted, first)) {
      lxr_block_max_drop(term);
      return;
    }
  } else if (wanted > lxr_block_capacity(lxr_block_count(before))) {
    auto grown = static_cast<lxr_block_max *>(
        lxr_realloc(term->block_max, sizeof(lxr_block_max) * wanted));
    if (grown == nullptr) {
      lxr_block_max_drop(term);
      return;
    }
    term->block_max = grown;
  }
  lxr_block_max_fill(term, first, slots);
}

bool lxr_block_max_holds(const lxr_term *term, const lxr_doc *slots) {
  if (term->block_max == nullptr) return true;
  for (uint32_t b = 0, from = 0; from < term->posting_count; ++b, from += LXR_BLOCK_POSTINGS) {
    lxr_block_max m =
        lxr_block_max_of(term->postings, from,
                         std::min(term->posting_count, from + LXR_BLOCK_POSTINGS),
                         lxr_slot_length{slots});
    if (std::memcmp(&m, &term->block_max[b], sizeof m) != 0) return false;
  }
  return true;
}
