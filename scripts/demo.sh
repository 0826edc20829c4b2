#!/usr/bin/env bash
# The demo: installs what is missing, builds lexora in release mode, turns the
# machine's software package records into documents, indexes them with the
# lexora tool, and runs a few searches that show exact, multi-word, prefix and
# typo matching. The store it makes stays in ./lexora-data for your own
# searches.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=build/demo
corpus=$build/packages.jsonl
lexora=$build/tools/lexora

bash scripts/install-deps.sh

echo "== building lexora (release) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DLEXORA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target lexora_cli >/dev/null

echo "== building the corpus from the package records"
python3 scripts/demo-corpus.py "$corpus"

echo "== indexing into ./lexora-data (index 'packages')"
# A rerun starts the index afresh; on the first run there is nothing to drop.
"$lexora" drop packages >/dev/null 2>&1 || true
"$lexora" create packages
"$lexora" add packages "$corpus"
"$lexora" stats packages

search() {
  echo
  echo "== $1:  lexora search packages \"$2\""
  "$lexora" search packages "$2" --limit 5
}
search "an exact word" "sqlite"
search "several words" "web browser"
search "a prefix" "thunderb"
search "a misspelt package name" "firfox"
search "a misspelt word" "spreadshet"

cat <<EOF

== done. Run your own searches on the store in $root/lexora-data:
  cd $root
  $lexora search packages "your words here"
  $lexora search packages "your words here" --json
  $lexora shell packages
  $lexora --help
EOF
