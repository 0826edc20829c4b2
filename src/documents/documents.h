// Documents: the serializer that writes every stored document text, and the
// reading of a caller's batch into documents ready for an index: checked,
// with their ids, and serialized.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yyjson.h>

#include "frame/memory.h"
#include "frame/outbuf.h"

// ---- serializer.cc -------------------------------------------------------------

// Appends the compact JSON text of `value` (null: nothing) to `out`. Strings
// are written whole, a zero byte as "\u0000"; reals are written "%.17g",
// integers through a 64-bit real as "%.0f". Nesting is handled with an explicit stack, so any
// depth that the reader accepts is written without deep recursion.
// A growth that fails leaves that piece out (a container stops where it is)
// and sets out->failed.
void lxr_json_emit(yyjson_val *value, lxr_outbuf *out);
// The text of `value`, owned by the caller (lxr_free); "" for a value that
// writes nothing. Null when memory ran out: an incomplete text is never
// handed out as a document.
char *lxr_val_to_json(yyjson_val *value, uint64_t *len = nullptr);

// ---- batch.cc -------------------------------------------------------------------

// One document ready to be handed to an index; every text owned.
struct lxr_pending_doc {
  char *slot_id;     // the id, for the slot
  char *map_id;      // the id again, for the id map
  char *raw;         // the stored text
  uint64_t raw_len;
};

// The documents of one call, in the caller's order. Releases whatever was not
// handed over.
struct lxr_batch {
  lxr_array<lxr_pending_doc> docs;
  lxr_array<char *> ids;  // docs[i].slot_id, for the id lookups
  lxr_batch() = default;
  lxr_batch(const lxr_batch &) = delete;
  lxr_batch &operator=(const lxr_batch &) = delete;
  ~lxr_batch();
};

// Reads `documents_json` (one object or an array of objects, each holding
// `primary_key` as a string or a number) into `batch`. Returns the number of
// documents, or -1 with the message of the first check that failed, in
// order: "invalid JSON in documents_add" (or "oom: documents_json" when the
// reader ran out of memory), "empty JSON in documents_add", "documents_json
// must be an object or array of objects", then per document "document
// missing primary key '%s'" or "document id '%s' holds U+0000, which an id
// cannot", then "oom: documents_add". An array is parsed element by element
// with the same outcome as a parse of the whole text.
int64_t lxr_batch_read(const char *documents_json, const char *primary_key,
                       lxr_batch *batch);
