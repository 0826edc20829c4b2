#!/usr/bin/env bash
# Installs everything lexora's build, tests, packages, demo and benchmarks
# need on Debian or Ubuntu. Idempotent: packages already present are left
# alone, and nothing is fetched when everything is there.
#
# Quiet: one line per step. What apt-get and dpkg print goes to a log file,
# build/install-deps.log (or $LEXORA_DEPS_LOG), and when a step fails its
# last lines are shown.
set -euo pipefail

packages=(
  g++ make cmake pkg-config        # the build
  libgtest-dev libgmock-dev        # unit tests
  clang libclang-rt-dev            # libFuzzer targets
  python3 python3-pytest python3-venv python3-pip  # the Python package and its tests
  libsqlite3-dev libbenchmark-dev  # benchmarks against SQLite FTS5, micro-benchmarks
  wamerican                        # word list for the synthetic benchmark corpus
  apt-utils                        # apt-cache dumpavail for the demo corpus
  dpkg-dev file                    # Debian packages: dpkg-shlibdeps, dpkg-architecture
  gzip groff-base                  # the manual page: compressed, and checked with groff
)

root=$(cd "$(dirname "$0")/.." && pwd)
log=${LEXORA_DEPS_LOG:-$root/build/install-deps.log}
if ! { mkdir -p "$(dirname "$log")" && : > "$log"; } 2>/dev/null; then
  log=${TMPDIR:-/tmp}/lexora-install-deps.log
  : > "$log"
fi

say() { echo "install-deps: $*"; }

# step "what it does" command...: runs the command with its output in the
# log; on failure shows the end of the log and stops.
step() {
  local what=$1
  shift
  echo "== $what" >> "$log"
  if "$@" >> "$log" 2>&1; then
    return 0
  fi
  say "$what failed; the last lines of $log:" >&2
  tail -n 25 "$log" | sed 's/^/  | /' >&2
  exit 1
}

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${#missing[@]} of ${#packages[@]} packages: ${missing[*]} (log: $log)"
  step "apt-get update" $SUDO apt-get update -q
  step "installing ${missing[*]}" \
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
  say "installed ${missing[*]}"
else
  say "all ${#packages[@]} packages present"
fi

# yyjson 0.12: Debian 12 has none in its own suites. Take Debian's own
# libyyjson0 and libyyjson-dev from the unstable suite of the mirror that the
# machine's apt sources already name, with a private apt state so that the
# system's sources stay as they are. Both depend only on libc6.
yyjson_version() {
  dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null || true
}
version_ok() {
  [ -n "$1" ] && dpkg --compare-versions "$1" ge 0.12
}
if ! version_ok "$(yyjson_version)"; then
  if apt-cache policy libyyjson-dev 2>/dev/null | grep -q 'Candidate: 0\.1[2-9]'; then
    say "installing libyyjson-dev from the configured suites (log: $log)"
    step "installing libyyjson-dev" $SUDO apt-get install -y -q libyyjson-dev
  else
    mirror=""
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      mirror=$(awk '/^URIs:/ && /debian/ && !/security/ {print $2; exit}
                    /^deb[ \t]/ && /debian/ && !/security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' "$f")
      [ -n "$mirror" ] && break
    done
    if [ -z "$mirror" ]; then
      say "no Debian mirror found in the apt sources; install libyyjson-dev (>= 0.12) by hand" >&2
      exit 1
    fi
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror unstable main" \
      > "$work/sources.list"
    apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
              -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
              -o "APT::Sandbox::User=root")
    say "fetching libyyjson0 and libyyjson-dev from the unstable suite (log: $log)"
    step "reading the unstable suite's package list" $SUDO apt-get -q "${apt_opts[@]}" update
    step "downloading libyyjson0 and libyyjson-dev" \
      bash -c 'cd "$1" && shift && "$@"' _ "$work" $SUDO apt-get -q "${apt_opts[@]}" \
      download libyyjson0 libyyjson-dev
    step "installing libyyjson0 and libyyjson-dev" \
      $SUDO dpkg -i "$work"/libyyjson0_*.deb "$work"/libyyjson-dev_*.deb
  fi
fi
v=$(yyjson_version)
if ! version_ok "$v"; then
  say "yyjson $v is older than 0.12" >&2
  exit 1
fi
say "yyjson $v; all dependencies present"
