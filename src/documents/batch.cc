// Reading a caller's batch. Every document is checked and serialized, and
// both copies of its id made, before anything is handed to an index: so a
// batch that fails, for any reason, running out of memory included, changes
// nothing.
#include <emmintrin.h>

#include <cstdio>
#include <cstring>

#include "documents/documents.h"
#include "frame/frame.h"
#include "frame/json.h"

namespace {

enum lxr_id_result { LXR_ID_OK, LXR_ID_MISSING, LXR_ID_HOLDS_NUL };

// The id of one document: missing when it is not an object or lacks a string
// or numeric primary-key member (the first member of that exact key). Ids are
// compared as NUL-terminated texts, so a string id holding U+0000 would be
// one document with every other id of the same first part: it is refused.
lxr_id_result lxr_document_id(yyjson_val *doc, const char *primary_key, char *scratch,
                              size_t scratch_size, const char **id) {
  if (!yyjson_is_obj(doc)) return LXR_ID_MISSING;
  yyjson_val *value = lxr_json_member(doc, primary_key, std::strlen(primary_key));
  if (yyjson_is_str(value)) {
    *id = yyjson_get_str(value);
    return std::strlen(*id) == yyjson_get_len(value) ? LXR_ID_OK : LXR_ID_HOLDS_NUL;
  }
  if (!yyjson_is_num(value)) return LXR_ID_MISSING;
  // Rounds half to even and cuts at 255 characters.
  std::snprintf(scratch, scratch_size, "%.0f", lxr_json_number(value));
  *id = scratch;
  return LXR_ID_OK;
}

// The whitespace of the JSON grammar, the only bytes allowed between tokens.
bool lxr_is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char *lxr_skip_space(const char *p, const char *end) {
  while (p < end && lxr_is_json_space(*p)) ++p;
  return p;
}

// The first quote or backslash from p on, sixteen bytes at a time; end when
// there is none.
const char *lxr_next_quote_or_escape(const char *p, const char *end) {
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (stop != 0) return p + __builtin_ctz(stop);
  }
  while (p < end && *p != '"' && *p != '\\') ++p;
  return p;
}

// Past the closing quote of the string whose opening quote lies just before
// p; end when it has none.
const char *lxr_string_end(const char *p, const char *end) {
  for (;;) {
    p = lxr_next_quote_or_escape(p, end);
    if (p >= end) return end;
    if (*p == '"') return p + 1;
    p += 2;  // the escaped byte cannot close the string
    if (p >= end) return end;
  }
}

// Where the value that begins at p ends. For a text that is valid JSON this
// is exactly the value's end: strings are passed whole and brackets counted
// outside them. For any other text it is some position up to end, and the
// reader then refuses the value or what follows it.
const char *lxr_value_end(const char *p, const char *end) {
  if (p < end && *p == '"') return lxr_string_end(p + 1, end);
  if (p >= end || (*p != '{' && *p != '[')) {
    // A number or a literal runs up to what may follow a value of an array.
    while (p < end && !lxr_is_json_space(*p) && *p != ',' && *p != ']') ++p;
    return p;
  }
  uint64_t depth = 0;
  while (p < end) {
    const char c = *p++;
    if (c == '"') {
      p = lxr_string_end(p, end);
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return p;
    }
  }
  return end;
}

// Checks one document, then serializes it and copies its id into the batch.
// False, with the message set, when the check fails or memory ran out.
bool lxr_batch_take(yyjson_val *doc, const char *primary_key, lxr_batch *batch) {
  char scratch[256];
  const char *id = nullptr;
  switch (lxr_document_id(doc, primary_key, scratch, sizeof scratch, &id)) {
    case LXR_ID_OK: break;
    case LXR_ID_MISSING:
      lxr_error("document missing primary key '%s'", primary_key);
      return false;
    case LXR_ID_HOLDS_NUL:
      lxr_error("document id '%s' holds U+0000, which an id cannot", id);
      return false;
  }
  // Both lists double; the ids keep room for one more than they hold.
  const size_t room = batch->docs.capacity > 32 ? batch->docs.capacity * 2 : 64;
  if ((batch->docs.count == batch->docs.capacity && !batch->docs.reserve(room)) ||
      (batch->ids.count + 1 >= batch->ids.capacity && !batch->ids.reserve(room + 1))) {
    lxr_error("oom: documents_add");
    return false;
  }
  uint64_t raw_len = 0;
  lxr_pending_doc pending = {lxr_strdup(id), lxr_strdup(id), lxr_val_to_json(doc, &raw_len),
                             raw_len};
  // A stored text lives as long as its document: at its exact size, not
  // with what the serializer's doubling left (kept when it cannot shrink).
  if (pending.raw != nullptr) {
    if (auto exact = static_cast<char *>(lxr_realloc(pending.raw, raw_len + 1)))
      pending.raw = exact;
  }
  batch->docs[batch->docs.count++] = pending;
  batch->ids[batch->ids.count++] = pending.slot_id;
  if (!pending.slot_id || !pending.map_id || !pending.raw) {
    lxr_error("oom: documents_add");
    return false;
  }
  return true;
}

// An array read element by element: each element is found by
// lxr_value_end, parsed alone, taken and released, so that the parsed form
// of only one document is held at a time, where a parse of the whole text
// holds every one (several times the text's size). The result is that of
// parsing the whole text: the text is valid exactly when every element
// parses alone and the bytes between them are the array's punctuation and
// whitespace, and an invalid text is reported as such even when an earlier
// document failed its check, which then only decides the message of a valid
// one. Once a document failed, the rest are only parsed.
int64_t lxr_batch_read_array(const char *p, const char *end, const char *primary_key,
                             lxr_batch *batch) {
  bool failed = false, valid = true;
  uint64_t total = 0;
  p = lxr_skip_space(p + 1, end);  // past the opening bracket
  if (p < end && *p == ']') {
    ++p;
  } else {
    for (;;) {
      const char *stop = lxr_value_end(p, end);
      bool oom = false;
      lxr_json_doc element(lxr_json_read(p, static_cast<size_t>(stop - p), &oom));
      if (oom) {
        lxr_error("oom: documents_json");
        return -1;
      }
      if (!element) {
        valid = false;
        break;
      }
      ++total;
      if (!failed && !lxr_batch_take(element.root(), primary_key, batch)) failed = true;
      p = lxr_skip_space(stop, end);
      if (p < end && *p == ',') {
        p = lxr_skip_space(p + 1, end);
        continue;
      }
      if (p < end && *p == ']') ++p;
      else valid = false;
      break;
    }
  }
  if (!valid || lxr_skip_space(p, end) != end) {
    lxr_error("invalid JSON in documents_add");
    return -1;
  }
  return failed ? -1 : static_cast<int64_t>(total);
}

}  // namespace

lxr_batch::~lxr_batch() {
  for (size_t i = 0; i < docs.count; ++i) {
    lxr_free(docs[i].slot_id);
    lxr_free(docs[i].map_id);
    lxr_free(docs[i].raw);
  }
}

int64_t lxr_batch_read(const char *documents_json, const char *primary_key,
                       lxr_batch *batch) {
  const size_t len = std::strlen(documents_json);
  const char *start = lxr_skip_space(documents_json, documents_json + len);
  if (start < documents_json + len && *start == '[')
    return lxr_batch_read_array(start, documents_json + len, primary_key, batch);
  bool oom = false;
  lxr_json_doc parsed(lxr_json_read(documents_json, len, &oom));
  if (!parsed) {
    lxr_error(oom ? "oom: documents_json" : "invalid JSON in documents_add");
    return -1;
  }
  yyjson_val *root = parsed.root();
  if (root == nullptr) {
    lxr_error("empty JSON in documents_add");
    return -1;
  }
  if (!yyjson_is_obj(root)) {
    lxr_error("documents_json must be an object or array of objects");
    return -1;
  }
  return lxr_batch_take(root, primary_key, batch) ? 1 : -1;
}
