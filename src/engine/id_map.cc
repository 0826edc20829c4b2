// The id map: open addressing with linear probing from the low 32 bits of the
// id's hash, at most 70% full after every insertion, so that an empty position
// always ends a probe. Entries are never removed: a deleted document keeps its
// id's entry, which is how it gets its old slot back when the id returns.
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"

namespace {

uint32_t lxr_id_start(const lxr_index *index, const char *id, size_t len) {
  uint32_t h = static_cast<uint32_t>(lxr_hash(id, len));
  return h & (index->id_map_capacity - 1);
}

// Places an owned key at the first empty position of its probe sequence.
bool lxr_id_map_place(char **keys, uint32_t *values, uint32_t capacity, char *key,
                      uint32_t slot) {
  uint32_t mask = capacity - 1;
  uint32_t pos = static_cast<uint32_t>(lxr_hash(key, std::strlen(key))) & mask;
  for (uint32_t probes = 0; probes < capacity; ++probes, pos = (pos + 1) & mask) {
    if (keys[pos] == nullptr) {
      keys[pos] = key;
      values[pos] = slot;
      return true;
    }
  }
  return false;
}

}  // namespace

uint32_t lxr_id_map_find(const lxr_index *index, const char *id) {
  if (index->id_map_capacity == 0) return LXR_NO_SLOT;
  size_t len = std::strlen(id);
  uint32_t mask = index->id_map_capacity - 1;
  uint32_t pos = lxr_id_start(index, id, len);
  for (uint32_t probes = 0; probes < index->id_map_capacity;
       ++probes, pos = (pos + 1) & mask) {
    const char *key = index->id_map_keys[pos];
    if (key == nullptr) return LXR_NO_SLOT;
    // Compare lengths first, bytes only when they agree.
    if (std::strlen(key) == len && std::memcmp(key, id, len) == 0)
      return index->id_map_values[pos];
  }
  return LXR_NO_SLOT;
}

static bool lxr_id_map_grow_to(lxr_index *index, uint32_t capacity) {
  if (capacity <= index->id_map_capacity) return true;
  auto keys = static_cast<char **>(lxr_calloc(capacity, sizeof(char *)));
  auto values = static_cast<uint32_t *>(lxr_calloc(capacity, sizeof(uint32_t)));
  if (keys == nullptr || values == nullptr) {
    lxr_free(keys);
    lxr_free(values);
    return false;
  }
  // Every old entry is placed again in ascending order of its old position.
  for (uint32_t i = 0; i < index->id_map_capacity; ++i)
    if (index->id_map_keys[i])
      lxr_id_map_place(keys, values, capacity, index->id_map_keys[i],
                       index->id_map_values[i]);
  lxr_free(index->id_map_keys);
  lxr_free(index->id_map_values);
  index->id_map_keys = keys;
  index->id_map_values = values;
  index->id_map_capacity = capacity;
  return true;
}

bool lxr_id_map_reserve(lxr_index *index, uint64_t extra) {
  // Grows ahead to the capacity that inserting the ids one by one would reach,
  // so that the insertions themselves cannot fail.
  uint64_t capacity = index->id_map_capacity;
  if (capacity == 0) return false;
  uint64_t wanted = index->id_map_count + extra;
  while (wanted > capacity * 7 / 10) capacity *= 2;
  if (capacity > 0x80000000u) return false;
  return lxr_id_map_grow_to(index, static_cast<uint32_t>(capacity));
}

bool lxr_id_map_insert_owned(lxr_index *index, char *key, uint32_t slot) {
  if (index->id_map_capacity == 0) return false;
  if (!lxr_id_map_place(index->id_map_keys, index->id_map_values,
                        index->id_map_capacity, key, slot))
    return false;
  ++index->id_map_count;
  if (index->id_map_count > static_cast<uint64_t>(index->id_map_capacity) * 7 / 10) {
    // When the larger arrays cannot be had the map keeps its size: it still
    // has empty positions, only its probes get longer.
    (void)lxr_id_map_grow_to(index, index->id_map_capacity * 2);
  }
  return true;
}

void lxr_id_map_insert(lxr_index *index, const char *id, uint32_t slot) {
  if (index->id_map_capacity == 0) return;
  char *key = lxr_strdup(id);
  if (key == nullptr) return;
  if (!lxr_id_map_insert_owned(index, key, slot)) lxr_free(key);
}
