#!/usr/bin/env bash
# The seed a run drew its random draws from, read from its log, and the make
# command that repeats the run: the whole run when it reached the length in
# ticks it was given, else the run up to the tick it reached (a run ended by
# its wall-clock limit, or stopped). Nothing when the log has no seed.
# usage: scripts/repeat_command.sh <make target> <log> <engine config.toml> [ticks asked for]
set -u

target=$1
log=$2
engine_config=$3
ticks=${4:-}

used_seed=$(sed -nE 's/.*Random draws seeded seed=([0-9]+).*/\1/p' "$log" | head -n 1)
reached=$(sed -nE 's/.*Simulation stopped \([^)]*\).* time_passed=([0-9]+).*/\1/p' "$log" | head -n 1)
[ -n "$used_seed" ] || exit 0
config_arg=""
[ "$engine_config" = config/recording.toml ] || config_arg=" CONFIG=$engine_config"
if [ -n "$ticks" ] && [ "${reached:-0}" -ge "$ticks" ]; then
    echo "seed: $used_seed; this command repeats the run: make $target SEED=$used_seed TICKS=$ticks$config_arg"
elif [ -n "$reached" ]; then
    echo "seed: $used_seed; the run reached tick $reached, and this command repeats it up to that tick:" \
        "make $target SEED=$used_seed TICKS=$reached$config_arg"
fi
