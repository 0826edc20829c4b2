// docs.json, streamed: each live document's element {"__id":id,"raw":raw} is
// escaped straight into the file's buffer, so that writing the file needs no
// memory of its own and no second copy of the stored texts is kept. The
// bytes are those of writing the whole array with the JSON library's compact
// writer, whose string escapes are those of lxr_json_escape with upper-case
// hex ("\u00XX").
#include <cstring>

#include "frame/digest.h"
#include "frame/frame.h"
#include "frame/outbuf.h"
#include "storage/storage.h"

namespace {

// Escapes `len` bytes into the file's buffer: every input byte becomes at
// most six output bytes, and a flush makes room for at least 64 of them.
void lxr_put_escaped(lxr_buffered_file *out, const char *text, uint64_t len) {
  constexpr size_t kLeast = 6 * 64;
  while (len > 0) {
    if (lxr_buffered_file::kSize - out->used < kLeast) out->flush();
    uint64_t room = (lxr_buffered_file::kSize - out->used) / 6;
    uint64_t n = len < room ? len : room;
    out->used += static_cast<size_t>(lxr_json_escape_into(out->buffer + out->used, text, n, true));
    text += n;
    len -= n;
  }
}

}  // namespace

int lxr_docs_json_write(lxr_index *index, const char *path) {
  static const char head[] = "{\"__id\":\"";
  static const char middle[] = "\",\"raw\":\"";
  static const char tail[] = "\"}";
  // On the stack, as the write must not fail for want of memory.
  lxr_buffered_file out;
  if (out.begin(path) != 0) return -1;
  // The snapshot on disk still serves when the new file begins with the
  // bytes it describes, which end where an element does.
  lxr_file_state &files = index->files;
  bool serves = false;
  auto at_element_end = [&out, &files, &serves]() {
    if (files.snapshot_serves && out.total() == files.snapshot_len)
      serves = lxr_digest_final(&out.digest_now()) == files.snapshot_digest;
  };
  out.put("[", 1);
  bool first = true;
  for (uint32_t i = 0; i < index->slot_count; ++i) {
    const lxr_doc &doc = index->slots[i];
    if (!doc.live || doc.id == nullptr || doc.raw == nullptr) continue;
    at_element_end();
    const size_t id_len = std::strlen(doc.id);
    // The element's opening, up to its text, goes straight into the buffer
    // when it fits a quarter of it, its id escaped at most six times over.
    const size_t opening = 1 + (sizeof head - 1) + 6 * id_len + (sizeof middle - 1);
    if (opening <= lxr_buffered_file::kSize / 4) {
      if (lxr_buffered_file::kSize - out.used < opening) out.flush();
      char *p = out.buffer + out.used;
      if (!first) *p++ = ',';
      std::memcpy(p, head, sizeof head - 1);
      p += sizeof head - 1;
      p += lxr_json_escape_into(p, doc.id, id_len, true);
      std::memcpy(p, middle, sizeof middle - 1);
      p += sizeof middle - 1;
      out.used = static_cast<size_t>(p - out.buffer);
    } else {
      if (!first) out.put(",", 1);
      out.put(head, sizeof head - 1);
      lxr_put_escaped(&out, doc.id, id_len);
      out.put(middle, sizeof middle - 1);
    }
    first = false;
    lxr_put_escaped(&out, doc.raw, doc.raw_len);
    out.put(tail, sizeof tail - 1);
  }
  at_element_end();
  const uint64_t body_len = out.total();
  const uint64_t body_digest = lxr_digest_final(&out.digest_now());
  out.put("]", 1);
  out.flush();
  int written = lxr_atomic_commit(&out.file);
  if (written == 0 || written == LXR_WRITE_UNFLUSHED) {
    // The new bytes are in place and the memory holds them; the snapshot
    // beside them describes what was there before, or a beginning of it.
    files.docs_len = out.digest.total;
    files.docs_digest = lxr_digest_final(&out.digest);
    files.body_len = body_len;
    files.body_digest = body_digest;
    files.known = true;
    files.snapshot_serves = serves;
    files.snapshot_current = false;
  }
  return written;
}
