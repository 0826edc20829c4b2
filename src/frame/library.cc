// lexora_init, lexora_cleanup and lexora_last_error.
#include <cstring>

#include "frame/frame.h"
#include "lexora.h"
#include "storage/storage.h"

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
  lxr_load_store();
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
