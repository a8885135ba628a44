#!/usr/bin/env bash
# Sets up and builds the programs (VyxService, the CGI relay VyxCgiRelay and the checker vyxlint, which the
# install puts in place too; nothing else), loads the example site's database afresh from its SQL script and
# starts VyxService in the foreground on the example site in example/ (Ctrl-C stops it). More options go to
# VyxService.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh run
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYX_TESTS=OFF >/dev/null
cmake --build build-release --target VyxService VyxCgiRelay vyxlint
cd example
mkdir -p temp  # uploads
# The example's SQLite data source: its database is loaded afresh from the SQL script; its ODBC
# configuration is the one in this folder, read as the system files (odbc.ini, odbcinst.ini) as installed.
sqlite3 data/vyx_example.db < data/example.sql
export ODBCSYSINI="$PWD"
unset ODBCINI
chmod 600 doruze.ini  # it holds passwords
exec ../build-release/programs/VyxService --program-dir "$PWD" "$@"
