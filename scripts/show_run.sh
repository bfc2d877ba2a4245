#!/usr/bin/env bash
# Shows the newest run recorded under the configuration's data_dir: its
# directory, the files in it and what its market did, read back from its
# trade records; with the trader's configuration, beside the trader's
# starting fundamental value init_Vt.
# usage: scripts/show_run.sh <engine config.toml> [trader config.toml]
set -u
config=$1
trader_config=${2:-}

# The value of `key` in `[section]` of a TOML file, without quotes or comment.
toml_value() {
    awk -v section="[$2]" -v key="$3" '/^\[/{ current = $1 } current == section && $1 == key {
        sub(/^[^=]*=[ \t]*/, ""); sub(/[ \t]*#.*$/, ""); gsub(/"/, ""); print; exit }' "$1"
}

if [ "$(toml_value "$config" persistence enabled)" != "true" ]; then
    echo "Recording is off in $config: no run recorded"
    exit 0
fi
data_dir=$(toml_value "$config" persistence data_dir)
runs="${data_dir:-./data}/runs"
latest=$(ls -1dt "$runs"/*/ 2>/dev/null | head -n 1)
if [ -z "$latest" ]; then
    echo "No run recorded under $runs"
    exit 0
fi
latest=${latest%/}
echo "Run directory: $latest"
(cd "$latest" && find . -type f -printf '  %P  (%s bytes)\n' | sort)

init_vt=""
if [ -n "$trader_config" ]; then
    init_vt=$(toml_value "$trader_config" data_interface init_Vt)
fi
echo
echo "==== The market ===="
node "$(dirname "$0")/trade_summary.mjs" "$latest" $init_vt || echo "(the trade records could not be read back)"
