/*
 * Counts set bits in one word array or in the union of two, picking at run time on x86-64 between
 * two builds of the same loop.
 */
#include "frame/bits.h"

#include <bit>

namespace {

// With kOr false, b is never read and may be null.
template <bool kOr>
inline uint64_t lxr_count(const uint64_t *a, const uint64_t *b, size_t n) {
  uint64_t set = 0;
  for (size_t i = 0; i < n; ++i)
    set += static_cast<uint64_t>(std::popcount(kOr ? a[i] | b[i] : a[i]));
  return set;
}

#if defined(__x86_64__)
// Call only once lxr_has_popcnt() is true; the instruction may not exist otherwise.
template <bool kOr>
__attribute__((target("popcnt"))) uint64_t lxr_count_popcnt(const uint64_t *a,
                                                              const uint64_t *b, size_t n) {
  return lxr_count<kOr>(a, b, n);
}

bool lxr_has_popcnt() {
  static const bool has = __builtin_cpu_supports("popcnt");
  return has;
}
#endif

template <bool kOr>
uint64_t lxr_count_dispatch(const uint64_t *a, const uint64_t *b, size_t n) {
#if defined(__x86_64__)
  if (lxr_has_popcnt()) return lxr_count_popcnt<kOr>(a, b, n);
#endif
  return lxr_count<kOr>(a, b, n);
}

}  // namespace

uint64_t lxr_count_bits(const uint64_t *words, size_t n) {
  return lxr_count_dispatch<false>(words, nullptr, n);
}

// A bit set in both counts once: 0b0110 and 0b0011 give 3.
uint64_t lxr_count_bits_or(const uint64_t *a, const uint64_t *b, size_t n) {
  return lxr_count_dispatch<true>(a, b, n);
}
