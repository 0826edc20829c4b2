// The growable output buffer and the JSON string escaper shared by the
// serializer, the docs.json writer and the hand-written small texts.
#include "frame/outbuf.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "frame/alloc.h"

bool lxr_outbuf_reserve(lxr_outbuf *out, uint64_t reserve) {
  uint64_t needed = out->length + reserve;
  if (needed < out->length) {
    out->failed = true;
    return false;
  }
  if (needed <= out->capacity) return true;
  uint64_t grown = out->capacity == 0 ? 256 : out->capacity * 2;
  if (grown < needed) grown = needed;
  if (grown > SIZE_MAX) {
    out->failed = true;
    return false;
  }
  char *data = static_cast<char *>(lxr_realloc(out->data, static_cast<size_t>(grown)));
  if (data == nullptr) {
    out->failed = true;
    return false;
  }
  out->data = data;
  out->capacity = grown;
  return true;
}

void lxr_outbuf_put(lxr_outbuf *out, const char *bytes, uint64_t len) {
  if (len) std::memcpy(out->data + out->length, bytes, static_cast<size_t>(len));
  out->length += len;
}

char *lxr_outbuf_finish(lxr_outbuf *out, uint64_t *len) {
  if (out->failed) {
    lxr_outbuf_free(out);
    return nullptr;
  }
  if (out->data == nullptr) {
    char *empty = static_cast<char *>(lxr_malloc(2));
    if (empty == nullptr) return nullptr;
    empty[0] = '\0';
    if (len) *len = 0;
    return empty;
  }
  // The reserve rule keeps at least two bytes beyond length.
  out->data[out->length] = '\0';
  char *text = out->data;
  if (len) *len = out->length;
  out->data = nullptr;
  out->length = out->capacity = 0;
  return text;
}

void lxr_outbuf_free(lxr_outbuf *out) {
  lxr_free(out->data);
  out->data = nullptr;
  out->length = out->capacity = 0;
}

namespace {

// The escape of each byte; 0 means the byte is copied as it is, 'u' means
// the six-character \u00xx form.
constexpr char lxr_escape_of(unsigned char byte) {
  switch (byte) {
    case '"': return '"';
    case '\\': return '\\';
    case 0x08: return 'b';
    case 0x09: return 't';
    case 0x0A: return 'n';
    case 0x0C: return 'f';
    case 0x0D: return 'r';
    default: return byte < 0x20 ? 'u' : 0;
  }
}

// The end of the run from `p` that needs no escape. Eight bytes at a time:
// in each word, a byte below 0x20, a '"' or a '\\' sets its high bit in the
// mask (the borrow of the subtraction only ever reaches higher bytes, so the
// lowest set bit marks the first such byte exactly).
const char *lxr_clean_run_end(const char *p, const char *end) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t backslash = w ^ (kOnes * '\\');
    uint64_t hits = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                    ((backslash - kOnes) & ~backslash);
    hits &= kHighs;
    if (hits) return p + (__builtin_ctzll(hits) >> 3);
    p += 8;
  }
#endif
  while (p < end && lxr_escape_of(static_cast<unsigned char>(*p)) == 0) ++p;
  return p;
}

// Writes the escape of `byte`, which needs one, at `dst`; returns its end.
inline char *lxr_put_escape(char *dst, unsigned char byte, const char *hex) {
  char esc = lxr_escape_of(byte);
  dst[0] = '\\';
  if (esc != 'u') {
    dst[1] = esc;
    return dst + 2;
  }
  dst[1] = 'u';
  dst[2] = '0';
  dst[3] = '0';
  dst[4] = hex[byte >> 4];
  dst[5] = hex[byte & 0xF];
  return dst + 6;
}

// Writes the escapes of one block of kWidth bytes at `text`, whose bytes
// that need one are the set bits of `mask`, the block having been stored at
// `dst` as it is: the plain bytes before an escape stand in place, and after
// each escape the block's next bytes are stored again. Returns the end of
// the escaped block.
template <uint32_t kWidth>
inline char *lxr_escape_block(const char *text, char *dst, uint32_t mask, const char *hex) {
  uint32_t done = 0;  // bytes of the block consumed
  while (mask) {
    uint32_t at = static_cast<uint32_t>(__builtin_ctz(mask));
    dst += at - done;
    dst = lxr_put_escape(dst, static_cast<unsigned char>(text[at]), hex);
    done = at + 1;
    mask &= mask - 1;
    std::memcpy(dst, text + done, kWidth);
  }
  return dst + (kWidth - done);
}

// The bytes from `text` on, escaped, a block of 32 (AVX2) or 16 bytes at a
// time. Every store of a block writes no further than the escaped form of
// the input that is left, since every input byte gives at least one output
// byte and at least a block remains after the store's start (the loop runs
// while two blocks remain). The loop stops with less than two blocks left;
// the rest is the caller's.
#if defined(__x86_64__)
__attribute__((target("avx2"))) void lxr_escape_blocks_avx2(const char **text_io, char **dst_io,
                                                            const char *end, const char *hex) {
  const char *text = *text_io;
  char *dst = *dst_io;
  const __m256i below = _mm256_set1_epi8(0x1F), quote = _mm256_set1_epi8('"'),
                backslash = _mm256_set1_epi8('\\');
  for (; end - text >= 64; text += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(text));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(dst), v);
    __m256i special = _mm256_or_si256(
        _mm256_cmpeq_epi8(_mm256_min_epu8(v, below), v),
        _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
    dst = lxr_escape_block<32>(text, dst, static_cast<uint32_t>(_mm256_movemask_epi8(special)),
                               hex);
  }
  *text_io = text;
  *dst_io = dst;
}
#endif

#if defined(__SSE2__)
void lxr_escape_blocks_sse2(const char **text_io, char **dst_io, const char *end,
                            const char *hex) {
  const char *text = *text_io;
  char *dst = *dst_io;
  const __m128i below = _mm_set1_epi8(0x1F), quote = _mm_set1_epi8('"'),
                backslash = _mm_set1_epi8('\\');
  for (; end - text >= 32; text += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), v);
    __m128i special = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below), v),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, quote),
                                                _mm_cmpeq_epi8(v, backslash)));
    dst = lxr_escape_block<16>(text, dst, static_cast<uint32_t>(_mm_movemask_epi8(special)), hex);
  }
  *text_io = text;
  *dst_io = dst;
}
#endif

}  // namespace

uint64_t lxr_json_escape_reserve(const char *text, uint64_t *text_len) {
  uint64_t len = std::strlen(text);
  if (text_len) *text_len = len;
  return lxr_json_escape_reserve(text, len);
}

uint64_t lxr_json_escape_reserve(const char *text, uint64_t len) {
  uint64_t reserve = 4;
  for (uint64_t i = 0; i < len; ++i)
    reserve += lxr_escape_of(static_cast<unsigned char>(text[i])) ? 6 : 1;
  return reserve;
}

uint64_t lxr_json_escaped_length(const char *text, uint64_t len) {
  uint64_t out = len;
  for (uint64_t i = 0; i < len; ++i) {
    char e = lxr_escape_of(static_cast<unsigned char>(text[i]));
    out += e == 0 ? 0 : e == 'u' ? 5 : 1;
  }
  return out;
}

bool s_escape_avx2 = true;

uint64_t lxr_json_escape_into(char *dst, const char *text, uint64_t len, bool upper_hex) {
  const char *hex = upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  char *start = dst;
  const char *end = text + len;
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && s_escape_avx2) {
    lxr_escape_blocks_avx2(&text, &dst, end, hex);
    // A tail of 16 to 63 bytes (the end of most stored texts, with their
    // last quotation marks) goes through the blocks too, from a copy padded
    // with plain bytes, each of which gives one byte of the copy's output.
    const size_t left = static_cast<size_t>(end - text);
    if (left >= 16) {
      // The blocks run while two are left: over the first 64 of these 96.
      char in[96];
      std::memcpy(in, text, left);
      std::memset(in + left, 'x', sizeof in - left);
      // The escapes of 64 bytes, and the store after the last of them.
      char out[64 * 6 + 32];
      const char *from = in;
      char *to = out;
      lxr_escape_blocks_avx2(&from, &to, in + sizeof in, hex);
      const size_t made = static_cast<size_t>(to - out) - (64 - left);
      std::memcpy(dst, out, made);
      dst += made;
      text = end;
    }
  }
#endif
#if defined(__SSE2__)
  lxr_escape_blocks_sse2(&text, &dst, end, hex);
#endif
  while (text < end) {
    // Copy the run that needs no escape in one go.
    const char *run = text;
    text = lxr_clean_run_end(text, end);
    std::memcpy(dst, run, static_cast<size_t>(text - run));
    dst += text - run;
    if (text == end) break;
    dst = lxr_put_escape(dst, static_cast<unsigned char>(*text++), hex);
  }
  return static_cast<uint64_t>(dst - start);
}

void lxr_json_escape(const char *text, lxr_outbuf *out) {
  uint64_t len = 0;
  uint64_t reserve = lxr_json_escape_reserve(text, &len);
  if (!lxr_outbuf_reserve(out, reserve)) return;
  out->length += lxr_json_escape_into(out->data + out->length, text, len);
}
