#!/usr/bin/env python3
"""Renders the figures of a scripts/bench.sh run as docs/BENCHMARKS.md.

Inputs: the JSON-lines figures of lexora_compare, the JSON output of
lexora_micro and a JSON object describing the machine and the settings.
Standard library only.
"""
import argparse
import json
import sys

ENGINES = ("lexora", "fts5")
CLASSES = (("common", "single common term"), ("rare", "single rare term"),
           ("two", "two terms"), ("three", "three terms"),
           ("prefix", "2-4 letter prefix"), ("typo", "word with one typing error"))


def fmt_num(x, digits=3):
    if x is None:
        return "–"
    if x == 0:
        return "0"
    if abs(x) >= 10 ** digits:
        return f"{x:,.0f}"
    return f"{x:.{digits}g}"


def fmt_ms(ms):
    if ms is None:
        return "–"
    if ms >= 1000:
        return f"{fmt_num(ms / 1000)} s"
    if ms < 1:
        return f"{fmt_num(ms * 1000)} µs"
    return f"{fmt_num(ms)} ms"


def fmt_mb(b):
    return "–" if b is None else f"{fmt_num(b / 1e6)} MB"


def fmt_ratio(a, b):
    if a is None or b is None or b == 0:
        return "–"
    return f"{a / b:.3g}×"


def skip_text(rec):
    if rec is None:
        return "not run"
    if rec.get("status") == "failed":
        return f"failed: {rec['note']}" if rec.get("note") else "failed"
    note = rec.get("note")
    if note:
        return f"skipped: {note}"
    proj = rec.get("projected_s")
    if proj is not None:
        return f"skipped: over budget (projected {fmt_num(proj)} s)"
    return "skipped: over budget"


def ok(rec):
    return rec is not None and rec.get("status") == "ok"


class Figures:
    def __init__(self, path):
        self.records = []
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    self.records.append(json.loads(line))
        self.corpora = []
        for r in self.records:
            if r.get("corpus") and r["corpus"] not in self.corpora:
                self.corpora.append(r["corpus"])

    def get(self, figure, corpus, engine, cls=None, batch=None):
        """The last matching record; batch "any" matches every batch size but 0
        (the one-call load)."""
        found = None
        for r in self.records:
            if batch == "any":
                batch_ok = r.get("batch") not in (None, 0)
            else:
                batch_ok = batch is None or r.get("batch") == batch
            if (r.get("figure") == figure and r.get("corpus") == corpus and
                    r.get("engine") == engine and (cls is None or r.get("class") == cls) and
                    batch_ok):
                found = r
        return found

    def batch_size(self):
        return next((r["batch"] for r in self.records
                     if r.get("figure") == "load" and r.get("batch")), 1000)

    def docs(self, corpus):
        for r in self.records:
            if r.get("corpus") == corpus and r.get("docs"):
                return r["docs"]
        return None


def cell(rec, key, fmt):
    return fmt(rec.get(key)) if ok(rec) else skip_text(rec)


def ratio_cell(a, b, key):
    if ok(a) and ok(b):
        return fmt_ratio(a.get(key), b.get(key))
    return "–"


def section_load(fig, out):
    out.append(f"## Bulk load, batches of {fig.batch_size():,} documents\n")
    out.append("One add call (lexora) or one transaction (FTS5) per batch, each "
               "engine loading into a fresh store in a child process of its own, "
               "so that the peak resident memory is that engine's alone (it "
               "includes the benchmark's own copy of the batch being added). "
               "Ratios are lexora/FTS5 of the figure beside them: above 1 for "
               "documents or MB per second means lexora is faster, above 1 for "
               "memory and disk means lexora takes more.\n")
    out.append("| corpus | docs | lexora docs/s | FTS5 docs/s | ratio | lexora input MB/s | "
               "FTS5 input MB/s | ratio | lexora peak RSS | FTS5 peak RSS | ratio | "
               "lexora on disk | FTS5 on disk | ratio |")
    out.append("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    singles = []
    for c in fig.corpora:
        lx, ft = fig.get("load", c, "lexora", batch="any"), fig.get("load", c, "fts5", batch="any")
        if lx is None and ft is None:
            continue
        row = [c, fmt_num(fig.docs(c))]
        for i, (key, fmt) in enumerate((("docs_per_s", fmt_num), ("mb_per_s", fmt_num),
                                        ("peak_rss_bytes", fmt_mb), ("disk_bytes", fmt_mb))):
            # Why an engine was not measured is said once, in its first cell.
            lx_cell, ft_cell = cell(lx, key, fmt), cell(ft, key, fmt)
            if i > 0:
                lx_cell = lx_cell if ok(lx) else "–"
                ft_cell = ft_cell if ok(ft) else "–"
            row += [lx_cell, ft_cell, ratio_cell(lx, ft, key)]
        out.append("| " + " | ".join(row) + " |")
        one = fig.get("load", c, "lexora", batch=0)
        if one is not None:
            singles.append((c, one, ft))
    out.append("")
    if singles:
        out.append("Each corpus is also loaded into lexora in one call holding every "
                   "document (its peak memory includes the whole input text), beside "
                   "FTS5's batched load:\n")
        out.append("| corpus | lexora one call docs/s | FTS5 batched docs/s | ratio | "
                   "lexora input MB/s | lexora peak RSS | FTS5 peak RSS | ratio | "
                   "lexora on disk | FTS5 on disk | ratio |")
        out.append("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
        for c, one, ft in singles:
            out.append("| " + " | ".join([
                c, cell(one, "docs_per_s", fmt_num), cell(ft, "docs_per_s", fmt_num),
                ratio_cell(one, ft, "docs_per_s"), cell(one, "mb_per_s", fmt_num),
                cell(one, "peak_rss_bytes", fmt_mb), cell(ft, "peak_rss_bytes", fmt_mb),
                ratio_cell(one, ft, "peak_rss_bytes"), cell(one, "disk_bytes", fmt_mb),
                cell(ft, "disk_bytes", fmt_mb), ratio_cell(one, ft, "disk_bytes")]) + " |")
        out.append("")


def section_mutate(fig, out, figure, title):
    rows = []
    for c in fig.corpora:
        lx, ft, fl = (fig.get(figure, c, e) for e in ("lexora", "fts5", "floor"))
        if lx is None and ft is None:
            continue
        rows.append("| " + " | ".join([
            c, fmt_num(fig.docs(c)),
            cell(lx, "median_ms", fmt_ms), cell(lx, "p99_ms", fmt_ms),
            cell(ft, "median_ms", fmt_ms), cell(ft, "p99_ms", fmt_ms),
            ratio_cell(lx, ft, "median_ms"),
            cell(fl, "median_ms", fmt_ms) if fl else "–",
            fmt_mb(fl.get("file_bytes")) if fl else "–",
            ratio_cell(lx, fl, "median_ms") if fl else "–",
            str(lx.get("n", "–")) if ok(lx) else "–"]) + " |")
    if not rows:
        return
    out.append(f"## {title}\n")
    out.append("One call per document, the engines alternating call by call. The "
               "floor is the time to replace one file of the size of the index's "
               "docs.json (write, flush to disk, rename, flush the directory): the "
               "least any store that rewrites its documents file on every change "
               "pays. Ratios: lexora's median over FTS5's, and over the floor.\n")
    out.append("| corpus | docs | lexora median | lexora p99 | FTS5 median | FTS5 p99 | "
               "ratio | floor median | docs.json | lexora/floor | samples |")
    out.append("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    out += rows
    out.append("")


def section_search(fig, out):
    out.append("## Search latency, limit 10\n")
    out.append("Each query runs once per engine, the engines alternating query by "
               "query; the time is that of the engine's own call returning the ten "
               "best documents whole. The terms of a query are OR-ed in FTS5, as "
               "lexora ranks every document holding any of them; prefix queries are "
               "`term*` in FTS5 and the bare prefix in lexora, which expands a token "
               "that is no term of its own. Ratio: lexora's median over FTS5's.\n")
    for c in fig.corpora:
        if not any(fig.get("search", c, e) for e in ENGINES):
            continue
        out.append(f"### {c} ({fmt_num(fig.docs(c))} documents)\n")
        out.append("| query class | lexora median | lexora p99 | FTS5 median | FTS5 p99 | "
                   "ratio | queries (lexora / FTS5) |")
        out.append("|---|--:|--:|--:|--:|--:|--:|")
        for cls, name in CLASSES:
            lx, ft = fig.get("search", c, "lexora", cls), fig.get("search", c, "fts5", cls)
            if lx is None and ft is None:
                continue
            n = " / ".join(str(r.get("n")) if ok(r) else "–" for r in (lx, ft))
            out.append("| " + " | ".join([
                name, cell(lx, "median_ms", fmt_ms), cell(lx, "p99_ms", fmt_ms),
                cell(ft, "median_ms", fmt_ms), cell(ft, "p99_ms", fmt_ms),
                ratio_cell(lx, ft, "median_ms"), n]) + " |")
        out.append("")
    out.append("### Typo queries: intended word's best document in the top 10\n")
    out.append("For each query with one typing error, the share of queries whose "
               "top 10 holds the document that the same engine ranks first for the "
               "correctly spelt word. FTS5 has no typo tolerance; its figure is as "
               "measured.\n")
    out.append("| corpus | lexora | FTS5 | queries judged (lexora / FTS5) |")
    out.append("|---|--:|--:|--:|")
    for c in fig.corpora:
        lx, ft = fig.get("search", c, "lexora", "typo"), fig.get("search", c, "fts5", "typo")
        if lx is None and ft is None:
            continue

        def share(r):
            if not ok(r):
                return skip_text(r)
            s = r.get("typo_top10_share")
            return "–" if s is None else f"{100 * s:.0f} %"
        judged = " / ".join(str(r.get("typo_judged", "–")) if ok(r) else "–" for r in (lx, ft))
        out.append(f"| {c} | {share(lx)} | {share(ft)} | {judged} |")
    out.append("")


def section_startup(fig, out):
    out.append("## Start-up\n")
    out.append("lexora: `lexora_init` on the stored index, which reads docs.json and "
               "rebuilds the index in memory, and its first query (which makes the "
               "dense length and score arrays); MB/s is docs.json's size over that "
               "time. FTS5: opening the database and running its first query (the "
               "schema and index structure are read lazily); MB/s is the database "
               "file's size over that time. Repeated, alternating, in one process "
               "with the files in the page cache. Ratio: lexora's median over "
               "FTS5's.\n")
    out.append("| corpus | docs | lexora median | docs.json | lexora MB/s | FTS5 median | "
               "database | FTS5 MB/s | ratio | repetitions (lexora / FTS5) |")
    out.append("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    for c in fig.corpora:
        lx, ft = fig.get("startup", c, "lexora"), fig.get("startup", c, "fts5")
        if lx is None and ft is None:
            continue
        n = " / ".join(str(r.get("n")) if ok(r) else "–" for r in (lx, ft))
        out.append("| " + " | ".join([
            c, fmt_num(fig.docs(c)),
            cell(lx, "median_ms", fmt_ms), fmt_mb(lx.get("file_bytes")) if lx else "–",
            cell(lx, "mb_per_s", fmt_num),
            cell(ft, "median_ms", fmt_ms), fmt_mb(ft.get("file_bytes")) if ft else "–",
            cell(ft, "mb_per_s", fmt_num), ratio_cell(lx, ft, "median_ms"), n]) + " |")
    out.append("")


def section_micro(path, out):
    out.append("## Micro-benchmarks (lexora internals)\n")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        out.append("Not run.\n")
        return
    out.append("Google Benchmark, `build/bench/bench/lexora_micro`, on generated "
               "inputs. Items are documents for the full rebuild and postings for "
               "exact-term scoring. `BM_ExpandToken/N/K/S` finds the terms that one "
               "token without an exact term accepts, in a dictionary of N terms "
               "without postings: K 0 is a 3-byte token (prefixes only), K 1 a "
               "4-byte token (one edit allowed); S 0 walks every term (the "
               "reference engine), S 1 searches the sorted terms (the fast "
               "engine). `BM_Search/N/C/E` is one search of query class C (0 common "
               "term, 1 rare term, 2 two terms, 3 three terms, 4 prefix, 5 typing "
               "error) over N generated documents, up to the best ten with their "
               "scores and the count, before the result is written: E 0 the fast "
               "engine (the label names the way it took), E 1 the reference.\n")
    out.append("| benchmark | time | CPU | rate | note |")
    out.append("|---|--:|--:|--:|---|")
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate":
            continue
        unit = scale.get(b.get("time_unit", "ns"), 1e-6)
        rate = "–"
        if "bytes_per_second" in b:
            rate = f"{fmt_num(b['bytes_per_second'] / 1e6)} MB/s"
        elif "items_per_second" in b:
            rate = f"{fmt_num(b['items_per_second'])} items/s"
        out.append(f"| {b['name']} | {fmt_ms(b['real_time'] * unit)} | "
                   f"{fmt_ms(b['cpu_time'] * unit)} | {rate} | {b.get('label', '')} |")
    out.append("")


def micro_times(path):
    """Benchmark name -> real time in ns, from Google Benchmark's JSON."""
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return {}
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    return {b["name"]: b["real_time"] * scale.get(b.get("time_unit", "ns"), 1)
            for b in data.get("benchmarks", [])}


# Search medians in microseconds before the search rework (top ten with their
# documents, the same machine and benchmark), which its targets halve; FTS5's
# medians of that run beside them.
SEARCH_BEFORE_US = {
    "synthetic 100k": {"common": 72.6, "rare": 15.7, "two": 88.7, "three": 176,
                       "prefix": 303, "typo": 645},
    "synthetic 1M": {"common": 1268, "two": 1745, "prefix": 1641, "typo": 1483},
}
SEARCH_BEFORE_FTS5_US = {
    "synthetic 100k": {"common": 5384, "rare": 96.5, "two": 8500, "three": 20085,
                       "prefix": 5883, "typo": 36.6},
}
# Add, delete and start-up of the run before the rework, for "no loss
# elsewhere": lexora over the floor (add, delete) and docs.json MB/s.
OTHER_BEFORE = {"synthetic 100k": {"add": 1.45, "delete": 1.22, "startup_mb_per_s": 50.7}}
NOISE = 1.25  # what this shared machine varies by between runs


# What bounds each class of search when a target is missed.
SEARCH_BOUNDS = {
    "common": "the blocks of postings whose ceiling is above the worst kept score "
              "are read with their documents' lengths; a term's first search after "
              "the start maps its postings back from the page cache (the start "
              "leaves them out of memory) and makes its blocks' kept factors, and "
              "between lexora's queries FTS5's evict the rest from the caches",
    "rare": "the fixed cost of a search: tokenizing, the term lookup, and parsing "
            "and copying the hits' documents",
    "two": "two common terms of similar idf: neither bound, nor the other's "
           "ceilings in a block's slots, is low enough to pass its postings over, so "
           "every posting of both is scored and counted",
    "three": "the count reads every posting of every term; with several common terms "
             "every posting is scored too",
    "prefix": "every term the prefix accepts is added up, posting by posting: the "
              "count needs every posting, and a short prefix's many rare terms have "
              "bounds above the best scores, so none can be passed over; each query "
              "is a first search, which maps its terms' postings back from the page "
              "cache (the start leaves them out of memory), about a quarter of its "
              "time at 100k",
    "typo": "the edit pass over the sorted terms: a token of eight bytes or more "
            "allows two edits, so every two-byte prefix of the dictionary lives and "
            "is visited, with its live continuations (about 2,000 visits a query at "
            "100k), each reading its entry of the order, often with a miss that the "
            "next visit waits for",
}


def section_search_targets(fig, row):
    """The search rework's targets: half of the medians before it for the
    common term, the prefix, two and three terms; a typing error at 100k within
    175 us; every class's p99 within 5x its median; add, delete and start-up
    within noise of before."""
    for c in ("synthetic 100k", "synthetic 1M"):
        before = SEARCH_BEFORE_US.get(c, {})
        for cls in ("common", "prefix", "two", "three"):
            lx, ft = fig.get("search", c, "lexora", cls=cls), fig.get("search", c, "fts5", cls=cls)
            if not ok(lx) or cls not in before:
                continue
            us = lx["median_ms"] * 1e3
            limit = before[cls] / 2
            ratio = ""
            if ok(ft):
                ratio = f"; {us / (ft['median_ms'] * 1e3):.4f}x FTS5's {fmt_ms(ft['median_ms'])}"
                was = SEARCH_BEFORE_FTS5_US.get(c, {}).get(cls)
                if was:
                    ratio += f" (before: {before[cls] / was:.4f}x)"
            row(f"{c}: search '{cls}' median <= {limit:,.1f} µs (half of {before[cls]:,} µs before)",
                f"{us:,.1f} µs{ratio}", us <= limit, SEARCH_BOUNDS[cls])
    lx = fig.get("search", "synthetic 100k", "lexora", cls="typo")
    if ok(lx):
        us = lx["median_ms"] * 1e3
        row("synthetic 100k: search 'typo' median <= 175 µs", f"{us:,.1f} µs", us <= 175,
            SEARCH_BOUNDS["typo"])
    for c in fig.corpora:
        for cls, name in CLASSES:
            lx = fig.get("search", c, "lexora", cls=cls)
            if not ok(lx) or not lx.get("median_ms"):
                continue
            r = lx["p99_ms"] / lx["median_ms"]
            row(f"{c}: search '{cls}' p99 <= 5x its median", f"{r:.1f}x", r <= 5,
                "the p99 of fifty queries is the slowest one: the class mixes queries "
                "of very different sizes (several common terms, the longest "
                "expansions, the most frequent term) that read many times the "
                "postings of its median one")
    for c, was in OTHER_BEFORE.items():
        for figure in ("add", "delete"):
            lx, fl = fig.get(figure, c, "lexora"), fig.get(figure, c, "floor")
            if ok(lx) and ok(fl) and fl.get("median_ms"):
                r = lx["median_ms"] / fl["median_ms"]
                row(f"{c}: single-document {figure} within noise of before "
                    f"({was[figure]:.2f}x the floor)", f"{r:.2f}x the floor",
                    r <= was[figure] * NOISE, "the rewrite of docs.json, not the search")
        lx = fig.get("startup", c, "lexora")
        if ok(lx) and lx.get("mb_per_s"):
            r = lx["mb_per_s"]
            row(f"{c}: start-up within noise of before ({was['startup_mb_per_s']:.0f} MB/s)",
                f"{r:.0f} MB/s", r * NOISE >= was["startup_mb_per_s"],
                "building the dictionary at start-up, not the search")


def section_targets(fig, micro_path, out):
    """The fast engine's targets against this run's figures, and what bounds
    the ones that are missed."""
    out.append("## Targets of the fast engine\n")
    out.append("Each target of the fast engine beside this run's figure. Where one is "
               "missed, the last column says what bounds it.\n")
    out.append("| target | figure in this run | met | what bounds it |")
    out.append("|---|---|:-:|---|")

    def ratio(a, b, key):
        if not (ok(a) and ok(b)) or not b.get(key):
            return None
        return a[key] / b[key]

    def row(target, measured, met, bound=""):
        out.append(f"| {target} | {measured} | {'yes' if met else 'no'} | {bound if not met else ''} |")

    write_bound = ("every add call rewrites and flushes the whole docs.json, so a load in "
                   "batches writes the file once per batch (quadratic in the corpus)")
    dict_bound = ("building the dictionary: one term lookup and one posting append per "
                  "distinct term of each document, each a cache and TLB miss in the "
                  "chained table of separately allocated terms, after every stored text "
                  "is parsed again to be tokenized exactly as the rebuild does")
    for c in ("packages", "synthetic 100k"):
        one, ft = fig.get("load", c, "lexora", batch=0), fig.get("load", c, "fts5", batch="any")
        r = ratio(one, ft, "docs_per_s")
        if r is not None:
            row(f"{c}: one-call load >= 10x FTS5 docs/s", f"{r:.2f}x", r >= 10, dict_bound)
    for c in fig.corpora:
        lx, ft = fig.get("load", c, "lexora", batch="any"), fig.get("load", c, "fts5", batch="any")
        r = ratio(lx, ft, "docs_per_s")
        if r is not None:
            row(f"{c}: batched load >= 1.5x FTS5 docs/s", f"{r:.2f}x", r >= 1.5, write_bound)
    for figure in ("add", "delete"):
        for c in fig.corpora:
            r = ratio(fig.get(figure, c, "lexora"), fig.get(figure, c, "floor"), "median_ms")
            if r is not None and "100k" in c:
                row(f"{c}: single-document {figure} <= 1.5x the floor", f"{r:.2f}x", r <= 1.5,
                    "the rewrite of docs.json, which is the floor itself")
    for c in fig.corpora:
        for cls, limit in (("common", 0.1), ("two", 0.1), ("three", 0.1), ("prefix", 0.1)):
            lx, ft = fig.get("search", c, "lexora", cls=cls), fig.get("search", c, "fts5", cls=cls)
            r = ratio(lx, ft, "median_ms")
            if r is not None:
                row(f"{c}: search '{cls}' <= {limit}x FTS5's median", f"{r:.3f}x", r <= limit,
                    SEARCH_BOUNDS[cls])
    t = micro_times(micro_path)
    for n, need in (("100000", 5), ("1000000", 20)):
        for k, what in (("0", "prefix"), ("1", "typo")):
            walk, fast = t.get(f"BM_ExpandToken/{n}/{k}/0"), t.get(f"BM_ExpandToken/{n}/{k}/1")
            if walk and fast:
                r = walk / fast
                row(f"{what} expansion at {int(n):,} terms >= {need}x faster than the full walk",
                    f"{r:,.0f}x", r >= need, "the edit-distance pass over the sorted terms")
    section_search_targets(fig, row)
    for c in ("synthetic 100k",):
        lx = fig.get("startup", c, "lexora")
        if ok(lx) and lx.get("mb_per_s"):
            row(f"{c}: start-up >= 100 MB/s of docs.json", f"{lx['mb_per_s']:.0f} MB/s",
                lx["mb_per_s"] >= 100, dict_bound)
    for c in fig.corpora:
        lx = fig.get("load", c, "lexora", batch="any")
        inp = next((r.get("input_bytes") for r in fig.records
                    if r.get("corpus") == c and r.get("input_bytes")), None)
        if ok(lx) and inp and lx.get("peak_rss_bytes"):
            r = lx["peak_rss_bytes"] / inp
            row(f"{c}: peak memory <= 3x the input JSON", f"{r:.1f}x", r <= 3,
                "the caller's input and the stored texts (each about the input's size) "
                "are live while the dictionary is built, with a posting of 8 bytes per "
                "distinct term of each document (1.25x the input of the synthetic "
                "corpus) in arrays that grow by doubling until the build gives the "
                "slack back")
    out.append("")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--results", required=True)
    ap.add_argument("--micro", required=True)
    ap.add_argument("--machine", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    fig = Figures(args.results)
    with open(args.machine, encoding="utf-8") as f:
        m = json.load(f)
    out = ["# Benchmarks: lexora beside SQLite FTS5", ""]
    out.append(f"Generated by `scripts/bench.sh` on **{m['date']}**. Regenerate "
               "with `bash scripts/bench.sh` on any Debian or Ubuntu machine; the "
               "figures below are one run's result, not a test.\n")
    out.append("| machine | |")
    out.append("|---|---|")
    for key, name in (("cpu", "processor"), ("cores", "cores"), ("memory", "memory"),
                      ("os", "system"), ("compiler", "compiler"), ("sqlite", "SQLite"),
                      ("lexora", "lexora"), ("settings", "settings")):
        if m.get(key):
            out.append(f"| {name} | {m[key]} |")
    out.append("")
    out.append("Every comparison runs lexora and FTS5 in the same run, alternating, "
               "and reports medians (p99 by nearest rank) because absolute times "
               "drift on a shared machine; the ratio lexora/FTS5 is the figure to "
               "compare across runs. A figure whose projected time is over its "
               "budget is not measured and shows as *skipped: over budget* with the "
               "projection; the budgets and sizes are settings of `scripts/bench.sh` "
               "(see its header).\n")
    out.append("FTS5 is set up to do lexora's work: an fts5 table with one column "
               "per field and the unicode61 tokenizer keeping `_` and diacritics as "
               "lexora's tokenizer does, ranked by `bm25()` with the title column "
               "weighted 2, one transaction per add call and `PRAGMA "
               "synchronous=FULL`, as lexora flushes every write to disk.\n")
    out.append("## Corpora\n")
    out.append("Generated by the project's scripts and never committed: the demo's "
               "package records (`scripts/demo-corpus.py`, from the machine's package "
               "lists, title field `name`) and the seeded synthetic corpus "
               "(`scripts/bench-corpus.py`: a Zipf vocabulary over the system word "
               "list, a title of 2 to 6 words and a body of 80 to 120 words). Query "
               "sets are seeded too, per class as in the search tables.\n")
    out.append("| corpus | documents | input |")
    out.append("|---|--:|--:|")
    for c in fig.corpora:
        inp = next((r.get("input_bytes") for r in fig.records
                    if r.get("corpus") == c and r.get("input_bytes")), None)
        out.append(f"| {c} | {fmt_num(fig.docs(c))} | {fmt_mb(inp)} |")
    for note in m.get("notes", []):
        out.append(f"\n{note}")
    out.append("")
    section_load(fig, out)
    section_mutate(fig, out, "add", "Single-document add")
    section_mutate(fig, out, "delete", "Single-document delete")
    section_search(fig, out)
    section_startup(fig, out)
    section_micro(args.micro, out)
    section_targets(fig, args.micro, out)
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(out).rstrip() + "\n")


if __name__ == "__main__":
    sys.exit(main())
