// The id map: open addressing with linear probing from the low 32 bits of the
// id's hash, at most 70% full after every insertion, so that an empty position
// always ends a probe. Entries are never removed: a deleted document keeps its
// id's entry, which is how it gets its old slot back when the id returns.
// Each position keeps its id's whole hash beside it: a probe passes the other
// ids of its run on the hash alone, where reading their texts would miss the
// cache once per position, and a growth places them again without hashing.
#include <cstring>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/probe.h"

namespace {

// The map's load limit: more than 70% of the positions in use.
bool lxr_id_map_over_load(uint64_t count, uint64_t capacity) { return count > capacity * 7 / 10; }

// The id map's arrays, one entry per position.
struct lxr_id_map_view {
  char **keys;
  uint32_t *values;
  uint64_t *hashes;
  uint32_t capacity;
};

lxr_id_map_view lxr_id_map_of(const lxr_index *index) {
  return {index->id_map_keys, index->id_map_values, index->id_map_hashes,
          index->id_map_capacity};
}

// Places an owned key at the first empty position of its probe sequence.
bool lxr_id_map_place(const lxr_id_map_view &map, char *key, uint64_t hash, uint32_t slot) {
  char **keys = map.keys;
  size_t pos = lxr_probe(
      map.capacity, static_cast<uint32_t>(hash), [keys](size_t p) { return keys[p] == nullptr; },
      [](size_t) { return false; });
  if (pos == LXR_PROBE_NONE) return false;
  keys[pos] = key;
  map.values[pos] = slot;
  map.hashes[pos] = hash;
  return true;
}

// The position of the id of `len` bytes and lxr_hash `hash`, or the empty one
// that ends its probe; LXR_PROBE_NONE when the map has no empty position.
size_t lxr_id_map_position(const lxr_id_map_view &map, const char *id, size_t len,
                           uint64_t hash) {
  char *const *keys = map.keys;
  const uint64_t *hashes = map.hashes;
  // Only the low 32 bits of the hash choose the start.
  return lxr_probe(
      map.capacity, static_cast<uint32_t>(hash), [keys](size_t p) { return keys[p] == nullptr; },
      [keys, hashes, id, len, hash](size_t p) {
        return hashes[p] == hash && std::strlen(keys[p]) == len &&
               std::memcmp(keys[p], id, len) == 0;
      });
}

}  // namespace

uint32_t lxr_id_map_find(const lxr_index *index, const char *id) {
  if (index->id_map_capacity == 0) return LXR_NO_SLOT;
  size_t len = std::strlen(id);
  size_t pos = lxr_id_map_position(lxr_id_map_of(index), id, len, lxr_hash(id, len));
  if (pos == LXR_PROBE_NONE || index->id_map_keys[pos] == nullptr) return LXR_NO_SLOT;
  return index->id_map_values[pos];
}

static bool lxr_id_map_grow_to(lxr_index *index, uint32_t capacity) {
  if (capacity <= index->id_map_capacity) return true;
  auto keys = static_cast<char **>(lxr_calloc(capacity, sizeof(char *)));
  auto values = static_cast<uint32_t *>(lxr_calloc(capacity, sizeof(uint32_t)));
  auto hashes = static_cast<uint64_t *>(lxr_calloc(capacity, sizeof(uint64_t)));
  if (keys == nullptr || values == nullptr || hashes == nullptr) {
    lxr_free(keys);
    lxr_free(values);
    lxr_free(hashes);
    return false;
  }
  // Every old entry is placed again in ascending order of its old position.
  const lxr_id_map_view grown = {keys, values, hashes, capacity};
  for (uint32_t i = 0; i < index->id_map_capacity; ++i)
    if (index->id_map_keys[i])
      lxr_id_map_place(grown, index->id_map_keys[i], index->id_map_hashes[i],
                       index->id_map_values[i]);
  lxr_free(index->id_map_keys);
  lxr_free(index->id_map_values);
  lxr_free(index->id_map_hashes);
  index->id_map_keys = keys;
  index->id_map_values = values;
  index->id_map_hashes = hashes;
  index->id_map_capacity = capacity;
  return true;
}

bool lxr_id_map_reserve(lxr_index *index, uint64_t extra) {
  // Grows ahead to the capacity that inserting the ids one by one would reach,
  // so that the insertions themselves cannot fail.
  uint64_t capacity = index->id_map_capacity;
  if (capacity == 0) return false;
  uint64_t wanted = index->id_map_count + extra;
  while (lxr_id_map_over_load(wanted, capacity)) capacity *= 2;
  if (capacity > 0x80000000u) return false;
  return lxr_id_map_grow_to(index, static_cast<uint32_t>(capacity));
}

bool lxr_id_map_insert_owned(lxr_index *index, char *key, uint32_t slot) {
  if (index->id_map_capacity == 0) return false;
  if (!lxr_id_map_place(lxr_id_map_of(index), key, lxr_hash(key, std::strlen(key)), slot))
    return false;
  ++index->id_map_count;
  if (lxr_id_map_over_load(index->id_map_count, index->id_map_capacity)) {
    // When the larger arrays cannot be had the map keeps its size: it still
    // has empty positions, only its probes get longer.
    (void)lxr_id_map_grow_to(index, index->id_map_capacity * 2);
  }
  return true;
}

void lxr_id_map_remove(lxr_index *index, const char *id) {
  size_t len = std::strlen(id);
  char **keys = index->id_map_keys;
  uint32_t *values = index->id_map_values;
  uint64_t *hashes = index->id_map_hashes;
  size_t capacity = index->id_map_capacity;
  size_t pos = lxr_id_map_position(lxr_id_map_of(index), id, len, lxr_hash(id, len));
  if (pos == LXR_PROBE_NONE || keys[pos] == nullptr) return;
  lxr_index_release_text(index, keys[pos]);
  keys[pos] = nullptr;
  --index->id_map_count;
  // Backward shift: every later entry of the run whose home lies at or before
  // the gap (cyclically) moves into it, so that no probe meets the gap early.
  size_t mask = capacity - 1;
  size_t gap = pos;
  for (size_t next = (gap + 1) & mask; keys[next] != nullptr; next = (next + 1) & mask) {
    size_t home = static_cast<uint32_t>(hashes[next]) & mask;
    // The entry may stay when its home lies cyclically in (gap, next].
    bool stays = gap <= next ? (gap < home && home <= next) : (gap < home || home <= next);
    if (stays) continue;
    keys[gap] = keys[next];
    values[gap] = values[next];
    hashes[gap] = hashes[next];
    keys[next] = nullptr;
    gap = next;
  }
}

void lxr_id_map_prefetch(const lxr_index *index, uint64_t hash) {
  size_t pos = static_cast<uint32_t>(hash) & (index->id_map_capacity - 1);
  __builtin_prefetch(&index->id_map_keys[pos], 1);
  __builtin_prefetch(&index->id_map_values[pos], 1);
  __builtin_prefetch(&index->id_map_hashes[pos], 1);
}

bool lxr_index_adopt_doc(lxr_index *index, char *id, uint64_t id_len, uint64_t hash,
                         char *raw, uint64_t raw_len, uint64_t token_count) {
  char **keys = index->id_map_keys;
  // One probe finds the id's position or tells it is there already.
  size_t pos = lxr_id_map_position(lxr_id_map_of(index), id, id_len, hash);
  if (pos == LXR_PROBE_NONE || keys[pos] != nullptr) return false;
  uint32_t slot = index->slot_count++;
  index->slots[slot] = {id, raw, raw_len, token_count, 1, LXR_RAW_FORM_UNKNOWN};
  ++index->live_count;
  index->total_tokens += token_count;
  keys[pos] = id;
  index->id_map_values[pos] = slot;
  index->id_map_hashes[pos] = hash;
  ++index->id_map_count;
  return true;
}
