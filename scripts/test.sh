#!/usr/bin/env bash
# The test command: installs what is missing, then builds and runs every test:
# the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer (each
# unit test on both engines), a short libFuzzer run of each fuzz target with
# the replay of its corpus and regressions, and the packaging tests (exported
# symbols, installed tree, the Python package, benchmark smoke runs) against a
# plain release build, which is what users link.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

echo "== sanitizer build"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLEXORA_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build build/sanitize -j"$jobs"
(cd build/sanitize && ctest --output-on-failure -j"$jobs" --timeout 900)

echo "== fuzz smoke (clang, libFuzzer)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz-smoke -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DLEXORA_SANITIZE=ON -DLEXORA_BUILD_FUZZ=ON -DLEXORA_BUILD_TESTS=ON \
      -DLEXORA_BUILD_TOOLS=OFF >/dev/null
cmake --build build/fuzz-smoke -j"$jobs" --target lexora_internal lexora_fuzz
(cd build/fuzz-smoke && ctest --output-on-failure -j"$jobs" -L fuzz --timeout 300)

echo "== release build"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLEXORA_BUILD_BENCH=ON >/dev/null
cmake --build build/release -j"$jobs"
(cd build/release && ctest --output-on-failure -j"$jobs" -L package --timeout 900)
echo "== all tests passed"
