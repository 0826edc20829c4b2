// A document's distinct terms, counted straight from the tokenizer's scan:
// token bytes go to one reusable buffer and each distinct token is found
// again through a small open-addressing table. The tokens, their order,
// folding and cut, and the title rule are exactly those of
// lxr_document_tokens, which the reference rebuild counts.
//
// Most tokens are short runs of ASCII bytes: for those the scan folds,
// copies and hashes each byte as it passes it, where the shared scan would
// pass the run four times (finding its end, copying, folding, hashing).
// Any other run (a byte from 0x80 up, or longer than the cut) is folded and
// cut by the shared rules.
#include <cstring>

#include "engine/engine.h"
#include "frame/bytes.h"
#include "frame/json.h"
#include "frame/probe.h"

namespace {

// Calls emit(token, length, hash) for each token of the text, exactly as
// lxr_for_each_token gives them, with lxr_hash of each.
template <typename Emit>
bool lxr_for_each_hashed_token(const char *text, uint64_t len, Emit &&emit) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + len;
  char token[LXR_MAX_TOKEN + 2];
  while (p < end) {
    if (!lxr_is_token_byte(*p)) {
      ++p;
      continue;
    }
    const unsigned char *start = p;
    const unsigned char *stop = end - p > static_cast<ptrdiff_t>(LXR_MAX_TOKEN)
                                    ? p + LXR_MAX_TOKEN
                                    : end;
    uint64_t h = 0xcbf29ce484222325ULL;  // as lxr_hash
    unsigned seen = 0;
    char *dst = token;
    for (; p < stop && lxr_is_token_byte(*p); ++p) {
      unsigned b = *p;
      seen |= b;
      // An ASCII capital differs from its small letter in bit 5 alone.
      b |= static_cast<unsigned>(b - 'A' < 26u) << 5;
      *dst++ = static_cast<char>(b);
      h = (h ^ b) * 0x100000001b3ULL;
    }
    uint64_t length = static_cast<uint64_t>(dst - token);
    if ((seen & 0x80) == 0 && (p == end || !lxr_is_token_byte(*p))) {
      token[length] = '\0';
      if (!emit(static_cast<const char *>(token), length, h)) return false;
      continue;
    }
    // The shared rules, over the whole run.
    while (p < end && lxr_is_token_byte(*p)) ++p;
    uint64_t run = static_cast<uint64_t>(p - start);
    uint64_t folded = run > LXR_MAX_TOKEN + 1 ? LXR_MAX_TOKEN + 1 : run;
    std::memcpy(token, start, static_cast<size_t>(folded));
    lxr_fold_token(token, folded);
    length = run > LXR_MAX_TOKEN ? LXR_MAX_TOKEN : run;
    token[length] = '\0';
    if (!emit(static_cast<const char *>(token), length, lxr_hash(token, length))) return false;
  }
  return true;
}

// Doubles the table of distinct tokens (64 positions at first), placing
// those counted so far again. False when memory ran out.
[[gnu::noinline]] bool lxr_distinct_terms_grow(lxr_distinct_terms *out) {
  size_t capacity = out->table.count == 0 ? 64 : out->table.count * 2;
  if (!out->table.reserve(capacity)) return false;
  out->table.count = capacity;
  uint32_t *table = out->table.data;
  std::memset(table, 0, capacity * sizeof(uint32_t));
  for (size_t i = 0; i < out->terms.count; ++i)
    table[lxr_probe_empty(capacity, out->terms[i].hash,
                          [table](size_t p) { return table[p] == 0; })] =
        static_cast<uint32_t>(i + 1);
  return true;
}

// Counts one token. False when memory ran out.
// REQUIRES: `token` is readable for 16 bytes however short it is.
inline bool lxr_distinct_terms_add(lxr_distinct_terms *out, const char *token,
                                   uint64_t length, uint64_t h, bool title) {
  uint32_t position = static_cast<uint32_t>(out->token_count++);
  if ((out->terms.count + 1) * 2 > out->table.count && !lxr_distinct_terms_grow(out))
    return false;
  uint32_t *table = out->table.data;
  size_t pos = lxr_probe(
      out->table.count, h, [table](size_t p) { return table[p] == 0; },
      [out, table, h, token, length](size_t p) {
        const lxr_distinct_term &t = out->terms[table[p] - 1];
        return t.hash == h && t.length == length &&
               lxr_bytes_equal(out->text(t), token, static_cast<size_t>(length));
      });
  if (table[pos] != 0) {
    lxr_distinct_term &t = out->terms[table[pos] - 1];
    if (t.tf < LXR_TF_MAX) ++t.tf;
    if (title) t.flags |= LXR_POSTING_TITLE;
    return true;
  }
  uint64_t offset = out->bytes.count;
  // Room for 16 bytes past the token: a short one is copied whole in one
  // move of 16 bytes, where a call to memcpy would cost more than the copy.
  uint64_t needed = offset + length + 16;
  if (needed > out->bytes.capacity && !out->bytes.reserve(needed < 2048 ? 4096 : needed * 2))
    return false;
  if (length <= 16)
    std::memcpy(out->bytes.data + offset, token, 16);
  else
    std::memcpy(out->bytes.data + offset, token, static_cast<size_t>(length));
  out->bytes.count += length;
  if (!out->terms.push({offset, length, h, 1, title ? LXR_POSTING_TITLE : 0u, position}, 64))
    return false;
  table[pos] = static_cast<uint32_t>(out->terms.count);
  return true;
}

bool lxr_distinct_terms_text(lxr_distinct_terms *out, const char *text, uint64_t len,
                             bool title) {
  return lxr_for_each_hashed_token(
      text, len, [out, title](const char *token, uint64_t length, uint64_t hash) {
        return lxr_distinct_terms_add(out, token, length, hash, title);
      });
}

}  // namespace

bool lxr_distinct_terms_of(const char *raw, uint64_t len, lxr_distinct_terms *out) {
  out->bytes.count = 0;
  out->terms.count = 0;
  if (out->table.count) std::memset(out->table.data, 0, out->table.count * sizeof(uint32_t));
  out->token_count = 0;
  bool oom = false;
  lxr_json_doc parsed(lxr_json_read(raw, static_cast<size_t>(len), &oom));
  if (oom) return false;
  yyjson_val *root = parsed ? parsed.root() : nullptr;
  return lxr_for_each_field(root, [out](yyjson_val *value, int32_t field) {
    char buffer[LXR_JOIN_SIZE];
    uint64_t text_len = 0;
    const char *text = lxr_value_text(value, buffer, &text_len);
    return text == nullptr ||
           lxr_distinct_terms_text(out, text, text_len, field == LXR_TITLE_FIELD);
  });
}

const lxr_distinct_term *lxr_distinct_terms_find(const lxr_distinct_terms &doc,
                                                 const char *text, uint64_t length,
                                                 uint64_t hash) {
  if (doc.table.count == 0) return nullptr;
  const uint32_t *table = doc.table.data;
  size_t pos = lxr_probe(
      doc.table.count, hash, [table](size_t p) { return table[p] == 0; },
      [&doc, table, hash, text, length](size_t p) {
        const lxr_distinct_term &t = doc.terms[table[p] - 1];
        return t.hash == hash && t.length == length &&
               lxr_bytes_equal(doc.text(t), text, static_cast<size_t>(length));
      });
  if (pos == LXR_PROBE_NONE || table[pos] == 0) return nullptr;
  return &doc.terms[table[pos] - 1];
}
