#!/usr/bin/env bash
# Sets up, builds and runs every test: scripts/test.sh [DIR] [cmake options...]
# Without a -DCMAKE_BUILD_TYPE option the build is optimised (RelWithDebInfo), as scripts/run.sh builds the
# programs users run, so that a fault that shows only when optimised is tested.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
dir=${1:-build}
shift || true
case " $* " in
  *" -DCMAKE_BUILD_TYPE="*) ;;
  *) set -- -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" ;;
esac
scripts/build.sh "$dir" "$@"
ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure --timeout 300
