#!/usr/bin/env bash
# Sets up, builds and runs every test: scripts/test.sh [DIR] [cmake options...]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
dir=${1:-build}
shift || true
scripts/build.sh "$dir" "$@"
ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure --timeout 300
