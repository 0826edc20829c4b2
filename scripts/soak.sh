#!/usr/bin/env bash
# The long soak: the reliability suite's random mix of every operation over
# several indexes with restarts, checked against its model after every step,
# under AddressSanitizer and UndefinedBehaviorSanitizer (in build/soak, or
# SOAK_BUILD_DIR).
# SOAK_STEPS steps per seed (default 200000) for SOAK_SEEDS seeds (default 4)
# starting at SOAK_FIRST_SEED (default: derived from the clock, and printed,
# so that a failing run can be repeated with LEXORA_SOAK_SEED).
#
#   scripts/soak.sh
#   SOAK_STEPS=1000000 SOAK_SEEDS=1 SOAK_FIRST_SEED=42 scripts/soak.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${SOAK_BUILD_DIR:-$PWD/build/soak}
steps=${SOAK_STEPS:-200000}
seeds=${SOAK_SEEDS:-4}
first=${SOAK_FIRST_SEED:-$(date +%s)}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DLEXORA_SANITIZE=ON \
      -DLEXORA_BUILD_TOOLS=OFF -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" >/dev/null
cmake --build "$build" -j"$(nproc)" --target reliability_soak_test

for ((i = 0; i < seeds; ++i)); do
  seed=$((first + i))
  echo "== soak: seed $seed, $steps steps"
  LEXORA_SOAK_SEED=$seed LEXORA_SOAK_STEPS=$steps \
    "$build/tests/reliability/reliability_soak_test" --gtest_brief=1
done
echo "== soak passed"
