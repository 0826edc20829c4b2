#!/usr/bin/env bash
# Installs everything lexora's build, tests, demo and benchmarks need on Debian
# or Ubuntu. Idempotent: packages already present are left alone, and nothing
# is fetched when everything is there.
set -euo pipefail

packages=(
  g++ make cmake pkg-config        # the build
  libgtest-dev libgmock-dev        # unit tests
  clang libclang-rt-dev            # libFuzzer targets
  python3 python3-pytest python3-venv python3-pip  # the Python package and its tests
  libsqlite3-dev libbenchmark-dev  # benchmarks against SQLite FTS5, micro-benchmarks
  wamerican                        # word list for the synthetic benchmark corpus
  apt-utils                        # apt-cache dumpavail for the demo corpus
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq libyyjson-dev
  else
    mirror=""
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list; do
      [ -f "$f" ] || continue
      mirror=$(awk '/^URIs:/ && /debian/ && !/security/ {print $2; exit}
                    /^deb[ \t]/ && /debian/ && !/security/ {for(i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) {print $i; exit}}' "$f")
      [ -n "$mirror" ] && break
    done
    if [ -z "$mirror" ]; then
      echo "install-deps: no Debian mirror found in the apt sources; install libyyjson-dev (>= 0.12) by hand" >&2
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
    echo "install-deps: fetching libyyjson0 and libyyjson-dev from the unstable suite"
    $SUDO apt-get -qq "${apt_opts[@]}" update
    (cd "$work" && $SUDO apt-get -qq "${apt_opts[@]}" download libyyjson0 libyyjson-dev)
    $SUDO dpkg -i "$work"/libyyjson0_*.deb "$work"/libyyjson-dev_*.deb >/dev/null
  fi
fi
v=$(yyjson_version)
if ! version_ok "$v"; then
  echo "install-deps: yyjson $v is older than 0.12" >&2
  exit 1
fi
echo "install-deps: yyjson $v, all dependencies present"
