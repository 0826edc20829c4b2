#!/usr/bin/env bash
# Benchmarks lexora beside SQLite FTS5 and writes docs/BENCHMARKS.md.
#
#   bash scripts/bench.sh            installs what is missing, builds in release
#                                    mode under build/bench, generates the
#                                    corpora, runs every figure, writes the doc
#   bash scripts/bench.sh --smoke --compare BIN --micro BIN --work DIR
#                                    a tiny run of given programs, the report
#                                    written into DIR (the test suite's check
#                                    that the programs and this script work)
#
# Settings (environment):
#   LEXORA_BENCH_SIZES        synthetic corpus sizes      (10000 100000 1000000)
#   LEXORA_BENCH_DEMO_LIMIT   package records, 0 = all    (0)
#   LEXORA_BENCH_QUERIES      queries per class           (50)
#   LEXORA_BENCH_BUDGET       seconds per figure of the   (20)
#                             start-up, search, add and delete figures
#   LEXORA_BENCH_LOAD_BUDGET  seconds per engine and corpus for a bulk load (300)
#   LEXORA_BENCH_MUTATE_MAX   largest corpus with add/delete figures (100000)
#   LEXORA_BENCH_SAMPLES      single-document adds and deletes per figure (30)
#   LEXORA_BENCH_SEED         seed of corpora and query sets (42)
# The defaults keep a run near 20 minutes on two cores; larger budgets let the
# figures that are skipped as over budget run.
#
# The report ends with the table of the fast engine's targets, each figure of
# this run beside its target (bench/render_report.py holds them). Among them,
# the search's: at 100k and 1M documents, a single common term, a 2-4 letter
# prefix, two terms and three terms each at most half of their medians before
# the search rework, one typing error at 100k within 175 µs, every class's
# p99 within 5x its median, and add, delete and start-up within noise of
# before. Search figures are medians of the engines alternating query by
# query, FTS5's beside lexora's. A bulk load whose batches are
# over budget is followed by a load of the corpus in one lexora call (under the
# same budget), which gives the start-up and search figures their store.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

smoke=0
compare="" micro="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --compare) compare=$2; shift ;;
    --micro) micro=$2; shift ;;
    --work) work=$2; shift ;;
    *) echo "bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

seed=${LEXORA_BENCH_SEED:-42}
if [ "$smoke" = 1 ]; then
  [ -n "$compare" ] && [ -n "$micro" ] && [ -n "$work" ] ||
    { echo "bench.sh: --smoke needs --compare, --micro and --work" >&2; exit 2; }
  sizes="300"
  demo_limit=200
  queries=3
  budget=30
  load_budget=60
  mutate_max=1000
  samples=3
  batch=100
  out="$work/BENCHMARKS.md"
else
  bash scripts/install-deps.sh
  build=build/bench
  echo "== release build in $build"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLEXORA_BUILD_BENCH=ON \
        -DLEXORA_BUILD_TESTS=OFF -DLEXORA_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target lexora_compare lexora_micro
  compare=$root/$build/bench/lexora_compare
  micro=$root/$build/bench/lexora_micro
  work=$root/$build/data
  sizes=${LEXORA_BENCH_SIZES:-10000 100000 1000000}
  demo_limit=${LEXORA_BENCH_DEMO_LIMIT:-0}
  queries=${LEXORA_BENCH_QUERIES:-50}
  budget=${LEXORA_BENCH_BUDGET:-20}
  load_budget=${LEXORA_BENCH_LOAD_BUDGET:-300}
  mutate_max=${LEXORA_BENCH_MUTATE_MAX:-100000}
  samples=${LEXORA_BENCH_SAMPLES:-30}
  batch=1000
  out=$root/docs/BENCHMARKS.md
fi
mkdir -p "$work/corpus"
results=$work/results.jsonl
: > "$results"
notes=()
started=$(date +%s)
# The machine's load when the run starts: other jobs on a shared machine slow
# every figure, so the report says how busy it was.
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)

label_of() {  # 10000 -> synthetic 10k
  local n=$1
  if [ "$n" -ge 1000000 ] && [ $((n % 1000000)) -eq 0 ]; then echo "synthetic $((n / 1000000))M"
  elif [ "$n" -ge 1000 ] && [ $((n % 1000)) -eq 0 ]; then echo "synthetic $((n / 1000))k"
  else echo "synthetic $n"; fi
}

# run_corpus LABEL CORPUS QUERIES MUTATE HINT: every figure of one corpus.
run_corpus() {
  local label=$1 corpus=$2 queryset=$3 mutate=$4 hint=$5
  local docs reps=1 store=$work/store
  docs=$(wc -l < "$corpus")
  [ "$docs" -le 20000 ] && reps=3
  echo "== $label: $docs documents, $(($(date +%s) - started)) s so far"
  rm -rf "$store"
  if ! "$compare" load-compare --corpus "$corpus" --label "$label" --work "$store" \
       --batch "$batch" --budget "$load_budget" --reps "$reps" --fallback-single --single-too \
       | tee -a "$results"; then
    notes+=("The bulk loads of the $label corpus failed; see the run's output.")
  fi
  local args=(ops --corpus "$corpus" --queries "$queryset" --label "$label"
              --work "$store" --budget "$budget" --startup-reps 3)
  [ "$mutate" -gt 0 ] && args+=(--mutate "$mutate")
  [ -n "$hint" ] && args+=(--hint "$hint")
  if ! "$compare" "${args[@]}" > "$work/last-ops.jsonl"; then
    notes+=("The start-up, search, add and delete figures of the $label corpus stopped on a failure; those measured before it are shown.")
  fi
  cat "$work/last-ops.jsonl" >> "$results"
  rm -rf "$store"
}

# The package records of the demo.
demo=$work/corpus/demo-$demo_limit.jsonl
if [ -f scripts/demo-corpus.py ]; then
  if [ ! -s "$demo" ]; then
    limit=()
    [ "$demo_limit" -gt 0 ] && limit=(--limit "$demo_limit")
    if python3 scripts/demo-corpus.py "$demo.tmp" "${limit[@]+"${limit[@]}"}"; then
      mv "$demo.tmp" "$demo"
      python3 scripts/bench-corpus.py queries "$demo" "${demo%.jsonl}.queries.tsv" \
        --seed "$seed" --queries "$queries"
    fi
  fi
  if [ -s "$demo" ]; then
    run_corpus "packages" "$demo" "${demo%.jsonl}.queries.tsv" 0 ""
  else
    notes+=("The package-record corpus was not run: scripts/demo-corpus.py failed.")
  fi
else
  notes+=("The package-record corpus was not run: scripts/demo-corpus.py is missing.")
fi

# The synthetic corpora, smallest first: each size's figures project the next.
hint=""
for n in $sizes; do
  corpus=$work/corpus/synth-$n-s$seed-q$queries.jsonl
  if [ ! -s "$corpus" ]; then
    echo "== generating $(label_of "$n")"
    python3 scripts/bench-corpus.py synth "$corpus" --docs "$n" --seed "$seed" --queries "$queries"
  fi
  mutate=0
  [ "$n" -le "$mutate_max" ] && mutate=$samples
  run_corpus "$(label_of "$n")" "$corpus" "${corpus%.jsonl}.queries.tsv" "$mutate" "$hint"
  cp "$work/last-ops.jsonl" "$work/hint-$n.jsonl"
  hint=$work/hint-$n.jsonl
done

echo "== micro-benchmarks"
micro_args=(--benchmark_out="$work/micro.json" --benchmark_out_format=json)
if [ "$smoke" = 1 ]; then
  micro_args+=(--benchmark_min_time=0.001 --max-terms=10000 --max-docs=10000)
fi
if ! "$micro" "${micro_args[@]}" > "$work/micro.log" 2>&1; then
  cat "$work/micro.log" >&2
  notes+=("The micro-benchmarks failed.")
  [ "$smoke" = 1 ] && exit 1
fi

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
mem=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
os=$( (. /etc/os-release && echo "$PRETTY_NAME") 2>/dev/null || uname -s)
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$(dirname "$(dirname "$compare")")/CMakeCache.txt" 2>/dev/null | head -1)
cxx_version=$("${cxx:-c++}" --version 2>/dev/null | head -1 || true)
sqlite=$("$compare" version 2>/dev/null || echo unknown)
lexora_version=$(sed -n 's/^project(lexora VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
elapsed=$(($(date +%s) - started))
load_at_end=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
settings="sizes: $sizes; queries per class: $queries; budgets: ${load_budget} s per bulk load, ${budget} s per other figure; add/delete samples: $samples; seed: $seed; run time: ${elapsed} s; load average (1, 5, 15 min) at the start $load_at_start, at the end $load_at_end, on $(nproc) cores"
python3 - "$work/machine.json" "$cpu" "$(nproc)" "$mem" "$os" "$cxx_version" "$sqlite" \
  "$lexora_version" "$settings" "${notes[@]+"${notes[@]}"}" <<'EOF'
import json, sys, time
keys = ("cpu", "cores", "memory", "os", "compiler", "sqlite", "lexora", "settings")
m = dict(zip(keys, sys.argv[2:10]))
m["notes"] = sys.argv[10:]
m["date"] = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
with open(sys.argv[1], "w") as f:
    json.dump(m, f)
EOF
if [ "$smoke" = 1 ]; then
  # Every figure must be there for both engines and none may have failed;
  # whether a figure was measured or skipped as over budget is not judged.
  python3 - "$results" <<'EOF'
import json, sys
recs = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
bad = [r for r in recs if r.get("status") not in ("ok", "skipped")]
need = {(f, e) for f in ("load", "startup", "search", "add", "delete") for e in ("lexora", "fts5")}
have = {(r.get("figure"), r.get("engine")) for r in recs}
if bad or need - have:
    sys.exit(f"bench smoke: failed figures {bad}, missing {sorted(need - have)}")
EOF
fi
python3 bench/render_report.py --results "$results" --micro "$work/micro.json" \
  --machine "$work/machine.json" --out "$out"
echo "== wrote $out in ${elapsed} s"
