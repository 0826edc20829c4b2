// lexora_documents_add, lexora_document_get and lexora_document_delete.
//
// Every change is all or nothing. Adding reads, checks and serializes the
// batch and makes every allocation that handing it over needs (slots, id map
// room, the id copies) before the first document is handed over; the
// dictionary update and the files come next, and when either fails the
// slots and the dictionary are put back, so that a failing call of any kind
// (a full disk, running out of memory) leaves the index and its files exactly
// as they were, and a restart sees what the calls reported. An id is absent (never added since the index was opened), live,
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

// Writes the index's files after a change of `changes` in memory; when the
// change cannot be finished (`finished` false: its dictionary update ran
// short) or its files cannot be written, puts the slots and the dictionary
// back as they were and returns false with the first failure's message.
// Either way the changes' texts are released.
bool lxr_commit_or_revert(lxr_index *index, lxr_slot_change *changes, size_t count,
                          bool finished) {
  if (!finished) lxr_error("oom: dictionary of index '%s'", index->name);
  int written = finished ? lxr_index_persist(s_storage_dir, index, false) : -1;
  bool ok = written == 0;
  if (!ok) {
    char message[LXR_ERROR_SIZE];
    std::memcpy(message, s_error, sizeof message);
    lxr_index_revert(index, changes, count);
    // A docs.json in place holds the change that memory no longer does.
    if (written == LXR_WRITE_UNFLUSHED) index->files.known = false;
    // Back to the dictionary of the old texts. Should that run short too,
    // the dictionary is marked incomplete and the next search or change
    // builds it again before it is used.
    (void)lxr_dictionary_update(index, s_engine, changes, count);
    // A docs.json that reached its place without its directory flush is
    // undone by writing the old documents back.
    if (written == LXR_WRITE_UNFLUSHED) (void)lxr_index_persist(s_storage_dir, index, false);
    std::memcpy(s_error, message, sizeof message);
  }
  lxr_slot_changes_release(index, changes, count);
  return ok;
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
  // Every stored text can be returned whole by get and in a search hit.
  for (size_t i = 0; i < n; ++i) {
    if (batch.docs[i].raw_len > LXR_RESULT_MAX) {
      lxr_error("document '%s' is %llu bytes stored, more than the limit of %zu bytes",
                batch.docs[i].slot_id, static_cast<unsigned long long>(batch.docs[i].raw_len),
                LXR_RESULT_MAX);
      return -1;
    }
  }

  uint64_t new_ids = 0;
  lxr_owned<bool> first(static_cast<bool *>(lxr_calloc(n + 1, sizeof(bool))));
  // One change per slot, holding what the slot had before the call.
  lxr_owned<lxr_slot_change> changes(
      static_cast<lxr_slot_change *>(lxr_calloc(n + 1, sizeof(lxr_slot_change))));
  if (!first || !changes ||
      !lxr_index_count_new_ids(index, batch.ids.data, n, &new_ids, first.get())) {
    lxr_error("oom: documents_add");
    return -1;
  }
  if (!lxr_index_reserve(index, new_ids, new_ids)) return -1;
  // From here on nothing can fail until the dictionary update: the texts
  // pass to the index.
  size_t change_count = 0;
  for (size_t i = 0; i < n; ++i) {
    lxr_pending_doc &doc = batch.docs[i];
    lxr_slot_change change;
    lxr_index_put_doc(index, doc.slot_id, doc.map_id, doc.raw, doc.raw_len, &change);
    doc = {nullptr, nullptr, nullptr, 0};
    if (first.get()[i])
      changes.get()[change_count++] = change;
    else
      lxr_slot_changes_release(index, &change, 1);  // an earlier text of this same call
  }
  bool updated = lxr_dictionary_update(index, s_engine, changes.get(), change_count);
  if (!lxr_commit_or_revert(index, changes.get(), change_count, updated)) return -1;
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
  return lxr_result_set(doc.raw, static_cast<size_t>(doc.raw_len), "the document");
}

extern "C" int lexora_document_delete(const char *index_name, const char *doc_id) noexcept {
  uint32_t slot = 0;
  lxr_index *index = lxr_document_index(index_name, doc_id, &slot);
  if (index == nullptr) return -1;
  // Not tested for being live first: deleting again empties it again.
  lxr_slot_change change;
  lxr_index_clear_slot(index, slot, &change);
  bool updated = lxr_dictionary_update(index, s_engine, &change, 1);
  return lxr_commit_or_revert(index, &change, 1, updated) ? 0 : -1;
}
