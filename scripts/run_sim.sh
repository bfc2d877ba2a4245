#!/usr/bin/env bash
# One whole simulation in one process: qorv-sim with the engine's
# configuration and the trader's, for RUN_SECONDS of wall-clock time
# (default 20) or, with TICKS, for that many ticks of simulated time (a
# trading day on the simulation's clock: the whole day unless TICKS says);
# SEED is the seed of its random draws. Then what happened, the seed and the
# command that repeats the run, where the log and the recorded run are, the
# trading day's phases, and what the market did, read back from the trades
# the run recorded. Ctrl-C ends the run early: qorv-sim closes its recorded
# run, and all of this still follows.
set -euo pipefail

here=$(dirname "$0")
build_dir=${1:-build/release}
engine_config=${2:-config/recording.toml}
trader_config=${3:-config/trader.toml}

seconds=${RUN_SECONDS:-20}
seed=${SEED:-}
ticks=${TICKS:-}
length_note=""
source "$here/run_length.sh"

log_dir="logs/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$log_dir"
sim_log="$log_dir/sim.log"
runs_before=$(mktemp)
pid_file=$(mktemp)
trap 'rm -f "$runs_before" "$pid_file"' EXIT
# What is already there was recorded by someone else.
bash "$here/show_run.sh" --list "$engine_config" >"$runs_before"

echo "Running qorv-sim with $engine_config and $trader_config for $length (log: $sim_log)"
# Ctrl-C reaches qorv-sim, which closes its run and ends; this script and the
# log's readers wait for that instead of ending with it.
trap 'true' INT
status=0
# The log is written by a process of its own, waited for by its id before
# the log is read: a plain `wait` does not wait for a redirection's process,
# and the run's last lines could still be on their way.
exec {to_log}> >(trap '' INT; tee "$sim_log" | grep --line-buffered -E "Progress|Simulation stopped|reply:|failed|ERROR")
log_writer=$!
NO_COLOR=1 sh -c 'echo $$ >"$0"; exec "$@"' "$pid_file" "$build_dir/sim/qorv-sim" --engine-config "$engine_config" \
    --config "$trader_config" "${run_options[@]}" >&"$to_log" 2>&1 || status=$?
exec {to_log}>&-
wait "$log_writer" || true
trap - INT

echo
echo "==== What happened ===="
grep -E "Simulation stopped \(one process\)|=== DIAGNOSTICS ===|qorv-sim finished" "$sim_log" |
    sed -E 's/^\S+ +\S+ \S+ //' || true
echo "log: $sim_log"
bash "$here/repeat_command.sh" sim "$sim_log" "$engine_config" "${TICKS:-}"
[ "$status" -eq 0 ] || exit "$status"
if [ "$day_unit" = ticks ]; then
    total=$(sed -nE 's/.*qorv-sim finished: [0-9]+ orders, ([0-9]+) trades.*/\1/p' "$sim_log")
    echo
    /usr/bin/python3 "$here/trading_day.py" told "${total:-0}" "$sim_log" || true
    echo
fi
bash "$here/show_run.sh" "$engine_config" "$(cat "$pid_file")" "$runs_before" "$trader_config" "$sim_log"
