// The UTF-8 check of texts that must be written into JSON files or results:
// index names, primary keys, queries.
#pragma once

#include <cstddef>

// True when the `len` bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF (what the JSON writer accepts).
bool lxr_utf8_valid(const char *text, size_t len);
// The length of the longest beginning of the `len` bytes of UTF-8 that is
// at most `max` bytes and ends at a character boundary: a text cut there
// stays well-formed.
size_t lxr_utf8_cut(const char *text, size_t len, size_t max);
