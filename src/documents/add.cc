// lexora_documents_add: one object or an array of objects, all or nothing.
//
// Every document is checked and serialized before the index is touched, and
// every allocation that handing them over needs (slots, id map room, the id
// copies) is made before the first one is handed over; so a failing call of
// any kind, running out of memory included, leaves the index exactly as it was.
#include <cstdio>
#include <cstring>

#include "documents/documents.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "lexora.h"
#include "storage/storage.h"

namespace {

// One document ready to be handed to the index; every text owned.
struct lxr_pending_doc {
  char *slot_id;
  char *map_id;
  char *raw;
  uint64_t raw_len;
};

struct lxr_pending_batch {
  lxr_array<lxr_pending_doc> docs;
  ~lxr_pending_batch() {
    for (size_t i = 0; i < docs.count; ++i) {
      lxr_free(docs[i].slot_id);
      lxr_free(docs[i].map_id);
      lxr_free(docs[i].raw);
    }
  }
};

// The id of one document, or false when it is not an object or lacks a
// string or numeric primary-key member (the first member of that exact key).
bool lxr_document_id(yyjson_val *doc, const char *primary_key, char *scratch,
                     size_t scratch_size, const char **id) {
  if (!yyjson_is_obj(doc)) return false;
  size_t key_len = std::strlen(primary_key);
  yyjson_obj_iter iter = yyjson_obj_iter_with(doc);
  while (yyjson_val *key = yyjson_obj_iter_next(&iter)) {
    if (yyjson_get_len(key) != key_len || std::memcmp(yyjson_get_str(key), primary_key, key_len))
      continue;
    yyjson_val *value = yyjson_obj_iter_get_val(key);
    if (yyjson_is_str(value)) {
      *id = yyjson_get_str(value);  // up to its first zero byte
      return true;
    }
    if (!yyjson_is_num(value)) return false;
    double d;
    switch (yyjson_get_subtype(value)) {
      case YYJSON_SUBTYPE_UINT: d = static_cast<double>(yyjson_get_uint(value)); break;
      case YYJSON_SUBTYPE_SINT: d = static_cast<double>(yyjson_get_sint(value)); break;
      default: d = yyjson_get_real(value); break;
    }
    // Rounds half to even and cuts at 255 characters.
    std::snprintf(scratch, scratch_size, "%.0f", d);
    *id = scratch;
    return true;
  }
  return false;
}

// Counts the ids of the batch that the index does not know yet, each once,
// and marks in `first` the documents whose id the batch has not named before.
bool lxr_count_new_ids(const lxr_index *index, const lxr_pending_batch &batch,
                       uint64_t *count, bool *first) {
  size_t capacity = 16;
  while (capacity < batch.docs.count * 2) capacity *= 2;
  // Positions hold 1 + the batch position of a new id, 0 when empty.
  lxr_owned<size_t> seen(static_cast<size_t *>(lxr_calloc(capacity, sizeof(size_t))));
  if (!seen) return false;
  size_t mask = capacity - 1;
  *count = 0;
  for (size_t i = 0; i < batch.docs.count; ++i) {
    const char *id = batch.docs[i].slot_id;
    bool is_new = lxr_id_map_find(index, id) == LXR_NO_SLOT;
    size_t len = std::strlen(id);
    size_t pos = static_cast<size_t>(lxr_hash(id, len)) & mask;
    bool known = false;
    for (; seen.get()[pos] != 0; pos = (pos + 1) & mask) {
      if (std::strcmp(batch.docs[seen.get()[pos] - 1].slot_id, id) == 0) {
        known = true;
        break;
      }
    }
    first[i] = !known;
    if (known) continue;
    seen.get()[pos] = i + 1;
    if (is_new) ++*count;
  }
  return true;
}

}  // namespace

extern "C" int lexora_documents_add(const char *index_name, const char *documents_json) noexcept {
  lxr_index *index = lxr_index_for_call(index_name);
  if (index == nullptr) return -1;
  if (documents_json == nullptr) {
    lxr_error("documents_json NULL");
    return -1;
  }
  yyjson_read_err err;
  lxr_json_doc parsed(yyjson_read_opts(const_cast<char *>(documents_json),
                                       std::strlen(documents_json), 0, &lxr_yyjson_alc, &err));
  if (!parsed) {
    lxr_error(err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? "oom: documents_json"
                                                               : "invalid JSON in documents_add");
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

  lxr_pending_batch batch;
  if (!batch.docs.reserve(total < 64 ? 64 : total)) {
    lxr_error("oom: documents_add");
    return -1;
  }
  yyjson_arr_iter iter = yyjson_arr_iter_with(root);
  for (size_t i = 0; i < total; ++i) {
    yyjson_val *doc = yyjson_is_obj(root) ? root : yyjson_arr_iter_next(&iter);
    char scratch[256];
    const char *id = nullptr;
    if (!lxr_document_id(doc, index->primary_key, scratch, sizeof scratch, &id)) {
      lxr_error("document missing primary key '%s'", index->primary_key);
      return -1;
    }
    uint64_t raw_len = 0;
    lxr_pending_doc pending = {lxr_strdup(id), lxr_strdup(id), lxr_val_to_json(doc, &raw_len),
                               raw_len};
    batch.docs[batch.docs.count++] = pending;
    if (!pending.slot_id || !pending.map_id || !pending.raw) {
      lxr_error("oom: documents_add");
      return -1;
    }
  }
  parsed.reset();

  size_t n = batch.docs.count;
  uint64_t new_ids = 0;
  lxr_owned<bool> first(static_cast<bool *>(lxr_calloc(n + 1, sizeof(bool))));
  // One change per slot, holding the text the slot had before the call.
  lxr_owned<lxr_slot_change> changes(
      static_cast<lxr_slot_change *>(lxr_calloc(n + 1, sizeof(lxr_slot_change))));
  if (!first || !changes || !lxr_count_new_ids(index, batch, &new_ids, first.get())) {
    lxr_error("oom: documents_add");
    return -1;
  }
  if (!lxr_index_reserve(index, new_ids, new_ids)) return -1;
  // From here on nothing can fail: the texts pass to the index.
  size_t change_count = 0;
  for (size_t i = 0; i < n; ++i) {
    lxr_pending_doc &doc = batch.docs[i];
    char *old_raw = nullptr;
    uint64_t old_len = 0;
    uint32_t slot = lxr_index_put_doc(index, doc.slot_id, doc.map_id, doc.raw, doc.raw_len,
                                      &old_raw);
    doc = {nullptr, nullptr, nullptr, 0};
    if (!first.get()[i]) {
      lxr_free(old_raw);  // an earlier text of this same call
      continue;
    }
    if (old_raw) old_len = std::strlen(old_raw);
    changes.get()[change_count++] = {slot, old_raw, old_len};
  }
  lxr_index_refresh(index, changes.get(), change_count);
  for (size_t i = 0; i < change_count; ++i)
    lxr_free(const_cast<char *>(changes.get()[i].old_raw));
  lxr_index_persist(index);
  return static_cast<int>(total);
}
