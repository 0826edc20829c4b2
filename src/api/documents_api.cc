// lexora_documents_add, lexora_document_get and lexora_document_delete.
//
// Adding is all or nothing: the batch is read, checked and serialized, and
// every allocation that handing it over needs (slots, id map room, the id
// copies) is made before the first document is handed over; so a failing
// call of any kind, running out of memory included, leaves the index exactly
// as it was. An id is absent (never added since the index was opened), live,
// or deleted (its slot emptied but its id map entry kept, so that adding it
// again restores the same slot).
#include <cstring>

#include "api/api.h"
#include "documents/documents.h"
#include "frame/alloc.h"
#include "frame/frame.h"
#include "lexora.h"
#include "storage/storage.h"

namespace {

// The checks both single-document operations share, in their order; the
// index, or null with the message set.
lxr_index *lxr_document_index(const char *index_name, const char *doc_id, uint32_t *slot) {
  lxr_index *index = lxr_index_for_call(index_name);
  if (index == nullptr) return nullptr;
  if (doc_id == nullptr) {
    lxr_error("doc_id NULL");
    return nullptr;
  }
  *slot = lxr_id_map_find(index, doc_id);
  if (*slot == LXR_NO_SLOT) {
    lxr_error("document '%s' not found", doc_id);
    return nullptr;
  }
  return index;
}

}  // namespace

extern "C" int lexora_documents_add(const char *index_name, const char *documents_json) noexcept {
  lxr_index *index = lxr_index_for_call(index_name);
  if (index == nullptr) return -1;
  if (documents_json == nullptr) {
    lxr_error("documents_json NULL");
    return -1;
  }
  lxr_batch batch;
  int64_t total = lxr_batch_read(documents_json, index->primary_key, &batch);
  if (total < 0) return -1;

  size_t n = batch.docs.count;
  uint64_t new_ids = 0;
  lxr_owned<bool> first(static_cast<bool *>(lxr_calloc(n + 1, sizeof(bool))));
  // One change per slot, holding the text the slot had before the call.
  lxr_owned<lxr_slot_change> changes(
      static_cast<lxr_slot_change *>(lxr_calloc(n + 1, sizeof(lxr_slot_change))));
  if (!first || !changes ||
      !lxr_index_count_new_ids(index, batch.ids.data, n, &new_ids, first.get())) {
    lxr_error("oom: documents_add");
    return -1;
  }
  if (!lxr_index_reserve(index, new_ids, new_ids)) return -1;
  // From here on nothing can fail: the texts pass to the index.
  size_t change_count = 0;
  for (size_t i = 0; i < n; ++i) {
    lxr_pending_doc &doc = batch.docs[i];
    char *old_raw = nullptr;
    uint32_t slot = lxr_index_put_doc(index, doc.slot_id, doc.map_id, doc.raw, doc.raw_len,
                                      &old_raw);
    doc = {nullptr, nullptr, nullptr, 0};
    if (!first.get()[i]) {
      lxr_free(old_raw);  // an earlier text of this same call
      continue;
    }
    changes.get()[change_count++] = {slot, old_raw, old_raw ? std::strlen(old_raw) : 0};
  }
  (void)lxr_dictionary_update(index, s_engine, changes.get(), change_count);
  for (size_t i = 0; i < change_count; ++i)
    lxr_free(const_cast<char *>(changes.get()[i].old_raw));
  lxr_index_persist(s_storage_dir, index);
  return static_cast<int>(total);
}

extern "C" const char *lexora_document_get(const char *index_name, const char *doc_id) noexcept {
  uint32_t slot = 0;
  lxr_index *index = lxr_document_index(index_name, doc_id, &slot);
  if (index == nullptr) return nullptr;
  const lxr_doc &doc = index->slots[slot];
  if (!doc.live) {
    lxr_error("document '%s' deleted", doc_id);
    return nullptr;
  }
  return lxr_result_set(doc.raw, static_cast<size_t>(doc.raw_len));
}

extern "C" int lexora_document_delete(const char *index_name, const char *doc_id) noexcept {
  uint32_t slot = 0;
  lxr_index *index = lxr_document_index(index_name, doc_id, &slot);
  if (index == nullptr) return -1;
  // Not tested for being live first: deleting again empties it again.
  uint64_t old_len = index->slots[slot].raw_len;
  lxr_text old_raw(lxr_index_clear_slot(index, slot));
  lxr_slot_change change = {slot, old_raw.get(), old_raw ? old_len : 0};
  (void)lxr_dictionary_update(index, s_engine, &change, 1);
  lxr_index_persist(s_storage_dir, index);
  return 0;
}
