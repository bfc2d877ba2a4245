#!/usr/bin/env bash
# The test command on a fresh clone of this repository's last commit (what
# is not committed is not in it), while stress-ng keeps a busy process on
# every core: a test that passes only on a quiet machine fails here, as it
# would in a CI run on a busy one. Prints the load average at the start,
# every two minutes and at the end, the wall time and each build's summary
# line from ctest, with the tests that failed. The clone and the whole log
# stay in the folder named at the start. Arguments go to make (JOBS=4).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$repo" rev-parse HEAD)
work=$(mktemp -d "${TMPDIR:-/tmp}/qorv-under-load.XXXXXX")
git clone -q "$repo" "$work/clone"
git -C "$work/clone" checkout -q "$commit"
log="$work/make-test.log"
echo "commit $(git -C "$repo" rev-parse --short HEAD), clone and log in $work"

load() { echo "$1: load average $(cut -d' ' -f1-3 /proc/loadavg)"; }
stress_pid=""
watch_pid=""
stop_load() {
    for pid in $watch_pid $stress_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
}
trap stop_load EXIT

load start
stress-ng --cpu "$(nproc)" --quiet &
stress_pid=$!
(while sleep 120; do load during; done) &
watch_pid=$!
started=$(date +%s)
status=0
# Paths under the work folder are hashed relative to it, so that ccache
# serves one clone's objects to the next.
(cd "$work/clone" && CCACHE_BASEDIR="$work" make test "$@" >"$log" 2>&1) || status=$?
ended=$(date +%s)
stop_load
trap - EXIT
load end
echo "wall time: $((ended - started)) s, make test exit status $status"
grep -E "tests passed, |^[[:space:]]+[0-9]+ - .* \(" "$log" || echo "(no ctest summary: see $log)"
exit "$status"
