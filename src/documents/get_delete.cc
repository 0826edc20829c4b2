// lexora_document_get and lexora_document_delete. An id is absent (never
// added since the index was opened), live, or deleted (its slot emptied but
// its id map entry kept, so that adding it again restores the same slot).
#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "lexora.h"
#include "storage/storage.h"

namespace {

// The checks both operations share, in their order; the index, or null with
// the message set.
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
  lxr_index_refresh(index, &change, 1);
  lxr_index_persist(index);
  return 0;
}
