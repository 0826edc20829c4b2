// The UTF-8 check of texts that must be written into JSON files or results:
// index names, primary keys, queries.
#pragma once

#include <cstddef>

// True when the `len` bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing above U+10FFFF (what the JSON writer accepts).
bool lxr_utf8_valid(const char *text, size_t len);
