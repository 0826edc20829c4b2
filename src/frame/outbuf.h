// lxr_outbuf: the growable text buffer of the document serializer and of the
// hand-written JSON texts (statistics, meta.json).
//
// Invariants: length <= capacity; data is null exactly while capacity is 0.
// Before each piece the writer reserves room beyond `length`; growth is
// geometric (256 bytes, then doubling, or exactly length + reserve when that
// is larger), and capacity changes only after a successful reallocation.
// A failed growth sets `failed` and leaves data, length and capacity as they
// were; the piece is then left out.
#pragma once

#include <cstddef>
#include <cstdint>

struct lxr_outbuf {
  char *data = nullptr;   // the text so far, owned; not NUL-terminated
  uint64_t length = 0;    // bytes written
  uint64_t capacity = 0;  // bytes allocated for data
  bool failed = false;    // some growth failed: the text is incomplete
};

// Makes room for `reserve` bytes beyond length. False when growth failed.
[[nodiscard]] bool lxr_outbuf_reserve(lxr_outbuf *out, uint64_t reserve);
// Appends bytes that a successful lxr_outbuf_reserve made room for.
void lxr_outbuf_put(lxr_outbuf *out, const char *bytes, uint64_t len);
// Terminates the text and hands it to the caller (lxr_free); the buffer is
// left empty. Allocates the 2-byte empty text when nothing was written. Null
// when the text is incomplete or memory ran out; the buffer is then released.
char *lxr_outbuf_finish(lxr_outbuf *out, uint64_t *len = nullptr);
void lxr_outbuf_free(lxr_outbuf *out);

// Appends `text` (up to its NUL) escaped as the inside of a JSON string:
// '"' and '\\' get a backslash, 0x08 0x09 0x0A 0x0C 0x0D their short escapes,
// other bytes below 0x20 "\u00xx" in lower-case hex; every other byte,
// 0x7F and 0x80-0xFF included, is copied unchanged.
void lxr_json_escape(const char *text, lxr_outbuf *out);
// Bytes that lxr_json_escape reserves for `text`: 4, plus 6 per byte that
// needs an escape, plus 1 per other byte.
uint64_t lxr_json_escape_reserve(const char *text, uint64_t *text_len);
// The same for `len` bytes, zero bytes included (each needs an escape).
uint64_t lxr_json_escape_reserve(const char *text, uint64_t len);
// The exact length of the escaped form of `len` bytes.
uint64_t lxr_json_escaped_length(const char *text, uint64_t len);
// Writes the escaped form of `text` (len bytes) to `dst`, which has room for
// it; returns the number of bytes written. The JSON library's writer escapes
// the same bytes but writes "\u00XX" in upper-case hex: `upper_hex` gives
// its form, for texts that must match what it writes.
uint64_t lxr_json_escape_into(char *dst, const char *text, uint64_t len,
                              bool upper_hex = false);
// Whether the escaper takes 32 bytes at a time where the processor has
// AVX2 (true); tests turn it off to run the 16-byte blocks, which the
// processors without it take.
extern bool s_escape_avx2;
