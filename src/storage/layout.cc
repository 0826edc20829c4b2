// The stored tree's paths and its three writers: the index list, an index's
// docs.json and meta.json, and the removal of an index's files.
#include <cstdio>
#include <cstring>

#include "frame/frame.h"
#include "frame/memory.h"
#include "frame/outbuf.h"
#include "storage/docs_file.h"
#include "storage/storage.h"

#include <unistd.h>

namespace {

char s_index_dir_path[LXR_PATH_SIZE];

}  // namespace

const char *lxr_index_dir(const char *name) {
  std::snprintf(s_index_dir_path, sizeof s_index_dir_path, "%s/%s", s_storage_dir, name);
  return s_index_dir_path;
}

void lxr_save_index_list() {
  char dir[LXR_PATH_SIZE];
  std::snprintf(dir, sizeof dir, "%s", lxr_index_dir("_indexes"));
  lxr_mkdir_p(dir);
  char path[LXR_FILE_PATH_SIZE];
  std::snprintf(path, sizeof path, "%s/list.json", dir);

  lxr_json_mut_doc doc(lxr_json_mut_new());
  if (!doc) return;
  yyjson_mut_val *root = yyjson_mut_arr(doc.get());
  if (root == nullptr) return;
  yyjson_mut_doc_set_root(doc.get(), root);
  for (uint32_t i = 0; i < s_index_count; ++i) {
    // A list that silently missed an index would drop it at the next start:
    // rather keep the previous file.
    if (!yyjson_mut_arr_add_str(doc.get(), root, s_indexes[i]->name)) return;
  }
  size_t len = 0;
  lxr_text text(lxr_json_write(doc.get(), &len));
  if (!text) return;
  lxr_write_file_atomic(path, text.get(), len);
}

// The meta.json text: {"name":"...","primary_key":"..."}, escaped.
static size_t lxr_meta_text(const lxr_index *index, char *out) {
  size_t len = lxr_name_key_json(index, out);
  std::memcpy(out + len, "\"}", 2);
  return len + 2;
}

// The docs.json text built with the JSON library, the straightforward way;
// null with the error text set on failure.
static char *lxr_docs_json_reference(const lxr_index *index, size_t *len) {
  lxr_json_mut_doc doc(lxr_json_mut_new());
  if (!doc) {
    lxr_error("yyjson: alloc failed");
    return nullptr;
  }
  yyjson_mut_val *root = yyjson_mut_arr(doc.get());
  if (root == nullptr) {
    lxr_error("yyjson: arr failed");
    return nullptr;
  }
  yyjson_mut_doc_set_root(doc.get(), root);
  for (uint32_t i = 0; i < index->slot_count; ++i) {
    const lxr_doc &slot = index->slots[i];
    if (!slot.live || slot.id == nullptr || slot.raw == nullptr) continue;
    yyjson_mut_val *entry = yyjson_mut_arr_add_obj(doc.get(), root);
    // The strings are referenced, not copied. A file missing a document
    // would lose it at the next start: on failure nothing is written.
    if (entry == nullptr ||
        !yyjson_mut_obj_add_str(doc.get(), entry, "__id", slot.id) ||
        !yyjson_mut_obj_add_strn(doc.get(), entry, "raw", slot.raw,
                                 static_cast<size_t>(slot.raw_len))) {
      lxr_error("oom: docs.json of index '%s'", index->name);
      return nullptr;
    }
  }
  char *text = lxr_json_write(doc.get(), len);
  if (text == nullptr) lxr_error("yyjson: write failed");
  return text;
}

void lxr_index_persist(lxr_index *index) {
  char dir[LXR_PATH_SIZE];
  std::snprintf(dir, sizeof dir, "%s", lxr_index_dir(index->name));
  lxr_mkdir_p(dir);
  char docs_path[LXR_FILE_PATH_SIZE];
  char meta_path[LXR_FILE_PATH_SIZE];
  std::snprintf(docs_path, sizeof docs_path, "%s/docs.json", dir);
  std::snprintf(meta_path, sizeof meta_path, "%s/meta.json", dir);

  // meta.json only once docs.json is in place, so that a new index whose
  // documents could not be written is skipped at the next start.
  if (lxr_reference_engine) {
    size_t len = 0;
    lxr_text text(lxr_docs_json_reference(index, &len));
    if (!text || lxr_write_file_atomic(docs_path, text.get(), len) != 0) return;
  } else if (lxr_docs_json_write(index, docs_path) != 0) {
    return;
  }
  char meta[LXR_NAME_KEY_JSON_MAX + 2];
  lxr_write_file_atomic(meta_path, meta, lxr_meta_text(index, meta));
}

void lxr_index_remove_files(const char *name) {
  char dir[LXR_PATH_SIZE];
  std::snprintf(dir, sizeof dir, "%s", lxr_index_dir(name));
  char path[LXR_FILE_PATH_SIZE];
  // meta.json goes first: a process that ends midway then leaves an index
  // that the loader skips, never one that reopens with its documents gone.
  for (const char *file : {"meta.json", "docs.json", "docs.json.tmp"}) {
    std::snprintf(path, sizeof path, "%s/%s", dir, file);
    std::remove(path);
  }
  // Succeeds only when empty: files the library did not write stay.
  rmdir(dir);
}
