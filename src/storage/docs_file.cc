// docs.json, streamed: each live document's element {"__id":id,"raw":raw} is
// escaped straight into the file's buffer, so that writing the file needs no
// memory of its own and no second copy of the stored texts is kept. The
// bytes are those of writing the whole array with the JSON library's compact
// writer, whose string escapes are those of lxr_json_escape with upper-case
// hex ("\u00XX").
#include <cstring>

#include "frame/frame.h"
#include "frame/outbuf.h"
#include "storage/storage.h"

namespace {

// Escapes `len` bytes into the file through a bounded buffer: every input
// byte becomes at most six output bytes.
void lxr_put_escaped(lxr_atomic_file *file, const char *text, uint64_t len) {
  constexpr uint64_t kPiece = 16384;
  char out[kPiece * 6];
  for (uint64_t at = 0; at < len; at += kPiece) {
    uint64_t n = len - at < kPiece ? len - at : kPiece;
    uint64_t written = lxr_json_escape_into(out, text + at, n, true);
    lxr_atomic_put(file, out, static_cast<size_t>(written));
  }
}

}  // namespace

int lxr_docs_json_write(lxr_index *index, const char *path) {
  static const char head[] = "{\"__id\":\"";
  static const char middle[] = "\",\"raw\":\"";
  static const char tail[] = "\"}";
  lxr_atomic_file file;
  if (lxr_atomic_begin(&file, path) != 0) return -1;
  lxr_atomic_put(&file, "[", 1);
  bool first = true;
  for (uint32_t i = 0; i < index->slot_count; ++i) {
    const lxr_doc &doc = index->slots[i];
    if (!doc.live || doc.id == nullptr || doc.raw == nullptr) continue;
    if (!first) lxr_atomic_put(&file, ",", 1);
    first = false;
    lxr_atomic_put(&file, head, sizeof head - 1);
    lxr_put_escaped(&file, doc.id, std::strlen(doc.id));
    lxr_atomic_put(&file, middle, sizeof middle - 1);
    lxr_put_escaped(&file, doc.raw, doc.raw_len);
    lxr_atomic_put(&file, tail, sizeof tail - 1);
  }
  lxr_atomic_put(&file, "]", 1);
  return lxr_atomic_commit(&file);
}
