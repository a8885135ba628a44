#!/usr/bin/env bash
# Installs the Debian packages of a task: scripts/setup.sh run (build and run the programs, serve pages with
# lighttpd) or scripts/setup.sh test (that, and what the tests, the checks and the benchmarks use). A no-op
# when all of them are there. As root it installs them directly, otherwise through sudo; when neither works
# it says in one line which packages to install, and stops.
set -euo pipefail

run_packages=(
  cmake ninja-build g++                # build
  unixodbc unixodbc-dev libsqliteodbc  # ODBC and the SQLite driver of the example site
  sqlite3                              # the example site's database
  tzdata                               # local time of the date functions
  lighttpd                             # the web server in front (README, "Serving pages")
  libfltk1.3-dev                       # the window of VyxServer
)
test_packages=(
  clang clang-format libclang-rt-14-dev       # fuzzing, formatting
  libgtest-dev libgmock-dev libbenchmark-dev  # tests and benchmarks
  python3 python3-aiosmtpd                    # SMTP server of the mail tests
  odbc-postgresql postgresql                  # PostgreSQL data sources
  libsqlite3-dev                              # SQLite's own reading of the composer's statements
  curl                                        # HTTP client of the relay tests
  xvfb xauth fonts-dejavu-core xdotool        # VyxServer's window tests: a display, a fixed serif, xdotool
)

case "${1:-}" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh run|test" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

give_up() {
  echo "setup: install these Debian packages as root, then run this again: ${missing[*]}" >&2
  exit 1
}
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  give_up
fi
echo "setup: installing ${missing[*]}"
"${as_root[@]}" apt-get update -q || give_up
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
  give_up
