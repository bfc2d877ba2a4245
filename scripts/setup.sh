#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need,
# and the tests' node packages. Safe to run again: it only installs what is
# missing or out of date.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  libzmq3-dev cppzmq-dev libmsgpack-cxx-dev nlohmann-json3-dev
  libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev libzstd-dev
  libboost-dev libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-zmq python3-msgpack python3-pytest python3-websockets
  clang libclang-rt-14-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libegl-dev libgles-dev
  xvfb xauth chromium imagemagick x11-utils iproute2 strace stress-ng
  nodejs
  slurmctld slurmd slurm-client munge
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "setup: installing ${missing[*]}"
  # Slurm's and munge's packages would start daemons of their own; the test
  # that needs them starts its own, in a folder of its own. While this
  # script installs, a policy-rc.d refuses every service start (unless the
  # machine has one of its own already).
  policy=/usr/sbin/policy-rc.d
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod 755 "$policy"
    trap '$sudo rm -f "$policy"' EXIT
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The independent Parquet readers the tests check our files with (DuckDB,
# hyparquet, apache-arrow), and the charting library that qorv-sweep's
# report embeds (the build reads it), from the npm registry at the versions
# of their lock files; installed again only when a lock file is newer than
# the last install.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for js_dir in "$root/tests/js" "$root/sweep/report"; do
  installed="$js_dir/node_modules/.package-lock.json"
  if [ ! -f "$installed" ] || [ "$js_dir/package-lock.json" -nt "$installed" ]; then
    echo "setup: installing the node packages of ${js_dir#"$root"/}"
    (cd "$js_dir" && npm ci --no-audit --no-fund)
  fi
done
