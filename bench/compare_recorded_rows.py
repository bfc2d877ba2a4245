"""Two builds' engine and trader, each pair run over ZeroMQ with the same
seed, length in ticks and population: do they record the same rows? For a
change meant to leave the agents' decisions as they were (a faster form of
the model), every row of the three streams (trade_intents, lob_snapshots,
trade_records) must be the same, column for column.

Each run gets a fresh engine on config/recording.toml and the trader on
config/trader.toml, only their ports and the data directory moved; the rows
are read back by DuckDB (tests/js), apart from the engine's own Parquet code.
Prints, per run, the rows of each stream and whether they agree, with the
first row that differs when they do not; exits 1 when any run differs.

  /usr/bin/python3 bench/compare_recorded_rows.py <base build dir> <new build dir>
      [--run SEED:TICKS:AGENTS ...]   (default: 42:24000:200 9:24000:200 7:7200:10000 11:7200:10000)
"""

import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from e2e_support import duckdb_rows, shipped_configs, wait_for_port  # noqa: E402

STREAMS = ("trade_intents", "lob_snapshots", "trade_records")
DEFAULT_RUNS = ("42:24000:200", "9:24000:200", "7:7200:10000", "11:7200:10000")


def recorded_rows(build, seed, ticks, agents):
    """The rows of the three streams one run of the build records."""
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        data = directory / "data"
        engine_config, trader_config, ports = shipped_configs(directory, "recording.toml", data)
        env = dict(os.environ, NO_COLOR="1")
        env.pop("QORV_LOG", None)
        engine = subprocess.Popen([str(build / "engine" / "qorv-engine"), "--config", str(engine_config)],
                                  cwd=directory, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_port(ports[3])
            trader = subprocess.run([str(build / "trader" / "qorv-trader"), "--config", str(trader_config),
                                     "--seed", str(seed), "--ticks", str(ticks), "--agents", str(agents)],
                                    cwd=directory, env=env, capture_output=True, text=True, timeout=1800)
        finally:
            # SIGTERM closes the recorded run (footers, manifest) as Ctrl-C does.
            engine.terminate()
            engine.wait(timeout=120)
        if trader.returncode != 0 or "Simulated time limit reached" not in trader.stdout:
            raise SystemExit(f"the trader of {build} did not reach tick {ticks}:\n{trader.stdout[-3000:]}\n{trader.stderr}")
        runs = list((data / "runs").iterdir())
        if len(runs) != 1 or json.loads((runs[0] / "manifest.json").read_text())["status"] != "closed":
            raise SystemExit(f"the engine of {build} left no single closed run: {runs}")
        return {stream: duckdb_rows(runs[0] / stream / "*.parquet") for stream in STREAMS}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path)
    parser.add_argument("--run", action="append", help="SEED:TICKS:AGENTS")
    args = parser.parse_args()
    differ = False
    for spec in args.run or DEFAULT_RUNS:
        seed, ticks, agents = (int(v) for v in spec.split(":"))
        base = recorded_rows(args.base.resolve(), seed, ticks, agents)
        new = recorded_rows(args.new.resolve(), seed, ticks, agents)
        for stream in STREAMS:
            a, b = base[stream], new[stream]
            first = next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), None)
            if first is None and len(a) == len(b):
                print(f"seed {seed}, {ticks} ticks, {agents} agents: {stream}: {len(a)} rows, the same", flush=True)
                continue
            differ = True
            where = first if first is not None else min(len(a), len(b))
            print(f"seed {seed}, {ticks} ticks, {agents} agents: {stream}: {len(a)} and {len(b)} rows, "
                  f"first difference at row {where}:\n  base {a[where] if where < len(a) else None}\n"
                  f"  new  {b[where] if where < len(b) else None}", flush=True)
    sys.exit(1 if differ else 0)


if __name__ == "__main__":
    main()
