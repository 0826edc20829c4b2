// The document serializer: the only writer of stored document texts. Its
// number and string rules are fixed, since the stored text is what get
// returns, what docs.json carries and what every rebuild parses again.
#include <cstdio>
#include <cstring>

#include "documents/documents.h"
#include "frame/json.h"

namespace {

// One open container on the explicit stack.
struct lxr_emit_frame {
  bool is_object;
  size_t written;  // members or elements begun so far
  union {
    yyjson_arr_iter arr;
    yyjson_obj_iter obj;
  };
};

// Writes one single-character piece with its reserve of 3.
bool lxr_emit_char(lxr_outbuf *out, char c) {
  if (!lxr_outbuf_reserve(out, 3)) return false;
  lxr_outbuf_put(out, &c, 1);
  return true;
}

// A string is written whole: a zero byte in it is kept, as "\u0000", so that
// what was added is what get returns.
void lxr_emit_string(yyjson_val *value, lxr_outbuf *out) {
  const char *text = yyjson_get_str(value);
  uint64_t len = yyjson_get_len(value);
  // 4, plus 6 for each byte that needs an escape (also for two-byte escapes).
  if (!lxr_outbuf_reserve(out, lxr_json_escape_reserve(text, len))) return;
  out->data[out->length++] = '"';
  out->length += lxr_json_escape_into(out->data + out->length, text, len);
  out->data[out->length++] = '"';
}

void lxr_emit_scalar(yyjson_val *value, lxr_outbuf *out) {
  switch (yyjson_get_type(value)) {
    case YYJSON_TYPE_NULL:
      if (lxr_outbuf_reserve(out, 6)) lxr_outbuf_put(out, "null", 4);
      return;
    case YYJSON_TYPE_BOOL:
      if (yyjson_get_bool(value)) {
        if (lxr_outbuf_reserve(out, 6)) lxr_outbuf_put(out, "true", 4);
      } else {
        if (lxr_outbuf_reserve(out, 7)) lxr_outbuf_put(out, "false", 5);
      }
      return;
    case YYJSON_TYPE_NUM: {
      char scratch[64];
      // Integers through a 64-bit real, as "%.0f"; reals "%.17g".
      double d = lxr_json_number(value);
      int n = yyjson_get_subtype(value) == YYJSON_SUBTYPE_REAL
                  ? std::snprintf(scratch, sizeof scratch, "%.17g", d)
                  : std::snprintf(scratch, sizeof scratch, "%.0f", d);
      uint64_t len = static_cast<uint64_t>(n);
      if (lxr_outbuf_reserve(out, len + 2)) lxr_outbuf_put(out, scratch, len);
      return;
    }
    case YYJSON_TYPE_STR: lxr_emit_string(value, out); return;
    default: return;  // no other kind comes from the strict reader
  }
}

// Writes a scalar, or opens a container and pushes it.
void lxr_emit_value(yyjson_val *value, lxr_outbuf *out, lxr_array<lxr_emit_frame> &stack) {
  bool is_array = yyjson_is_arr(value);
  if (!is_array && !yyjson_is_obj(value)) {
    lxr_emit_scalar(value, out);
    return;
  }
  if (stack.count == stack.capacity &&
      !stack.reserve(stack.capacity == 0 ? 64 : stack.capacity * 2)) {
    out->failed = true;  // left out whole, like a piece that did not fit
    return;
  }
  if (!lxr_emit_char(out, is_array ? '[' : '{')) return;
  lxr_emit_frame &frame = stack.data[stack.count++];
  frame.is_object = !is_array;
  frame.written = 0;
  if (is_array)
    yyjson_arr_iter_init(value, &frame.arr);
  else
    yyjson_obj_iter_init(value, &frame.obj);
}

}  // namespace

void lxr_json_emit(yyjson_val *value, lxr_outbuf *out) {
  if (value == nullptr) return;
  lxr_array<lxr_emit_frame> stack;
  lxr_emit_value(value, out, stack);
  while (stack.count > 0) {
    lxr_emit_frame &frame = stack.data[stack.count - 1];
    bool more = frame.is_object ? yyjson_obj_iter_has_next(&frame.obj)
                                : yyjson_arr_iter_has_next(&frame.arr);
    if (!more) {
      (void)lxr_emit_char(out, frame.is_object ? '}' : ']');
      --stack.count;
      continue;
    }
    // A separator that does not fit ends this container where it is.
    if (frame.written > 0 && !lxr_emit_char(out, ',')) {
      --stack.count;
      continue;
    }
    ++frame.written;
    yyjson_val *child;
    if (frame.is_object) {
      yyjson_val *key = yyjson_obj_iter_next(&frame.obj);
      child = yyjson_obj_iter_get_val(key);
      lxr_emit_string(key, out);
      if (!lxr_emit_char(out, ':')) {
        --stack.count;
        continue;
      }
    } else {
      child = yyjson_arr_iter_next(&frame.arr);
    }
    // May push: `frame` is not used after this.
    lxr_emit_value(child, out, stack);
  }
}

char *lxr_val_to_json(yyjson_val *value, uint64_t *len) {
  lxr_outbuf out;
  lxr_json_emit(value, &out);
  return lxr_outbuf_finish(&out, len);
}
