// Token lists: the tokenizer's scan (text/text.h) collected into one arena
// of bytes and one array of records, so that a list of any length costs two
// growing allocations instead of one per token. Documents and queries go
// through the same scan, so a query token equals a document token exactly
// when their runs fold alike.
#include <cstring>

#include "engine/engine.h"

bool lxr_tokenize(const char *text, int32_t field, lxr_token_list *out) {
  return text == nullptr || lxr_tokenize(text, std::strlen(text), field, out);
}

bool lxr_tokenize(const char *text, uint64_t len, int32_t field, lxr_token_list *out) {
  if (text == nullptr) return true;
  return lxr_for_each_token(text, len, [out, field](const char *folded, uint64_t length) {
    lxr_token token = {out->bytes.count, static_cast<uint32_t>(length), field};
    // The NUL comes with the token: LXR_MAX_TOKEN + 1 bytes at most.
    return out->bytes.append(folded, length + 1, 1024) && out->items.push(token);
  });
}
