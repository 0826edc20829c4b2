// The tokenizer: runs of token bytes (digits, ASCII letters, '_', and every
// byte from 0x80 up), folded for ASCII, Latin-1 and basic Cyrillic capitals,
// and cut to 255 bytes. Documents and queries go through the same function,
// so a query token equals a document token exactly when their runs fold alike.
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"

void lxr_token_list_free(lxr_token_list *list) {
  if (list->tokens) {
    for (uint64_t i = 0; i < list->count; ++i) lxr_free(list->tokens[i]);
  }
  lxr_free(list->tokens);
  lxr_free(list->lengths);
  list->tokens = nullptr;
  list->lengths = nullptr;
  list->count = 0;
}

uint64_t lxr_tokenize(const char *text, lxr_token_list *out) {
  out->tokens = nullptr;
  out->lengths = nullptr;
  out->count = 0;
  if (text == nullptr) return 0;
  uint64_t room = 16;
  out->tokens = static_cast<char **>(lxr_malloc(sizeof(char *) * room));
  out->lengths = static_cast<uint64_t *>(lxr_malloc(sizeof(uint64_t) * room));
  if (out->tokens == nullptr || out->lengths == nullptr) {
    lxr_free(out->tokens);
    lxr_free(out->lengths);
    out->tokens = nullptr;
    out->lengths = nullptr;
    return 0;
  }
  lxr_for_each_token(text, [out, &room](const char *folded, uint64_t length) {
    char *token = lxr_strndup(folded, length);
    if (token == nullptr) return false;  // the tokens made so far stand
    if (out->count == room) {
      uint64_t grown = room * 2;
      auto tokens = static_cast<char **>(lxr_realloc(out->tokens, sizeof(char *) * grown));
      if (tokens != nullptr) out->tokens = tokens;
      auto lengths = tokens == nullptr ? nullptr
                                       : static_cast<uint64_t *>(lxr_realloc(
                                             out->lengths, sizeof(uint64_t) * grown));
      if (lengths == nullptr) {
        lxr_free(token);
        lxr_token_list_free(out);  // no tokens, no arrays
        return false;
      }
      out->lengths = lengths;
      room = grown;
    }
    out->tokens[out->count] = token;
    out->lengths[out->count] = length;
    ++out->count;
    return true;
  });
  return out->count;
}
