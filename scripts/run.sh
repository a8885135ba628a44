#!/usr/bin/env bash
# Sets up, builds and starts VyxService in the foreground on the example site.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cd example
mkdir -p log
chmod 600 doruze.ini  # it holds passwords
exec ../build-release/programs/VyxService --program-dir "$PWD" "$@"
