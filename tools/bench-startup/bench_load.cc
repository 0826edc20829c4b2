// lexora_bench_load: the parts of a start that loads docs.json, timed one by
// one inside the library (the loader's reading of docs.json, the build of
// the dictionary, the writing of the snapshot), for work on each of them.
//
//   lexora_bench_load STORE INDEX [--write-snapshot]
#include <time.h>

#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "storage/storage.h"

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: lexora_bench_load STORE INDEX [--write-snapshot]\n");
    return 2;
  }
  bool write = argc > 3 && std::strcmp(argv[3], "--write-snapshot") == 0;
  double t0 = now();
  bool from_snapshot = false;
  lxr_array<lxr_slot_change> appended;
  lxr_index *index = lxr_load_index(argv[1], argv[2], false, &from_snapshot, &appended);
  if (index == nullptr) {
    std::fprintf(stderr, "lexora_bench_load: index not loaded\n");
    return 1;
  }
  double t1 = now();
  bool built = lxr_dictionary_build(index, LXR_ENGINE_FAST);
  double t2 = now();
  int written = write ? lxr_snapshot_write(argv[1], index) : 0;
  double t3 = now();
  std::printf("{\"load_seconds\":%.4f,\"build_seconds\":%.4f,\"snapshot_seconds\":%.4f,"
              "\"built\":%s,\"written\":%d,\"docs\":%u,\"terms\":%u}\n",
              t1 - t0, t2 - t1, t3 - t2, built ? "true" : "false", written, index->live_count,
              index->term_count);
  double t4 = now();
  lxr_index_free(index);
  std::fprintf(stderr, "free %.4f s\n", now() - t4);
  return 0;
}
