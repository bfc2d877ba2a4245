#!/usr/bin/env bash
# One short simulation: the engine with its configuration, the trader
# against it for RUN_SECONDS of wall-clock time, then a summary of what
# happened, where the logs and results are, and what the market did, read
# back from the trades this engine recorded. In schedule mode the run lasts,
# unless RUN_SECONDS says otherwise, into the day's continuous trading (on
# the wall clock) or, unless TICKS says otherwise, the whole day (on the
# simulation's clock), and the summary shows the sessions the engine went
# through. SEED and TICKS go to the trader as --seed and --ticks: a run with
# a length in ticks has no wall-clock limit unless RUN_SECONDS sets one, and
# the summary gives the seed and the command that repeats the run.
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
trader_args=(--config "$trader_config" "${run_options[@]}")

log_dir="logs/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$log_dir"
engine_log="$log_dir/engine.log"
trader_log="$log_dir/trader.log"
runs_before=$(mktemp)
engine_pid=""
stop_all() {
    for pid in $engine_pid; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -f "$runs_before"
}
trap stop_all EXIT
# What is already there was recorded by someone else.
bash "$here/show_run.sh" --list "$engine_config" >"$runs_before"

echo "Starting qorv-engine with $engine_config (log: $engine_log)"
NO_COLOR=1 "$build_dir/engine/qorv-engine" --config "$engine_config" >"$engine_log" 2>&1 &
engine_pid=$!
sleep 0.5

echo "Running qorv-trader with $trader_config for $length (log: $trader_log)"
NO_COLOR=1 "$build_dir/trader/qorv-trader" "${trader_args[@]}" | tee "$trader_log" |
    grep --line-buffered -E "Progress|Simulation stopped|reply:|failed" || true

echo
echo "==== What happened ===="
grep -E "Simulation stopped \(ZMQ mode\)|=== DIAGNOSTICS ===" "$trader_log" | sed -E 's/^\S+ +\S+ \S+ //' || true
engine_line=$(/usr/bin/python3 - "$engine_config" <<'PY' || echo "(engine status unavailable)"
import re, sys
import msgpack, zmq
text = open(sys.argv[1]).read()
endpoint = re.search(r'(?m)^control_endpoint\s*=\s*"([^"]+)"', text).group(1)
ctx = zmq.Context()
req = ctx.socket(zmq.REQ)
req.setsockopt(zmq.LINGER, 0)
req.setsockopt(zmq.RCVTIMEO, 3000)
req.connect(endpoint)
req.send(msgpack.packb("GetStatus"))
status = msgpack.unpackb(req.recv(), raw=False).get("Status", {})
print(f"engine: state {status.get('engine_state')}, {status.get('total_trades')} trades, "
      f"{status.get('book_bid_levels')} bid and {status.get('book_ask_levels')} ask levels left in the book")
PY
)
echo "$engine_line"
echo "logs: $engine_log, $trader_log"
if [ "$day_unit" = seconds ]; then
    used_seed=$(sed -nE 's/.*Random draws seeded seed=([0-9]+).*/\1/p' "$trader_log" | head -n 1)
    if [ -n "$used_seed" ]; then
        echo "seed: $used_seed; in schedule mode the engine's clock follows the wall clock, so no run repeats"
    fi
else
    bash "$here/repeat_command.sh" run "$trader_log" "$engine_config" "${TICKS:-}"
fi
# The day as the engine's log tells it, phase by phase: a phase can pass
# between two monitoring updates on either clock.
if [ -n "$day_unit" ]; then
    total=$(sed -nE 's/^engine: state \S+, ([0-9]+) trades.*/\1/p' <<<"$engine_line")
    echo
    if [ -n "$total" ]; then
        /usr/bin/python3 "$here/trading_day.py" told "$total" "$engine_log" "$trader_log" || true
    else
        echo "(the trading day cannot be shown without the engine's count of its trades)"
    fi
    echo
fi

# SIGTERM stops the engine the way Ctrl-C does: its recorded run is closed
# (Parquet footers, manifest) before it exits.
kill -TERM "$engine_pid" 2>/dev/null || true
wait "$engine_pid" 2>/dev/null || true
shown_pid=$engine_pid
engine_pid=""
bash "$here/show_run.sh" "$engine_config" "$shown_pid" "$runs_before" "$trader_config" "$engine_log"
