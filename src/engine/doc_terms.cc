// A document's distinct terms, computed without the per-token allocations of
// the general tokenizer: token bytes go to one reusable buffer. The tokens,
// their order, folding and cut, their field ids and the title rule are
// exactly those of lxr_collect_document over lxr_tokenize.
#include <cstring>

#include "engine/engine.h"
#include "frame/memory.h"

namespace {

// Looks the token up by linear probing and either counts it again or appends a new term. Returns
// false only when a buffer cannot grow.
bool lxr_doc_terms_add(lxr_doc_terms *out, const char *token, uint64_t length, bool title) {
  // Advances for repeated tokens too, so a new term's position is its index among all tokens, not
  // among the distinct ones.
  uint32_t position = static_cast<uint32_t>(out->token_count++);
  uint64_t h = lxr_hash(token, length);
  // Keeps the table at most half full, so every probe meets an empty position. With 64 positions
  // and 32 terms, 33 * 2 = 66 exceeds 64 and the table doubles to 128.
  if ((out->terms.count + 1) * 2 > out->table.count) {
    size_t capacity = out->table.count == 0 ? 64 : out->table.count * 2;
    if (!out->table.reserve(capacity)) return false;
    out->table.count = capacity;
    std::memset(out->table.data, 0, capacity * sizeof(uint32_t));
    // The terms are already distinct, so placing them again needs their stored hashes but no
    // comparison of bytes.
    for (size_t i = 0; i < out->terms.count; ++i) {
      size_t pos = static_cast<size_t>(out->terms[i].hash) & (capacity - 1);
      while (out->table[pos]) pos = (pos + 1) & (capacity - 1);
      out->table[pos] = static_cast<uint32_t>(i + 1);
    }
  }
  // Works as a modulo only because the table size is a power of two: 64, then doubled.
  size_t mask = out->table.count - 1;
  for (size_t pos = static_cast<size_t>(h) & mask;; pos = (pos + 1) & mask) {
    uint32_t at = out->table[pos];
    if (at == 0) {
      uint64_t offset = out->bytes.count;
      uint64_t needed = offset + length;
      // A need of 100 bytes reserves 4096; one of 3000 reserves 6000.
      if (needed > out->bytes.capacity && !out->bytes.reserve(needed < 2048 ? 4096 : needed * 2))
        return false;
      std::memcpy(out->bytes.data + offset, token, static_cast<size_t>(length));
      out->bytes.count += length;
      if (!out->terms.push({offset, length, h, 1, title ? LXR_POSTING_TITLE : 0u, position}, 64))
        return false;
      // After the push the count is the new term's index plus one, which leaves 0 to mark an empty
      // position.
      out->table[pos] = static_cast<uint32_t>(out->terms.count);
      return true;
    }
    lxr_doc_term &t = out->terms[at - 1];
    if (t.hash == h && t.length == length &&
        std::memcmp(out->bytes.data + t.offset, token, static_cast<size_t>(length)) == 0) {
      ++t.tf;
      if (title) t.flags |= LXR_POSTING_TITLE;
      return true;
    }
  }
}

bool lxr_doc_terms_text(lxr_doc_terms *out, const char *text, bool title) {
  return lxr_for_each_token(text, [out, title](const char *token, uint64_t length) {
    return lxr_doc_terms_add(out, token, length, title);
  });
}

bool lxr_doc_terms_value(lxr_doc_terms *out, yyjson_val *value, bool title) {
  // The text may lie in this buffer, so it is tokenized before the function returns.
  char buffer[LXR_JOIN_SIZE];
  const char *text = lxr_value_text(value, buffer);
  return text == nullptr || lxr_doc_terms_text(out, text, title);
}

}  // namespace

bool lxr_doc_terms_analyze(const char *raw, uint64_t len, lxr_doc_terms *out) {
  out->bytes.count = 0;
  out->terms.count = 0;
  // Old entries index the previous document's terms and must go; the table keeps its grown size.
  if (out->table.count) std::memset(out->table.data, 0, out->table.count * sizeof(uint32_t));
  out->token_count = 0;
  lxr_json_doc parsed(lxr_json_read(raw, static_cast<size_t>(len)));
  yyjson_val *root = parsed ? parsed.root() : nullptr;
  if (yyjson_is_obj(root)) {
    // Compared by pointer below, so at most one member counts as the title even when keys repeat.
    yyjson_val *title_key = lxr_title_key(root);
    yyjson_obj_iter iter = yyjson_obj_iter_with(root);
    while (yyjson_val *key = yyjson_obj_iter_next(&iter))
      if (!lxr_doc_terms_value(out, yyjson_obj_iter_get_val(key), key == title_key))
        return false;
  } else if (yyjson_is_arr(root)) {
    yyjson_arr_iter iter = yyjson_arr_iter_with(root);
    while (yyjson_val *element = yyjson_arr_iter_next(&iter))
      if (!lxr_doc_terms_value(out, element, false)) return false;
  }
  return true;
}
