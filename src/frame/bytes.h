// Equality of short byte runs. Terms and ids are mostly a few bytes long,
// and a table probe that finds its key compares them once: a call to memcmp
// costs more than the comparison itself, so runs of up to 16 bytes are
// compared inline, in at most two overlapping loads per side, never reading
// outside either run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Whether the first and the last sizeof(Word) bytes of the two runs agree.
// REQUIRES: sizeof(Word) <= n <= 2 * sizeof(Word).
template <typename Word>
inline bool lxr_ends_equal(const unsigned char *x, const unsigned char *y, size_t n) {
  Word x0, x1, y0, y1;
  std::memcpy(&x0, x, sizeof(Word));
  std::memcpy(&y0, y, sizeof(Word));
  std::memcpy(&x1, x + n - sizeof(Word), sizeof(Word));
  std::memcpy(&y1, y + n - sizeof(Word), sizeof(Word));
  return ((x0 ^ y0) | (x1 ^ y1)) == 0;
}

inline bool lxr_bytes_equal(const void *a, const void *b, size_t n) {
  const unsigned char *x = static_cast<const unsigned char *>(a);
  const unsigned char *y = static_cast<const unsigned char *>(b);
  if (n > 16) return std::memcmp(x, y, n) == 0;
  if (n >= 8) return lxr_ends_equal<uint64_t>(x, y, n);
  if (n >= 4) return lxr_ends_equal<uint32_t>(x, y, n);
  // One to three bytes: the first, the middle and the last cover them all.
  return n == 0 || (x[0] == y[0] && x[n / 2] == y[n / 2] && x[n - 1] == y[n - 1]);
}
