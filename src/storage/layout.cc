// The stored tree's paths and its writers: the index list, an index's
// docs.json and meta.json, the removal of an index's files, and the setting
// aside of files that a new index would overwrite. Storage is handed what it
// writes; it owns the formats, never the records' life.
//
// An index directory that is a symbolic link is never written or removed
// through: it could point anywhere, and the store would then change files
// outside itself.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/digest.h"
#include "frame/frame.h"
#include "frame/json.h"
#include "storage/fs.h"
#include "storage/storage.h"

void lxr_index_dir(const char *store_dir, const char *name, char *out) {
  std::snprintf(out, LXR_PATH_SIZE, "%s/%s", store_dir, name);
}

void lxr_index_file(const char *store_dir, const char *name, const char *file, char *out) {
  std::snprintf(out, LXR_FILE_PATH_SIZE, "%s/%s/%s", store_dir, name, file);
}

int lxr_index_dir_usable(const char *store_dir, const char *name) {
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, name, dir);
  if (!lxr_is_symlink(dir)) return 0;
  lxr_error("index directory %s is a symbolic link", dir);
  return -1;
}

int lxr_save_index_list(const char *store_dir, const lxr_index *const *indexes,
                        uint32_t count) {
  if (lxr_index_dir_usable(store_dir, "_indexes") != 0) return -1;
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, "_indexes", dir);
  lxr_mkdir_p(dir);
  char path[LXR_FILE_PATH_SIZE];
  lxr_index_file(store_dir, "_indexes", "list.json", path);

  // A list that silently missed an index would drop it at the next start:
  // when the text cannot be formed, nothing is written.
  lxr_json_mut_doc doc(lxr_json_mut_new());
  yyjson_mut_val *root = doc ? yyjson_mut_arr(doc.get()) : nullptr;
  bool formed = root != nullptr;
  if (formed) yyjson_mut_doc_set_root(doc.get(), root);
  for (uint32_t i = 0; i < count && formed; ++i)
    formed = yyjson_mut_arr_add_str(doc.get(), root, indexes[i]->name);
  size_t len = 0;
  lxr_text text(formed ? lxr_json_write(doc.get(), &len) : nullptr);
  if (!text) {
    lxr_error("oom: index list");
    return -1;
  }
  return lxr_write_file_atomic(path, text.get(), len);
}

namespace {

// The meta.json text: {"name":"...","primary_key":"..."}, escaped.
size_t lxr_meta_text(const lxr_index *index, char *out) {
  size_t len = lxr_index_identity_json(index, out);
  std::memcpy(out + len, "\"}", 2);
  return len + 2;
}

// Writes meta.json; a file in place (flushed or not) holds the bytes, which
// the index then knows its meta.json by.
int lxr_write_meta(const char *path, lxr_index *index) {
  char meta[LXR_IDENTITY_JSON_MAX + 2];
  size_t len = lxr_meta_text(index, meta);
  int written = lxr_write_file_atomic(path, meta, len);
  if (written == 0 || written == LXR_WRITE_UNFLUSHED) {
    index->files.meta_len = len;
    index->files.meta_digest = lxr_digest_of(meta, len);
    index->files.meta_known = true;
  }
  return written;
}

}  // namespace

int lxr_index_persist(const char *store_dir, lxr_index *index, bool is_new) {
  if (lxr_index_dir_usable(store_dir, index->name) != 0) return -1;
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, index->name, dir);
  lxr_mkdir_p(dir);
  char docs_path[LXR_FILE_PATH_SIZE];
  char meta_path[LXR_FILE_PATH_SIZE];
  lxr_index_file(store_dir, index->name, "docs.json", docs_path);
  lxr_index_file(store_dir, index->name, "meta.json", meta_path);
  // A new index: meta.json only once docs.json is in place, so that an index
  // whose documents could not be written is skipped at the next start. An
  // open index: meta.json (the same bytes again) first, so that docs.json is
  // the one step that makes the change, and a failure before it leaves the
  // files as they were.
  if (is_new)
    return lxr_docs_json_write(index, docs_path) == 0 ? lxr_write_meta(meta_path, index) : -1;
  // An unflushed meta.json holds the same bytes as before: nothing to undo.
  if (lxr_write_meta(meta_path, index) != 0) return -1;
  int written = lxr_docs_json_write(index, docs_path);
  // The change copied the postings it touched: the snapshot's pages of
  // them may go.
  lxr_snapshot_settle(index);
  return written;
}

int lxr_index_remove_files(const char *store_dir, const char *name) {
  if (lxr_index_dir_usable(store_dir, name) != 0) return -1;
  char path[LXR_FILE_PATH_SIZE];
  // meta.json goes first: a process that ends midway then leaves an index
  // that the loader skips, never one that reopens with its documents gone.
  for (const char *file : {"meta.json", "docs.json", "docs.json.tmp", "meta.json.tmp",
                           LXR_SNAPSHOT_FILE, "index.snapshot.tmp"}) {
    lxr_index_file(store_dir, name, file, path);
    lxr_fs_remove(path);
  }
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, name, dir);
  // Succeeds only when empty: files the library did not write stay.
  lxr_fs_rmdir(dir);
  return 0;
}

void lxr_snapshot_remove(const char *store_dir, const char *name) {
  if (lxr_index_dir_usable(store_dir, name) != 0) return;
  char path[LXR_FILE_PATH_SIZE];
  lxr_index_file(store_dir, name, LXR_SNAPSHOT_FILE, path);
  lxr_fs_remove(path);
}

int lxr_index_set_aside_leftovers(const char *store_dir, const char *name) {
  // A snapshot is no one's data: it goes without a word.
  lxr_snapshot_remove(store_dir, name);
  char said[LXR_ERROR_SIZE] = "";
  size_t used = 0;
  int moved = 0;
  for (const char *file : {"docs.json", "meta.json"}) {
    char path[LXR_FILE_PATH_SIZE];
    lxr_index_file(store_dir, name, file, path);
    if (!lxr_file_exists(path)) continue;
    char aside[LXR_ASIDE_PATH_SIZE];
    if (!lxr_set_aside(path, "orphan", aside)) {
      lxr_error("%s of an earlier index '%s' could not be set aside: %s", path, name,
                std::strerror(errno));
      return -1;
    }
    int n = std::snprintf(said + used, sizeof said - used, "%s%s as %s", moved ? "; " : "",
                          path, aside);
    if (n > 0) used = std::min(sizeof said - 1, used + static_cast<size_t>(n));
    ++moved;
  }
  if (moved) lxr_error("files of an earlier index '%s' set aside: %s", name, said);
  return moved;
}
