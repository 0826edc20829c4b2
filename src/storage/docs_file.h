#pragma once

#include <cstddef>

#include "engine/engine.h"

// Writes docs.json of the index's live documents atomically, byte-identical
// to writing the array with the JSON library, building the element texts
// that are missing. 0, or -1 with the write's message or, when memory ran
// out, "oom: docs.json of index '%s'" (then no file is touched).
int lxr_docs_json_write(lxr_index *index, const char *path);
