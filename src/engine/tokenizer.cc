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

void lxr_fold_token(char *token, uint64_t length) {
  unsigned char *t = reinterpret_cast<unsigned char *>(token);
  uint64_t p = 0;
  while (p < length) {
    unsigned char b = t[p];
    if (b >= 'A' && b <= 'Z') {
      t[p] = static_cast<unsigned char>(b + 0x20);
      p += 1;
    } else if (b < 0x80) {
      p += 1;
    } else if (b >= 0xC0 && b <= 0xDF) {
      if (p + 1 == length) {
        p += 1;
        continue;
      }
      // The second byte is taken as a continuation byte without testing it.
      unsigned cp = ((b & 0x1Fu) << 6) | (t[p + 1] & 0x3Fu);
      if ((cp >= 0xC0 && cp <= 0xDE) || (cp >= 0x410 && cp <= 0x42F)) {
        cp += 0x20;
        t[p] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        t[p + 1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      }
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
      p += 4;
    } else {
      p += 1;
    }
  }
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
