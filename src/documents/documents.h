// Documents: the serializer that writes every stored document text, and the
// add, get and delete operations.
#pragma once

#include <yyjson.h>

#include "frame/outbuf.h"

// ---- serializer.cc -------------------------------------------------------------

// Appends the compact JSON text of `value` (null: nothing) to `out`. Strings
// end at their first zero byte; reals are written "%.17g", integers through a
// 64-bit real as "%.0f". Nesting is handled with an explicit stack, so any
// depth that the reader accepts is written without deep recursion.
// A growth that fails leaves that piece out (a container stops where it is)
// and sets out->failed.
void lxr_json_emit(yyjson_val *value, lxr_outbuf *out);
// The text of `value`, owned by the caller (lxr_free); "" for a value that
// writes nothing. Null when memory ran out: an incomplete text is never
// handed out as a document.
char *lxr_val_to_json(yyjson_val *value, uint64_t *len = nullptr);
