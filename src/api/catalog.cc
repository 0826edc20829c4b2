// The catalog operations: create, delete, list and statistics of indexes.
// A change of the set of indexes rewrites list.json from the registry, in
// registry order.
#include <cstdio>
#include <cstring>

#include "api/api.h"
#include "frame/frame.h"
#include "frame/json.h"
#include "frame/utf8.h"
#include "lexora.h"
#include "search/search.h"
#include "storage/storage.h"

extern "C" int lexora_index_create(const char *name, const char *primary_key) noexcept {
  if (!s_initialized) {
    lxr_error("not initialized");
    return -1;
  }
  if (name == nullptr || name[0] == '\0') {
    lxr_error("index name empty");
    return -1;
  }
  if (const char *problem = lxr_index_name_problem(name)) {
    lxr_error("index name '%s' %s", name, problem);
    return -1;
  }
  if (lxr_index_find(name) != nullptr) {
    lxr_error("index '%s' already exists", name);
    return -1;
  }
  // meta.json carries the key as text: one that is not UTF-8 would make the
  // file unreadable and the key fall back to "id" at the next start.
  if (primary_key != nullptr && !lxr_utf8_valid(primary_key, std::strlen(primary_key))) {
    lxr_error("primary key of index '%s' is not valid UTF-8", name);
    return -1;
  }
  lxr_index *index = lxr_index_new(name, primary_key);
  if (index == nullptr) return -1;
  if (!lxr_index_register(index)) {
    lxr_index_free(index);
    return -1;
  }
  // File failures leave their message but do not change the result: the
  // index is open in memory.
  lxr_save_index_list(s_storage_dir, s_indexes, s_index_count);
  lxr_index_persist(s_storage_dir, index);
  return 0;
}

extern "C" int lexora_index_delete(const char *name) noexcept {
  if (!s_initialized) {
    lxr_error("not initialized");
    return -1;
  }
  if (name == nullptr) {
    lxr_error("name NULL");
    return -1;
  }
  uint32_t pos = 0;
  while (pos < s_index_count && std::strcmp(s_indexes[pos]->name, name) != 0) ++pos;
  if (pos == s_index_count) {
    lxr_error("index '%s' not found", name);
    return -1;
  }
  lxr_index_free(s_indexes[pos]);
  // Swap with the last entry: a, b, c, d less b leaves a, d, c.
  s_indexes[pos] = s_indexes[s_index_count - 1];
  --s_index_count;
  lxr_index_remove_files(s_storage_dir, name);
  lxr_save_index_list(s_storage_dir, s_indexes, s_index_count);
  return 0;
}

extern "C" const char *lexora_indexes_list_json(void) noexcept {
  if (!s_initialized) {
    lxr_error("not initialized");
    return "[]";
  }
  lxr_json_mut_doc doc(lxr_json_mut_new());
  if (!doc) return "[]";
  yyjson_mut_val *root = yyjson_mut_arr(doc.get());
  if (root == nullptr) return "[]";
  yyjson_mut_doc_set_root(doc.get(), root);
  for (uint32_t i = 0; i < s_index_count; ++i) {
    yyjson_mut_val *entry = yyjson_mut_arr_add_obj(doc.get(), root);
    // A list missing an index would be a wrong answer: any failure is one.
    if (entry == nullptr ||
        !yyjson_mut_obj_add_str(doc.get(), entry, "name", s_indexes[i]->name) ||
        !yyjson_mut_obj_add_str(doc.get(), entry, "primary_key",
                                s_indexes[i]->primary_key))
      return "[]";
  }
  size_t len = 0;
  lxr_text text(lxr_json_write(doc.get(), &len));
  if (!text) return "[]";
  return lxr_result_set(text.get(), len);
}

extern "C" const char *lexora_index_stats_json(const char *index_name) noexcept {
  lxr_index *index = lxr_index_for_call(index_name);
  if (index == nullptr) return "null";
  uint32_t live = 0;
  for (uint32_t i = 0; i < index->slot_count; ++i)
    if (index->slots[i].live) ++live;
  double avg = live ? static_cast<double>(index->total_tokens) / live : 0.0;
  // Bounded (the escaped name and key and a few numbers), so the whole text
  // is formed in full straight into the result buffer.
  char *out = s_result + lxr_index_identity_json(index, s_result);
  std::snprintf(out, 256,
                "\",\"document_count\":%u,\"term_count\":%u,\"total_tokens\":%llu,"
                "\"avg_doc_len\":%.2f,\"bm25\":{\"k1\":%.1f,\"b\":%.2f}}",
                live, index->term_count,
                static_cast<unsigned long long>(index->total_tokens), avg, LXR_BM25_K1,
                LXR_BM25_B);
  return s_result;
}
