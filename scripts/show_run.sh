#!/usr/bin/env bash
# Shows the runs one engine recorded under the configuration's data_dir:
# each run's directory, the files in it and what its market did, read back
# from its trade records; with the trader's configuration, beside the
# trader's starting fundamental value init_Vt. An engine that recorded no
# run is said to have recorded none: the runs already there are someone
# else's, even one whose manifest names the same process id (ids repeat).
# usage: scripts/show_run.sh --list <engine config.toml>
#          (prints the run directories there now, for <runs before>)
#        scripts/show_run.sh <engine config.toml> <engine pid> <runs before> [trader config.toml] [engine log]
set -u

# The value of `key` in `[section]` of a TOML file, without quotes or comment.
toml_value() {
    awk -v section="[$2]" -v key="$3" '/^\[/{ current = $1 } current == section && $1 == key {
        sub(/^[^=]*=[ \t]*/, ""); sub(/[ \t]*#.*$/, ""); gsub(/"/, ""); print; exit }' "$1"
}

runs_dir() {
    local data_dir
    data_dir=$(toml_value "$1" persistence data_dir)
    echo "${data_dir:-./data}/runs"
}

if [ "${1:-}" = "--list" ]; then
    runs=$(runs_dir "$2")
    [ -d "$runs" ] && find "$runs" -mindepth 1 -maxdepth 1 -printf '%f\0'
    exit 0
fi

config=$1
engine_pid=$2
runs_before=$3
trader_config=${4:-}
engine_log=${5:-}

if [ "$(toml_value "$config" persistence enabled)" != "true" ]; then
    echo "Recording is off in $config: no run recorded"
    exit 0
fi
runs=$(runs_dir "$config")

# The new run directories whose manifest names this engine, oldest first.
own_runs() {
    /usr/bin/python3 - "$runs" "$engine_pid" "$runs_before" <<'PY'
import json, os, sys
runs, pid, before_file = os.fsencode(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
with open(before_file, "rb") as f:
    before = set(f.read().split(b"\0"))
try:
    names = os.listdir(runs)
except OSError:
    names = []
own = []
for name in names:
    if name in before:
        continue
    try:
        with open(os.path.join(runs, name, b"manifest.json"), "rb") as f:
            manifest = json.load(f)
    except (OSError, ValueError):
        continue
    if isinstance(manifest, dict) and manifest.get("engine_pid") == pid:
        own.append((str(manifest.get("start_time_utc")), name))
for _, name in sorted(own):
    sys.stdout.buffer.write(os.path.join(runs, name) + b"\0")
PY
}

init_vt=""
if [ -n "$trader_config" ]; then
    init_vt=$(toml_value "$trader_config" data_interface init_Vt)
fi
shown=0
while IFS= read -r -d '' run; do
    [ "$shown" -gt 0 ] && echo
    shown=$((shown + 1))
    echo "Run directory: $run"
    (cd "$run" && find . -type f -printf '  %P  (%s bytes)\n' | sort)
    echo
    echo "==== The market ===="
    # shellcheck disable=SC2086 # init_vt is one number or nothing
    node "$(dirname "$0")/trade_summary.mjs" "$run" $init_vt || echo "(the trade records could not be read back)"
done < <(own_runs)

if [ "$shown" -eq 0 ]; then
    if [ -z "$engine_log" ]; then
        echo "This engine recorded no run: no Start came, or its run could not be opened (see its log above)"
    elif failure=$(grep -m 1 -F "start_persistence failed: " "$engine_log"); then
        echo "This engine recorded no run: its run could not be opened ($engine_log):"
        echo "  $failure"
    else
        echo "This engine recorded no run: no Start came, or its run could not be opened (see $engine_log)"
    fi
fi
