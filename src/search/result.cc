// One search from query to result text: the timed part (tokenizing and
// scoring; the fast engine ranks while it scores), the ranking, the window,
// and the result object {"hits","query","processingTimeMs","limit","offset",
// "totalHits"} written compactly: by the JSON library's writer for the
// reference, straight into the caller's buffer for the fast engine, the
// same bytes either way. Every allocation of the way is checked: a search that runs
// short of memory anywhere fails as a whole, so that a result is never
// missing hits or members it should have.
#include <cstring>
#include <ctime>

#include "frame/frame.h"
#include "frame/json.h"
#include "frame/outbuf.h"
#include "frame/utf8.h"
#include "search/search.h"

namespace {

// The bytes of one hit: the stored text itself when it is found to be
// exactly what the result's writer writes for its parsed value (noted in
// raw_form, so that it is neither parsed nor written when it is found
// again), or else the bytes written for it (*written owns them). The JSON
// library's writer writes a parsed value and its mutable copy alike, so a
// result made of these bytes is what copying every parsed document into it
// gives.
enum class lxr_hit_bytes { kText, kNone, kOutOfMemory };

lxr_hit_bytes lxr_hit_text(lxr_doc &slot, lxr_text *written, const char **text, size_t *len) {
  const size_t raw_len = static_cast<size_t>(slot.raw_len);
  // A text whose form shows that the writer gives it back is taken as
  // written without its parse (most stored texts: the serializer writes
  // them that way).
  if (slot.raw_form == LXR_RAW_FORM_UNKNOWN && lxr_json_in_written_form(slot.raw, raw_len))
    slot.raw_form = LXR_RAW_FORM_WRITTEN;
  *text = slot.raw;
  *len = raw_len;
  if (slot.raw_form == LXR_RAW_FORM_WRITTEN) return lxr_hit_bytes::kText;
  bool oom = false;
  lxr_json_doc parsed(lxr_json_read(slot.raw, raw_len, &oom));
  if (oom) return lxr_hit_bytes::kOutOfMemory;
  // A stored text that does not parse gives no hit, as it never could have
  // been stored by the serializer.
  if (!parsed) {
    slot.raw_form = LXR_RAW_FORM_OTHER;
    return lxr_hit_bytes::kNone;
  }
  size_t written_len = 0;
  written->reset(lxr_json_write(parsed.get(), &written_len));
  if (!*written) return lxr_hit_bytes::kOutOfMemory;
  bool same = written_len == raw_len && std::memcmp(written->get(), slot.raw, raw_len) == 0;
  slot.raw_form = same ? LXR_RAW_FORM_WRITTEN : LXR_RAW_FORM_OTHER;
  if (!same) {
    *text = written->get();
    *len = written_len;
  }
  return lxr_hit_bytes::kText;
}

// Calls visit(text, len, written) with the bytes of each of the window's
// hits in rank order, `written` telling bytes made for this hit (gone after
// the call) from the stored text. False when memory ran out or a visit
// failed.
template <typename Visit>
bool lxr_for_each_hit(lxr_index *index, const lxr_hit *first, const lxr_hit *last,
                      Visit &&visit) {
  for (const lxr_hit *hit = first; hit < last; ++hit) {
    lxr_text written;
    const char *text = nullptr;
    size_t len = 0;
    lxr_hit_bytes got = lxr_hit_text(index->slots[hit->slot], &written, &text, &len);
    if (got == lxr_hit_bytes::kOutOfMemory) return false;
    if (got == lxr_hit_bytes::kText && !visit(text, len, written && text == written.get()))
      return false;
  }
  return true;
}

// Appends the window's stored documents to the reference's result document,
// each as a raw value that the writer copies verbatim. False when memory
// ran out.
bool lxr_append_hits(yyjson_mut_doc *doc, yyjson_mut_val *hits, lxr_index *index,
                     const lxr_hit *first, const lxr_hit *last) {
  return lxr_for_each_hit(index, first, last, [doc, hits](const char *text, size_t len,
                                                          bool written) {
    // The stored text outlives the result's writing, which ends this search;
    // bytes written for the hit do not, so they are copied.
    yyjson_mut_val *value =
        written ? yyjson_mut_rawncpy(doc, text, len) : yyjson_mut_rawn(doc, text, len);
    return value != nullptr && yyjson_mut_arr_append(hits, value);
  });
}

// The fast engine's result, written as the JSON library's compact writer
// writes the reference's result document, byte for byte, but straight into
// the caller's buffer: no document is made, and the stored texts are copied
// once. Every byte is counted, those past the capacity left out, so that a
// result too long for the buffer is known by its whole length.
struct lxr_result_writer {
  char *out;
  size_t capacity;
  size_t len = 0;

  bool fits(size_t n) const { return len <= capacity && n <= capacity - len; }
  // Once a piece does not fit, len is past the capacity: nothing after it
  // is written.
  void put(const char *bytes, size_t n) {
    if (fits(n)) std::memcpy(out + len, bytes, n);
    len += n;
  }
  void put(const char *text) { put(text, std::strlen(text)); }
  // The inside of a JSON string, escaped as the writer escapes it; each
  // byte becomes at most six.
  void put_escaped(const char *text, size_t n) {
    if (n <= SIZE_MAX / 6 && fits(6 * n)) {
      len += static_cast<size_t>(lxr_json_escape_into(out + len, text, n, true));
      return;
    }
    char chunk[6 * 64];
    for (size_t k = 0; k < n; k += 64) {
      size_t piece = n - k < 64 ? n - k : 64;
      put(chunk, static_cast<size_t>(lxr_json_escape_into(chunk, text + k, piece, true)));
    }
  }
  // A number as the writer writes the value: its own digits, not printf's.
  void put_number(const yyjson_val &value) {
    char digits[40];
    const char *end = yyjson_write_number(&value, digits);
    if (end != nullptr) put(digits, static_cast<size_t>(end - digits));
  }
  void put_sint(int64_t n) {
    yyjson_val value;
    unsafe_yyjson_set_sint(&value, n);
    put_number(value);
  }
  void put_real(double x) {
    yyjson_val value;
    unsafe_yyjson_set_real(&value, x);
    put_number(value);
  }
};

// Writes the window's stored documents, comma-separated. False when memory
// ran out.
bool lxr_write_hits(lxr_result_writer *w, lxr_index *index, const lxr_hit *first,
                    const lxr_hit *last) {
  bool any = false;
  return lxr_for_each_hit(index, first, last, [w, &any](const char *text, size_t len, bool) {
    if (any) w->put(",", 1);
    w->put(text, len);
    any = true;
    return true;
  });
}

// The result's members after its hits.
struct lxr_result_members {
  const char *query;  // never null
  double elapsed_ms;
  int limit, offset;
  uint64_t total_hits;
};

// The fast engine's result, written straight into `out` (capacity + 1
// bytes), its whole length into *len. False when memory ran out.
bool lxr_write_result(lxr_index *index, const lxr_hit *first, const lxr_hit *last,
                      const lxr_result_members &m, char *out, size_t capacity, size_t *len) {
  // The query is echoed after the hits are written: a query that is a text
  // this buffer returned before is copied out of the way first.
  const char *echo = m.query;
  const size_t echo_len = std::strlen(echo);
  lxr_text copy;
  if (reinterpret_cast<uintptr_t>(echo) + echo_len >= reinterpret_cast<uintptr_t>(out) &&
      reinterpret_cast<uintptr_t>(echo) <= reinterpret_cast<uintptr_t>(out) + capacity) {
    copy.reset(lxr_strndup(echo, echo_len));
    if (!copy) return false;
    echo = copy.get();
  }
  lxr_result_writer w{out, capacity};
  w.put("{\"hits\":[");
  if (!lxr_write_hits(&w, index, first, last)) return false;
  w.put("],\"query\":\"");
  w.put_escaped(echo, echo_len);
  w.put("\",\"processingTimeMs\":");
  w.put_real(m.elapsed_ms);
  w.put(",\"limit\":");
  w.put_sint(m.limit);
  w.put(",\"offset\":");
  w.put_sint(m.offset);
  w.put(",\"totalHits\":");
  w.put_sint(static_cast<int64_t>(m.total_hits));
  w.put("}");
  if (w.len <= capacity) out[w.len] = '\0';
  *len = w.len;
  return true;
}

// The reference's result: a document of the same members written by the
// JSON library, then copied into `out` when it fits. False when memory ran
// out.
bool lxr_write_reference_result(lxr_index *index, const lxr_hit *first, const lxr_hit *last,
                                const lxr_result_members &m, char *out, size_t capacity,
                                size_t *len) {
  lxr_json_mut_doc doc(lxr_json_mut_new());
  yyjson_mut_val *root = doc ? yyjson_mut_obj(doc.get()) : nullptr;
  yyjson_mut_val *hits = root ? yyjson_mut_arr(doc.get()) : nullptr;
  if (!hits) return false;
  yyjson_mut_doc_set_root(doc.get(), root);
  lxr_text text;
  if (yyjson_mut_obj_add_val(doc.get(), root, "hits", hits) &&
      lxr_append_hits(doc.get(), hits, index, first, last) &&
      yyjson_mut_obj_add_str(doc.get(), root, "query", m.query) &&
      yyjson_mut_obj_add_real(doc.get(), root, "processingTimeMs", m.elapsed_ms) &&
      yyjson_mut_obj_add_sint(doc.get(), root, "limit", m.limit) &&
      yyjson_mut_obj_add_sint(doc.get(), root, "offset", m.offset) &&
      yyjson_mut_obj_add_sint(doc.get(), root, "totalHits", static_cast<int64_t>(m.total_hits)))
    text.reset(lxr_json_write(doc.get(), len));
  if (!text) return false;
  // The query may be a text this buffer returned before: it has been read.
  if (*len <= capacity) {
    std::memmove(out, text.get(), *len);
    out[*len] = '\0';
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

bool lxr_search_run(lxr_index *index, lxr_engine engine, const char *query, int limit,
                    int offset, char *out, size_t capacity, size_t *len) {
  if (query != nullptr && !lxr_utf8_valid(query, std::strlen(query))) {
    lxr_error("query is not valid UTF-8");
    return false;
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
  bool fast = engine == LXR_ENGINE_FAST && lxr_slot_lengths_ready(index);
  if (ok && tokens.count() > 0 && index->live_count > 0) {
    if (fast) {
      ok = lxr_search_fast(index, tokens, window_end, &found);
    } else {
      ok = lxr_search_reference(index, tokens, window_end, &found, &end);
      timed = true;
    }
  }
  if (!timed) clock_gettime(CLOCK_MONOTONIC, &end);
  if (!ok) {
    lxr_error("oom: search");
    return false;
  }

  // The ranked list holds at least the window's ranks.
  uint64_t total_hits = found.total_hits;
  if (window_start > total_hits) window_start = total_hits;
  if (window_end > total_hits) window_end = total_hits;
  const lxr_hit *first = found.ranked.data + window_start;
  const lxr_hit *last = found.ranked.data + window_end;
  const double elapsed_ms = lxr_elapsed_ms(start, end);
  const lxr_result_members members{query ? query : "", elapsed_ms, limit, offset, total_hits};
  if (fast ? lxr_write_result(index, first, last, members, out, capacity, len)
           : lxr_write_reference_result(index, first, last, members, out, capacity, len))
    return true;
  lxr_error("oom: search");
  return false;
}
