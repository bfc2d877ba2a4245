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
import sys
import tempfile

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests"))
from e2e_support import duckdb_rows, recorded_pair_run  # noqa: E402

STREAMS = ("trade_intents", "lob_snapshots", "trade_records")


def run_pair(build, directory, seed, ticks, agents):
    """The build's engine and trader for one seeded run: (seconds, the rows
    of each stream)."""
    directory.mkdir()
    trader_args = ["--seed", seed, "--ticks", ticks] + (["--agents", agents] if agents else [])
    try:
        seconds, _, run = recorded_pair_run(build / "engine" / "qorv-engine", build / "trader" / "qorv-trader",
                                            directory, directory / "data", trader_args)
    except RuntimeError as failure:
        raise SystemExit(f"{build}: {failure}")
    return seconds, {stream: duckdb_rows(run / stream / "*.parquet") for stream in STREAMS}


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
