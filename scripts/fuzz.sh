#!/usr/bin/env bash
# Long fuzzing runs. Builds the libFuzzer targets with clang and the
# sanitizers in build/fuzz (or FUZZ_BUILD_DIR), then runs each named target
# (all by default) for FUZZ_SECONDS (default 600) on FUZZ_JOBS parallel
# workers (default 1).
# New inputs collect in build/fuzz/runs/<target>, crashes in
# build/fuzz/artifacts/<target>; the seed corpus in fuzz/corpus is only read.
# A crash found here belongs in fuzz/regressions/<target>/ once its cause is
# fixed, so that the test command replays it from then on.
#
#   scripts/fuzz.sh                          all targets, 10 minutes each
#   FUZZ_SECONDS=3600 scripts/fuzz.sh fuzz_query
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-1}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_documents_add fuzz_store_load fuzz_query)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLEXORA_SANITIZE=ON -DLEXORA_BUILD_FUZZ=ON -DLEXORA_BUILD_TESTS=OFF \
  -DLEXORA_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target lexora_fuzz

status=0
for target in "${targets[@]}"; do
  work=$build/runs/$target
  artifacts=$build/artifacts/$target
  mkdir -p "$work" "$artifacts"
  args=(-max_total_time="$seconds" -max_len=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  # Parallel workers write their logs (fuzz-N.log) into the current directory.
  [ "$jobs" -le 1 ] || args+=(-jobs="$jobs" -workers="$jobs")
  echo "== $target: ${seconds}s on $jobs worker(s)"
  if ! (cd "$build" && "$build/fuzz/$target" "${args[@]}" "$work" \
          "$root/fuzz/corpus/$target"); then
    status=1
  fi
  if compgen -G "$artifacts/*" >/dev/null; then
    echo "== $target: crashes in $artifacts:"
    ls -1 "$artifacts"
    status=1
  fi
done
exit $status
