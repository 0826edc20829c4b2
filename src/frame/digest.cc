// The content digest (digest.h). Each 128-byte block feeds eight lanes; a
// lane takes two words, each xored with a constant or the lane, and keeps
// the folded 128-bit product of the two, so that every input bit reaches
// every output bit of its lane. The final step folds the lanes together with
// the length and a last block of the zero-padded tail.
#include "frame/digest.h"

#include <cstring>

namespace {

// One per lane, and the last for the final fold.
constexpr uint64_t kSecret[LXR_DIGEST_LANES + 1] = {
    0xa0761d6478bd642fULL, 0xe7037ed1a0b428dbULL, 0x8ebc6af09c88c6e3ULL,
    0x589965cc75374cc3ULL, 0x9e3779b97f4a7c15ULL, 0xbf58476d1ce4e5b9ULL,
    0x94d049bb133111ebULL, 0x2545f4914f6cdd1dULL, 0x1d8e4e27c47d124fULL};
constexpr uint64_t kFinal = kSecret[LXR_DIGEST_LANES];

inline uint64_t lxr_fold(uint64_t a, uint64_t b) {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t lxr_word(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void lxr_digest_block(uint64_t *lane, const unsigned char *p) {
  for (size_t i = 0; i < LXR_DIGEST_LANES; ++i)
    lane[i] = lxr_fold(lxr_word(p + 16 * i) ^ kSecret[i], lxr_word(p + 16 * i + 8) ^ lane[i]);
}

}  // namespace

void lxr_digest_init(lxr_digest *d) {
  for (size_t i = 0; i < LXR_DIGEST_LANES; ++i) d->lane[i] = kSecret[i] ^ kFinal;
  d->total = 0;
  d->pending_len = 0;
}

void lxr_digest_update(lxr_digest *d, const void *data, size_t len) {
  const unsigned char *p = static_cast<const unsigned char *>(data);
  d->total += len;
  if (d->pending_len) {
    size_t room = LXR_DIGEST_BLOCK - d->pending_len;
    size_t take = room < len ? room : len;
    std::memcpy(d->pending + d->pending_len, p, take);
    d->pending_len += static_cast<uint32_t>(take);
    p += take;
    len -= take;
    if (d->pending_len < LXR_DIGEST_BLOCK) return;
    lxr_digest_block(d->lane, d->pending);
    d->pending_len = 0;
  }
  for (; len >= LXR_DIGEST_BLOCK; p += LXR_DIGEST_BLOCK, len -= LXR_DIGEST_BLOCK)
    lxr_digest_block(d->lane, p);
  if (len) {
    std::memcpy(d->pending, p, len);
    d->pending_len = static_cast<uint32_t>(len);
  }
}

uint64_t lxr_digest_final(const lxr_digest *d) {
  uint64_t lane[LXR_DIGEST_LANES];
  std::memcpy(lane, d->lane, sizeof lane);
  if (d->pending_len) {
    unsigned char tail[LXR_DIGEST_BLOCK] = {};
    std::memcpy(tail, d->pending, d->pending_len);
    lxr_digest_block(lane, tail);
  }
  uint64_t h = 0;
  for (size_t i = 0; i < LXR_DIGEST_LANES; i += 2)
    h ^= lxr_fold(lane[i] ^ kSecret[i], lane[i + 1] ^ kSecret[i + 1]);
  return lxr_fold(h ^ d->total, kFinal);
}

uint64_t lxr_digest_of(const void *data, size_t len) {
  lxr_digest d;
  lxr_digest_init(&d);
  lxr_digest_update(&d, data, len);
  return lxr_digest_final(&d);
}
