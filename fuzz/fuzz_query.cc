// Arbitrary query text against fixed indexes: the first two bytes pick the
// window, the rest is the query. Both engines must give the same text; the
// result must be "null" exactly when the query is not valid UTF-8, and
// otherwise a result object that echoes the request, holds no more hits than
// the window allows and only documents of the index; and no search may leave
// any trace in the index (its scratch is zero again afterwards). The indexes
// are built once per process: searches change nothing, so there is no state
// to grow.
//
// The high bits of the first byte choose the rest: the small hand-written
// index or a generated one of a few hundred documents (dense and rare terms,
// exact ties, titles that repeat one word, deleted and replaced documents),
// an offset deep into the ranking, and the tuning of the fast engine's
// search, which must never change a result.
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
#include "search/search.h"

namespace {

std::set<std::string> s_stored[2];  // every live document's stored text, per index
const char *const kIndexes[2] = {"q", "w"};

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

// Words over "abcde" of 1 to 8 letters; word i is drawn with weight about
// 1 / (i + 1), so the first are in most documents.
std::string GeneratedWord(uint32_t i) {
  std::string w;
  uint32_t x = i * 2654435761u + 17;
  for (uint32_t n = 1 + i % 5 + i / 16; n > 0; --n, x /= 5) w += static_cast<char>('a' + x % 5);
  return w;
}

// The generated index's documents, the same in every process.
void AddGenerated() {
  uint64_t state = 42;
  auto next = [&state](uint32_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((state >> 33) % n);
  };
  auto word = [&] {
    uint32_t r = next(1000) + 1;
    return GeneratedWord(std::min<uint32_t>(1000 / r - 1, 39));
  };
  std::string batch = "[", previous;
  for (int d = 0; d < 400; ++d) {
    std::string doc = "{\"id\":\"g" + std::to_string(d) + "\",\"title\":\"";
    if (next(12) == 0) {
      std::string w = word();
      for (uint32_t k = 4 + next(30); k > 0; --k) doc += w + " ";
    } else {
      for (uint32_t k = next(3); k > 0; --k) doc += word() + " ";
    }
    doc += "\",\"body\":\"";
    for (uint32_t k = 1 + next(40); k > 0; --k) doc += word() + " ";
    doc += "\"}";
    // Every seventh a copy of the one before under its own id: exact ties.
    if (d % 7 == 6) doc = "{\"id\":\"g" + std::to_string(d) + previous.substr(previous.find("\","));
    previous = doc;
    batch += (d ? "," : "") + doc;
  }
  FUZZ_CHECK(lexora_index_create("w", nullptr) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_documents_add("w", (batch + "]").c_str()) == 400, lexora_last_error());
  for (int d = 3; d < 400; d += 37) {
    std::string id = "g" + std::to_string(d);
    FUZZ_CHECK(lexora_document_delete("w", id.c_str()) == 0, lexora_last_error());
  }
  FUZZ_CHECK(lexora_documents_add("w", R"([{"id":"g10","title":"a a a","body":"b"},)"
                                       R"({"id":"g11","body":"ab ba abc"}])") == 2,
             lexora_last_error());
}

void Tune(uint32_t choice) {
  s_search_tuning = lxr_search_tuning{};
  lxr_search_tuning &t = s_search_tuning;
  switch (choice) {
    case 1:  // every term added up in small blocks, every window ranked whole
      t.lead_share = -1;
      t.heap_window = 0;
      t.ratio_table_postings = 0;
      t.block_slots = 37;
      break;
    case 4:  // sparse terms added up in slices of eight slots, lengths from the 16-bit copy
      t.lead_share = -1;
      t.slice_slots = 1;
      t.slice_shift = t.slice_shift_most = 3;
      t.tiny_average = 0;
      break;
    case 5:  // sparse terms added up in slices of two slots
    case 6:  // ... or of sixteen and wider
      t.lead_share = -1;
      t.slice_slots = 1;
      t.slice_shift = choice == 5 ? 1 : 4;
      t.slice_shift_most = choice == 5 ? 1 : 8;
      break;
    case 2:  // slot by slot, never giving up
      t.lead_share = 1e300;
      t.one_lead_share = 0;
      t.merge_share = 1;
      t.merge_slack = UINT64_MAX / 2;
      t.scan_sample = UINT32_MAX;
      break;
    case 3:  // slot by slot, giving up soon
      t.lead_share = 1e300;
      t.one_lead_share = 0;
      t.merge_share = 1;
      t.merge_slack = 2;
      t.scan_sample = 2;
      t.lookup_cost = 1e300;
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = FuzzScratch();
  FUZZ_CHECK(lexora_init(dir.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_index_create("q", nullptr) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_documents_add("q", kCorpus) == 10, lexora_last_error());
  FUZZ_CHECK(lexora_document_delete("q", "6") == 0, lexora_last_error());
  AddGenerated();
  for (int k = 0; k < 2; ++k) {
    const lxr_index *index = lxr_index_find(kIndexes[k]);
    for (uint32_t s = 0; s < index->slot_count; ++s)
      if (index->slots[s].live) s_stored[k].insert(index->slots[s].raw);
  }
  std::atexit(CleanUp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int limit = size > 0 ? data[0] % 16 - 2 : 0;  // negative ones too
  int offset = size > 1 ? data[1] % 16 - 2 : 0;
  uint32_t high = size > 0 ? data[0] >> 4 : 0;
  int which = high >> 3 & 1;
  if (high & 4 && offset > 0) offset = offset * 29 + offset % 3;  // deep into the ranking
  std::string query(reinterpret_cast<const char *>(data) + (size > 2 ? 2 : size),
                    size > 2 ? size - 2 : 0);
  query = query.c_str();  // the library sees it up to its first zero byte
  const char *name = kIndexes[which];

  // The default tuning, or (bits of the offset's byte that its value leaves
  // alone) one of its sliced variants.
  uint32_t tuning = high & 3;
  if (tuning == 0 && size > 1 && data[1] & 0x10) tuning = 4;
  if (tuning == 0 && size > 1 && data[1] & 0x20) tuning = data[1] & 0x40 ? 6 : 5;
  Tune(tuning);
  s_engine = LXR_ENGINE_FAST;
  std::string fast = lexora_search(name, query.c_str(), limit, offset);
  Tune(0);
  s_engine = LXR_ENGINE_REFERENCE;
  std::string reference = lexora_search(name, query.c_str(), limit, offset);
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
  FUZZ_CHECK(total <= s_stored[which].size(), fast);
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
    FUZZ_CHECK(text && s_stored[which].count(text),
               std::string("not a stored document: ") + (text ? text : ""));
    free(text);
  }
  yyjson_doc_free(doc);
  return 0;
}
