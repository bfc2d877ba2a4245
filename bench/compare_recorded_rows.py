"""Two builds' engine and trader, each on a fresh engine with the shipped
config/recording.toml and config/trader.toml (only the ports and the data
directory moved), the trader run with a seed and a length in ticks: the rows
each pair recorded, in every column of the three streams, read back by
DuckDB. Prints the row counts of each build and whether every row is the
same, with the wall-clock time of each run; exits 1 when any row differs.

  /usr/bin/python3 bench/compare_recorded_rows.py <base build dir> <new build dir>
      [--seed 42] [--ticks 24000] [--agents N]
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests"))
from e2e_support import clean_env, duckdb_rows, shipped_configs, wait_for_port  # noqa: E402

STREAMS = ("trade_intents", "lob_snapshots", "trade_records")


def run_pair(build, directory, seed, ticks, agents):
    """The build's engine and trader for one seeded run: (seconds, the rows
    of each stream)."""
    directory.mkdir()
    data = directory / "data"
    engine_config, trader_config, ports = shipped_configs(directory, "recording.toml", data)
    env = clean_env()
    with open(directory / "engine.log", "w") as engine_log:
        engine = subprocess.Popen([str(build / "engine" / "qorv-engine"), "--config", str(engine_config)],
                                  cwd=directory, env=env, stdin=subprocess.DEVNULL, stdout=engine_log,
                                  stderr=subprocess.STDOUT)
        try:
            wait_for_port(ports[3], timeout=30)
            trader = [str(build / "trader" / "qorv-trader"), "--config", str(trader_config), "--seed", str(seed),
                      "--ticks", str(ticks)]
            if agents:
                trader += ["--agents", str(agents)]
            started = time.monotonic()
            done = subprocess.run(trader, cwd=directory, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=3600)
            seconds = time.monotonic() - started
            (directory / "trader.log").write_text(done.stdout + done.stderr)
            if done.returncode != 0:
                raise SystemExit(f"{build}: the trader failed ({done.returncode}), see {directory / 'trader.log'}")
        finally:
            # SIGTERM closes the recorded run (footers, manifest) before the
            # engine exits.
            engine.terminate()
            engine.wait(timeout=120)
    runs = list((data / "runs").iterdir())
    if len(runs) != 1:
        raise SystemExit(f"{build}: expected one recorded run, found {runs}")
    return seconds, {stream: duckdb_rows(runs[0] / stream / "*.parquet") for stream in STREAMS}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("base", type=pathlib.Path)
    parser.add_argument("new", type=pathlib.Path)
    parser.add_argument("--seed", type=int, default=42)
    parser.add_argument("--ticks", type=int, default=24000)
    parser.add_argument("--agents", type=int, default=0, help="the trader's --agents (default: its config's)")
    args = parser.parse_args()

    print(f"load average at the start: {os.getloadavg()}")
    with tempfile.TemporaryDirectory(prefix="qorv-rows-") as tmp:
        results = {}
        for name, build in (("base", args.base), ("new", args.new)):
            results[name] = run_pair(build.resolve(), pathlib.Path(tmp) / name, args.seed, args.ticks, args.agents)
    print(f"load average at the end: {os.getloadavg()}")

    agents = args.agents or "the config's"
    print(f"seed {args.seed}, {args.ticks} ticks, {agents} agents")
    for name in ("base", "new"):
        seconds, rows = results[name]
        counts = ", ".join(f"{stream} {len(rows[stream])}" for stream in STREAMS)
        print(f"  {name:4} {seconds:7.1f} s  {counts}")
    same = True
    for stream in STREAMS:
        base, new = results["base"][1][stream], results["new"][1][stream]
        differing = [i for i, (a, b) in enumerate(zip(base, new)) if a != b]
        if len(base) != len(new) or differing:
            same = False
            first = differing[0] if differing else min(len(base), len(new))
            print(f"  {stream}: DIFFERENT ({len(base)} and {len(new)} rows, first difference at row {first})")
        else:
            print(f"  {stream}: the same {len(base)} rows")
    sys.exit(0 if same else 1)


if __name__ == "__main__":
    main()
