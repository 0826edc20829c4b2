// Arbitrary query text against a fixed index: the first two bytes pick the
// window, the rest is the query. Both engines must give the same text; the
// result must be "null" exactly when the query is not valid UTF-8, and
// otherwise a result object that echoes the request, holds no more hits than
// the window allows and only documents of the index; and no search may leave
// any trace in the index (its scratch is zero again afterwards). The index
// is built once per process: searches change nothing, so there is no state
// to grow.
#include <yyjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "engine/engine.h"
#include "api/api.h"
#include "frame/frame.h"
#include "frame/utf8.h"
#include "fuzz_common.h"
#include "invariants.h"
#include "lexora.h"

namespace {

std::set<std::string> s_stored;  // every live document's stored text

void CleanUp() { lexora_cleanup(); }

const char kCorpus[] = R"([
  {"id":"1","title":"The Hobbit","body":"in a hole in the ground there lived a hobbit"},
  {"id":"2","title":"Testing","body":"tests testing tested tester text toast tea"},
  {"id":"3","name":"Searching","tags":["search","searching","seek",42,3.5],"n":-7},
  {"id":"4","title":"Ünïcode École","body":"ПРИВЕТ мир ÆØÅ straße ß"},
  {"id":"5","title":"red fox","body":"quick red fox jumps over the lazy dog","ok":true},
  {"id":"6","title":"gone","body":"this one is deleted"},
  {"id":"7","title":"numbers","body":"1 2 3 1937 3.14 e-mail snake_case"},
  {"id":"8","title":"long","body":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  {"id":"9","title":"near","body":"hobbits hobbies habit hobby rabbit robbit hobit"},
  {"id":"10","title":"The Hobbit","body":"in a hole in the ground there lived a hobbit"}])";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = FuzzScratch();
  FUZZ_CHECK(lexora_init(dir.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_index_create("q", nullptr) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_documents_add("q", kCorpus) == 10, lexora_last_error());
  FUZZ_CHECK(lexora_document_delete("q", "6") == 0, lexora_last_error());
  const lxr_index *index = lxr_index_find("q");
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (index->slots[s].live) s_stored.insert(index->slots[s].raw);
  std::atexit(CleanUp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int limit = size > 0 ? data[0] % 16 - 2 : 0;  // negative ones too
  int offset = size > 1 ? data[1] % 16 - 2 : 0;
  std::string query(reinterpret_cast<const char *>(data) + (size > 2 ? 2 : size),
                    size > 2 ? size - 2 : 0);
  query = query.c_str();  // the library sees it up to its first zero byte

  s_engine = LXR_ENGINE_FAST;
  std::string fast = lexora_search("q", query.c_str(), limit, offset);
  s_engine = LXR_ENGINE_REFERENCE;
  std::string reference = lexora_search("q", query.c_str(), limit, offset);
  s_engine = LXR_ENGINE_FAST;
  FUZZ_CHECK(WithoutTime(fast) == WithoutTime(reference),
             "engines differ:\n" + fast + "\n" + reference);
  std::string problem = CheckInvariants();
  FUZZ_CHECK(problem.empty(), problem);

  bool utf8 = lxr_utf8_valid(query.data(), query.size());
  FUZZ_CHECK((fast == "null") == !utf8, fast);
  if (!utf8) return 0;
  yyjson_doc *doc = yyjson_read(fast.data(), fast.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  FUZZ_CHECK(yyjson_is_obj(root), fast);
  yyjson_val *hits = yyjson_obj_get(root, "hits");
  FUZZ_CHECK(yyjson_is_arr(hits), fast);
  FUZZ_CHECK(yyjson_equals_str(yyjson_obj_get(root, "query"), query.c_str()), fast);
  int64_t echoed_limit = yyjson_get_sint(yyjson_obj_get(root, "limit"));
  int64_t echoed_offset = yyjson_get_sint(yyjson_obj_get(root, "offset"));
  FUZZ_CHECK(echoed_limit == (limit < 0 ? 0 : limit), fast);
  FUZZ_CHECK(echoed_offset == (offset < 0 ? 0 : offset), fast);
  uint64_t total = yyjson_get_uint(yyjson_obj_get(root, "totalHits"));
  size_t count = yyjson_arr_size(hits);
  FUZZ_CHECK(total <= s_stored.size(), fast);
  FUZZ_CHECK(echoed_limit == 0 || count <= static_cast<size_t>(echoed_limit), fast);
  uint64_t start = static_cast<uint64_t>(echoed_offset);
  FUZZ_CHECK(count == (start >= total ? 0 : echoed_limit == 0 ? total - start
                                                              : std::min<uint64_t>(
                                                                    total - start,
                                                                    static_cast<uint64_t>(echoed_limit))),
             fast);
  size_t i, n;
  yyjson_val *hit;
  yyjson_arr_foreach(hits, i, n, hit) {
    char *text = yyjson_val_write(hit, 0, nullptr);
    FUZZ_CHECK(text && s_stored.count(text), std::string("not a stored document: ") + (text ? text : ""));
    free(text);
  }
  yyjson_doc_free(doc);
  return 0;
}
