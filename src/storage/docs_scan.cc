// Opening docs.json in the form lexora writes it, without the JSON library:
// [{"__id":"...","raw":"..."},...] with no space anywhere, each string
// unescaped straight from the file's view into the document's own texts. The
// JSON library would copy the whole file and make a value for every member
// before the texts were copied once more.
//
// Only what the writer makes is taken: these two members in this order, the
// escapes \" \\ \/ \b \f \n \r \t and \u00XX of a byte from 0x01 to 0x7F,
// well-formed UTF-8. Anything else (spaces, other members or escapes, a
// zero byte, a file cut short) ends the scan with LXR_SCAN_OTHER before a
// decision is made, and the caller parses the file with the JSON library
// instead, which gives exactly the documents this scan gives for the files
// it takes.
#include <cstring>

#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "frame/utf8.h"
#include "storage/storage.h"

namespace {

struct lxr_scan {
  const char *p;
  const char *end;

  bool take(const char *literal, size_t len) {
    if (static_cast<size_t>(end - p) < len || std::memcmp(p, literal, len) != 0) return false;
    p += len;
    return true;
  }
};

// The first byte from `p` that is a quotation mark, a reverse solidus or
// below 0x20; *high is set when a byte from 0x80 up was passed.
const char *lxr_string_stop(const char *p, const char *end, bool *high) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t seen = 0;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t quote = w ^ (kOnes * '"');
    uint64_t backslash = w ^ (kOnes * '\\');
    // The lowest flagged byte is always a true hit; flags above it may not be.
    uint64_t hits = (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                     ((backslash - kOnes) & ~backslash)) &
                    kHighs;
    if (hits) {
      size_t at = static_cast<size_t>(__builtin_ctzll(hits) >> 3);
      // Only the bytes before the stop count as passed.
      uint64_t before = at ? (~0ULL >> (64 - 8 * at)) : 0;
      *high |= ((seen | (w & before)) & kHighs) != 0;
      return p + at;
    }
    seen |= w;
    p += 8;
  }
  *high |= (seen & kHighs) != 0;
#endif
  for (; p < end; ++p) {
    unsigned char b = static_cast<unsigned char>(*p);
    if (b == '"' || b == '\\' || b < 0x20) return p;
    if (b >= 0x80) *high = true;
  }
  return p;
}

int lxr_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads the string that starts after its opening quotation mark at s->p into
// a new exact-size text (NUL-terminated, *len its length), leaving s->p after
// the closing one. LXR_SCAN_OTHER for a string it does not take.
lxr_scan_result lxr_scan_string(lxr_scan *s, char **out, uint64_t *len) {
  const char *start = s->p;
  bool high = false;
  // The escaped length bounds the text's: found first, then unescaped.
  const char *q = start;
  for (;;) {
    q = lxr_string_stop(q, s->end, &high);
    if (q >= s->end || static_cast<unsigned char>(*q) < 0x20) return LXR_SCAN_OTHER;
    if (*q == '"') break;
    if (s->end - q < 2) return LXR_SCAN_OTHER;
    q += 2;  // the escape's own letter never ends the string
  }
  size_t bound = static_cast<size_t>(q - start);
  if (high && !lxr_utf8_valid(start, bound)) return LXR_SCAN_OTHER;
  lxr_text text(static_cast<char *>(lxr_malloc(bound + 1)));
  if (!text) return LXR_SCAN_OOM;
  char *dst = text.get();
  for (const char *p = start; p < q;) {
    const char *run = p;
    p = static_cast<const char *>(std::memchr(p, '\\', static_cast<size_t>(q - p)));
    if (p == nullptr) p = q;
    std::memcpy(dst, run, static_cast<size_t>(p - run));
    dst += p - run;
    if (p == q) break;
    char e = p[1];
    p += 2;
    switch (e) {
      case '"': *dst++ = '"'; break;
      case '\\': *dst++ = '\\'; break;
      case '/': *dst++ = '/'; break;
      case 'b': *dst++ = '\b'; break;
      case 'f': *dst++ = '\f'; break;
      case 'n': *dst++ = '\n'; break;
      case 'r': *dst++ = '\r'; break;
      case 't': *dst++ = '\t'; break;
      case 'u': {
        if (q - p < 4 || p[0] != '0' || p[1] != '0') return LXR_SCAN_OTHER;
        int hi = lxr_hex(p[2]), lo = lxr_hex(p[3]);
        // A zero byte would end the text that the loader hands on.
        if (hi < 0 || lo < 0 || hi > 7 || (hi == 0 && lo == 0)) return LXR_SCAN_OTHER;
        *dst++ = static_cast<char>(hi * 16 + lo);
        p += 4;
        break;
      }
      default: return LXR_SCAN_OTHER;
    }
  }
  *dst = '\0';
  *len = static_cast<uint64_t>(dst - text.get());
  if (*len < bound) {
    if (auto exact = static_cast<char *>(lxr_realloc(text.get(), *len + 1))) {
      text.release();
      text.reset(exact);
    }
  }
  s->p = q + 1;
  *out = text.release();
  return LXR_SCAN_DONE;
}

// Opens one element {"__id":"...","raw":"..."} at s->p. With `change`, the
// id must be new to the record (LXR_SCAN_OTHER otherwise) and the slot's
// change is left there; without, it is released.
lxr_scan_result lxr_scan_element(lxr_scan *s, lxr_index *index, lxr_slot_change *change) {
  char *id = nullptr, *raw = nullptr;
  uint64_t id_len = 0, raw_len = 0;
  if (!s->take("{\"__id\":\"", 9)) return LXR_SCAN_OTHER;
  lxr_scan_result r = lxr_scan_string(s, &id, &id_len);
  if (r != LXR_SCAN_DONE) return r;
  lxr_text id_text(id);
  if (!s->take(",\"raw\":\"", 8)) return LXR_SCAN_OTHER;
  r = lxr_scan_string(s, &raw, &raw_len);
  if (r != LXR_SCAN_DONE) return r;
  lxr_text raw_text(raw);
  if (!s->take("}", 1)) return LXR_SCAN_OTHER;
  // As lxr_index_add_raw_doc: a new slot for an unknown id, the later
  // text in the earlier slot for a known one.
  bool is_new = lxr_id_map_find(index, id) == LXR_NO_SLOT;
  if (change != nullptr && !is_new) return LXR_SCAN_OTHER;
  lxr_text map_id(lxr_strndup(id, id_len));
  if (!map_id || (is_new && !lxr_index_reserve(index, 1, 1))) return LXR_SCAN_OOM;
  lxr_slot_change made;
  lxr_index_put_doc(index, id_text.release(), map_id.release(), raw_text.release(), raw_len,
                    &made);
  if (change != nullptr)
    *change = made;
  else
    lxr_slot_changes_release(index, &made, 1);
  return LXR_SCAN_DONE;
}

}  // namespace

lxr_scan_result lxr_docs_scan(lxr_index *index, const char *data, size_t len) {
  lxr_scan s = {data, data + len};
  if (!s.take("[", 1)) return LXR_SCAN_OTHER;
  if (s.take("]", 1)) return s.p == s.end ? LXR_SCAN_DONE : LXR_SCAN_OTHER;
  for (;;) {
    lxr_scan_result r = lxr_scan_element(&s, index, nullptr);
    if (r != LXR_SCAN_DONE) return r;
    if (s.take("]", 1)) return s.p == s.end ? LXR_SCAN_DONE : LXR_SCAN_OTHER;
    if (!s.take(",", 1)) return LXR_SCAN_OTHER;
  }
}

lxr_scan_result lxr_docs_scan_appended(lxr_index *index, const char *data, size_t len,
                                       lxr_array<lxr_slot_change> *changes) {
  lxr_scan s = {data, data + len};
  for (;;) {
    if (s.take("]", 1)) return s.p == s.end ? LXR_SCAN_DONE : LXR_SCAN_OTHER;
    if (!s.take(",", 1)) return LXR_SCAN_OTHER;
    // Room first: a slot once made is always handed to the caller.
    if (changes->count == changes->capacity &&
        !changes->reserve(changes->capacity ? changes->capacity * 2 : 16))
      return LXR_SCAN_OOM;
    lxr_scan_result r = lxr_scan_element(&s, index, &changes->data[changes->count]);
    if (r != LXR_SCAN_DONE) return r;
    ++changes->count;
  }
}
