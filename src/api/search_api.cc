// lexora_search: the checks and the clamping of the window, then the search
// itself (search/result.cc), whose text is copied into the shared buffer.
#include "api/api.h"
#include "frame/alloc.h"
#include "frame/memory.h"
#include "lexora.h"
#include "search/search.h"

extern "C" const char *lexora_search(const char *index_name, const char *query, int limit,
                                     int offset) noexcept {
  lxr_index *index = lxr_index_for_call(index_name);
  if (index == nullptr) return "null";
  if (limit < 0) limit = 0;
  if (offset < 0) offset = 0;
  size_t len = 0;
  lxr_text text(lxr_search_run(index, s_engine, query, limit, offset, &len));
  if (!text) return "null";
  return lxr_result_set(text.get(), len);
}
