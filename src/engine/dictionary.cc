// The entry points that keep an index's dictionary true to its stored texts,
// and the one place in the engine where the two engines part: the reference
// rebuilds from scratch every time; the fast engine updates incrementally
// from a complete base (fast_ready) and builds from scratch through the same
// incremental path, which from an empty dictionary adds every live slot as
// a new document and so builds exactly what the reference builds.
#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/memory.h"

namespace {

// Builds from an empty dictionary through the incremental path. False when
// it could not finish.
bool lxr_fast_build(lxr_index *index) {
  lxr_terms_clear(index);
  index->total_tokens = 0;
  index->sorted_count = 0;
  for (uint32_t s = 0; s < index->slot_count; ++s) {
    index->slots[s].token_count = 0;
    lxr_slot_length_update(index, s);
  }
  lxr_owned<lxr_slot_change> changes(static_cast<lxr_slot_change *>(
      lxr_malloc(sizeof(lxr_slot_change) * (index->live_count + 1))));
  if (!changes) return false;
  size_t n = 0;
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (index->slots[s].live) changes.get()[n++] = {s, nullptr, 0, false, false, nullptr};
  index->fast_ready = true;  // an empty dictionary with no sorted terms
  return lxr_fast_update(index, changes.get(), n);
}

}  // namespace

bool lxr_dictionary_build(lxr_index *index, lxr_engine engine) {
  if (engine == LXR_ENGINE_FAST && lxr_fast_build(index)) {
    index->dictionary_complete = true;
    return true;
  }
  // The reference rebuild is the fallback of the fast engine too.
  bool complete = lxr_dictionary_rebuild_reference(index);
  index->fast_ready = engine == LXR_ENGINE_FAST && complete && lxr_sorted_terms_build(index);
  index->dictionary_complete = complete;
  return complete;
}

bool lxr_dictionary_update(lxr_index *index, lxr_engine engine,
                           const lxr_slot_change *changes, size_t count) {
  if (engine == LXR_ENGINE_REFERENCE) {
    index->dictionary_complete = lxr_dictionary_rebuild_reference(index);
    return index->dictionary_complete;
  }
  if (index->fast_ready && index->dictionary_complete &&
      lxr_fast_update(index, changes, count))
    return true;
  return lxr_dictionary_build(index, engine);
}
