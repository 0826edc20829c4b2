// The reference engine's rebuild: the straightforward definition of the
// dictionary that the fast engine must reproduce bit for bit. Every live slot
// in ascending order, every token of its stored text in order, each counted
// into its term's posting, a new term added through the table's one rule.
// So a term's chain position follows from the order of first occurrences,
// and its postings are ascending by slot.
#include "engine/engine.h"
#include "frame/json.h"

bool lxr_dictionary_rebuild_reference(lxr_index *index) {
  lxr_terms_clear(index);
  index->total_tokens = 0;
  index->fast_ready = false;
  uint32_t buckets_before = index->bucket_count;
  bool complete = true;
  lxr_token_list tokens;
  for (uint32_t s = 0; s < index->slot_count; ++s) {
    lxr_doc &slot = index->slots[s];
    slot.token_count = 0;
    // After a shortage the remaining slots are only zeroed, which keeps
    // total_tokens the sum of the slots' counts.
    if (!slot.live || !complete) continue;
    // An unparsable stored text stays live with no tokens.
    bool oom = false;
    lxr_json_doc parsed(lxr_json_read(slot.raw, static_cast<size_t>(slot.raw_len), &oom));
    if (oom) complete = false;
    if (!parsed || parsed.root() == nullptr) continue;
    tokens.bytes.count = tokens.items.count = 0;
    if (!lxr_document_tokens(parsed.root(), &tokens)) complete = false;
    slot.token_count = tokens.count();
    index->total_tokens += tokens.count();
    for (size_t i = 0; i < tokens.count() && complete; ++i) {
      const char *text = tokens.text(i);
      uint64_t length = tokens.items[i].length;
      uint64_t h = lxr_hash(text, length);
      lxr_term *term = lxr_term_find(index, text, length, h);
      bool grown = true;  // a failed growth shapes other chains than a clean build
      if (term == nullptr) term = lxr_term_add(index, text, length, h, &grown);
      complete = term != nullptr && grown &&
                 lxr_term_add_occurrence(term, s, tokens.items[i].field == LXR_TITLE_FIELD,
                                         static_cast<uint32_t>(i));
    }
  }
  index->chains_grown = index->bucket_count != buckets_before;
  lxr_slot_lengths_refill(index);
  return complete;
}
