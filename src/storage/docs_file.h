#pragma once

#include <cstddef>

#include "engine/engine.h"

// The docs.json text of the index's live documents, byte-identical to
// writing the array with the JSON library; owned by the caller (lxr_free).
// Builds missing element texts. Null when memory ran out.
char *lxr_docs_json_text(lxr_index *index, size_t *out_len);
