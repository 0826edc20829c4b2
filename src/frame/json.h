// The JSON library as the rooms use it: every reader, writer and mutable
// document on the library allocator, and the two value rules that several
// rooms share (a number's value as a double, a member found by its key).
#pragma once

#include <cstddef>
#include <cstring>

#include <yyjson.h>

#include "frame/memory.h"

// Parses `len` bytes of strict standard JSON with the library allocator.
// Null when the text is not JSON or, with *oom set when given, when memory
// ran out: a shortage must never be taken for a damaged text.
inline yyjson_doc *lxr_json_read(const char *text, size_t len, bool *oom = nullptr) {
  yyjson_read_err err;
  yyjson_doc *doc =
      yyjson_read_opts(const_cast<char *>(text), len, 0, &lxr_yyjson_alc, &err);
  if (oom) *oom = doc == nullptr && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
  return doc;
}

// Writes a mutable document compactly; the text is owned by the caller
// (lxr_free). Null on failure, also for strings that are not valid UTF-8.
inline char *lxr_json_write(yyjson_mut_doc *doc, size_t *len) {
  return yyjson_mut_write_opts(doc, 0, &lxr_yyjson_alc, len, nullptr);
}

// Writes a parsed document compactly, the same bytes as writing its mutable
// copy; owned by the caller (lxr_free).
inline char *lxr_json_write(yyjson_doc *doc, size_t *len) {
  return yyjson_write_opts(doc, 0, &lxr_yyjson_alc, len, nullptr);
}

inline yyjson_mut_doc *lxr_json_mut_new() {
  return yyjson_mut_doc_new(&lxr_yyjson_alc);
}

// A number's value as a double, whatever its subtype: the one conversion
// behind a numeric id's "%.0f", a number token's "%.10g" and the stored
// text's numbers.
// REQUIRES: yyjson_is_num(value).
inline double lxr_json_number(yyjson_val *value) {
  switch (yyjson_get_subtype(value)) {
    case YYJSON_SUBTYPE_UINT: return static_cast<double>(yyjson_get_uint(value));
    case YYJSON_SUBTYPE_SINT: return static_cast<double>(yyjson_get_sint(value));
    default: return yyjson_get_real(value);
  }
}

// The value of the first member of `object` whose key is exactly the `len`
// bytes of `key`, or null. Later members of the same key are ignored.
inline yyjson_val *lxr_json_member(yyjson_val *object, const char *key, size_t len) {
  yyjson_obj_iter iter = yyjson_obj_iter_with(object);
  while (yyjson_val *k = yyjson_obj_iter_next(&iter))
    if (yyjson_get_len(k) == len && std::memcmp(yyjson_get_str(k), key, len) == 0)
      return yyjson_obj_iter_get_val(k);
  return nullptr;
}
