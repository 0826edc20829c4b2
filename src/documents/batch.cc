// Reading a caller's batch. Every document is checked and serialized, and
// both copies of its id made, before anything is handed to an index: so a
// batch that fails, for any reason, running out of memory included, changes
// nothing.
#include <cstdio>
#include <cstring>

#include "documents/documents.h"
#include "frame/frame.h"
#include "frame/json.h"

namespace {

enum lxr_id_result { LXR_ID_OK, LXR_ID_MISSING, LXR_ID_HOLDS_NUL };

// The id of one document: missing when it is not an object or lacks a string
// or numeric primary-key member (the first member of that exact key). Ids are
// compared as NUL-terminated texts, so a string id holding U+0000 would be
// one document with every other id of the same first part: it is refused.
lxr_id_result lxr_document_id(yyjson_val *doc, const char *primary_key, char *scratch,
                              size_t scratch_size, const char **id) {
  if (!yyjson_is_obj(doc)) return LXR_ID_MISSING;
  yyjson_val *value = lxr_json_member(doc, primary_key, std::strlen(primary_key));
  if (yyjson_is_str(value)) {
    *id = yyjson_get_str(value);
    return std::strlen(*id) == yyjson_get_len(value) ? LXR_ID_OK : LXR_ID_HOLDS_NUL;
  }
  if (!yyjson_is_num(value)) return LXR_ID_MISSING;
  // Rounds half to even and cuts at 255 characters.
  std::snprintf(scratch, scratch_size, "%.0f", lxr_json_number(value));
  *id = scratch;
  return LXR_ID_OK;
}

}  // namespace

lxr_batch::~lxr_batch() {
  for (size_t i = 0; i < docs.count; ++i) {
    lxr_free(docs[i].slot_id);
    lxr_free(docs[i].map_id);
    lxr_free(docs[i].raw);
  }
}

int64_t lxr_batch_read(const char *documents_json, const char *primary_key,
                       lxr_batch *batch) {
  bool oom = false;
  lxr_json_doc parsed(lxr_json_read(documents_json, std::strlen(documents_json), &oom));
  if (!parsed) {
    lxr_error(oom ? "oom: documents_json" : "invalid JSON in documents_add");
    return -1;
  }
  yyjson_val *root = parsed.root();
  if (root == nullptr) {
    lxr_error("empty JSON in documents_add");
    return -1;
  }
  if (!yyjson_is_obj(root) && !yyjson_is_arr(root)) {
    lxr_error("documents_json must be an object or array of objects");
    return -1;
  }
  size_t total = yyjson_is_obj(root) ? 1 : yyjson_arr_size(root);
  if (!batch->docs.reserve(total < 64 ? 64 : total) || !batch->ids.reserve(total + 1)) {
    lxr_error("oom: documents_add");
    return -1;
  }
  yyjson_arr_iter iter = yyjson_arr_iter_with(root);
  for (size_t i = 0; i < total; ++i) {
    yyjson_val *doc = yyjson_is_obj(root) ? root : yyjson_arr_iter_next(&iter);
    char scratch[256];
    const char *id = nullptr;
    switch (lxr_document_id(doc, primary_key, scratch, sizeof scratch, &id)) {
      case LXR_ID_OK: break;
      case LXR_ID_MISSING:
        lxr_error("document missing primary key '%s'", primary_key);
        return -1;
      case LXR_ID_HOLDS_NUL:
        lxr_error("document id '%s' holds U+0000, which an id cannot", id);
        return -1;
    }
    uint64_t raw_len = 0;
    lxr_pending_doc pending = {lxr_strdup(id), lxr_strdup(id), lxr_val_to_json(doc, &raw_len),
                               raw_len};
    // A stored text lives as long as its document: at its exact size, not
    // with what the serializer's doubling left (kept when it cannot shrink).
    if (pending.raw != nullptr) {
      if (auto exact = static_cast<char *>(lxr_realloc(pending.raw, raw_len + 1)))
        pending.raw = exact;
    }
    batch->docs[batch->docs.count++] = pending;
    batch->ids[batch->ids.count++] = pending.slot_id;
    if (!pending.slot_id || !pending.map_id || !pending.raw) {
      lxr_error("oom: documents_add");
      return -1;
    }
  }
  return static_cast<int64_t>(total);
}
