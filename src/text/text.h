// The text rules that decide what a word is and when a query token matches
// one: the token byte classes, case folding and the 255-byte cut, the prefix
// and typo matcher, and the title-field rule. Stateless and allocation-free,
// so that the library and the command-line tool link the same definitions
// (the tool highlights exactly the words the index matched) without the tool
// carrying a second copy of the library's state.
#pragma once

#include <cstdint>
#include <cstring>

#include <yyjson.h>

constexpr uint64_t LXR_MAX_TOKEN = 255;

// ---- token_scan.cc -------------------------------------------------------------

// True for the bytes that make up tokens: digits, ASCII letters, '_' and
// every byte from 0x80 up.
struct lxr_token_byte_table {
  bool is_token[256];
  constexpr lxr_token_byte_table() : is_token() {
    for (int b = 0; b < 256; ++b)
      is_token[b] = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || b == '_' ||
                    (b >= 'a' && b <= 'z') || b >= 0x80;
  }
};
inline constexpr lxr_token_byte_table lxr_token_bytes{};
inline bool lxr_is_token_byte(unsigned char b) { return lxr_token_bytes.is_token[b]; }

// Folds one token in place: ASCII, Latin-1 and basic Cyrillic capitals.
void lxr_fold_token(char *token, uint64_t length);

// The tokenizer's scan: calls emit(token, length) for each token of the
// `len` bytes of `text` in order, folded and cut to 255 bytes, in a buffer
// valid for that call; stops early when emit returns false, and then
// returns false. A zero byte separates tokens like any other non-token
// byte. The run is folded over its first 256 bytes: folding a byte depends
// only on the bytes before it and the one after it, so that gives the same
// first 255 bytes as folding the whole run (a two-byte sequence that
// straddles the cut folds both ways alike).
template <typename Emit>
bool lxr_for_each_token(const char *text, uint64_t len, Emit &&emit) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *end = p + len;
  char token[LXR_MAX_TOKEN + 2];
  while (p < end) {
    if (!lxr_is_token_byte(*p)) {
      ++p;
      continue;
    }
    const unsigned char *start = p;
    while (p < end && lxr_is_token_byte(*p)) ++p;
    uint64_t run = static_cast<uint64_t>(p - start);
    uint64_t folded = run > LXR_MAX_TOKEN + 1 ? LXR_MAX_TOKEN + 1 : run;
    for (uint64_t i = 0; i < folded; ++i) token[i] = static_cast<char>(start[i]);
    lxr_fold_token(token, folded);
    uint64_t length = run > LXR_MAX_TOKEN ? LXR_MAX_TOKEN : run;
    token[length] = '\0';
    if (!emit(static_cast<const char *>(token), length)) return false;
  }
  return true;
}

// The same over a NUL-terminated text.
template <typename Emit>
bool lxr_for_each_token(const char *text, Emit &&emit) {
  return lxr_for_each_token(text, std::strlen(text), static_cast<Emit &&>(emit));
}

// ---- matcher.cc ------------------------------------------------------------------

// The edit allowance of a token of `length` bytes: 0, 1 (4 to 7), 2 (8 up).
inline uint32_t lxr_edit_allowance(uint64_t length) {
  return length > 7 ? 2 : length > 3 ? 1 : 0;
}
// Whether the term (b, m) matches the token (a, l) by prefix or within the
// token's edit allowance of byte-level Levenshtein distance. The one rule of
// expansion: every way of finding candidates accepts exactly these terms.
// REQUIRES: l and m at most LXR_MAX_TOKEN.
bool lxr_term_matches(const char *a, uint64_t l, const char *b, uint64_t m);
// Whether the Levenshtein distance of the two byte strings is at most t.
// REQUIRES: l and m at most LXR_MAX_TOKEN (the rows live on the stack).
bool lxr_within_edits(const char *a, uint64_t l, const char *b, uint64_t m, uint32_t t);

// ---- title_field.cc ----------------------------------------------------------------

// The title field's key in a document object: its first member keyed
// exactly "title" or exactly "name", or null. Its tokens count double.
yyjson_val *lxr_title_key(yyjson_val *object);
