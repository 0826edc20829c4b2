// Counting the set bits of arrays of words, as a search counts the union of
// its terms' bitmaps. Where the processor has its own count, a word costs
// one instruction; the portable count the compiler otherwise calls costs
// several times that, once per word of a bitmap of every slot.
#pragma once

#include <cstddef>
#include <cstdint>

// The set bits of words[0 .. n).
uint64_t lxr_count_bits(const uint64_t *words, size_t n);
// The set bits of a[i] | b[i] over i < n.
uint64_t lxr_count_bits_or(const uint64_t *a, const uint64_t *b, size_t n);
