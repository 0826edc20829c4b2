// lexora_init, lexora_cleanup and lexora_last_error: opening the store (the
// loader reads each listed index, the engine builds its dictionary, the
// registry takes it) and closing it without touching the disk.
#include <cstring>

#include "api/api.h"
#include "frame/frame.h"
#include "frame/json.h"
#include "lexora.h"
#include "storage/storage.h"

namespace {

// Opens every listed index that can be read, in the list's order.
void lxr_open_store(const char *store_dir) {
  lxr_json_doc list(lxr_load_index_list(store_dir));
  yyjson_arr_iter iter = yyjson_arr_iter_with(list.root());
  while (yyjson_val *name = yyjson_arr_iter_next(&iter)) {
    if (!yyjson_is_str(name)) continue;
    lxr_index *index = lxr_load_index(store_dir, yyjson_get_str(name));
    if (index == nullptr) continue;
    (void)lxr_dictionary_build(index, s_engine);
    if (!lxr_index_register(index)) lxr_index_free(index);
  }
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
  size_t len = strnlen(storage_dir, LXR_STORAGE_DIR_SIZE - 1);
  std::memcpy(s_storage_dir, storage_dir, len);
  s_storage_dir[len] = '\0';
  lxr_mkdir_p(s_storage_dir);
  // Nothing the loader meets makes init fail: what cannot be read is skipped
  // and its message stays in the error text.
  lxr_open_store(s_storage_dir);
  s_initialized = 1;
  return 0;
}

extern "C" void lexora_cleanup(void) noexcept {
  lxr_registry_clear();
  s_initialized = 0;
  s_storage_dir[0] = '\0';
  s_error[0] = '\0';
}

extern "C" const char *lexora_last_error(void) noexcept { return s_error; }
