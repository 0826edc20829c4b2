// lexora_init, lexora_cleanup and lexora_last_error: opening the store (the
// directory resolved once and locked for this process, then the loader reads
// each listed index from its snapshot or its docs.json, the engine builds
// the dictionary of one read from docs.json, the registry takes it) and
// closing it. Neither changes a file the calls' results speak of: the one
// file they write is each index's snapshot, a cache of its docs.json.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "api/api.h"
#include "frame/frame.h"
#include "frame/json.h"
#include "lexora.h"
#include "storage/fs.h"
#include "storage/storage.h"

namespace {

// Whether the index's snapshot should be (re)written now: its memory holds
// exactly its files, its dictionary is complete, the snapshot on disk does
// not describe it, and there is something to describe. A snapshot that
// still serves, with documents appended to docs.json after what it
// describes, is written again only once those are more than 1/32 of what it
// describes: until then a start adds them in a moment, while writing the
// snapshot costs more than twice the writing of docs.json.
bool lxr_snapshot_wanted(const lxr_index *index) {
  const lxr_file_state &f = index->files;
  if (f.snapshot_current || !f.known || !f.meta_known || !index->dictionary_complete ||
      index->live_count == 0)
    return false;
  return !f.snapshot_serves || f.docs_len - f.snapshot_len > f.snapshot_len / 32;
}

// Writes the index's snapshot when it is wanted. The snapshot is a cache:
// when it cannot be written nothing is reported, and the next start loads
// from docs.json.
void lxr_snapshot_refresh(const char *store_dir, lxr_index *index) {
  if (!lxr_snapshot_wanted(index)) return;
  char error[LXR_ERROR_SIZE];
  std::memcpy(error, s_error, sizeof error);
  (void)lxr_snapshot_write(store_dir, index);
  std::memcpy(s_error, error, sizeof error);
}

// Opens every listed index that can be read, in the list's order. When an
// entry is not opened, the next rewrite of the list would drop it: a copy of
// the list is kept first. The fast engine opens an index from its snapshot
// when that was made from the files found; every other load builds the
// dictionary from the stored texts and then writes the snapshot, so that
// the next start is quick. (The reference engine never reads a snapshot:
// it is the definition the snapshot is checked against.)
void lxr_open_store(const char *store_dir) {
  lxr_json_doc list(lxr_load_index_list(store_dir));
  uint64_t skipped = 0;
  yyjson_arr_iter iter = yyjson_arr_iter_with(list.root());
  lxr_array<lxr_slot_change> appended;
  while (yyjson_val *name = yyjson_arr_iter_next(&iter)) {
    bool from_snapshot = false;
    lxr_index *index = yyjson_is_str(name)
                           ? lxr_load_index(store_dir, yyjson_get_str(name),
                                            s_engine == LXR_ENGINE_FAST, &from_snapshot,
                                            &appended)
                           : nullptr;
    if (index == nullptr) {
      ++skipped;
      continue;
    }
    if (!from_snapshot) {
      (void)lxr_dictionary_build(index, s_engine);  // a search builds again if short
      lxr_snapshot_refresh(store_dir, index);
    } else if (appended.count > 0) {
      // The documents added after the snapshot was written, into the
      // dictionary a load of the whole docs.json builds. Should memory not
      // allow that, the index is loaded from docs.json instead.
      bool updated =
          lxr_dictionary_update_as_loaded(index, s_engine, appended.data, appended.count);
      lxr_slot_changes_release(index, appended.data, appended.count);
      appended.count = 0;
      if (!updated) {
        lxr_index_free(index);
        index = lxr_load_index(store_dir, yyjson_get_str(name), false, &from_snapshot,
                               &appended);
        if (index == nullptr) {
          ++skipped;
          continue;
        }
        (void)lxr_dictionary_build(index, s_engine);
      }
    }
    if (!lxr_index_register(index)) {
      lxr_index_free(index);
      ++skipped;
    }
  }
  if (skipped) {
    char path[LXR_FILE_PATH_SIZE];
    lxr_index_file(store_dir, "_indexes", "list.json", path);
    lxr_keep_skipped_copy(path, skipped);
  }
}

// Resolves the storage directory to an absolute path without links, so that
// the store stays where it was opened whatever the host program does with
// its working directory. False with the message set.
bool lxr_resolve_storage_dir(const char *storage_dir) {
  lxr_fs_kind kind = lxr_fs_stat(storage_dir);
  if (kind != LXR_FS_NONE && kind != LXR_FS_DIRECTORY) {
    lxr_error("storage_dir '%s' is not a directory", storage_dir);
    return false;
  }
  lxr_mkdir_p(storage_dir);
  char resolved[PATH_MAX];
  if (lxr_fs_realpath(storage_dir, resolved) == nullptr) {
    lxr_error("storage_dir '%s': %s", storage_dir, std::strerror(errno));
    return false;
  }
  size_t len = std::strlen(resolved);
  if (len >= LXR_STORAGE_DIR_SIZE) {
    lxr_error("storage_dir '%s' is too long", storage_dir);
    return false;
  }
  std::memcpy(s_storage_dir, resolved, len + 1);
  return true;
}

}  // namespace

extern "C" int lexora_init(const char *storage_dir) noexcept {
  // The argument test comes first, so it also answers while initialised.
  if (storage_dir == nullptr || storage_dir[0] == '\0') {
    lxr_error("storage_dir empty");
    return -1;
  }
  if (s_initialized) {
    lxr_error("already initialized");
    return -1;
  }
  s_error[0] = '\0';
  if (!lxr_resolve_storage_dir(storage_dir)) return -1;
  s_lock_fd = lxr_store_lock(s_storage_dir);
  if (s_lock_fd < 0) {
    s_storage_dir[0] = '\0';
    return -1;
  }
  // Nothing the loader meets makes init fail: what cannot be read is skipped
  // or set aside, and its message stays in the error text.
  lxr_open_store(s_storage_dir);
  s_initialized = 1;
  return 0;
}

extern "C" void lexora_cleanup(void) noexcept {
  // The snapshot of every index changed since its last one, so that the
  // next start opens it quickly; an index left empty keeps none.
  for (uint32_t i = 0; s_initialized && i < s_index_count; ++i) {
    lxr_index *index = s_indexes[i];
    if (index->files.snapshot_current) continue;
    if (index->live_count == 0)
      lxr_snapshot_remove(s_storage_dir, index->name);
    else
      lxr_snapshot_refresh(s_storage_dir, index);
  }
  lxr_registry_clear();
  lxr_store_unlock(s_lock_fd);
  s_lock_fd = -1;
  s_initialized = 0;
  s_storage_dir[0] = '\0';
  s_error[0] = '\0';
}

extern "C" const char *lexora_last_error(void) noexcept { return s_error; }
