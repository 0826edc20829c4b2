// The fast engine's kept scratch: one block, hung off index->scores, that
// the index record frees with itself. Layout: scores_capacity doubles (the
// per-slot scores, zero between searches), then the avgdl the ratio table
// was filled for, then the table. Growing the scores makes a new block, all
// zero: its table holds no ratio, and its avgdl 0 matches none (avgdl >= 1).
#include <cstring>

#include "search/search.h"

namespace {

constexpr size_t kTableEntries = size_t{LXR_RATIO_TF} * LXR_RATIO_LENGTH;

double *lxr_table_head(lxr_index *index) { return index->scores + index->scores_capacity; }

}  // namespace

bool lxr_search_scratch(lxr_index *index) {
  if (index->scores && index->scores_capacity >= index->slot_count) return true;
  uint32_t capacity = index->slot_capacity;
  size_t bytes = (static_cast<size_t>(capacity) + 1 + kTableEntries) * sizeof(double);
  auto block = static_cast<double *>(lxr_malloc(bytes));
  if (block == nullptr) return false;
  // Zeroed here, every page written: a large block comes from the system
  // untouched, and the first search that adds terms up into the scores would
  // otherwise take a page fault per 4 KiB of them (5 ms at a million slots).
  // The block is made by the first search that wants the ratio table in it,
  // which then pays that once.
  std::memset(block, 0, bytes);
  lxr_free(index->scores);
  index->scores = block;
  index->scores_capacity = capacity;
  return true;
}

double *lxr_ratio_table(lxr_index *index, double avgdl) {
  if (!lxr_search_scratch(index)) return nullptr;
  double *head = lxr_table_head(index);
  double *table = head + 1;
  if (std::memcmp(head, &avgdl, sizeof avgdl) != 0) {
    std::memset(table, 0, kTableEntries * sizeof(double));
    *head = avgdl;
  }
  return table;
}

void *lxr_search_buffer(lxr_index *index, uint64_t bytes) {
  if (index->search_buffer && index->search_buffer_bytes >= bytes) return index->search_buffer;
  // Its content need not survive, so the larger block is a new one; it is
  // grown by half again, so that searches of growing sizes reallocate seldom.
  uint64_t size = bytes + bytes / 2;
  void *block = lxr_malloc(static_cast<size_t>(size));
  if (block == nullptr) return nullptr;
  lxr_free(index->search_buffer);
  index->search_buffer = block;
  index->search_buffer_bytes = size;
  return block;
}
