#!/usr/bin/env bash
# Builds the tests with ThreadSanitizer and runs the concurrency suites: scripts/test-tsan.sh [DIR]
# VYX_TSAN_TESTS (a ctest regular expression) chooses other suites.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
dir=${1:-build-tsan}
suites='WorkerPool|PauseGate|Server|TakeWaitingConnection|Service|Relay|Preset|Lock|Thread|MailSender|Postgres|Cancel|DataSources|ConfigReload|TemplateCache|CountHandOver'
scripts/build.sh "$dir" -DVYX_SANITIZE=thread -DVYX_BENCH=OFF
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp ${TSAN_OPTIONS:-}"
# Tests that move a request of the server's whole size limit through one connection, or wait out the server's
# request deadline on a slow client, test no concurrency and take minutes.
heavy='RelayBodyTest.AFormAtTheServersLimit|SlowClientTest.ClientsSlowerThan|SlowClientTest.ARequestEndedAtALimit'
ctest --test-dir "$dir" -j"$(nproc)" --output-on-failure --timeout 300 -R "${VYX_TSAN_TESTS:-$suites}" -E "$heavy"
