#!/bin/sh
# The shared library exports exactly the eleven lexora_ functions, as
# defined text symbols, and carries the SONAME liblexora.so.0.
# Usage: check_exports.sh path/to/liblexora.so
set -eu
lib=$1
status=0

expected=$(printf '%s\n' lexora_cleanup lexora_document_delete lexora_document_get \
  lexora_documents_add lexora_index_create lexora_index_delete lexora_index_stats_json \
  lexora_indexes_list_json lexora_init lexora_last_error lexora_search | sort)

# The third field of `nm -D` may carry a version suffix ("@@LEXORA_0").
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T" { sub(/@.*/, "", $3); print $3 }' | sort)
if [ "$functions" != "$expected" ]; then
  echo "exported functions differ from the eleven lexora_ functions; found:"
  echo "$functions"
  status=1
fi

# No internal function or static may leak under another symbol type either.
others=$(nm -D --defined-only "$lib" | awk '$2 != "T" && $2 != "A" { print }')
if [ -n "$others" ]; then
  echo "unexpected defined dynamic symbols:"
  echo "$others"
  status=1
fi

soname=$(objdump -p "$lib" | awk '$1 == "SONAME" { print $2 }')
if [ "$soname" != "liblexora.so.0" ]; then
  echo "SONAME is '$soname', expected 'liblexora.so.0'"
  status=1
fi
exit $status
