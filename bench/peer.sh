#!/usr/bin/env bash
# The peer table in one command: builds VyxService (RelWithDebInfo) and runs the peer kit's run.sh with this
# server beside php-fpm, Jinja2 and the null server of the link protocol: bench/peer.sh [run.sh options...]
#   bench/peer.sh                      the whole table (C = 1, 8, 64; about five minutes)
#   bench/peer.sh -d 2 -r 1 -c 8       a quick look
# VYX_BENCH_KIT names the kit (default: shared/bench beside the work tree). The kit is run from a copy, as
# run.sh builds its tools and writes its results in its own folder; the results (raw lines, the table, the
# replies and the server logs) go to build-release/peer-results/<date-time>/ unless -o says otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

. bench/kit.sh
find_kit

# What the kit's set-up asks for: its tools' compiler, the SQLite shell, php-fpm with SQLite, Jinja2.
packages=(build-essential sqlite3 php-fpm php-sqlite3 python3-jinja2)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -ne 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "peer.sh: installing ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-release --target VyxService

work=$(mktemp -d /tmp/vyx-peer.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp -r "$kit/." "$work/"
chmod -R u+w,go+rX "$work"  # php-fpm's workers run as www-data
out=$root/build-release/peer-results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
cd "$work"
VYX_CMD="env VYX_BIN=$root/build-release/programs/VyxService $work/vyx/start.sh" ./run.sh -o "$out" "$@"
