#!/usr/bin/env bash
# Times the searches of the working tree's library beside those of another
# revision, query by query in one process (bench/paired.cc): the speed of a
# shared machine drifts by a fifth and more between runs, alternating the two
# builds query by query does not.
#
#   bash scripts/bench-paired.sh REV [SIZE] [CLASS] [ROUNDS]
#
# REV is any revision (HEAD~1, a commit, a branch); SIZE a synthetic corpus
# size (100000); CLASS a query class of its query set or "all" (all); ROUNDS
# the timed rounds (7). The working tree's library is built under
# build/bench, REV's under build/paired/REV-<commit>; the corpus is the one
# scripts/bench.sh generates (made here when missing), the store
# build/paired/store-SIZE (made once by REV's library).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

[ $# -ge 1 ] || { sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
rev=$1 size=${2:-100000} class=${3:-all} rounds=${4:-7}
seed=${LEXORA_BENCH_SEED:-42}
queries=${LEXORA_BENCH_QUERIES:-50}
commit=$(git rev-parse --short "$rev^{commit}")

bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLEXORA_BUILD_BENCH=ON \
      -DLEXORA_BUILD_TESTS=OFF -DLEXORA_BUILD_TOOLS=OFF >/dev/null
cmake --build build/bench -j"$(nproc)" --target lexora lexora_paired >/dev/null

base=build/paired/rev-$commit
if [ ! -e "$base/lib/liblexora.so.0" ]; then
  echo "== building $rev ($commit)"
  rm -rf "$base"
  mkdir -p "$base/src"
  git archive "$commit" | tar -x -C "$base/src"
  cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=Release \
        -DLEXORA_BUILD_TESTS=OFF -DLEXORA_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$base/build" -j"$(nproc)" --target lexora >/dev/null
  mkdir -p "$base/lib"
  cp -L "$(find "$base/build" -name 'liblexora.so.0' | head -n 1)" "$base/lib/liblexora.so.0"
fi
# Two paths, two copies: the loader gives one path one copy of the library.
mkdir -p build/paired/head
cp -L build/bench/liblexora.so.0 build/paired/head/liblexora.so.0

corpus=build/bench/data/corpus/synth-$size-s$seed-q$queries.jsonl
if [ ! -s "$corpus" ]; then
  echo "== generating the corpus of $size documents"
  mkdir -p "$(dirname "$corpus")"
  python3 scripts/bench-corpus.py synth "$corpus" --docs "$size" --seed "$seed" --queries "$queries"
fi
echo "== $rev ($commit) first, then the working tree"
build/bench/bench/lexora_paired --store "build/paired/store-$size" --corpus "$corpus" \
  --queries "${corpus%.jsonl}.queries.tsv" --class "$class" --reps "$rounds" \
  "$root/$base/lib/liblexora.so.0" "$root/build/paired/head/liblexora.so.0"
