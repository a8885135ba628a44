#!/usr/bin/env bash
# One request at a time, back to back: the median and tail latency of the null server of the link protocol
# (its pool of threads waiting in accept) and of a built VyxService on the peer kit's hello page, in turns,
# so that a change in the machine's speed shows in both. At C = 1 nothing queues: the difference is the
# service's own path, the hand-over from its listener to a worker included.
#   bench/latency.sh [-b VyxService] [-t hello|rows] [-r rounds] [-d seconds] [-p port]
# The kit is found as in peer.sh (VYX_BENCH_KIT).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bin=$root/build-release/programs/VyxService
page=hello
rounds=3
seconds=2
port=${VYX_PORT:-16818}
while getopts "b:t:r:d:p:" opt; do
  case $opt in
    b) bin=$OPTARG ;;
    t) page=$OPTARG ;;
    r) rounds=$OPTARG ;;
    d) seconds=$OPTARG ;;
    p) port=$OPTARG ;;
    *) exit 2 ;;
  esac
done
. bench/kit.sh
find_kit
need_service "$bin"

work=$(mktemp -d /tmp/vyx-latency.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
copy_kit "$work" linkload nullserver
null_port=$((port + 1))
"$work/nullserver" -p "$null_port" -m pool >/dev/null 2>&1 &
pids+=($!)
VYX_BIN=$bin VYX_PORT=$port VYX_PRESET_PORT=$((port + 10)) "$work/vyx/start.sh" >"$work/server.log" 2>&1 &
pids+=($!)
warm_service "$work" "$port" "$page"
measure() {
  "$work/linkload" -p "$1" -c 1 -d "$seconds" -w 0 -u template="$page" 2>/dev/null | grep RESULT |
    sed -E 's/.*rps=([0-9.]+) p50=([0-9.]+) p90=([0-9.]+) p99=([0-9.]+).*/req\/s \1  p50 \2 ms  p90 \3 ms  p99 \4 ms/'
}
for round in $(seq "$rounds"); do
  echo "round $round  null pool   $(measure "$null_port")"
  echo "round $round  Vyx $page   $(measure "$port")"
done
