// The probe rule of every open-addressing table of the library (the id map,
// a batch's distinct ids, a document's distinct terms, a change's new terms):
// linear probing over a power-of-two number of positions from the low bits
// of the key's hash. A table keeps at least one empty position, so an empty
// position always ends a probe.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t LXR_PROBE_NONE = SIZE_MAX;

// The first position of the probe sequence of `hash` that is empty or holds
// the key (`matches(pos)`), or LXR_PROBE_NONE after `capacity` probes.
// REQUIRES: capacity is a power of two.
template <typename IsEmpty, typename Matches>
size_t lxr_probe(size_t capacity, uint64_t hash, IsEmpty &&is_empty, Matches &&matches) {
  size_t mask = capacity - 1;
  size_t pos = static_cast<size_t>(hash) & mask;
  for (size_t probes = 0; probes < capacity; ++probes, pos = (pos + 1) & mask)
    if (is_empty(pos) || matches(pos)) return pos;
  return LXR_PROBE_NONE;
}

// The first empty position of the probe sequence of `hash`.
// REQUIRES: capacity is a power of two and some position is empty.
template <typename IsEmpty>
size_t lxr_probe_empty(size_t capacity, uint64_t hash, IsEmpty &&is_empty) {
  size_t mask = capacity - 1;
  size_t pos = static_cast<size_t>(hash) & mask;
  while (!is_empty(pos)) pos = (pos + 1) & mask;
  return pos;
}
