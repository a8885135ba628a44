#!/usr/bin/env bash
# Sets up, builds and starts VyxService in the foreground on the example site.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd example
mkdir -p log
# The example's SQLite data source: its database is loaded afresh from the SQL script, its ODBC
# configuration is the one in this folder.
sqlite3 data/vyx_example.db < data/example.sql
export ODBCSYSINI="$PWD" ODBCINI="$PWD/odbc.ini"
chmod 600 doruze.ini  # it holds passwords
exec ../build-release/programs/VyxService --program-dir "$PWD" "$@"
