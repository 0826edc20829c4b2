#!/usr/bin/env bash
# A smoke run of lexora_paired: two copies of the library over a store it
# makes from a corpus of three documents, one round of two query classes.
# It checks that the program runs and reports both libraries; no figure is
# judged.
#   paired_smoke.sh PAIRED LIBRARY WORK
set -euo pipefail
paired=$1 library=$2 work=$3
rm -rf "$work"
mkdir -p "$work/a" "$work/b"
cp -L "$library" "$work/a/liblexora.so.0"
cp -L "$library" "$work/b/liblexora.so.0"
printf '%s\n' '{"id":"1","title":"red fox","body":"quick"}' \
  '{"id":"2","title":"blue fox","body":"lazy"}' '{"id":"3","title":"red hen","body":"quick"}' \
  > "$work/corpus.jsonl"
printf 'common\tfox\nprefix\tqu\ntwo\tred quick\n' > "$work/queries.tsv"
out=$("$paired" --store "$work/store" --corpus "$work/corpus.jsonl" --queries "$work/queries.tsv" \
  --class common --reps 1 --evict 1 "$work/a/liblexora.so.0" "$work/b/liblexora.so.0")
echo "$out"
grep -q '^common (1 queries, 1 rounds)$' <<<"$out"
[ "$(grep -c '^  \[[01]\] median' <<<"$out")" = 2 ]
