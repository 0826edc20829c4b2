// The bounded heap of the best hits. Its root is the worst hit kept, so that
// the test a new hit must pass is one comparison with the root, and a hit
// that passes costs a sift of log(capacity) steps. Because lxr_hit_before is
// a total order, the hits kept after every candidate was offered are exactly
// the first `capacity` ranks of the candidates, whatever order they came in.
#include <algorithm>

#include "search/search.h"

bool lxr_top_hits::begin(size_t wanted) {
  heap.count = 0;
  capacity = wanted;
  return heap.reserve(wanted);
}

void lxr_top_hits::offer(const lxr_hit &hit) {
  lxr_hit *h = heap.data;
  size_t n = heap.count;
  if (n < capacity) {
    // Sift up: a parent ranks after its children.
    size_t i = n;
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!lxr_hit_before(h[parent], hit)) break;
      h[i] = h[parent];
      i = parent;
    }
    h[i] = hit;
    heap.count = n + 1;
    return;
  }
  if (!lxr_hit_before(hit, h[0])) return;
  // Replace the root and sift down.
  size_t i = 0;
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && lxr_hit_before(h[child], h[child + 1])) ++child;
    if (!lxr_hit_before(hit, h[child])) break;
    h[i] = h[child];
    i = child;
  }
  h[i] = hit;
}

void lxr_top_hits::finish() {
  std::sort(heap.data, heap.data + heap.count, lxr_hit_before);
}
