#!/usr/bin/env python3
"""Writes the demo corpus: one JSON document per software package.

    python3 scripts/demo-corpus.py OUT.jsonl [--limit N]

The records come from `apt-cache dumpavail`, which every Debian or Ubuntu
machine can answer from its package lists; where apt-cache is missing or
knows no package, the sample that ships in data/sample-packages.jsonl is used.
Each line of OUT.jsonl is an object with the members, in this order, "id"
(the package name, unique since packages are deduplicated by name, keeping
the first record), "name", "section", "version" and "description" (the
summary line, then the long description with " ." lines as blank lines).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "data", "sample-packages.jsonl")


def stanzas(text):
    """Yields each record of a Debian control text as a dict of fields."""
    fields, key = {}, None
    for line in text.splitlines():
        if not line.strip():
            if fields:
                yield fields
            fields, key = {}, None
        elif line[0] in " \t":
            if key is not None:
                fields[key].append(line)
        else:
            key, _, value = line.partition(":")
            key = key.strip()
            fields[key] = [value.strip()]
    if fields:
        yield fields


def description(lines):
    """The summary line and the long description, continuation lines unindented."""
    out = [lines[0]]
    for line in lines[1:]:
        line = line[1:] if line.startswith(" ") else line.lstrip("\t")
        out.append("" if line.strip() == "." else line)
    return "\n".join(out)


def from_apt():
    if shutil.which("apt-cache") is None:
        return []
    try:
        run = subprocess.run(["apt-cache", "dumpavail"], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, check=False)
    except OSError:
        return []
    records = []
    for f in stanzas(run.stdout.decode("utf-8", errors="replace")):
        if "Package" not in f:
            continue
        name = f["Package"][0]
        records.append({
            "id": name,
            "name": name,
            "section": f.get("Section", [""])[0],
            "version": f.get("Version", [""])[0],
            "description": description(f.get("Description", [""])),
        })
    return records


def from_sample():
    records = []
    with open(SAMPLE, encoding="utf-8") as sample:
        for line in sample:
            if line.strip():
                r = json.loads(line)
                records.append({k: r.get(k, "") for k in
                                ("id", "name", "section", "version", "description")})
    return records


def main():
    parser = argparse.ArgumentParser(description="Write the demo corpus as JSON lines.")
    parser.add_argument("out", metavar="OUT.jsonl")
    parser.add_argument("--limit", type=int, default=0,
                        help="write at most N documents (0: all)")
    args = parser.parse_args()
    if args.limit < 0:
        parser.error("--limit must not be negative")

    records, source = from_apt(), "apt-cache dumpavail"
    if not records:
        records, source = from_sample(), "the shipped sample"

    seen, written = set(), 0
    with open(args.out, "w", encoding="utf-8") as out:
        for r in records:
            if r["name"] in seen:
                continue
            seen.add(r["name"])
            out.write(json.dumps(r, ensure_ascii=False) + "\n")
            written += 1
            if written == args.limit:
                break
    print(f"demo-corpus: {written} packages from {source} in {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
