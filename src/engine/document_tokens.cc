// What a document's members give the tokenizer. A string gives its own text
// (a zero byte in it separates tokens),
// a number the "%.10g" text of its value, a boolean "true" or "false", an
// array the text of its strings and numbers joined by single spaces (other
// elements, nested containers included, are skipped) and cut at 2,047 bytes;
// null and objects give nothing. An object's members are taken in order,
// each tagged with its position; the title field's tokens with
// LXR_TITLE_FIELD, which sets the title flag of their postings.
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "frame/json.h"

namespace {

// A number's token text: "%.10g" of its value as a double.
void lxr_number_text(yyjson_val *value, char *out, size_t size) {
  std::snprintf(out, size, "%.10g", lxr_json_number(value));
}

// Appends what still fits of `piece` within 2047 bytes of `text`; `text` may
// hold zero bytes, so its length travels beside it.
void lxr_join_append(char *text, size_t *len, const char *piece, size_t piece_len) {
  size_t room = LXR_JOIN_SIZE - 1 - *len;
  size_t n = piece_len < room ? piece_len : room;
  std::memcpy(text + *len, piece, n);
  *len += n;
  text[*len] = '\0';
}

// The joined text of an array: its strings and numbers, separated by single
// spaces; every other element, nested containers included, is skipped.
uint64_t lxr_join_array(yyjson_val *array, char *text) {
  size_t len = 0;
  text[0] = '\0';
  yyjson_arr_iter iter = yyjson_arr_iter_with(array);
  while (yyjson_val *element = yyjson_arr_iter_next(&iter)) {
    const char *piece;
    size_t piece_len;
    char number[64];
    if (yyjson_is_str(element)) {
      piece = yyjson_get_str(element);
      piece_len = yyjson_get_len(element);
    } else if (yyjson_is_num(element)) {
      lxr_number_text(element, number, sizeof number);
      piece = number;
      piece_len = std::strlen(number);
    } else {
      continue;
    }
    if (len != 0) lxr_join_append(text, &len, " ", 1);
    lxr_join_append(text, &len, piece, piece_len);
  }
  return len;
}

}  // namespace

const char *lxr_value_text(yyjson_val *value, char *buffer, uint64_t *len) {
  *len = 0;
  if (value == nullptr) return nullptr;
  switch (yyjson_get_type(value)) {
    case YYJSON_TYPE_STR: *len = yyjson_get_len(value); return yyjson_get_str(value);
    case YYJSON_TYPE_NUM:
      lxr_number_text(value, buffer, LXR_JOIN_SIZE);
      *len = std::strlen(buffer);
      return buffer;
    case YYJSON_TYPE_BOOL: {
      bool b = yyjson_get_bool(value);
      *len = b ? 4 : 5;
      return b ? "true" : "false";
    }
    case YYJSON_TYPE_ARR: *len = lxr_join_array(value, buffer); return buffer;
    default: return nullptr;  // null and objects give no tokens
  }
}

bool lxr_document_tokens(yyjson_val *root, lxr_token_list *out) {
  return lxr_for_each_field(root, [out](yyjson_val *value, int32_t field) {
    char buffer[LXR_JOIN_SIZE];
    uint64_t len = 0;
    const char *text = lxr_value_text(value, buffer, &len);
    return lxr_tokenize(text, len, field, out);
  });
}
