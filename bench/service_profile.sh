#!/usr/bin/env bash
# Instructions per request of the whole service, load-independent: runs a built VyxService under callgrind on
# the peer kit's pages and data, sends requests over TCP with the kit's linkload and prints the instructions
# spent per request (everything the service does for it: reception, the page, the reply, the clean-up).
#   bench/service_profile.sh [-b VyxService] [-t hello|rows] [-n requests] [-p port] [-o callgrind.out]
# The kit is found as in peer.sh (VYX_BENCH_KIT). Open the output with callgrind_annotate --inclusive=yes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build-release/programs/VyxService
page=hello
count=500
port=${VYX_PORT:-16018}
out=""
while getopts "b:t:n:p:o:" opt; do
  case $opt in
    b) bin=$OPTARG ;;
    t) page=$OPTARG ;;
    n) count=$OPTARG ;;
    p) port=$OPTARG ;;
    o) out=$OPTARG ;;
    *) exit 2 ;;
  esac
done
. bench/kit.sh
find_kit
need_service "$bin"

work=$(mktemp -d /tmp/vyx-profile.XXXXXX)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
copy_kit "$work" linkload
[ -n "$out" ] || out=$root/build-release/callgrind.$page.out
# The kit's start script, with the service run under callgrind (its output file named by us).
sed "s|exec ./VyxService|exec valgrind --tool=callgrind --callgrind-out-file=$work/cg.%p ./VyxService|" \
  "$work/vyx/start.sh" >"$work/vyx/start-cg.sh"
chmod +x "$work/vyx/start-cg.sh"
VYX_BIN=$bin VYX_PORT=$port VYX_PRESET_PORT=$((port + 10)) "$work/vyx/start-cg.sh" >"$work/server.log" 2>&1 &
server=$!
warm_service "$work" "$port" "$page"
callgrind_control -z "$server" >/dev/null 2>&1
"$work/linkload" -p "$port" -c 1 -n "$count" -u template="$page" | grep RESULT
callgrind_control -d "$server" >/dev/null 2>&1
sleep 1
dump=$(ls -t "$work"/cg.*.* 2>/dev/null | head -1)
[ -n "$dump" ] || { echo "service_profile.sh: no callgrind dump" >&2; exit 1; }
cp "$dump" "$out"
total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
echo "instructions per request ($page): $((total / count))   (profile: $out)"
