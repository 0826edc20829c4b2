#!/usr/bin/env bash
# What a process pays before its first query and what it holds while open:
# lexora beside SQLite FTS5, measured in the same run, each figure in a
# process of its own. Writes docs/BENCHMARKS-startup.md with the table of
# targets.
#
#   bash scripts/bench-startup.sh          installs what is missing, builds in
#                                          release mode under build/bench-startup,
#                                          generates the corpora, measures
#   bash scripts/bench-startup.sh --no-deps   the same without the installing
#
# Settings (environment):
#   LEXORA_STARTUP_SIZES   synthetic corpus sizes          (100000 1000000)
#   LEXORA_STARTUP_REPS    repetitions of each start-up    (3)
#   LEXORA_BENCH_SEED      seed of corpora and queries     (42)
#   LEXORA_STARTUP_BUILD   build directory                 (build/bench-startup)
# The run takes about ten minutes on one core, most of it FTS5 loading the
# larger corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

deps=1
[ "${1:-}" = "--no-deps" ] && deps=0
sizes=${LEXORA_STARTUP_SIZES:-100000 1000000}
reps=${LEXORA_STARTUP_REPS:-3}
seed=${LEXORA_BENCH_SEED:-42}
build=${LEXORA_STARTUP_BUILD:-build/bench-startup}
case "$build" in /*) ;; *) build=$root/$build ;; esac
work=$build/data
out=$root/docs/BENCHMARKS-startup.md

[ "$deps" = 1 ] && bash scripts/install-deps.sh
echo "== release build in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLEXORA_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target lexora_bench_startup lexora_bench_load lexora_cli
bench=$build/tools/bench-startup/lexora_bench_startup
load=$build/tools/bench-startup/lexora_bench_load
cli=$build/tools/lexora
mkdir -p "$work/corpus"
results=$work/startup.jsonl
: > "$results"
started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# record KEY=VALUE... : one JSON line of the results, values as numbers
# where they are numbers.
record() {
  python3 - "$@" >> "$results" <<'EOF'
import json, sys
rec = {}
for arg in sys.argv[1:]:
    k, v = arg.split("=", 1)
    try:
        rec[k] = float(v) if any(c in v for c in ".e") else int(v)
    except ValueError:
        rec[k] = v
print(json.dumps(rec))
EOF
}

# tag KEY=VALUE... < line : the JSON line of a measurement with keys added.
tag() {
  python3 -c 'import json, sys
rec = json.loads(sys.stdin.readline())
for arg in sys.argv[1:]:
    k, v = arg.split("=", 1)
    rec[k] = int(v) if v.isdigit() else v
print(json.dumps(rec))' "$@" >> "$results"
}

# wall CMD... : runs the command, prints "seconds peak_rss_bytes".
wall() {
  local t
  t=$(mktemp)
  /usr/bin/time -f "%e %M" -o "$t" "$@" > /dev/null
  awk '{printf "%s %.0f\n", $1, $2 * 1024}' "$t"
  rm -f "$t"
}

for n in $sizes; do
  corpus=$work/corpus/synth-$n-s$seed.jsonl
  if [ ! -s "$corpus" ]; then
    echo "== generating $n documents"
    python3 scripts/bench-corpus.py synth "$corpus" --docs "$n" --seed "$seed" --queries 50
  fi
  queries=${corpus%.jsonl}.queries.tsv
  probe=$(awk -F'\t' '$1 == "common" {print $2; exit}' "$queries")
  store=$work/lexora-$n
  db=$work/fts5-$n.db
  echo "== $n documents, $(($(date +%s) - started)) s so far"

  # Bulk loads: one call, one transaction.
  "$bench" lexora-load --corpus "$corpus" --store "$store" | tag size="$n"
  "$bench" fts5-load --corpus "$corpus" --db "$db" | tag size="$n"
  docs_bytes=$(stat -c %s "$store/bench/docs.json")
  snapshot_bytes=$(stat -c %s "$store/bench/index.snapshot")
  record figure=files size="$n" docs_json_bytes="$docs_bytes" snapshot_bytes="$snapshot_bytes" \
         fts5_bytes="$(stat -c %s "$db")"

  # Start-up with a snapshot, and FTS5's open with its first query.
  for ((r = 0; r < reps; ++r)); do
    "$bench" lexora-open --store "$store" --query "$probe" | tag size="$n" snapshot=yes
    "$bench" fts5-open --db "$db" --query "$probe" | tag size="$n"
  done
  # The first write after a start from the snapshot: one document added.
  doc=$(head -1 "$corpus" | sed 's/"id":"d1"/"id":"startup-1"/')
  "$bench" lexora-open --store "$store" --query "$probe" --add "$doc" \
    | tag size="$n" snapshot=yes write=yes

  # The command-line tool on the same store: a search, and the add of one
  # document (its cleanup writes the snapshot again).
  echo "$doc" | sed 's/"id":"startup-1"/"id":"startup-2"/' > "$work/one.json"
  for ((r = 0; r < reps; ++r)); do
    read -r s m < <(wall "$cli" --dir "$store" search bench "$probe")
    record figure=cli command=search size="$n" seconds="$s" peak_rss_bytes="$m"
    sed -i "s/\"id\":\"startup-[0-9a-z]*\"/\"id\":\"startup-cli-$r\"/" "$work/one.json"
    read -r s m < <(wall "$cli" --dir "$store" add bench "$work/one.json")
    record figure=cli command=add size="$n" seconds="$s" peak_rss_bytes="$m"
  done

  # Start-up without a usable snapshot: the load from docs.json, which
  # writes the snapshot for the next start; then the same load in its parts.
  for ((r = 0; r < reps; ++r)); do
    rm -f "$store/bench/index.snapshot"
    "$bench" lexora-open --store "$store" --query "$probe" | tag size="$n" snapshot=no
  done
  mv "$store/bench/index.snapshot" "$work/kept.snapshot"
  "$load" "$store" bench --write-snapshot 2>/dev/null | tag figure=load-parts size="$n"
  mv "$work/kept.snapshot" "$store/bench/index.snapshot"

  # Queries, alternating engine by engine after a warm-up pass.
  "$bench" queries --store "$store" --db "$db" --queries "$queries" \
    | while read -r line; do echo "$line" | tag size="$n"; done
  rm -rf "$store" "$db"
done

cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
mem=$(awk '/^MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)
sqlite=$(sqlite3 --version 2>/dev/null | cut -d' ' -f1 || echo unknown)
python3 - "$results" "$out" "$cpu" "$(nproc)" "$mem" "$sqlite" "$reps" "$seed" \
  "$(($(date +%s) - started))" "$load_before / $(cut -d' ' -f1-3 /proc/loadavg)" <<'EOF'
import json, statistics, sys, time
results, out, cpu, cores, mem, sqlite, reps, seed, elapsed, load = sys.argv[1:11]
recs = [json.loads(l) for l in open(results) if l.startswith("{")]

def pick(**want):
    return [r for r in recs if all(r.get(k) == v for k, v in want.items())]

def med(rows, key):
    vals = [r[key] for r in rows if key in r]
    return statistics.median(vals) if vals else None

def secs(v):
    if v is None: return "–"
    return f"{v * 1000:.0f} ms" if v < 1 else f"{v:.2f} s"

def mb(v):
    return "–" if v is None else f"{v / 1e6:,.0f} MB"

sizes = sorted({r["size"] for r in recs if "size" in r})
def label(n):
    return f"{n // 1000000}M" if n >= 1000000 else f"{n // 1000}k"

rows = []  # target, goal, measured per size, met, what bounds it
def target(name, goal, values, ok, bound=""):
    rows.append((name, goal, values, ok, bound))

# What bounds each kind of figure, said beside a target this run missed.
BOUNDS = {
    "snapshot": "the start reads and checks every byte it trusts, at memory speed: the digest of "
                "docs.json, and the snapshot's checksum and the checks of its counts, slots and "
                "term order; FTS5 reads a few pages at open and the rest as queries need it",
    "cold": "building the dictionary (every stored text parsed and tokenized, one FNV-1a hash per "
            "token, which fixes the chain layout, and a term lookup and a posting append per "
            "distinct term of each document), then writing the snapshot, whose speed is the "
            "system's making of new page-cache pages",
    "rss": "the stored texts of the mapped snapshot, mapped in whole at the start, the "
           "postings that a change copies out of it, and the pages of it that searches read",
    "peak": "the caller's input and the stored texts (each about the input's size) and the "
            "postings (eight bytes per distinct term of each document) are live at once while the "
            "dictionary is built, before any room for growth",
    "bulk": "building the dictionary, as for a start without a snapshot",
    "cli": "the start from the snapshot, the write of docs.json and its flush, and the exit",
}

files = {n: pick(figure="files", size=n)[0] for n in sizes if pick(figure="files", size=n)}
for n in sizes:
    f = files.get(n, {})
    docs = f.get("docs_json_bytes")
    opened = pick(figure="open", engine="lexora", size=n, snapshot="yes")
    opened = [r for r in opened if "write" not in r]
    fts = pick(figure="open", engine="fts5", size=n)
    init, fts_init = med(opened, "init_seconds"), med(fts, "init_seconds")
    limit = 1.0 if n >= 1000000 else 0.15
    target(f"`lexora_init`, valid snapshot, {label(n)}", f"≤ {secs(limit)}, ≤ 2× FTS5 open + first query",
           f"{secs(init)} (FTS5 {secs(fts_init)}: {init / fts_init:.2f}×)" if init and fts_init else "–",
           init is not None and init <= limit and fts_init is not None and init <= 2 * fts_init,
           BOUNDS["snapshot"])
    cold = pick(figure="open", engine="lexora", size=n, snapshot="no")
    cold_s = med(cold, "init_seconds")
    parts = pick(figure="load-parts", size=n)
    p = parts[0] if parts else {}
    load_part = (p.get("load_seconds", 0) + p.get("build_seconds", 0)) if p else None
    rate = docs / cold_s / 1e6 if docs and cold_s else None
    detail = ""
    if p:
        detail = (f"; of which reading docs.json {secs(p['load_seconds'])}, dictionary "
                  f"{secs(p['build_seconds'])}, writing the snapshot {secs(p['snapshot_seconds'])}"
                  f" ({docs / load_part / 1e6:.0f} MB/s without it)")
    target(f"`lexora_init` without a usable snapshot, {label(n)}", "≥ 120 MB/s of docs.json",
           f"{rate:.0f} MB/s ({secs(cold_s)}{detail})" if rate else "–", rate is not None and rate >= 120,
           BOUNDS["cold"])
    for what, key, rows_ in (("after init", "rss_after_init_bytes", opened),
                             ("after the first write", "rss_after_write_bytes",
                              pick(figure="open", engine="lexora", size=n, write="yes"))):
        v = med(rows_, key)
        anon = med(rows_, key.replace("rss_", "anon_"))
        target(f"steady RSS {what}, {label(n)}", "≤ 2× docs.json",
               f"{mb(v)} ({v / docs:.2f}× of {mb(docs)}; heap {mb(anon)}, mapped files "
               f"{mb(v - anon)})" if v and docs else "–", v is not None and docs and v <= 2 * docs,
               BOUNDS["rss"])
    loads = pick(figure="load", engine="lexora", size=n)
    floads = pick(figure="load", engine="fts5", size=n)
    if loads and floads:
        l, fl = loads[0], floads[0]
        # The peak of the call itself where the kernel could restart its
        # count, else the process's.
        peak_bytes = l.get("load_peak_rss_bytes") or l["peak_rss_bytes"]
        peak = peak_bytes / l["input_bytes"]
        if n >= 1000000:
            target(f"peak RSS of the one-call load, {label(n)}", "≤ 3× the input",
                   f"{mb(peak_bytes)} ({peak:.2f}× of {mb(l['input_bytes'])})", peak <= 3,
                   BOUNDS["peak"])
        lr, fr = l["docs"] / l["seconds"], fl["docs"] / fl["seconds"]
        target(f"one-call bulk load, {label(n)}", "≥ 3× FTS5's documents per second (one transaction)",
               f"{lr:,.0f} docs/s vs FTS5 {fr:,.0f} ({lr / fr:.2f}×)", lr >= 3 * fr, BOUNDS["bulk"])
    if n >= 1000000:
        for command, limit in (("search", 1.5), ("add", 3.0)):
            c = pick(figure="cli", command=command, size=n)
            v = med(c, "seconds")
            target(f"`lexora {command}` (tool), {label(n)}", f"≤ {limit:g} s wall",
                   f"{secs(v)} (peak RSS {mb(med(c, 'peak_rss_bytes'))})", v is not None and v <= limit,
                   BOUNDS["cli"])

with open(out, "w") as f:
    f.write("# Start-up and memory: lexora beside SQLite FTS5\n\n")
    f.write(f"Generated by `scripts/bench-startup.sh` on **{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}** "
            "(machine below). Every figure is one run's result, not a test; each is measured in a process of "
            "its own, lexora and FTS5 in the same run. Resident memory (RSS) is VmRSS of /proc/self/status, "
            "peak RSS the process's maximum (getrusage), but that of the one-call load the maximum "
            "from just before the call (VmHWM, its count restarted then), the caller's input "
            "included; a start from a snapshot maps it read-only, and RSS "
            "counts the pages of it that the process touched and holds (shown beside the heap).\n\n")
    f.write("| machine | |\n|---|---|\n")
    f.write(f"| processor | {cpu} |\n| cores | {cores} |\n| memory | {mem} |\n| SQLite | {sqlite} |\n")
    f.write(f"| settings | repetitions: {reps}; seed: {seed}; run time: {elapsed} s |\n")
    f.write(f"| load average (1, 5, 15 min) at the start / the end | {load} |\n\n")
    f.write("## Targets\n\n| target | goal | measured | met |\n|---|---|---|:-:|\n")
    for name, goal, value, ok, bound in rows:
        f.write(f"| {name} | {goal} | {value} | {'yes' if ok else '**no**'} |\n")
    missed = [(name, bound) for name, goal, value, ok, bound in rows if not ok]
    if missed:
        f.write("\nWhat bounds the targets missed in this run:\n\n")
        for name, bound in missed:
            f.write(f"- {name}: {bound}.\n")
    f.write("\n## Files\n\n| corpus | docs.json | snapshot | FTS5 database |\n|---|--:|--:|--:|\n")
    for n in sizes:
        x = files.get(n)
        if x:
            f.write(f"| {label(n)} | {mb(x['docs_json_bytes'])} | {mb(x['snapshot_bytes'])} | {mb(x['fts5_bytes'])} |\n")
    f.write("\n## Queries\n\nThe ten best documents, medians over the corpus's query set after a warm-up pass, "
            "the engines alternating query by query (ratio lexora/FTS5: below 1 means lexora is faster).\n\n")
    f.write("| corpus | class | lexora | FTS5 | ratio |\n|---|---|--:|--:|--:|\n")
    for n in sizes:
        for q in pick(figure="query", size=n):
            lm, fm = q["lexora_median_seconds"], q["fts5_median_seconds"]
            f.write(f"| {label(n)} | {q['class']} | {lm * 1e6:,.0f} µs | {fm * 1e6:,.0f} µs | "
                    f"{lm / fm if fm else 0:.3f}× |\n")
    f.write("\n## Measurements\n\nThe raw records of the run, one per line.\n\n```\n")
    for r in recs:
        f.write(json.dumps(r) + "\n")
    f.write("```\n")
print(f"== wrote {out}")
EOF
