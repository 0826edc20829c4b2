#!/bin/sh
# Builds the Debian packages the way the README says (a build configured for
# /usr, then cpack -G DEB) and checks what a Debian user gets: the three
# packages with their exact contents, their dependencies on each other and
# on yyjson, the library's SONAME and shlibs file, a manual page that groff
# renders without a warning and that covers every command, and an extracted
# tree whose tool runs and whose -dev files build a program.
# Usage: deb_test.sh <source-dir> [cmake] [cpack] [c-compiler]
set -eu
src=$(cd "$1" && pwd)
cmake=${2:-cmake}
cpack=${3:-cpack}
cc=${4:-cc}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d "${TMPDIR:-/tmp}/lexora-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }
step() { echo "== $*"; }

step "configure for /usr, build and package"
"$cmake" -S "$src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DLEXORA_BUILD_TESTS=OFF \
  -DLEXORA_SANITIZE=OFF -DCMAKE_INSTALL_PREFIX=/usr > "$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; exit 1; }
"$cmake" --build "$work/build" -j 4 > "$work/build.log" 2>&1 ||
  { cat "$work/build.log"; exit 1; }
(cd "$work/build" && "$cpack" -G DEB) > "$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }

arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
version=0.1.0-1
lib=usr/lib/$multiarch
cd "$work/build"
for p in liblexora0 liblexora-dev lexora-tools; do
  test -f "${p}_${version}_${arch}.deb" || fail "no package ${p}_${version}_${arch}.deb"
done
[ "$(ls ./*.deb | wc -l)" -eq 3 ] || fail "expected exactly three packages: $(ls ./*.deb)"
[ $status -eq 0 ] || exit $status

# The files and links of a package, one per line: "path" or "path -> target".
contents() {
  dpkg-deb -c "$1_${version}_${arch}.deb" |
    awk '$1 !~ /^d/ { line = $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }' |
    sed 's|^\./||' | sort
}
expect_contents() {
  package=$1
  shift
  expected=$(printf '%s\n' "$@" | sort)
  actual=$(contents "$package")
  [ "$actual" = "$expected" ] || fail "$package holds
$actual
expected
$expected"
}

step "contents"
expect_contents liblexora0 \
  "$lib/liblexora.so.0 -> liblexora.so.0.1.0" "$lib/liblexora.so.0.1.0"
expect_contents liblexora-dev \
  usr/include/lexora.h "$lib/liblexora.so -> liblexora.so.0" "$lib/pkgconfig/lexora.pc" \
  "$lib/cmake/lexora/lexoraConfig.cmake" "$lib/cmake/lexora/lexoraConfigVersion.cmake" \
  "$lib/cmake/lexora/lexoraTargets.cmake" "$lib/cmake/lexora/lexoraTargets-release.cmake"
expect_contents lexora-tools usr/bin/lexora usr/share/man/man1/lexora.1.gz

step "control fields and dependencies"
field() { dpkg-deb -f "$1_${version}_${arch}.deb" "$2"; }
for p in liblexora0:libs liblexora-dev:libdevel lexora-tools:utils; do
  name=${p%%:*}
  [ "$(field "$name" Package)" = "$name" ] || fail "$name: Package is $(field "$name" Package)"
  [ "$(field "$name" Version)" = "$version" ] || fail "$name: Version is $(field "$name" Version)"
  [ "$(field "$name" Section)" = "${p#*:}" ] || fail "$name: Section is $(field "$name" Section)"
  [ "$(field "$name" Architecture)" = "$arch" ] || fail "$name: wrong Architecture"
  field "$name" Description | head -n 1 | grep -q '^embedded full-text search engine (' ||
    fail "$name: Description summary is '$(field "$name" Description | head -n 1)'"
done
# "a (>= 1), b" as one relation per line, without the spaces.
relations() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//'; }
has() { relations "$1" | grep -qxF "$2" || fail "$1 does not depend on '$2': $(field "$1" Depends)"; }
lacks() { ! relations "$1" | grep -q "^$2" || fail "$1 should not depend on $2: $(field "$1" Depends)"; }
has liblexora0 "libyyjson0 (>= 0.12)"
relations liblexora0 | grep -q '^libc6 (>= ' || fail "liblexora0 lacks the libc6 dependency"
lacks liblexora0 liblexora
has liblexora-dev "liblexora0 (= $version)"
lacks liblexora-dev libyyjson  # the header and the CMake package need no yyjson
has lexora-tools "liblexora0 (= $version)"
has lexora-tools "libyyjson0 (>= 0.12)"

step "shlibs, SONAME and the ldconfig calls"
shlibs=$(dpkg-deb -I "liblexora0_${version}_${arch}.deb" shlibs)
[ "$shlibs" = "liblexora 0 liblexora0 (>= $version)" ] || fail "shlibs is '$shlibs'"
dpkg-deb -I "liblexora0_${version}_${arch}.deb" postinst | grep -qx '	ldconfig' ||
  fail "liblexora0 does not run ldconfig on configure"
root=$work/root
for p in liblexora0 liblexora-dev lexora-tools; do dpkg-deb -x "${p}_${version}_${arch}.deb" "$root"; done
soname=$(objdump -p "$root/$lib/liblexora.so.0.1.0" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = "liblexora.so.0" ] || fail "SONAME is '$soname'"

step "the manual page"
page=$work/lexora.1
zcat "$root/usr/share/man/man1/lexora.1.gz" > "$page"
head -n 1 "$page" | grep -q '^\.TH LEXORA 1 "" "lexora 0\.1\.0"' || fail "no .TH line: $(head -n 1 "$page")"
for command in $("$root/usr/bin/lexora" --help | sed -n '/^Commands:/,/^$/s/^  \([a-z]*\) .*/\1/p'); do
  grep -q "^\.SS \"lexora $command" "$page" || fail "the manual page lacks 'lexora $command'"
done
for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS "EXIT STATUS"; do
  grep -qx "\.SH $section" "$page" || fail "the manual page lacks the section $section"
done
warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || fail "groff failed"
[ -z "$warnings" ] || fail "groff warns: $warnings"

step "the extracted tool runs without LD_LIBRARY_PATH"
store=$work/store
echo '{"id": "1", "title": "The Hobbit"}' > "$work/doc.json"
"$root/usr/bin/lexora" --dir "$store" create books > /dev/null
"$root/usr/bin/lexora" --dir "$store" add books "$work/doc.json" > /dev/null
"$root/usr/bin/lexora" --dir "$store" search books hobit | grep -q '1\. 1  The Hobbit' ||
  fail "the packaged tool did not find the document"

step "a program builds against the -dev files"
flags=$(PKG_CONFIG_PATH="$root/$lib/pkgconfig" pkg-config --cflags --libs lexora)
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror "$here/c_api_test.c" -o "$work/consumer" $flags
LD_LIBRARY_PATH="$root/$lib" "$work/consumer" > /dev/null || fail "the consumer failed"

[ $status -eq 0 ] && step "the packages are as expected"
exit $status
