// The catalog operations: create, delete, list and statistics of indexes.
// A change of the set of indexes rewrites list.json, in registry order, and
// reports its failure: the registry changes only once the files say so.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "api/api.h"
#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/json.h"
#include "frame/utf8.h"
#include "lexora.h"
#include "search/search.h"
#include "storage/fs.h"
#include "storage/storage.h"

namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Writes list.json as the registry will be after a change: with `added`
// appended, or without the entry at `removed` (the last entry taking its
// place), so that the file is written before the registry changes; with
// neither, as the registry is (to put the file back).
int lxr_save_list(const lxr_index *added, uint32_t removed) {
  lxr_owned<const lxr_index *> names(static_cast<const lxr_index **>(
      lxr_malloc(sizeof(const lxr_index *) * (s_index_count + 1))));
  if (!names) {
    lxr_error("oom: index list");
    return -1;
  }
  const lxr_index **list = names.get();
  uint32_t count = s_index_count;
  for (uint32_t i = 0; i < count; ++i) list[i] = s_indexes[i];
  if (added) {
    list[count++] = added;
  } else if (removed != kNone) {
    list[removed] = list[count - 1];
    --count;
  }
  return lxr_save_index_list(s_storage_dir, list, count);
}

}  // namespace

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
  // Everything that can fail comes before the index joins the registry: its
  // directory may be written, files an earlier index of this name left are
  // set aside (never overwritten), its files are written, and the list that
  // names it is written last, which is what makes it exist at the next start.
  int aside = 0;
  if (!lxr_registry_reserve() || lxr_index_dir_usable(s_storage_dir, name) != 0 ||
      (aside = lxr_index_set_aside_leftovers(s_storage_dir, name)) < 0) {
    lxr_index_free(index);
    return -1;
  }
  char aside_message[LXR_ERROR_SIZE];
  std::memcpy(aside_message, s_error, sizeof aside_message);
  char list_path[LXR_FILE_PATH_SIZE];
  lxr_index_file(s_storage_dir, "_indexes", "list.json", list_path);
  const bool had_list = lxr_file_exists(list_path);
  int listed = -1;
  if (lxr_index_persist(s_storage_dir, index, true) != 0 ||
      (listed = lxr_save_list(index, s_index_count)) != 0) {
    char message[LXR_ERROR_SIZE];
    std::memcpy(message, s_error, sizeof message);
    // A list that reached its place unflushed is put back first.
    if (listed == LXR_WRITE_UNFLUSHED) {
      if (had_list)
        (void)lxr_save_list(nullptr, kNone);
      else
        lxr_fs_remove(list_path);
    }
    (void)lxr_index_remove_files(s_storage_dir, name);
    std::memcpy(s_error, message, sizeof message);
    lxr_index_free(index);
    return -1;
  }
  (void)lxr_index_register(index);  // room was reserved
  // A create that set files aside says so, even though it succeeded.
  if (aside > 0) std::memcpy(s_error, aside_message, sizeof aside_message);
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
  // The list without the index is what makes the deletion: once it is
  // written, a restart no longer opens the index, so the files can go. When
  // it cannot be written, nothing has changed.
  if (lxr_index_dir_usable(s_storage_dir, name) != 0) return -1;
  int listed = lxr_save_list(nullptr, pos);
  if (listed != 0) {
    // A list that reached its place unflushed is put back: the index stays.
    if (listed == LXR_WRITE_UNFLUSHED) {
      char message[LXR_ERROR_SIZE];
      std::memcpy(message, s_error, sizeof message);
      (void)lxr_save_list(nullptr, kNone);
      std::memcpy(s_error, message, sizeof message);
    }
    return -1;
  }
  (void)lxr_index_remove_files(s_storage_dir, name);
  lxr_index_free(s_indexes[pos]);
  // Swap with the last entry: a, b, c, d less b leaves a, d, c.
  s_indexes[pos] = s_indexes[s_index_count - 1];
  --s_index_count;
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
  const char *result = lxr_result_set(text.get(), len, "the index list");
  return result ? result : "[]";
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
