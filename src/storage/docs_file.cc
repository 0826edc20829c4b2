// docs.json assembled from each document's element text. The element is what
// the JSON library's compact writer gives for {"__id":id,"raw":raw}, escaped
// once and kept with the slot, so that a change writes the file with one
// concatenation instead of building and escaping every document again. The
// bytes are those of writing the whole array with the JSON library.
#include <cstring>

#include "frame/frame.h"
#include "frame/memory.h"
#include "storage/docs_file.h"

namespace {

// The writer's escapes: quotation mark, reverse solidus, \b \t \n \f \r, and
// "\u00XX" with upper-case hex for the other bytes below 0x20. Everything
// else, non-ASCII UTF-8 included, is copied.
constexpr char lxr_writer_escape_of(unsigned char byte) {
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

uint64_t lxr_writer_escaped_length(const char *text, uint64_t len) {
  uint64_t out = len;
  for (uint64_t i = 0; i < len; ++i) {
    char e = lxr_writer_escape_of(static_cast<unsigned char>(text[i]));
    out += e == 0 ? 0 : e == 'u' ? 5 : 1;
  }
  return out;
}

char *lxr_writer_escape_into(char *dst, const char *text, uint64_t len) {
  static const char hex[] = "0123456789ABCDEF";
  const char *end = text + len;
  while (text < end) {
    // Copy the run that needs no escape in one go.
    const char *run = text;
    while (text < end && lxr_writer_escape_of(static_cast<unsigned char>(*text)) == 0) ++text;
    std::memcpy(dst, run, static_cast<size_t>(text - run));
    dst += text - run;
    if (text == end) break;
    unsigned char byte = static_cast<unsigned char>(*text++);
    char e = lxr_writer_escape_of(byte);
    *dst++ = '\\';
    if (e == 'u') {
      *dst++ = 'u';
      *dst++ = '0';
      *dst++ = '0';
      *dst++ = hex[byte >> 4];
      *dst++ = hex[byte & 0xF];
    } else {
      *dst++ = e;
    }
  }
  return dst;
}

bool lxr_build_elem(lxr_doc *doc) {
  static const char head[] = "{\"__id\":\"";
  static const char middle[] = "\",\"raw\":\"";
  static const char tail[] = "\"}";
  uint64_t id_len = std::strlen(doc->id);
  uint64_t len = (sizeof head - 1) + lxr_writer_escaped_length(doc->id, id_len) +
                 (sizeof middle - 1) + lxr_writer_escaped_length(doc->raw, doc->raw_len) +
                 (sizeof tail - 1);
  char *elem = static_cast<char *>(lxr_malloc(static_cast<size_t>(len)));
  if (elem == nullptr) return false;
  char *p = elem;
  std::memcpy(p, head, sizeof head - 1);
  p = lxr_writer_escape_into(p + sizeof head - 1, doc->id, id_len);
  std::memcpy(p, middle, sizeof middle - 1);
  p = lxr_writer_escape_into(p + sizeof middle - 1, doc->raw, doc->raw_len);
  std::memcpy(p, tail, sizeof tail - 1);
  doc->elem = elem;
  doc->elem_len = len;
  return true;
}

}  // namespace

char *lxr_docs_json_text(lxr_index *index, size_t *out_len) {
  uint64_t total = 2;
  uint64_t written = 0;
  for (uint32_t i = 0; i < index->slot_count; ++i) {
    lxr_doc &doc = index->slots[i];
    if (!doc.live || doc.id == nullptr || doc.raw == nullptr) continue;
    if (doc.elem == nullptr && !lxr_build_elem(&doc)) return nullptr;
    total += doc.elem_len + (written++ ? 1 : 0);
  }
  char *text = static_cast<char *>(lxr_malloc(static_cast<size_t>(total) + 1));
  if (text == nullptr) return nullptr;
  char *p = text;
  *p++ = '[';
  bool first = true;
  for (uint32_t i = 0; i < index->slot_count; ++i) {
    const lxr_doc &doc = index->slots[i];
    if (!doc.live || doc.id == nullptr || doc.raw == nullptr) continue;
    if (!first) *p++ = ',';
    first = false;
    std::memcpy(p, doc.elem, static_cast<size_t>(doc.elem_len));
    p += doc.elem_len;
  }
  *p++ = ']';
  *p = '\0';
  *out_len = static_cast<size_t>(p - text);
  return text;
}
