#!/usr/bin/env python3
"""Benchmark corpora and query sets, seeded and reproducible.

  bench-corpus.py synth OUT.jsonl --docs N [--seed S] [--queries Q] [--words FILE]
      Writes N documents {"id","title","body"}: a title of 2 to 6 words and a
      body of 80 to 120 words drawn from a Zipf vocabulary (exponent 1) over the
      lower-case words of the system word list, shorter words more frequent as
      in natural text. Also writes the query set OUT.queries.tsv.

  bench-corpus.py queries CORPUS.jsonl OUT.tsv [--seed S] [--queries Q]
      Writes a query set for any newline-delimited JSON corpus (the demo's
      package records), from the tokens of its string members.

A query set has one line per query: class, query text, intended word (the
word a typo query misspells; empty for the other classes), tab-separated.
Classes: common (one frequent term), rare (one term seen 2 to 5 times), two and
three (terms taken from one document, so at least one document holds them all),
prefix (2 to 4 letters that are not themselves a term) and typo (a word of 5 to
12 letters with one inserted, deleted or substituted letter, the substitute a
neighbouring key, the result not itself a term).

Standard library only; the same seed gives the same files byte for byte.
"""
import argparse
import collections
import itertools
import json
import os
import random
import re
import sys

DEFAULT_WORDS = "/usr/share/dict/american-english"
CLASSES = ("common", "rare", "two", "three", "prefix", "typo")

# Neighbouring keys of a US keyboard: the letters a hurried typist hits instead.
KEY_ROWS = ("qwertyuiop", "asdfghjkl", "zxcvbnm")
NEIGHBOURS = {}
for r, row in enumerate(KEY_ROWS):
    for c, ch in enumerate(row):
        near = set()
        for rr in (r - 1, r, r + 1):
            if 0 <= rr < len(KEY_ROWS):
                for cc in (c - 1, c, c + 1):
                    if 0 <= cc < len(KEY_ROWS[rr]) and KEY_ROWS[rr][cc] != ch:
                        near.add(KEY_ROWS[rr][cc])
        NEIGHBOURS[ch] = "".join(sorted(near))

# The engine's token bytes: ASCII letters and digits, '_' and every byte from
# 0x80 up; ASCII letters fold to lower case.
TOKEN_RE = re.compile(rb"[0-9A-Za-z_\x80-\xff]+")
WORD_RE = re.compile(r"^[a-z]+$")


def load_vocabulary(path, rng):
    """Lower-case ASCII words in rank order: shorter words tend to rank higher,
    as in natural text, with a random spread within and across lengths. Of the
    single letters only "a" and "i" are words."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            words = sorted({w.strip() for w in f if WORD_RE.match(w.strip())})
    except OSError as e:
        sys.exit(f"bench-corpus: cannot read the word list {path}: {e.strerror} "
                 "(Debian package wamerican; run scripts/install-deps.sh)")
    words = [w for w in words if len(w) > 1 or w in ("a", "i")]
    if len(words) < 1000:
        sys.exit(f"bench-corpus: {path} holds only {len(words)} usable words")
    keyed = [(len(w) + 4.0 * rng.random(), w) for w in words]
    keyed.sort()
    return [w for _, w in keyed]


def zipf_table(vocab, size):
    """Inverse distribution table: a uniform pick from it is a Zipf draw
    (exponent 1, rank r has weight 1/r), much cheaper than a bisection."""
    cum = list(itertools.accumulate(1.0 / r for r in range(1, len(vocab) + 1)))
    step = cum[-1] / size
    table = []
    j = 0
    for k in range(size):
        x = (k + 0.5) * step
        while cum[j] < x:
            j += 1
        table.append(vocab[j])
    return table


def misspell(word, rng):
    i = rng.randrange(len(word))
    kind = rng.randrange(3)
    if kind == 0:    # substitution by a neighbouring key
        return word[:i] + rng.choice(NEIGHBOURS[word[i]]) + word[i + 1:]
    if kind == 1:    # deletion
        return word[:i] + word[i + 1:]
    # insertion of a neighbour of the letter typed next to it
    return word[:i] + rng.choice(NEIGHBOURS[word[i]]) + word[i:]


def make_queries(counts, sample_docs, rng, per_class):
    """The query set from token counts and a sample of documents' tokens."""
    alpha = [t for t in counts if WORD_RE.match(t)]
    alpha.sort(key=lambda t: (-counts[t], t))
    if not alpha or not sample_docs:
        sys.exit("bench-corpus: the corpus holds no words to query")
    out = []
    common = alpha[:20]
    out += [("common", rng.choice(common), "") for _ in range(per_class)]
    rare = [t for t in alpha if 2 <= counts[t] <= 5] or alpha[-200:]
    out += [("rare", rng.choice(rare), "") for _ in range(per_class)]
    docs = [sorted(set(t for t in d if WORD_RE.match(t))) for d in sample_docs]
    docs = [d for d in docs if len(d) >= 3] or [alpha[:3]]
    for cls, n in (("two", 2), ("three", 3)):
        for _ in range(per_class):
            out.append((cls, " ".join(rng.sample(rng.choice(docs), n)), ""))
    # Prefixes of words as they occur in text, so frequent words weigh more.
    running = [t for d in sample_docs for t in d if WORD_RE.match(t) and len(t) >= 5]
    running = running or alpha
    for _ in range(per_class):
        for _attempt in range(1000):
            p = rng.choice(running)[:rng.randint(2, 4)]
            if p not in counts:
                break
        out.append(("prefix", p, ""))
    typo_base = [t for t in alpha if 5 <= len(t) <= 12 and counts[t] >= 3] or alpha
    for _ in range(per_class):
        for _attempt in range(1000):
            word = rng.choice(typo_base)
            typo = misspell(word, rng)
            if typo not in counts:
                break
        out.append(("typo", typo, word))
    return out


def write_queries(path, queries):
    with open(path, "w", encoding="utf-8") as f:
        for cls, q, intended in queries:
            f.write(f"{cls}\t{q}\t{intended}\n")


def cmd_synth(args):
    rng = random.Random(args.seed)
    vocab = load_vocabulary(args.words, rng)
    # 4M entries resolve the rarest words' weights; a tiny corpus needs fewer.
    size = 1 << 16
    while size < min(1 << 22, args.docs * 400):
        size <<= 1
    table = zipf_table(vocab, size)
    # Titles skip the most frequent words, as real titles rarely consist of them.
    too_common = set(vocab[:100])
    counts = collections.Counter()
    sample_every = max(1, args.docs // 2000)
    sample = []
    choices = rng.choices
    choice = rng.choice
    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        for i in range(args.docs):
            title = []
            want = rng.randint(2, 6)
            while len(title) < want:
                w = choice(table)
                if w not in too_common:
                    title.append(w)
            body = choices(table, k=rng.randint(80, 120))
            counts.update(title)
            counts.update(body)
            if i % sample_every == 0:
                sample.append(title + body)
            f.write(json.dumps({"id": f"d{i + 1}", "title": " ".join(title),
                                "body": " ".join(body)}, separators=(",", ":")))
            f.write("\n")
    os.replace(tmp, args.out)
    base = args.out[:-6] if args.out.endswith(".jsonl") else args.out
    write_queries(base + ".queries.tsv", make_queries(counts, sample, rng, args.queries))


def tokens_of(value, out):
    if isinstance(value, str):
        out.extend(t.lower().decode("utf-8", "replace")
                   for t in TOKEN_RE.findall(value.encode("utf-8")))
    elif isinstance(value, list):
        for v in value:
            tokens_of(v, out)


def cmd_queries(args):
    rng = random.Random(args.seed)
    counts = collections.Counter()
    sample = []
    with open(args.corpus, encoding="utf-8") as f:
        lines = f.readlines()
    sample_every = max(1, len(lines) // 2000)
    for i, line in enumerate(lines):
        toks = []
        doc = json.loads(line)
        for v in (doc.values() if isinstance(doc, dict) else doc):
            tokens_of(v, toks)
        counts.update(toks)
        if i % sample_every == 0:
            sample.append(toks)
    write_queries(args.out, make_queries(counts, sample, rng, args.queries))


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    s = sub.add_parser("synth")
    s.add_argument("out")
    s.add_argument("--docs", type=int, required=True)
    s.add_argument("--seed", type=int, default=42)
    s.add_argument("--queries", type=int, default=50, help="queries per class")
    s.add_argument("--words", default=DEFAULT_WORDS)
    q = sub.add_parser("queries")
    q.add_argument("corpus")
    q.add_argument("out")
    q.add_argument("--seed", type=int, default=42)
    q.add_argument("--queries", type=int, default=50, help="queries per class")
    args = ap.parse_args()
    if args.cmd == "synth":
        if args.docs < 1:
            ap.error("--docs must be at least 1")
        cmd_synth(args)
    else:
        cmd_queries(args)


if __name__ == "__main__":
    main()
