// lexora_search: the checks and the clamping of the window, then the search
// itself (search/result.cc), which writes its text into the shared buffer;
// one too long for it is refused whole.
#include "api/api.h"
#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "lexora.h"
#include "search/search.h"

extern "C" const char *lexora_search(const char *index_name, const char *query, int limit,
                                     int offset) noexcept {
  lxr_index *index = lxr_index_for_call(index_name);
  if (index == nullptr) return "null";
  if (limit < 0) limit = 0;
  if (offset < 0) offset = 0;
  // A dictionary that a change left short of memory is built before use:
  // a search never answers from one that misses occurrences.
  if (!index->dictionary_complete && !lxr_dictionary_build(index, s_engine)) {
    lxr_error("oom: search");
    return "null";
  }
  size_t len = 0;
  if (!lxr_search_run(index, s_engine, query, limit, offset, s_result, LXR_RESULT_MAX, &len))
    return "null";
  if (len > LXR_RESULT_MAX) {
    lxr_error("the search result is %zu bytes, more than the %zu bytes a returned text may "
              "hold: ask for fewer hits",
              len, LXR_RESULT_MAX);
    return "null";
  }
  return s_result;
}
