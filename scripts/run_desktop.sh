#!/usr/bin/env bash
# `make desktop`: qorv-desktop with qorv-config.toml, its splash page served
# from frontend/splash on 127.0.0.1:1420 for as long as the shell runs.
# Ctrl-C reaches the whole group: the shell stops its programs itself, and
# the splash server, which ignores Ctrl-C as a background job of a script,
# goes when this script ends, however it ends.
# usage: scripts/run_desktop.sh <build dir>
set -u
build_dir=${1:-build/release}

/usr/bin/python3 -m http.server --bind 127.0.0.1 --directory frontend/splash 1420 >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null' EXIT
# A trapped signal waits until the shell has finished its own stop.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

"$build_dir/desktop/qorv-desktop"
