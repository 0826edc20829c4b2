// The ground floor: what every room may use. The allocator (alloc.h), the
// growable arrays and owners (memory.h), the output buffer and JSON escaper
// (outbuf.h), the JSON helpers (json.h), the probe rule of the open-
// addressing tables (probe.h), the UTF-8 check (utf8.h), and here the one
// place where failures are put into words: the last-error text.
#pragma once

#include <cstddef>

constexpr size_t LXR_ERROR_SIZE = 1024;

// ---- error.cc ------------------------------------------------------------------

// The last-error text, NUL-terminated, at most 1,023 bytes. Only lxr_error
// writes it, and lexora_init and lexora_cleanup clear it.
extern char s_error[LXR_ERROR_SIZE];

// Formats the last-error text, cut at 1,023 bytes; never allocates.
void lxr_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
