// One search from query to result text: the timed part (tokenizing and
// scoring; the fast engine ranks while it scores), the ranking, the window,
// and the result object {"hits","query","processingTimeMs","limit","offset",
// "totalHits"} written compactly. Every allocation of the way is checked: a search that runs
// short of memory anywhere fails as a whole, so that a result is never
// missing hits or members it should have.
#include <cstring>
#include <ctime>

#include "frame/frame.h"
#include "frame/json.h"
#include "frame/utf8.h"
#include "search/search.h"

namespace {

// Appends the window's stored documents, each as the writer writes its
// parsed value. A stored text found to be exactly those bytes goes in as it
// is, a raw value the result's writer copies verbatim, and is noted as such
// (raw_form), so that it is neither parsed nor written when it is found
// again; any other goes in as the bytes written for it. The JSON library's
// writer writes a parsed value and its mutable copy alike, so the result is
// what copying every parsed document into it gives. False when memory ran
// out (a stored text that does not parse gives no hit, as it never could
// have been stored by the serializer).
bool lxr_append_hits(yyjson_mut_doc *doc, yyjson_mut_val *hits, lxr_index *index,
                     const lxr_hit *first, const lxr_hit *last) {
  for (const lxr_hit *hit = first; hit < last; ++hit) {
    lxr_doc &slot = index->slots[hit->slot];
    const size_t raw_len = static_cast<size_t>(slot.raw_len);
    yyjson_mut_val *value = nullptr;
    // A text whose form shows that the writer gives it back is taken as
    // written without its parse (most stored texts: the serializer writes
    // them that way).
    if (slot.raw_form == LXR_RAW_FORM_UNKNOWN && lxr_json_in_written_form(slot.raw, raw_len))
      slot.raw_form = LXR_RAW_FORM_WRITTEN;
    if (slot.raw_form == LXR_RAW_FORM_WRITTEN) {
      // The stored text outlives the result's writing, which ends this search.
      value = yyjson_mut_rawn(doc, slot.raw, raw_len);
    } else {
      bool oom = false;
      lxr_json_doc parsed(lxr_json_read(slot.raw, raw_len, &oom));
      if (oom) return false;
      if (!parsed) {
        slot.raw_form = LXR_RAW_FORM_OTHER;
        continue;
      }
      size_t len = 0;
      lxr_text written(lxr_json_write(parsed.get(), &len));
      if (!written) return false;
      bool same = len == raw_len && std::memcmp(written.get(), slot.raw, len) == 0;
      slot.raw_form = same ? LXR_RAW_FORM_WRITTEN : LXR_RAW_FORM_OTHER;
      value = same ? yyjson_mut_rawn(doc, slot.raw, raw_len)
                   : yyjson_mut_rawncpy(doc, written.get(), len);
    }
    if (value == nullptr || !yyjson_mut_arr_append(hits, value)) return false;
  }
  return true;
}

// The reference's search: every slot scored into an array of this search's
// own, then every slot with a score ranked. Also the fast engine's way when
// it cannot have its dense lengths; it gives the same result.
// The timed part ends when the scores are known (*end), before the ranking.
bool lxr_search_reference(const lxr_index *index, const lxr_token_list &tokens,
                          uint64_t window_end, lxr_evaluation *out, timespec *end) {
  lxr_owned<double> scores(
      static_cast<double *>(lxr_calloc(index->slot_count + 1, sizeof(double))));
  lxr_scoring scoring{LXR_ENGINE_REFERENCE, scores.get(), {}};
  bool ok = scores && lxr_score_tokens(index, tokens, &scoring);
  clock_gettime(CLOCK_MONOTONIC, end);
  if (!ok || !lxr_rank_candidates(index, scoring, window_end, &out->ranked)) return false;
  out->total_hits = out->ranked.count;
  return true;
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
  // The timed part ends with the scores known; the fast engine knows the
  // best hits by then, as it finds them while it scores.
  lxr_evaluation found;
  bool timed = false;
  if (ok && tokens.count() > 0 && index->live_count > 0) {
    if (engine == LXR_ENGINE_FAST && lxr_slot_lengths_ready(index)) {
      ok = lxr_search_fast(index, tokens, window_end, &found);
    } else {
      ok = lxr_search_reference(index, tokens, window_end, &found, &end);
      timed = true;
    }
  }
  if (!timed) clock_gettime(CLOCK_MONOTONIC, &end);
  if (!ok) {
    lxr_error("oom: search");
    return nullptr;
  }

  // The ranked list holds at least the window's ranks.
  uint64_t total_hits = found.total_hits;
  if (window_start > total_hits) window_start = total_hits;
  if (window_end > total_hits) window_end = total_hits;
  lxr_json_mut_doc doc(lxr_json_mut_new());
  yyjson_mut_val *root = doc ? yyjson_mut_obj(doc.get()) : nullptr;
  yyjson_mut_val *hits = root ? yyjson_mut_arr(doc.get()) : nullptr;
  char *text = nullptr;
  if (hits) {
    yyjson_mut_doc_set_root(doc.get(), root);
    if (yyjson_mut_obj_add_val(doc.get(), root, "hits", hits) &&
        lxr_append_hits(doc.get(), hits, index, found.ranked.data + window_start,
                        found.ranked.data + window_end) &&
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
