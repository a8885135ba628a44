#!/usr/bin/env bash
# Soak of VyxService over PostgreSQL: a private cluster on a free loopback port, a program directory of pages
# with client values, a transaction of inserts and its commit and a statement past its time-out, loaded by
# parallel clients over the request socket while the configuration is reloaded every few seconds (a second data
# source added and removed in turn) and the cluster, in turn, is paused (its processes stopped by SIGSTOP for
# longer than the statement time-out), stopped (fast shutdown) and killed (immediate stop), and started again.
# The service's resident memory, threads and descriptors are printed as the run goes, then the growth of its
# resident memory over the second half of the run. Exits non-zero when the service died or wrote a sanitizer
# report, or a request got no whole reply. Not part of CI.
#   scripts/soak-postgres.sh [-d seconds] [-c clients] [-k seconds between faults] [-r seconds between reloads]
#                            [-m seconds between memory samples] [-s address|none] [-b build folder]
# -s address (the default) builds with AddressSanitizer and UBSan into build-asan; -s none builds RelWithDebInfo
# without sanitizers into build-soak, whose memory figures are those of a production build. VyxService,
# VyxCgiRelay and vyx_load are built in the build folder unless VYX_SOAK_NO_BUILD=1, which takes the folder as
# it is. -r 0 turns the reloads off.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=120
clients=12
fault_every=8
reload_every=2
sample_every=30
sanitize=address
build=""
while getopts "d:c:k:r:m:s:b:" opt; do
  case $opt in
    d) seconds=$OPTARG ;;
    c) clients=$OPTARG ;;
    k) fault_every=$OPTARG ;;
    r) reload_every=$OPTARG ;;
    m) sample_every=$OPTARG ;;
    s) sanitize=$OPTARG ;;
    b) build=$(cd "$OPTARG" && pwd) ;;
    *) exit 2 ;;
  esac
done
case $sanitize in
  address) build=${build:-$root/build-asan} configure=(-DVYX_SANITIZE=address) ;;
  none) build=${build:-$root/build-soak} configure=(-DVYX_SANITIZE= -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "soak-postgres: -s takes address or none" >&2; exit 2 ;;
esac
say() { echo "soak-postgres: $*"; }

if [ "${VYX_SOAK_NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja "${configure[@]}" >/dev/null
  cmake --build "$build" -j4 --target VyxService VyxCgiRelay vyx_load
fi
service_bin=$build/programs/VyxService
load_bin=$build/bench/vyx_load
for b in "$service_bin" "$load_bin" "$build/programs/VyxCgiRelay"; do
  [ -x "$b" ] || { say "no $b" >&2; exit 2; }
done
pg_bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -1)
[ -x "$pg_bin/pg_ctl" ] && id postgres >/dev/null 2>&1 || { say "no PostgreSQL server or no postgres user" >&2; exit 2; }
driver=/usr/lib/x86_64-linux-gnu/odbc/psqlodbcw.so
[ -e "$driver" ] || { say "no psqlODBC at $driver" >&2; exit 2; }

work=$(mktemp -d /tmp/vyx-soak.XXXXXX)
chmod 711 "$work"  # the cluster's folder inside is the postgres user's
pg=$work/pg
service=""
helpers=()  # the faults, the reloads and the memory samples
loads=()
as_postgres() { runuser -u postgres -- "$@"; }
pg_running() { [ -f "$pg/data/postmaster.pid" ] && as_postgres "$pg_bin/pg_ctl" -D "$pg/data" status >/dev/null 2>&1; }
# The cluster's processes: the postmaster (first line of its pid file) and its children.
pg_pids() {
  local postmaster
  postmaster=$(head -1 "$pg/data/postmaster.pid" 2>/dev/null) || return 0
  [ -n "$postmaster" ] || return 0
  echo "$postmaster"
  ps -o pid= --ppid "$postmaster" 2>/dev/null || true
}
# A paused cluster is resumed by whoever ends the pause, the fault loop or the cleanup: its pids are in a file.
pg_resume() {
  local pids
  mapfile -t pids <"$work/paused" 2>/dev/null || return 0
  [ ${#pids[@]} -eq 0 ] || kill -CONT "${pids[@]}" 2>/dev/null || true
  : >"$work/paused"
}
cleanup() {
  set +e
  for pid in "${loads[@]}" "${helpers[@]}"; do
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  pg_resume
  if [ -n "$service" ] && kill -0 "$service" 2>/dev/null; then
    kill "$service"
    wait "$service" 2>/dev/null
  fi
  pg_running && as_postgres "$pg_bin/pg_ctl" -D "$pg/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# ---- the cluster
password=soak-$RANDOM$RANDOM
mkdir -p "$pg"
echo "$password" >"$pg/pw"
chown -R postgres: "$pg"
as_postgres "$pg_bin/initdb" -D "$pg/data" -U postgres -A scram-sha-256 --pwfile="$pg/pw" -E UTF8 --locale=C \
  --no-sync >/dev/null
port=$(free_port)
pg_start() {
  as_postgres "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 60 \
    -o "-p $port -c listen_addresses=127.0.0.1 -c unix_socket_directories=$pg -c fsync=off" start >/dev/null
}
pg_start
export PGPASSWORD=$password
psql -q -h 127.0.0.1 -p "$port" -U postgres -d postgres -v ON_ERROR_STOP=1 <<'SQL'
CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(40));
INSERT INTO people SELECT i, 'person ' || i FROM generate_series(1, 500) AS i;
CREATE TABLE visits (id SERIAL PRIMARY KEY, who VARCHAR(40), at TIMESTAMP DEFAULT now());
SQL
unset PGPASSWORD

# ---- the program directory
dir=$work/site
mkdir -p "$dir/log" "$dir/pages"
cat >"$dir/pages/query.vtp" <<'VTP'
<vyxdbquery name=q datasource=Soak sql="SELECT id, name FROM people WHERE name <> '#url.n#' AND id <= #url.i# ORDER BY id">
<vyxprint query=q>#id#:#name#
</vyxprint><vyxprint>#q.recordcount#</vyxprint>
VTP
cat >"$dir/pages/txn.vtp" <<'VTP'
<vyxdbtransaction>
<vyxdbquery name=a datasource=Soak sql="INSERT INTO visits (who) VALUES ('#url.n#')">
<vyxdbquery name=b datasource=Soak sql="INSERT INTO visits (who) VALUES ('second')">
<vyxdbquery name=c datasource=Soak sql="UPDATE people SET name = name WHERE id = #url.i#">
</vyxdbtransaction>committed
VTP
cat >"$dir/pages/slow.vtp" <<'VTP'
<vyxdbquery name=s datasource=Soak sql="SELECT pg_sleep(3) AS z WHERE '#url.n#' <> ''"><vyxprint query=s>[#z#]</vyxprint>slept
VTP
cat >"$dir/pages/reload.vtp" <<'VTP'
<vyxinirefresh Password="soak-admin">reloaded
VTP
# Two configurations that the reloads put in place in turn: the second adds a data source, Spare, which the
# next reload removes again.
write_config() {
  cat <<INI
[Template]
TmpExtension=vtp
TmpLogicalPath1=\\pages
TmpPhysicalPath1=$dir/pages
[Log]
LogLevel=3
LogFilePath=$dir/log
[Admin]
AdminPassword=soak-admin
[ODBC]
SQLDataSource1=Soak
SQLUserID1=postgres
SQLPassword1=$password
INI
  [ "$1" = spare ] && printf 'SQLDataSource2=Spare\nSQLUserID2=postgres\nSQLPassword2=%s\n' "$password"
  return 0
}
(umask 077 && write_config plain >"$work/doruze-plain.ini" && write_config spare >"$work/doruze-spare.ini")
cp "$work/doruze-plain.ini" "$dir/doruze.ini"
printf '[ErrorMsg]\n10220c=The page cannot be opened.\n10023c=The SQL statement could not be executed.\n' \
  >"$dir/vyx_msg.ini"
for source in Soak Spare; do
  printf '[%s]\nDriver=%s\nServername=127.0.0.1\nPort=%s\nDatabase=postgres\n' "$source" "$driver" "$port"
done >"$dir/odbc.ini"
: >"$dir/odbcinst.ini"

# ---- the service
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1
ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini" "$service_bin" --program-dir "$dir" --pipe "$dir/vyx_pipe" --port 0 \
  --preset-port 0 --test-statement-timeout-ms 1000 2>"$work/stderr.txt" &
service=$!
for _ in $(seq 300); do
  [ -S "$dir/vyx_pipe" ] && break
  kill -0 "$service" 2>/dev/null || break
  sleep 0.1
done
[ -S "$dir/vyx_pipe" ] || { say "the service did not start" >&2; cat "$work/stderr.txt" >&2; exit 1; }
say "service $service on $dir/vyx_pipe, PostgreSQL on 127.0.0.1:$port; $clients clients for $seconds s," \
  "a fault of the cluster every $fault_every s, a reload every $reload_every s (0: none)"

# One request of each page before the load: what it answers with the cluster up (the body, on one line).
relay() {
  VYX_PIPE="$dir/vyx_pipe" REQUEST_METHOD=GET QUERY_STRING="$1" REMOTE_ADDR=127.0.0.1 \
    "$build/programs/VyxCgiRelay" 2>/dev/null || true
}
for query in "template=pages/query&n=a&i=3" "template=pages/txn&n=a&i=1" "template=pages/slow&n=z"; do
  say "${query#template=pages/}: $(relay "$query" | sed '1,/^\r\{0,1\}$/d' | tr -s '\n' ' ' | cut -c1-120)"
done

# ---- the cluster paused, stopped and killed in turn, and started again, while the load runs
: >"$work/paused"
(
  trap 'pg_resume; exit 0' TERM
  end=$((SECONDS + seconds))
  faults=(pause stop kill)
  declare -A count=([pause]=0 [stop]=0 [kill]=0)
  n=0
  while [ $SECONDS -lt $end ]; do
    sleep "$fault_every"
    [ $SECONDS -lt $end ] || break
    fault=${faults[n % 3]}
    n=$((n + 1))
    case $fault in
      pause)  # longer than the statement time-out, so that pages meet a cluster that does not answer
        pg_pids >"$work/paused"
        mapfile -t pids <"$work/paused"
        [ ${#pids[@]} -eq 0 ] || kill -STOP "${pids[@]}" 2>/dev/null || true
        sleep 3
        pg_resume
        ;;
      stop) as_postgres "$pg_bin/pg_ctl" -D "$pg/data" -m fast -w -t 30 stop >/dev/null 2>&1 || true ;;
      kill) as_postgres "$pg_bin/pg_ctl" -D "$pg/data" -m immediate -w stop >/dev/null 2>&1 || true ;;
    esac
    count[$fault]=$((count[$fault] + 1))
    if [ "$fault" != pause ]; then
      sleep 1
      pg_start || echo "soak-postgres: PostgreSQL did not start again" >&2
    fi
  done
  echo "soak-postgres: the cluster was paused ${count[pause]}, stopped ${count[stop]} and killed ${count[kill]} times"
) &
helpers+=($!)

# ---- the configuration reloaded, a data source added and removed in turn
if [ "$reload_every" -gt 0 ]; then
  (
    trap 'exit 0' TERM
    end=$((SECONDS + seconds))
    reloads=0 refused=0
    while [ $SECONDS -lt $end ]; do
      sleep "$reload_every"
      [ $SECONDS -lt $end ] || break
      variant=plain
      [ $((reloads % 2)) -eq 0 ] && variant=spare
      cp "$work/doruze-$variant.ini" "$dir/doruze.ini.new" && mv "$dir/doruze.ini.new" "$dir/doruze.ini"
      relay "template=pages/reload" | grep -q reloaded || refused=$((refused + 1))
      reloads=$((reloads + 1))
    done
    echo "soak-postgres: the configuration was reloaded $reloads times, $refused of them not answered"
  ) &
  helpers+=($!)
fi

# ---- the service's resident memory, threads and descriptors, one line per sample, also kept in memory.txt
memory_sample() {
  local rss threads fds
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$service/status" 2>/dev/null) || return 0
  threads=$(awk '/^Threads:/ { print $2 }' "/proc/$service/status" 2>/dev/null) || return 0
  fds=$(find "/proc/$service/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  [ -n "$rss" ] || return 0
  echo "$1 $rss $threads $fds" >>"$work/memory.txt"
  awk -v t="$1" -v rss="$rss" -v threads="$threads" -v fds="$fds" \
    'BEGIN { printf "soak-postgres: %5d s  rss %7.1f MB  %3d threads  %4d descriptors\n", t, rss / 1024, threads, fds }'
}
: >"$work/memory.txt"
(
  trap 'exit 0' TERM
  begin=$SECONDS
  memory_sample 0
  while [ $((SECONDS - begin + sample_every)) -le "$seconds" ]; do  # samples under load only
    sleep "$sample_every"
    memory_sample $((SECONDS - begin))
  done
) &
helpers+=($!)

# ---- the load: the clients shared among the pages
per_page=$(((clients + 2) / 3))
run_load() {
  local page=$1
  shift
  "$load_bin" --pipe "$dir/vyx_pipe" --connections "$per_page" --seconds "$seconds" --var "template=pages/$page" \
    "$@" >"$work/load-$page.txt" 2>&1 || true
}
run_load query --var "n=x' OR 1=1 --" --var i=40 &
loads+=($!)
run_load txn --var "n=O'Hara; DROP TABLE people" --var i=7 &
loads+=($!)
run_load slow --var n=z &
loads+=($!)
for pid in "${loads[@]}"; do wait "$pid"; done
loads=()
for pid in "${helpers[@]}"; do wait "$pid" || true; done
helpers=()
for page in query txn slow; do say "$page: $(cat "$work/load-$page.txt")"; done

# A page once the cluster is up: the service serves again after the kills.
pg_running || pg_start
again=""
for _ in $(seq 50); do
  again=$(relay "template=pages/query&n=a&i=3")
  grep -q "^3$" <<<"$again" && break
  sleep 0.2
done
grep -q "^3$" <<<"$again" && say "after the kills a query page answers with its 3 rows" ||
  say "after the kills the query page did not answer with its rows: $(head -c 300 <<<"$again")"

# ---- the memory: the growth from the sample at half the run (the first one past it) to the last
awk -v half=$((seconds / 2)) '
  { t[NR] = $1; rss[NR] = $2; if ($2 > peak) peak = $2 }
  !mid && $1 >= half { mid = NR }
  END {
    if (NR < 2 || !mid || mid == NR) { print "soak-postgres: too few memory samples for the second half"; exit }
    growth = (rss[NR] - rss[mid]) / 1024
    printf "soak-postgres: rss %.1f MB at %d s, %.1f MB at %d s, %.1f MB at %d s, peak %.1f MB\n",
      rss[1] / 1024, t[1], rss[mid] / 1024, t[mid], rss[NR] / 1024, t[NR], peak / 1024
    printf "soak-postgres: rss growth over the second half (%d s to %d s): %+.1f MB, %+.2f MB a minute\n",
      t[mid], t[NR], growth, growth * 60 / (t[NR] - t[mid])
  }' "$work/memory.txt"

# ---- the verdict
status=0
if ! kill -0 "$service" 2>/dev/null; then
  say "FAIL: the service died during the soak"
  status=1
  wait "$service" || true
  service=""
else
  kill "$service"
  rc=0
  wait "$service" || rc=$?
  service=""
  if [ "$rc" -ne 0 ]; then
    say "FAIL: the service exited with $rc at its stop"
    status=1
  fi
fi
for page in query txn slow; do
  if ! grep -q " failed=0 " "$work/load-$page.txt"; then
    say "FAIL: requests of $page got no whole reply"
    status=1
  fi
done
if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|UndefinedBehaviorSanitizer" "$work/stderr.txt"; then
  say "FAIL: sanitizer reports in the service's stderr:"
  grep -E -A30 "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:|UndefinedBehaviorSanitizer" \
    "$work/stderr.txt" | head -120
  status=1
fi
# What the service logged, by kind: its lines without the thread and time, the most frequent first.
say "the service's log, by kind of line:"
sed -E 's/^TID=[0-9]+, [0-9: -]+: //' "$dir/log/vyx.log" 2>/dev/null | cut -c1-150 | sort | uniq -c | sort -rn |
  head -15
[ "$status" -eq 0 ] && say "PASS: no sanitizer report, the service lived through the soak"
exit "$status"
