// The content digest: a 64-bit hash of a byte string, fast enough to be
// taken over every byte of a large file at every start (about 20 GB/s: eight
// lanes of 16 bytes, each folded through a 64 x 64 -> 128-bit product, so
// that eight products are under way at once). It
// tells whether a file still holds the bytes something was made from; it is
// no defence against a file made to collide. Fed in pieces of any size, it
// gives the digest of their concatenation. Its value depends on the byte
// order of the machine.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t LXR_DIGEST_LANES = 8;
constexpr size_t LXR_DIGEST_BLOCK = 16 * LXR_DIGEST_LANES;

struct lxr_digest {
  uint64_t lane[LXR_DIGEST_LANES];
  uint64_t total;                           // bytes fed so far
  unsigned char pending[LXR_DIGEST_BLOCK];  // the start of an incomplete block
  uint32_t pending_len;
};

void lxr_digest_init(lxr_digest *d);
void lxr_digest_update(lxr_digest *d, const void *data, size_t len);
// The digest of everything fed so far; `d` may be fed further afterwards.
uint64_t lxr_digest_final(const lxr_digest *d);
// The digest of one byte string.
uint64_t lxr_digest_of(const void *data, size_t len);
