// The one allocator of the library. Every allocation, the JSON library's
// included (through lxr_yyjson_alc), goes through these functions, so that a
// test can make exactly the Nth allocation fail and check that nothing
// crashes, leaks or half-changes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <yyjson.h>

void *lxr_malloc(size_t size);
void *lxr_calloc(size_t count, size_t size);
// Like realloc; on failure the old block is untouched and stays owned by the
// caller. Never called with size 0.
void *lxr_realloc(void *ptr, size_t size);
void lxr_free(void *ptr);
// A copy of the first len bytes of text, NUL-terminated; null on failure.
char *lxr_strndup(const char *text, size_t len);
char *lxr_strdup(const char *text);

// Allocator handed to every yyjson reader, writer and mutable document.
extern const yyjson_alc lxr_yyjson_alc;

// Fault injection and accounting, for tests. Counting starts at 1 with the
// next allocation after lxr_alloc_fail_at(n); n = 0 turns injection off.
// A failed allocation counts as made. When `sticky` is true every allocation
// from the Nth on fails.
void lxr_alloc_fail_at(uint64_t n, bool sticky = false);
uint64_t lxr_alloc_calls();        // allocations attempted since the last fail_at
uint64_t lxr_alloc_failures();     // allocations refused since the last fail_at
int64_t lxr_alloc_outstanding();   // blocks allocated and not yet released
