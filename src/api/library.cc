// lexora_init, lexora_cleanup and lexora_last_error: opening the store (the
// directory resolved once and locked for this process, then the loader reads
// each listed index, the engine builds its dictionary, the registry takes
// it) and closing it without touching the files.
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

// Opens every listed index that can be read, in the list's order. When an
// entry is not opened, the next rewrite of the list would drop it: a copy of
// the list is kept first.
void lxr_open_store(const char *store_dir) {
  lxr_json_doc list(lxr_load_index_list(store_dir));
  uint64_t skipped = 0;
  yyjson_arr_iter iter = yyjson_arr_iter_with(list.root());
  while (yyjson_val *name = yyjson_arr_iter_next(&iter)) {
    lxr_index *index =
        yyjson_is_str(name) ? lxr_load_index(store_dir, yyjson_get_str(name)) : nullptr;
    if (index == nullptr) {
      ++skipped;
      continue;
    }
    (void)lxr_dictionary_build(index, s_engine);  // a search builds again if short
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
  lxr_registry_clear();
  lxr_store_unlock(s_lock_fd);
  s_lock_fd = -1;
  s_initialized = 0;
  s_storage_dir[0] = '\0';
  s_error[0] = '\0';
}

extern "C" const char *lexora_last_error(void) noexcept { return s_error; }
