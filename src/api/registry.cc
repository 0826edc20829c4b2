// The process-wide state of the interface and the registry of open indexes.
// The registry keeps the indexes in creation (or load) order, which is the
// order of the index list and of list.json; deleting one moves the last into
// its place.
#include <cstring>

#include "api/api.h"
#include "frame/alloc.h"
#include "frame/frame.h"

int32_t s_initialized;
char s_storage_dir[LXR_STORAGE_DIR_SIZE];
char s_result[LXR_RESULT_SIZE];
lxr_index **s_indexes;
uint32_t s_index_count;
uint32_t s_index_cap;
int s_lock_fd = -1;
lxr_engine s_engine = LXR_ENGINE_FAST;

lxr_index *lxr_index_find(const char *name) {
  for (uint32_t i = 0; i < s_index_count; ++i)
    if (std::strcmp(s_indexes[i]->name, name) == 0) return s_indexes[i];
  return nullptr;
}

lxr_index *lxr_index_for_call(const char *index_name) {
  if (!s_initialized) {
    lxr_error("not initialized");
    return nullptr;
  }
  if (index_name == nullptr) {
    lxr_error("index_name NULL");
    return nullptr;
  }
  lxr_index *index = lxr_index_find(index_name);
  if (index == nullptr) lxr_error("index '%s' not found", index_name);
  return index;
}

bool lxr_registry_reserve() {
  if (s_index_count < s_index_cap) return true;
  uint32_t cap = s_index_count == 0 ? 8 : s_index_count * 2;
  auto grown = static_cast<lxr_index **>(lxr_realloc(s_indexes, sizeof(lxr_index *) * cap));
  if (grown == nullptr) {
    lxr_error("oom: index list");
    return false;
  }
  s_indexes = grown;
  s_index_cap = cap;
  return true;
}

bool lxr_index_register(lxr_index *index) {
  if (!lxr_registry_reserve()) return false;
  s_indexes[s_index_count++] = index;
  return true;
}

const char *lxr_result_set(const char *text, size_t len, const char *what) {
  if (len > LXR_RESULT_MAX) {
    lxr_error("%s is %zu bytes, more than the %zu bytes a returned text may hold", what, len,
              LXR_RESULT_MAX);
    return nullptr;
  }
  std::memmove(s_result, text, len);
  s_result[len] = '\0';
  return s_result;
}

void lxr_registry_clear() {
  for (uint32_t i = 0; i < s_index_count; ++i) lxr_index_free(s_indexes[i]);
  lxr_free(s_indexes);
  s_indexes = nullptr;
  s_index_count = s_index_cap = 0;
}
