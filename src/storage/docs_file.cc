// docs.json assembled from each document's element text. The element is what
// the JSON library's compact writer gives for {"__id":id,"raw":raw}, escaped
// once and kept with the slot, so that a change writes the file with one
// concatenation instead of building and escaping every document again. The
// bytes are those of writing the whole array with the JSON library, whose
// string escapes are those of lxr_json_escape with upper-case hex.
#include <cstring>

#include "frame/frame.h"
#include "frame/memory.h"
#include "frame/outbuf.h"
#include "storage/docs_file.h"

namespace {

bool lxr_build_elem(lxr_doc *doc) {
  static const char head[] = "{\"__id\":\"";
  static const char middle[] = "\",\"raw\":\"";
  static const char tail[] = "\"}";
  uint64_t id_len = std::strlen(doc->id);
  uint64_t len = (sizeof head - 1) + lxr_json_escaped_length(doc->id, id_len) +
                 (sizeof middle - 1) + lxr_json_escaped_length(doc->raw, doc->raw_len) +
                 (sizeof tail - 1);
  char *elem = static_cast<char *>(lxr_malloc(static_cast<size_t>(len)));
  if (elem == nullptr) return false;
  char *p = elem;
  std::memcpy(p, head, sizeof head - 1);
  p += sizeof head - 1;
  p += lxr_json_escape_into(p, doc->id, id_len, true);
  std::memcpy(p, middle, sizeof middle - 1);
  p += sizeof middle - 1;
  p += lxr_json_escape_into(p, doc->raw, doc->raw_len, true);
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
