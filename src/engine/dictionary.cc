// The entry points that keep an index's dictionary true to its stored texts,
// and the one place in the engine where the two engines part: the reference
// rebuilds from scratch every time; the fast engine updates incrementally
// from a complete base (fast_ready), and builds from scratch its own way
// (fast_build.cc) into exactly what the reference builds.
#include "engine/engine.h"

bool lxr_dictionary_build(lxr_index *index, lxr_engine engine) {
  lxr_search_keeps_drop(index);  // of the postings as they were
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

namespace {

bool lxr_update(lxr_index *index, lxr_engine engine, const lxr_slot_change *changes,
                size_t count, lxr_chain_rule rule) {
  lxr_search_keeps_drop(index);  // of the postings as they were
  if (engine == LXR_ENGINE_REFERENCE) {
    index->dictionary_complete = lxr_dictionary_rebuild_reference(index);
  } else {
    // A change of most of the documents (a bulk load above all) is cheaper
    // built from scratch than updated document by document; both give the
    // reference's dictionary.
    bool most = static_cast<uint64_t>(count) * 2 > index->live_count;
    if (!most && index->fast_ready && index->dictionary_complete &&
        lxr_fast_update(index, changes, count, rule))
      return true;
    lxr_dictionary_build(index, engine);
  }
  // A rebuild keeps the table's size; a load starts it afresh.
  return index->dictionary_complete &&
         (rule == LXR_CHAINS_AS_CHANGED || lxr_chains_as_loaded(index));
}

}  // namespace

bool lxr_dictionary_update(lxr_index *index, lxr_engine engine,
                           const lxr_slot_change *changes, size_t count) {
  return lxr_update(index, engine, changes, count, LXR_CHAINS_AS_CHANGED);
}

bool lxr_dictionary_update_as_loaded(lxr_index *index, lxr_engine engine,
                                     const lxr_slot_change *changes, size_t count) {
  return lxr_update(index, engine, changes, count, LXR_CHAINS_AS_LOADED);
}
