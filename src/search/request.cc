// lexora_search: the checks, the timed scoring, the window, and the result
// object {"hits","query","processingTimeMs","limit","offset","totalHits"}
// written compactly into the shared result buffer.
#include <cstring>
#include <ctime>

#include "frame/frame.h"
#include "lexora.h"
#include "search/search.h"

namespace {

// Appends the window's stored documents, parsed and copied whole. A text
// that cannot be parsed (only when memory runs out) is left out.
void lxr_append_hits(yyjson_mut_doc *doc, yyjson_mut_val *hits, const lxr_index *index,
                     const lxr_hit *first, const lxr_hit *last) {
  for (const lxr_hit *hit = first; hit < last; ++hit) {
    const lxr_doc &slot = index->slots[hit->slot];
    lxr_json_doc parsed(lxr_json_read(slot.raw, static_cast<size_t>(slot.raw_len)));
    if (!parsed) continue;
    yyjson_mut_val *copy = yyjson_val_mut_copy(doc, parsed.root());
    if (copy) yyjson_mut_arr_append(hits, copy);
  }
}

// Makes the record's per-slot score array cover every slot.
bool lxr_search_scratch(lxr_index *index) {
  if (index->scores_capacity >= index->slot_count && index->scores) return true;
  uint32_t capacity = index->slot_capacity;
  auto scores = static_cast<double *>(lxr_calloc(capacity, sizeof(double)));
  if (scores == nullptr) return false;
  lxr_free(index->scores);
  index->scores = scores;
  index->scores_capacity = capacity;
  return true;
}

}  // namespace

extern "C" const char *lexora_search(const char *index_name, const char *query, int limit,
                                     int offset) noexcept {
  lxr_index *index = lxr_index_for_call(index_name);
  if (index == nullptr) return "null";
  if (limit < 0) limit = 0;
  if (offset < 0) offset = 0;

  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  lxr_token_list tokens;
  if (query != nullptr && query[0] != '\0') lxr_tokenize(query, &tokens);
  bool fast = !lxr_reference_engine;
  bool any_live = false;
  if (fast) {
    any_live = index->live_count > 0;
  } else {
    for (uint32_t i = 0; i < index->slot_count && !any_live; ++i) any_live = index->slots[i].live;
  }
  // Contributions go straight into one score per slot; a slot receives the
  // same additions in the same order as through any accumulator. The fast
  // engine keeps that array with the record (zero between searches) and
  // lists the slots it touched, so that neither the clearing nor the
  // collection of candidates costs a pass over every slot.
  lxr_owned<double> own_scores;
  double *scores = nullptr;
  lxr_touched touched;
  if (tokens.count > 0 && any_live) {
    if (fast && lxr_search_scratch(index) && lxr_slot_lengths_ready(index)) {
      scores = index->scores;
    } else {
      fast = false;
      own_scores.reset(static_cast<double *>(lxr_calloc(index->slot_count, sizeof(double))));
      scores = own_scores.get();
    }
    if (scores) lxr_score_tokens(index, tokens, scores, fast ? &touched : nullptr);
  }
  lxr_token_list_free(&tokens);
  clock_gettime(CLOCK_MONOTONIC, &end);
  double elapsed_ms = static_cast<double>(static_cast<int64_t>(end.tv_sec - start.tv_sec)) * 1000 +
                      static_cast<double>(static_cast<int64_t>(end.tv_nsec - start.tv_nsec)) /
                          1000000;

  uint64_t window_start = static_cast<uint64_t>(offset);
  uint64_t window_end = limit == 0 ? UINT64_MAX : window_start + static_cast<uint64_t>(limit);
  lxr_array<lxr_hit> ranked;
  if (scores) lxr_rank_candidates(index, scores, fast ? &touched : nullptr, window_end, &ranked);
  if (scores == index->scores && scores != nullptr)
    for (size_t i = 0; i < touched.count; ++i) scores[touched[i]] = 0;
  uint64_t total_hits = ranked.count;
  if (window_start > total_hits) window_start = total_hits;
  if (window_end > total_hits) window_end = total_hits;

  lxr_json_mut_doc doc(lxr_json_mut_new());
  if (!doc) return "null";
  yyjson_mut_val *root = yyjson_mut_obj(doc.get());
  if (root == nullptr) return "null";
  yyjson_mut_doc_set_root(doc.get(), root);
  // A member that cannot be allocated is left out; the others still follow.
  yyjson_mut_val *hits = yyjson_mut_arr(doc.get());
  if (hits && yyjson_mut_obj_add_val(doc.get(), root, "hits", hits))
    lxr_append_hits(doc.get(), hits, index, ranked.data + window_start,
                    ranked.data + window_end);
  yyjson_mut_obj_add_str(doc.get(), root, "query", query ? query : "");
  yyjson_mut_obj_add_real(doc.get(), root, "processingTimeMs", elapsed_ms);
  yyjson_mut_obj_add_sint(doc.get(), root, "limit", limit);
  yyjson_mut_obj_add_sint(doc.get(), root, "offset", offset);
  yyjson_mut_obj_add_sint(doc.get(), root, "totalHits", static_cast<int64_t>(total_hits));
  size_t len = 0;
  // The writer refuses a query that is not valid UTF-8: "null", error unchanged.
  lxr_text text(lxr_json_write(doc.get(), &len));
  if (!text) return "null";
  return lxr_result_set(text.get(), len);
}
