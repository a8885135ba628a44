#!/usr/bin/env bash
# Installs every Debian package the project needs. A no-op when all of them are there.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang clang-format libclang-rt-14-dev  # build, fuzzing, formatting
  libgtest-dev libgmock-dev libbenchmark-dev                   # tests and benchmarks
  python3
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql postgresql  # ODBC data sources
  sqlite3                                                         # the example site's database
  python3-aiosmtpd                                                # SMTP server of the mail tests
  lighttpd curl                                                   # HTTP server and client of the relay tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
echo "setup: installing ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
