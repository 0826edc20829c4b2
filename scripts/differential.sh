#!/usr/bin/env bash
# A long comparison of the fast engine with the reference engine: the
# differential workload through the public interface (every result text,
# error text and stored file compared at every step) and the incremental
# dictionary against a fresh rebuild after every change, both far longer
# than in the test command. Built with the sanitizers in build/differential.
#
#   scripts/differential.sh                 20,000 workload steps, 5,000 changes per sequence
#   DIFF_STEPS=100000 EQUALITY_STEPS=20000 scripts/differential.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${DIFFERENTIAL_BUILD_DIR:-build/differential}
bash scripts/install-deps.sh >/dev/null
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DLEXORA_SANITIZE=ON \
      -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DLEXORA_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fast_engine_test
LEXORA_DIFF_STEPS=${DIFF_STEPS:-20000} LEXORA_EQUALITY_STEPS=${EQUALITY_STEPS:-5000} \
  "$build/tests/fast_engine/fast_engine_test" \
  --gtest_filter='Differential.*:RebuildEquality.RandomSequencesCrossingGrowthPoints'
