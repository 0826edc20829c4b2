#!/usr/bin/env bash
# Long fuzzing runs. Builds the libFuzzer targets with clang and the
# sanitizers in build/fuzz (or FUZZ_BUILD_DIR), then runs each named target
# (all by default), one after another, for FUZZ_SECONDS (default 600) on
# FUZZ_JOBS parallel workers (default: every core), and prints per target
# the executions, the rate per worker and the coverage (libFuzzer's "cov"
# and "ft" of the workers' final stats; the workers share one corpus, so the
# highest is the run's).
# New inputs collect in build/fuzz/runs/<target>, crashes in
# build/fuzz/artifacts/<target>, the workers' logs in build/fuzz/logs/<target>;
# the seed corpus in fuzz/corpus is only read. A crash found here belongs in
# fuzz/regressions/<target>/ once its cause is fixed, so that the test
# command replays it from then on.
#
# With FUZZ_RUNS, each target stops once its workers have made that many
# executions between them (FUZZ_SECONDS then only caps the time).
#
#   scripts/fuzz.sh                                  all targets, 10 minutes each
#   FUZZ_SECONDS=60 FUZZ_JOBS=1 scripts/fuzz.sh fuzz_query   one worker's rate
#   FUZZ_RUNS=10000000 FUZZ_SECONDS=7200 scripts/fuzz.sh     ten million each
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-600}
jobs=${FUZZ_JOBS:-$(nproc)}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_documents_add fuzz_store_load fuzz_query fuzz_snapshot_load)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLEXORA_SANITIZE=ON -DLEXORA_BUILD_FUZZ=ON -DLEXORA_BUILD_TESTS=OFF \
  -DLEXORA_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target lexora_fuzz

# The targets that read JSON take the dictionary of its tokens; a snapshot
# of the snapshot target's store is longer than the other targets' inputs.
dictionary() {
  case "$1" in
    fuzz_documents_add|fuzz_store_load) echo "-dict=$root/fuzz/dict/json.dict" ;;
  esac
}
max_len() {
  case "$1" in
    fuzz_snapshot_load) echo 4096 ;;
    *) echo 2048 ;;
  esac
}

status=0
summary=()
for target in "${targets[@]}"; do
  work=$build/runs/$target
  artifacts=$build/artifacts/$target
  logs=$build/logs/$target
  rm -rf "$logs"
  mkdir -p "$work" "$artifacts" "$logs"
  args=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -print_final_stats=1
        -artifact_prefix="$artifacts/" $(dictionary "$target"))
  # Each worker's share of the executions, rounded up.
  [ -n "${FUZZ_RUNS:-}" ] && args+=(-runs=$(( (FUZZ_RUNS + jobs - 1) / jobs )))
  echo "== $target: ${seconds}s on $jobs worker(s)"
  # Each worker logs into fuzz-N.log in the current directory; one worker
  # logs there too, so that every run is summed up the same way.
  if [ "$jobs" -gt 1 ]; then
    (cd "$logs" && "$build/fuzz/$target" "${args[@]}" -jobs="$jobs" -workers="$jobs" \
       "$work" "$root/fuzz/corpus/$target") || status=1
  else
    (cd "$logs" && "$build/fuzz/$target" "${args[@]}" "$work" "$root/fuzz/corpus/$target" \
       >fuzz-0.log 2>&1) || status=1
  fi
  # Executions summed over the workers, rate per worker averaged, coverage
  # the highest of the final lines.
  line=$(cat "$logs"/fuzz-*.log | awk '
    /^stat::number_of_executed_units:/ { runs += $2; workers++ }
    /^stat::average_exec_per_sec:/     { rate += $2 }
    $2 == "DONE" { for (i = 3; i < NF; i++) {
                 if ($i == "cov:" && $(i + 1) > cov) cov = $(i + 1)
                 if ($i == "ft:" && $(i + 1) > ft) ft = $(i + 1) } }
    END { printf "%d executions, %d per second per worker (%d workers), cov %d, ft %d",
                 runs, workers ? rate / workers : 0, workers, cov, ft }')
  crashes=$(find "$artifacts" -type f | wc -l)
  [ "$crashes" -eq 0 ] || status=1
  summary+=("$target: $line, crashes $crashes")
  echo "== $target: $line, crashes $crashes"
  if [ "$crashes" -gt 0 ]; then
    echo "== $target: crashes in $artifacts:"
    ls -1 "$artifacts"
  fi
done
echo "== summary (${seconds}s per target, $jobs worker(s))"
printf '%s\n' "${summary[@]}"
exit $status
