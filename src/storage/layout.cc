// The stored tree's paths and its three writers: the index list, an index's
// docs.json and meta.json, and the removal of an index's files. Storage is
// handed what it writes; it owns the formats, never the records' life.
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "frame/frame.h"
#include "frame/json.h"
#include "storage/storage.h"

void lxr_index_dir(const char *store_dir, const char *name, char *out) {
  std::snprintf(out, LXR_PATH_SIZE, "%s/%s", store_dir, name);
}

void lxr_index_file(const char *store_dir, const char *name, const char *file, char *out) {
  std::snprintf(out, LXR_FILE_PATH_SIZE, "%s/%s/%s", store_dir, name, file);
}

void lxr_save_index_list(const char *store_dir, const lxr_index *const *indexes,
                         uint32_t count) {
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, "_indexes", dir);
  lxr_mkdir_p(dir);
  char path[LXR_FILE_PATH_SIZE];
  lxr_index_file(store_dir, "_indexes", "list.json", path);

  lxr_json_mut_doc doc(lxr_json_mut_new());
  if (!doc) return;
  yyjson_mut_val *root = yyjson_mut_arr(doc.get());
  if (root == nullptr) return;
  yyjson_mut_doc_set_root(doc.get(), root);
  for (uint32_t i = 0; i < count; ++i) {
    // A list that silently missed an index would drop it at the next start:
    // rather keep the previous file.
    if (!yyjson_mut_arr_add_str(doc.get(), root, indexes[i]->name)) return;
  }
  size_t len = 0;
  lxr_text text(lxr_json_write(doc.get(), &len));
  if (!text) return;
  lxr_write_file_atomic(path, text.get(), len);
}

namespace {

// The meta.json text: {"name":"...","primary_key":"..."}, escaped.
size_t lxr_meta_text(const lxr_index *index, char *out) {
  size_t len = lxr_index_identity_json(index, out);
  std::memcpy(out + len, "\"}", 2);
  return len + 2;
}

}  // namespace

void lxr_index_persist(const char *store_dir, lxr_index *index) {
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, index->name, dir);
  lxr_mkdir_p(dir);
  char docs_path[LXR_FILE_PATH_SIZE];
  char meta_path[LXR_FILE_PATH_SIZE];
  lxr_index_file(store_dir, index->name, "docs.json", docs_path);
  lxr_index_file(store_dir, index->name, "meta.json", meta_path);
  // meta.json only once docs.json is in place, so that a new index whose
  // documents could not be written is skipped at the next start.
  if (lxr_docs_json_write(index, docs_path) != 0) return;
  char meta[LXR_IDENTITY_JSON_MAX + 2];
  lxr_write_file_atomic(meta_path, meta, lxr_meta_text(index, meta));
}

void lxr_index_remove_files(const char *store_dir, const char *name) {
  char path[LXR_FILE_PATH_SIZE];
  // meta.json goes first: a process that ends midway then leaves an index
  // that the loader skips, never one that reopens with its documents gone.
  for (const char *file : {"meta.json", "docs.json", "docs.json.tmp"}) {
    lxr_index_file(store_dir, name, file, path);
    std::remove(path);
  }
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, name, dir);
  // Succeeds only when empty: files the library did not write stay.
  rmdir(dir);
}
