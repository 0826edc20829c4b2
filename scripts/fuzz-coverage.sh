#!/usr/bin/env bash
# What the fuzz corpora cover of the library's source. Builds the fuzz
# targets with clang's source coverage (no sanitizers) in
# build/fuzz-coverage (or FUZZ_COVERAGE_DIR), replays each target's corpus
# once (the seeds in fuzz/corpus/<target> and, when scripts/fuzz.sh has run,
# the inputs it kept in build/fuzz/runs/<target>), and prints per target,
# and for all of them together, the share of the lines, functions and
# branches of src/ that ran.
#
#   scripts/fuzz-coverage.sh                 every target
#   scripts/fuzz-coverage.sh fuzz_query      one
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${FUZZ_COVERAGE_DIR:-$root/build/fuzz-coverage}
runs=${FUZZ_RUNS_DIR:-$root/build/fuzz/runs}
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_documents_add fuzz_store_load fuzz_query fuzz_snapshot_load)

flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLEXORA_SANITIZE=OFF -DLEXORA_BUILD_FUZZ=ON -DLEXORA_BUILD_TESTS=OFF \
  -DLEXORA_BUILD_TOOLS=OFF -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j"$(nproc)" --target lexora_fuzz >/dev/null

profiles=$build/profiles
rm -rf "$profiles"
mkdir -p "$profiles"
objects=()
# report NAME PROFDATA BINARY... : one line of line, function and branch
# coverage of src/.
report() {
  local name=$1 data=$2
  shift 2
  local first=$1
  shift
  local more=()
  for object in "$@"; do more+=(-object "$object"); done
  llvm-cov report "$first" "${more[@]}" -instr-profile="$data" "$root/src" |
    awk -v name="$name" '$1 == "TOTAL" {
      printf "%-20s lines %s of %d, functions %s of %d, branches %s of %d\n",
             name, $10, $8, $7, $5, $13, $11 }'
}
for target in "${targets[@]}"; do
  bin=$build/fuzz/$target
  dirs=("$root/fuzz/corpus/$target")
  [ -d "$runs/$target" ] && dirs+=("$runs/$target")
  [ -d "$root/fuzz/regressions/$target" ] && dirs+=("$root/fuzz/regressions/$target")
  # -runs=0 replays the corpora and stops; every input is read, none kept.
  LLVM_PROFILE_FILE="$profiles/$target-%p.profraw" "$bin" -runs=0 "${dirs[@]}" \
    >"$profiles/$target.log" 2>&1
  llvm-profdata merge -sparse "$profiles/$target"-*.profraw -o "$profiles/$target.profdata"
  inputs=$(find "${dirs[@]}" -type f | wc -l)
  echo "== $target: $inputs inputs"
  report "$target" "$profiles/$target.profdata" "$bin"
  objects+=("$bin")
done
if [ ${#targets[@]} -gt 1 ]; then
  llvm-profdata merge -sparse "$profiles"/*.profdata -o "$profiles/all.profdata"
  report "all targets" "$profiles/all.profdata" "${objects[@]}"
fi
