#!/usr/bin/env bash
# Runs the engine in the foreground until it ends, then shows the runs it
# recorded under the configuration's data_dir and the files in them, or says
# that it recorded none. Ctrl-C stops the engine, which closes its run first.
# usage: scripts/run_engine.sh <qorv-engine> <config.toml>
set -u
engine=$1
config=$2
here=$(dirname "$0")

runs_before=$(mktemp)
engine_pid_file=$(mktemp)
trap 'rm -f "$runs_before" "$engine_pid_file"' EXIT
bash "$here/show_run.sh" --list "$config" >"$runs_before"

# The engine handles Ctrl-C itself; this script only waits it out, so that
# it can still show the run afterwards.
trap ':' INT TERM
# In the foreground, where Ctrl-C reaches it; the shell in between notes its
# process id, which the engine's run manifests name, and becomes the engine.
sh -c 'echo "$$" >"$1"; shift; exec "$@"' sh "$engine_pid_file" "$engine" --config "$config"

bash "$here/show_run.sh" "$config" "$(cat "$engine_pid_file")" "$runs_before"
