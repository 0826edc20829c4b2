// One search from query to result text: the timed part (tokenizing and
// scoring), the ranking, the window, and the result object
// {"hits","query","processingTimeMs","limit","offset","totalHits"} written
// compactly. Every allocation of the way is checked: a search that runs
// short of memory anywhere fails as a whole, so that a result is never
// missing hits or members it should have.
#include <cstring>
#include <ctime>

#include "frame/frame.h"
#include "frame/json.h"
#include "frame/utf8.h"
#include "search/search.h"

namespace {

// Appends the window's stored documents, parsed and copied whole. False when
// memory ran out (a stored text that does not parse gives no hit, as it
// never could have been stored by the serializer).
bool lxr_append_hits(yyjson_mut_doc *doc, yyjson_mut_val *hits, const lxr_index *index,
                     const lxr_hit *first, const lxr_hit *last) {
  for (const lxr_hit *hit = first; hit < last; ++hit) {
    const lxr_doc &slot = index->slots[hit->slot];
    bool oom = false;
    lxr_json_doc parsed(lxr_json_read(slot.raw, static_cast<size_t>(slot.raw_len), &oom));
    if (oom) return false;
    if (!parsed) continue;
    yyjson_mut_val *copy = yyjson_val_mut_copy(doc, parsed.root());
    if (copy == nullptr || !yyjson_mut_arr_append(hits, copy)) return false;
  }
  return true;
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

// Readies the score array: the fast engine's kept arrays, or, when they cannot
// be had, an array of this search's own, scored the reference's way, which
// gives the same result. False when no array could be had.
bool lxr_scoring_begin(lxr_index *index, lxr_engine engine, lxr_scoring *scoring,
                       lxr_owned<double> *own_scores) {
  scoring->engine = engine;
  if (engine == LXR_ENGINE_FAST && lxr_search_scratch(index) && lxr_slot_lengths_ready(index)) {
    scoring->scores = index->scores;
    return true;
  }
  scoring->engine = LXR_ENGINE_REFERENCE;
  own_scores->reset(static_cast<double *>(lxr_calloc(index->slot_count + 1, sizeof(double))));
  scoring->scores = own_scores->get();
  return scoring->scores != nullptr;
}

// Leaves the fast engine's kept score array all zero again.
void lxr_scoring_end(const lxr_index *index, lxr_scoring *scoring, bool complete) {
  if (scoring->engine != LXR_ENGINE_FAST) return;
  for (size_t i = 0; i < scoring->touched.count; ++i) scoring->scores[scoring->touched[i]] = 0;
  // A slot whose listing failed holds a sum that no list names.
  if (!complete)
    for (uint32_t s = 0; s < index->slot_count; ++s) scoring->scores[s] = 0;
}

double lxr_elapsed_ms(const timespec &start, const timespec &end) {
  return static_cast<double>(static_cast<int64_t>(end.tv_sec - start.tv_sec)) * 1000 +
         static_cast<double>(static_cast<int64_t>(end.tv_nsec - start.tv_nsec)) / 1000000;
}

}  // namespace

char *lxr_search_run(lxr_index *index, lxr_engine engine, const char *query, int limit,
                     int offset, size_t *len) {
  if (query != nullptr && !lxr_utf8_valid(query, std::strlen(query))) {
    lxr_error("query is not valid UTF-8");
    return nullptr;
  }
  uint64_t window_start = static_cast<uint64_t>(offset);
  uint64_t window_end = limit == 0 ? UINT64_MAX : window_start + static_cast<uint64_t>(limit);

  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  lxr_token_list tokens;
  bool ok = query == nullptr || lxr_tokenize(query, 0, &tokens);
  // Contributions go straight into one score per slot; a slot receives the
  // same additions in the same order as through any accumulator.
  lxr_scoring scoring{engine, nullptr, {}};
  lxr_owned<double> own_scores;
  bool scored = ok && tokens.count() > 0 && index->live_count > 0;
  if (scored)
    ok = lxr_scoring_begin(index, engine, &scoring, &own_scores) &&
         lxr_score_tokens(index, tokens, &scoring);
  clock_gettime(CLOCK_MONOTONIC, &end);
  lxr_array<lxr_hit> ranked;
  if (scored && ok) ok = lxr_rank_candidates(index, scoring, window_end, &ranked);
  if (scoring.scores) lxr_scoring_end(index, &scoring, ok);
  if (!ok) {
    lxr_error("oom: search");
    return nullptr;
  }

  uint64_t total_hits = ranked.count;
  if (window_start > total_hits) window_start = total_hits;
  if (window_end > total_hits) window_end = total_hits;
  lxr_json_mut_doc doc(lxr_json_mut_new());
  yyjson_mut_val *root = doc ? yyjson_mut_obj(doc.get()) : nullptr;
  yyjson_mut_val *hits = root ? yyjson_mut_arr(doc.get()) : nullptr;
  char *text = nullptr;
  if (hits) {
    yyjson_mut_doc_set_root(doc.get(), root);
    if (yyjson_mut_obj_add_val(doc.get(), root, "hits", hits) &&
        lxr_append_hits(doc.get(), hits, index, ranked.data + window_start,
                        ranked.data + window_end) &&
        yyjson_mut_obj_add_str(doc.get(), root, "query", query ? query : "") &&
        yyjson_mut_obj_add_real(doc.get(), root, "processingTimeMs",
                                lxr_elapsed_ms(start, end)) &&
        yyjson_mut_obj_add_sint(doc.get(), root, "limit", limit) &&
        yyjson_mut_obj_add_sint(doc.get(), root, "offset", offset) &&
        yyjson_mut_obj_add_sint(doc.get(), root, "totalHits", static_cast<int64_t>(total_hits)))
      text = lxr_json_write(doc.get(), len);
  }
  if (text == nullptr) lxr_error("oom: search");
  return text;
}
