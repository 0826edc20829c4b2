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
#include "storage/storage.h"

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

int lxr_docs_json_write(lxr_index *index, const char *path) {
  // Every element first, so that running short of memory writes nothing.
  for (uint32_t i = 0; i < index->slot_count; ++i) {
    lxr_doc &doc = index->slots[i];
    if (!doc.live || doc.id == nullptr || doc.raw == nullptr || doc.elem) continue;
    if (!lxr_build_elem(&doc)) {
      lxr_error("oom: docs.json of index '%s'", index->name);
      return -1;
    }
  }
  // Streamed through the file's buffer: no copy of the whole text is made.
  lxr_atomic_file file;
  if (lxr_atomic_begin(&file, path) != 0) return -1;
  lxr_atomic_put(&file, "[", 1);
  bool first = true;
  for (uint32_t i = 0; i < index->slot_count; ++i) {
    const lxr_doc &doc = index->slots[i];
    if (!doc.live || doc.id == nullptr || doc.raw == nullptr) continue;
    if (!first) lxr_atomic_put(&file, ",", 1);
    first = false;
    lxr_atomic_put(&file, doc.elem, static_cast<size_t>(doc.elem_len));
  }
  lxr_atomic_put(&file, "]", 1);
  return lxr_atomic_commit(&file);
}
