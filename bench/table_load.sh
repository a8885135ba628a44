#!/usr/bin/env bash
# Requests per second of a page with a 100-row HTML vyxprinttable over SQLite: VyxService (RelWithDebInfo) in
# a throw-away program directory, loaded by vyx_load over the pipe at 1 and 8 connections.
#   bench/table_load.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-5}

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-release --target VyxService VyxCgiRelay vyx_load

dir=$(mktemp -d /tmp/vyx-table.XXXXXX)
service=""
cleanup() {
  if [ -n "$service" ]; then
    kill "$service" 2>/dev/null || true
    wait "$service" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkdir -p "$dir/log" "$dir/site"

sqlite3 "$dir/bench.db" "CREATE TABLE people (id INTEGER PRIMARY KEY, name VARCHAR(20), city VARCHAR(20));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000)
INSERT INTO people SELECT i, 'Person ' || i, 'City ' || (i % 37) FROM n;"

cat >"$dir/site/table.vtp" <<'VTP'
<vyxdbquery name="people" datasource="Bench" sql="SELECT id, name, city FROM people ORDER BY id LIMIT 100">
<!DOCTYPE html>
<html><head><title>People</title></head>
<body>
<vyxprinttable query="people" htmltable border>
  <vyxprinttablecol width=10 align=right header="Id" text="#id#">
  <vyxprinttablecol width=50 header="Name" text="<b>#name#</b>">
  <vyxprinttablecol width=40 header="City" text="#city#">
</vyxprinttable>
</body></html>
VTP

cat >"$dir/doruze.ini" <<INI
[Template]
TmpExtension=vtp
TmpLogicalPath1=\\site
TmpPhysicalPath1=$dir/site
[Log]
LogLevel=3
LogFilePath=$dir/log
[ODBC]
SQLDataSource1=Bench
INI
chmod 600 "$dir/doruze.ini"
printf '[ErrorMsg]\n10220c=The page cannot be opened.\n10023c=The SQL statement could not be executed.\n' \
  >"$dir/vyx_msg.ini"
cat >"$dir/odbc.ini" <<INI
[Bench]
Driver=/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so
Database=$dir/bench.db
INI
: >"$dir/odbcinst.ini"

ODBCSYSINI="$dir" ODBCINI="$dir/odbc.ini" "$root/build-release/programs/VyxService" --program-dir "$dir" \
  --pipe "$dir/vyx_pipe" --port 0 --preset-port 0 2>"$dir/log/stderr.txt" &
service=$!
for _ in $(seq 100); do
  [ -S "$dir/vyx_pipe" ] && break
  sleep 0.1
done
[ -S "$dir/vyx_pipe" ] || { echo "table_load.sh: the service did not start" >&2; cat "$dir/log/stderr.txt" >&2; exit 1; }

# One page through the relay first: the table with its header and 100 rows.
page=$(VYX_PIPE="$dir/vyx_pipe" REQUEST_METHOD=GET QUERY_STRING="template=site/table" REMOTE_ADDR=127.0.0.1 \
  "$root/build-release/programs/VyxCgiRelay")
rows=$(grep -o "<TR>" <<<"$page" | wc -l)
if [ "$rows" -ne 101 ] || ! grep -q "</TABLE>" <<<"$page"; then
  echo "table_load.sh: the page holds $rows table rows, not a header and 100 rows:" >&2
  head -c 2000 <<<"$page" >&2
  exit 1
fi

load="$root/build-release/bench/vyx_load"
"$load" --pipe "$dir/vyx_pipe" --connections 1 --seconds 1 --var template=site/table >/dev/null  # warm-up
for connections in 1 8; do
  "$load" --pipe "$dir/vyx_pipe" --connections "$connections" --seconds "$seconds" --var template=site/table
done
