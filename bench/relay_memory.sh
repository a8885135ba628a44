#!/usr/bin/env bash
# The CGI relay's peak resident memory (the most it held, in MB) for the bodies it holds before it connects:
# URL-encoded bodies of empty variables ("a=&a=&...") of 1, 2, 4 and 8 MiB, one value of 64 MiB (less 4 KiB,
# so that the server takes it) and 16 posts of that value at once (their peaks added). Each relay given is
# one column, to set a change beside the build before it.
#   bench/relay_memory.sh [RELAY...]        (default: build/programs/VyxCgiRelay)
# The relay holds the whole request before it connects, so no server is needed: its target is a pipe nobody
# listens on, and its answer is its own (413 for what the server would refuse, else 502 once it is held).
set -euo pipefail
cd "$(dirname "$0")/.."
relays=("$@")
[ ${#relays[@]} -gt 0 ] || relays=(build/programs/VyxCgiRelay)
for relay in "${relays[@]}"; do
  [ -x "$relay" ] || { echo "no relay at $relay" >&2; exit 1; }
done

work=$(mktemp -d /tmp/vyx-relay-memory.XXXXXX)
trap 'rm -rf "$work"' EXIT

# A body file of `bytes`: `head`, then `piece` again and again.
make_body() {
  local head=$1 piece=$2 bytes=$3 file=$4
  python3 -c 'import sys; h, p, n = sys.argv[1].encode(), sys.argv[2].encode(), int(sys.argv[3])
sys.stdout.buffer.write(h + (p * ((n - len(h)) // len(p) + 1))[:n - len(h)])' "$head" "$piece" "$bytes" >"$file"
}

# Starts the relay on a body in the background; its peak (kB) goes to `out`.
start_relay() {
  local relay=$1 body=$2 out=$3
  env -i VYX_PIPE="$work/nobody" REQUEST_METHOD=POST REMOTE_ADDR=127.0.0.1 \
    CONTENT_TYPE=application/x-www-form-urlencoded CONTENT_LENGTH="$(stat -c %s "$body")" \
    /usr/bin/time -f %M -o "$out" "$relay" <"$body" >/dev/null 2>&1 &
}

# The peaks of `count` relays run at once on one body, added, in MB.
peak_mb() {
  local relay=$1 body=$2 count=${3:-1} total=0 i
  for ((i = 0; i < count; i++)); do start_relay "$relay" "$body" "$work/peak.$i"; done
  wait
  for ((i = 0; i < count; i++)); do total=$((total + $(tail -n 1 "$work/peak.$i"))); done
  echo $(((total + 512) / 1024))
}

mib=$((1 << 20))
cases=()
for n in 1 2 4 8; do
  make_body '' 'a=&' $((n * mib)) "$work/tiny.$n"
  cases+=("empty variables, $n MiB|$work/tiny.$n|1")
done
make_body 'v=' 'x' $((64 * mib - 4096)) "$work/value"
cases+=("one value of 64 MiB|$work/value|1" "16 of them at once|$work/value|16")

for i in "${!relays[@]}"; do echo "relay $((i + 1)): ${relays[$i]}"; done
printf '%-28s' "peak resident MB"
for i in "${!relays[@]}"; do printf ' %8s' "relay $((i + 1))"; done
echo
for row in "${cases[@]}"; do
  IFS='|' read -r name body count <<<"$row"
  printf '%-28s' "$name"
  for relay in "${relays[@]}"; do printf ' %8s' "$(peak_mb "$relay" "$body" "$count")"; done
  echo
done
