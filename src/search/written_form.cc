// Whether a stored text is already the bytes the JSON writer makes of its
// parse, found by reading it once instead of parsing and writing it.
//
// The writer (no flags) writes compactly: no whitespace, members and
// elements in order, duplicate keys kept; a string's bytes unchanged but
// for '"', '\\' and bytes below 0x20, which it escapes; integers in their
// shortest digits; true, false and null as such. A text passes only in a
// narrower form, where every one of those rules plainly leaves its bytes as
// they are: strict JSON with no whitespace outside strings, strings without
// any backslash and only bytes 0x20 to 0x7E ('"' ending them), numbers that
// are integers of at most 18 digits without a leading zero, and not "-0";
// one value, and nothing after it. Such a text parses (it is standard
// JSON), its integers fit the reader's 64-bit integers, its strings come
// back byte for byte, and the writer gives back exactly its bytes. Anything
// else (reals, escapes, other bytes, deep nesting) is left to the parse and
// the comparison, which decide it exactly.
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "search/search.h"

namespace {

constexpr uint32_t kMaxDepth = 64;  // deeper texts are left to the parse
constexpr uint32_t kMaxDigits = 18;

// Passes the inside of a string from p: returns its closing '"', or null
// when a byte in it is outside 0x20 to 0x7E or a backslash, or the text
// ends first. Sixteen bytes at a time where the text has them: most of a
// stored text is its strings.
const unsigned char *lxr_string_end(const unsigned char *p, const unsigned char *end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    // Signed, bytes from 0x80 on are below 0x20 too.
    const __m128i stop = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
    if (mask != 0) {
      p += __builtin_ctz(mask);
      return *p == '"' ? p : nullptr;
    }
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    if (*p == '"') return p;
    if (*p < 0x20 || *p > 0x7E || *p == '\\') return nullptr;
  }
  return nullptr;
}

}  // namespace

bool lxr_json_in_written_form(const char *text, uint64_t len) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + len;
  // Open containers, one bit each: 1 for an object.
  uint64_t objects = 0;
  uint32_t depth = 0;
  // What comes next: a value, what follows one, or a member's key.
  enum { kValue, kAfterValue, kKey } want = kValue;
  while (true) {
    if (want == kKey) {
      // A member's key, then its colon.
      if (p == end || *p != '"') return false;
      p = lxr_string_end(p + 1, end);
      if (p == nullptr) return false;
      ++p;
      if (p == end || *p != ':') return false;
      ++p;
      want = kValue;
      continue;
    }
    if (want == kAfterValue) {
      if (depth == 0) return p == end;
      if (p == end) return false;
      const bool in_object = (objects >> (depth - 1)) & 1;
      if (*p == ',') {
        ++p;
        want = in_object ? kKey : kValue;
      } else if (*p == (in_object ? '}' : ']')) {
        ++p;
        --depth;
        objects &= ~(uint64_t{1} << depth);
      } else {
        return false;
      }
      continue;
    }
    // A value.
    if (p == end) return false;
    const unsigned char c = *p;
    if (c == '{' || c == '[') {
      if (depth == kMaxDepth) return false;
      ++p;
      if (c == '{') objects |= uint64_t{1} << depth;
      ++depth;
      if (p < end && *p == (c == '{' ? '}' : ']')) {
        // Empty.
        ++p;
        --depth;
        objects &= ~(uint64_t{1} << depth);
        want = kAfterValue;
      } else {
        want = c == '{' ? kKey : kValue;
      }
      continue;
    }
    if (c == '"') {
      p = lxr_string_end(p + 1, end);
      if (p == nullptr) return false;
      ++p;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (c == '-') ++p;
      const unsigned char *digits = p;
      while (p < end && *p >= '0' && *p <= '9') ++p;
      const uint64_t count = static_cast<uint64_t>(p - digits);
      // "0" alone, or a leading digit other than 0 ("-0" is neither).
      if (count == 0 || count > kMaxDigits || (digits[0] == '0' && (count > 1 || c == '-')))
        return false;
      // A real's fraction or exponent would follow here.
      if (p < end && (*p == '.' || *p == 'e' || *p == 'E')) return false;
    } else {
      const char *word = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : nullptr;
      if (word == nullptr) return false;
      for (; *word != '\0'; ++word, ++p)
        if (p == end || *p != static_cast<unsigned char>(*word)) return false;
    }
    want = kAfterValue;
  }
}
