# Sourced by the bench scripts that use the peer kit (peer.sh, service_profile.sh, latency.sh); $root is the
# work tree.

# Sets $kit to the kit's folder: VYX_BENCH_KIT, else shared/bench beside the work tree. Exits with a message
# naming the calling script when there is none.
find_kit() {
  kit=${VYX_BENCH_KIT:-}
  if [ -z "$kit" ]; then
    for candidate in "$root/../shared/bench" "$root/../../shared/bench" "$root/../../../shared/bench"; do
      [ -x "$candidate/run.sh" ] && kit=$(cd "$candidate" && pwd) && break
    done
  fi
  if [ -z "$kit" ] || [ ! -x "$kit/run.sh" ]; then
    echo "$(basename "$0"): no peer kit; set VYX_BENCH_KIT" >&2
    exit 2
  fi
}

# need_service BIN: exits with a message naming the calling script unless BIN is a built VyxService.
need_service() {
  [ -x "$1" ] || { echo "$(basename "$0"): no $1 (build it first)" >&2; exit 2; }
}

# copy_kit WORK TOOL...: the kit copied into WORK (its scripts build and write in their own folder), the
# named tools made and its database made.
copy_kit() {
  local work=$1
  shift
  cp -r "$kit/." "$work/"
  (cd "$work" && make -s "$@" >/dev/null && ./data/make_db.sh >/dev/null)
}

# warm_service WORK PORT PAGE: waits until the service on PORT answers, then sends it 50 requests, so that
# its templates are kept and its workers made before anything is measured.
warm_service() {
  for _ in $(seq 100); do
    "$1/linkload" -p "$2" -n 1 -u template="$3" >/dev/null 2>&1 && break
    sleep 0.2
  done
  "$1/linkload" -p "$2" -n 50 -u template="$3" >/dev/null
}
