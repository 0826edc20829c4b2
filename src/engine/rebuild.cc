// Document token collection and the rebuild of an index's term dictionary
// from the stored texts of its live slots.
//
// The title field of a document object is its first member keyed exactly
// "title" or exactly "name"; its tokens carry field id -1, which sets the
// title flag of their postings and doubles their weight in the ranking.
#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/memory.h"

namespace {


// A number's token text: "%.10g" of its value as a double.
void lxr_number_text(yyjson_val *value, char *out, size_t size) {
  double d;
  switch (yyjson_get_subtype(value)) {
    case YYJSON_SUBTYPE_UINT: d = static_cast<double>(yyjson_get_uint(value)); break;
    case YYJSON_SUBTYPE_SINT: d = static_cast<double>(yyjson_get_sint(value)); break;
    default: d = yyjson_get_real(value); break;
  }
  std::snprintf(out, size, "%.10g", d);
}

// Appends what still fits of `piece` within 2047 bytes of `text`.
void lxr_join_append(char *text, size_t *len, const char *piece, size_t piece_len) {
  size_t room = LXR_JOIN_SIZE - 1 - *len;
  size_t n = piece_len < room ? piece_len : room;
  std::memcpy(text + *len, piece, n);
  *len += n;
  text[*len] = '\0';
}

// The joined text of an array: its strings and numbers, separated by single
// spaces; every other element, nested containers included, is skipped.
void lxr_join_array(yyjson_val *array, char *text) {
  size_t len = 0;
  text[0] = '\0';
  yyjson_arr_iter iter = yyjson_arr_iter_with(array);
  while (yyjson_val *element = yyjson_arr_iter_next(&iter)) {
    const char *piece;
    char number[64];
    if (yyjson_is_str(element)) {
      piece = yyjson_get_str(element);
    } else if (yyjson_is_num(element)) {
      lxr_number_text(element, number, sizeof number);
      piece = number;
    } else {
      continue;
    }
    if (len != 0) lxr_join_append(text, &len, " ", 1);
    lxr_join_append(text, &len, piece, std::strlen(piece));
  }
}

}  // namespace

void lxr_doc_tokens_free(lxr_doc_tokens *doc) {
  lxr_token_list_free(&doc->list);
  lxr_free(doc->field_ids);
  doc->field_ids = nullptr;
}

const char *lxr_value_text(yyjson_val *value, char *buffer) {
  if (value == nullptr) return nullptr;
  switch (yyjson_get_type(value)) {
    case YYJSON_TYPE_STR: return yyjson_get_str(value);
    case YYJSON_TYPE_NUM: lxr_number_text(value, buffer, LXR_JOIN_SIZE); return buffer;
    case YYJSON_TYPE_BOOL: return yyjson_get_bool(value) ? "true" : "false";
    case YYJSON_TYPE_ARR: lxr_join_array(value, buffer); return buffer;
    default: return nullptr;  // null and objects give no tokens
  }
}

void lxr_collect_tokens(yyjson_val *value, lxr_doc_tokens *doc, int32_t field_id) {
  char buffer[LXR_JOIN_SIZE];
  const char *text = lxr_value_text(value, buffer);
  if (text == nullptr) return;
  lxr_token_list fresh;
  lxr_tokenize(text, &fresh);
  if (fresh.count == 0) {
    lxr_token_list_free(&fresh);
    return;
  }
  lxr_token_list &list = doc->list;
  if (list.count == 0) {
    // The empty list takes over the tokenizer's arrays.
    auto ids = static_cast<int32_t *>(lxr_malloc(sizeof(int32_t) * fresh.count));
    if (ids == nullptr) {
      lxr_token_list_free(&fresh);
      return;
    }
    lxr_token_list_free(&list);
    lxr_free(doc->field_ids);
    list = fresh;
    doc->field_ids = ids;
    for (uint64_t i = 0; i < fresh.count; ++i) ids[i] = field_id;
    return;
  }
  // Enlarged to exactly the new total, once per value.
  uint64_t total = list.count + fresh.count;
  auto tokens = static_cast<char **>(lxr_realloc(list.tokens, sizeof(char *) * total));
  if (tokens) list.tokens = tokens;
  auto lengths = tokens ? static_cast<uint64_t *>(
                              lxr_realloc(list.lengths, sizeof(uint64_t) * total))
                        : nullptr;
  if (lengths) list.lengths = lengths;
  auto ids = lengths ? static_cast<int32_t *>(
                           lxr_realloc(doc->field_ids, sizeof(int32_t) * total))
                     : nullptr;
  if (ids == nullptr) {
    lxr_token_list_free(&fresh);  // the list keeps its tokens as they were
    return;
  }
  doc->field_ids = ids;
  for (uint64_t i = 0; i < fresh.count; ++i) {
    list.tokens[list.count + i] = fresh.tokens[i];
    list.lengths[list.count + i] = fresh.lengths[i];
    ids[list.count + i] = field_id;
  }
  list.count = total;
  // The texts moved into the list; only the tokenizer's arrays remain.
  lxr_free(fresh.tokens);
  lxr_free(fresh.lengths);
}

void lxr_collect_document(yyjson_val *root, lxr_doc_tokens *doc) {
  if (yyjson_is_obj(root)) {
    yyjson_val *title_key = lxr_title_key(root);
    int32_t position = 0;
    yyjson_obj_iter iter = yyjson_obj_iter_with(root);
    while (yyjson_val *key = yyjson_obj_iter_next(&iter)) {
      lxr_collect_tokens(yyjson_obj_iter_get_val(key), doc,
                         key == title_key ? -1 : position);
      ++position;
    }
  } else if (yyjson_is_arr(root)) {
    yyjson_arr_iter iter = yyjson_arr_iter_with(root);
    while (yyjson_val *element = yyjson_arr_iter_next(&iter))
      lxr_collect_tokens(element, doc, 0);
  }
}

void lxr_index_rebuild(lxr_index *index) {
  lxr_terms_clear(index);
  index->total_tokens = 0;
  index->live_count = 0;
  // The derived state of the fast engine no longer describes the dictionary.
  index->fast_ready = false;
  uint32_t buckets_before = index->bucket_count;
  for (uint32_t s = 0; s < index->slot_count; ++s) {
    lxr_doc &slot = index->slots[s];
    slot.token_count = 0;
    if (!slot.live) continue;
    ++index->live_count;
    // An unparsable stored text stays live with no tokens.
    lxr_json_doc parsed(lxr_json_read(slot.raw, static_cast<size_t>(slot.raw_len)));
    if (!parsed || parsed.root() == nullptr) continue;
    lxr_doc_tokens doc;
    lxr_collect_document(parsed.root(), &doc);
    slot.token_count = doc.list.count;
    index->total_tokens += doc.list.count;
    for (uint64_t i = 0; i < doc.list.count; ++i) {
      const char *token = doc.list.tokens[i];
      uint64_t length = doc.list.lengths[i];
      uint64_t h = lxr_hash(token, length);
      lxr_term *term = lxr_term_find(index, token, length, h);
      if (term == nullptr) term = lxr_term_add(index, token, length, h);
      if (term == nullptr) continue;  // "oom: term": this occurrence is skipped
      lxr_term_add_occurrence(term, s, doc.field_ids[i] == -1, static_cast<uint32_t>(i));
    }
    lxr_doc_tokens_free(&doc);
  }
  index->chains_grown = index->bucket_count != buckets_before;
  lxr_slot_lengths_refill(index);
}
