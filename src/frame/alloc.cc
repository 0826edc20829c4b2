// The allocator's accounting. Every call counts one attempt, so that a test
// can make exactly the Nth fail (or every one from the Nth on), and every
// block handed out is counted until it is released, so that a test can see
// that a failed call leaked nothing.
#include "frame/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace {

uint64_t s_alloc_calls;
uint64_t s_alloc_fail_at;
uint64_t s_alloc_failures;
bool s_alloc_sticky;
int64_t s_alloc_outstanding;

// Counts one allocation attempt; true when it must fail.
bool lxr_alloc_should_fail() {
  ++s_alloc_calls;
  if (s_alloc_fail_at == 0) return false;
  bool fail = s_alloc_sticky ? s_alloc_calls >= s_alloc_fail_at
                             : s_alloc_calls == s_alloc_fail_at;
  if (fail) ++s_alloc_failures;
  return fail;
}

// A block of many megabytes (a table, a dictionary's terms, a posting list
// of a common term) asks for huge pages, where the system gives them when
// asked: it is then faulted in 2 MiB at a time instead of 4 KiB (a start
// from a snapshot of a million documents takes a quarter of the faults it
// took). Only the whole huge pages
// inside the block are asked for; a system without them ignores the advice.
constexpr size_t kHuge = size_t{2} << 20;
void lxr_advise_huge(void *p, size_t size) {
  if (p == nullptr || size < 2 * kHuge) return;
  uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(kHuge - 1);
  if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
}
void *yy_malloc(void *, size_t size) { return lxr_malloc(size); }
void *yy_realloc(void *, void *ptr, size_t, size_t size) {
  return lxr_realloc(ptr, size);
}
void yy_free(void *, void *ptr) { lxr_free(ptr); }

}  // namespace

const yyjson_alc lxr_yyjson_alc = {yy_malloc, yy_realloc, yy_free, nullptr};

void *lxr_malloc(size_t size) {
  if (lxr_alloc_should_fail()) return nullptr;
  void *p = std::malloc(size == 0 ? 1 : size);
  if (p) ++s_alloc_outstanding;
  lxr_advise_huge(p, size);
  return p;
}

void *lxr_calloc(size_t count, size_t size) {
  if (lxr_alloc_should_fail()) return nullptr;
  void *p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (p) ++s_alloc_outstanding;
  // An overflowing product fails in calloc before it is asked for.
  if (p) lxr_advise_huge(p, count * size);
  return p;
}

void *lxr_realloc(void *ptr, size_t size) {
  if (ptr == nullptr) return lxr_malloc(size);
  if (lxr_alloc_should_fail()) return nullptr;
  void *p = std::realloc(ptr, size == 0 ? 1 : size);
  lxr_advise_huge(p, size);
  return p;
}

void lxr_free(void *ptr) {
  if (ptr == nullptr) return;
  --s_alloc_outstanding;
  std::free(ptr);
}

char *lxr_strndup(const char *text, size_t len) {
  char *copy = static_cast<char *>(lxr_malloc(len + 1));
  if (copy == nullptr) return nullptr;
  if (len) std::memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

char *lxr_strdup(const char *text) { return lxr_strndup(text, std::strlen(text)); }

void lxr_alloc_fail_at(uint64_t n, bool sticky) {
  s_alloc_calls = 0;
  s_alloc_failures = 0;
  s_alloc_fail_at = n;
  s_alloc_sticky = sticky;
}

uint64_t lxr_alloc_calls() { return s_alloc_calls; }
uint64_t lxr_alloc_failures() { return s_alloc_failures; }
int64_t lxr_alloc_outstanding() { return s_alloc_outstanding; }
