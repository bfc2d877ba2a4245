"""The whole sample trading day on the simulation's clock: the engine with
config/schedule_ticks.toml (65 simulated minutes and the closing match's
second, 936,240 ticks, recorded) and the trader with config/trader.toml (200
agents) against it over ZeroMQ, run whole `--runs` times with one seed, as
`make run SEED=N CONFIG=config/schedule_ticks.toml` runs it; with `--sim`,
as many runs of the same day in qorv-sim (`make sim SEED=N
CONFIG=config/schedule_ticks.toml`) as well; with `--before BUILD`, the same
day in that build's qorv-sim beside each of this build's (`--no-zeromq`
leaves the ZeroMQ runs out).

For each run: the wall-clock time of the trader's simulation loop (the whole
process's beside it), its orders and orders a second, the trades, and how
many times as fast as the same day on the wall clock at speed 10 (6.5
minutes) it went. Then whether all the runs recorded the same rows (each
stream's row count and a digest of its rows, read by DuckDB), and what the
trading day's books promise: fills that sell a share their seller did not
hold, replayed from the starting holdings, and "pending cleanup miss" lines
in the trader's log, both 0.

Each run has its own ports and a temporary data directory. The machine's
load is printed at the start and the end: figures from a busy machine are
provisional.

  /usr/bin/python3 bench/trading_day.py <build dir> [--runs 3] [--seed 1] [--sim]
"""

import argparse
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE_DIR / "tests"))

from e2e_support import clean_env, shipped_configs, unheld_sales, wait_for_port  # noqa: E402

AGENTS = 200
WALL_CLOCK_DAY_S = 3901 / 10  # the sample day's 65 min 1 s at speed 10
STOPPED = re.compile(r"Simulation stopped \([^)]*\) wall_elapsed=([\d.]+)s time_passed=(\d+) "
                     r"order_counter=(\d+) rate=(\d+) ord/s")


def day_end_ticks(engine_config):
    plan = subprocess.run(["/usr/bin/python3", str(SOURCE_DIR / "scripts" / "trading_day.py"), "length",
                           str(engine_config)], capture_output=True, text=True, check=True).stdout.split("\t")
    if plan[0] != "ticks":
        raise SystemExit(f"{engine_config} does not run its day on the simulation's clock")
    return int(plan[1])


def run_day(build, seed, sim):
    """One whole day: its figures and what it recorded."""
    with tempfile.TemporaryDirectory() as tmp:
        directory = pathlib.Path(tmp)
        data = directory / "data"
        engine_config, trader_config, ports = shipped_configs(directory, "schedule_ticks.toml", data)
        run_options = ["--config", str(trader_config), "--seed", str(seed), "--ticks", str(day_end_ticks(engine_config))]
        env = clean_env()
        engine = None
        if not sim:
            engine = subprocess.Popen([str(build / "engine" / "qorv-engine"), "--config", str(engine_config)],
                                      cwd=directory, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if sim:
                command = [str(build / "sim" / "qorv-sim"), "--engine-config", str(engine_config), *run_options]
            else:
                wait_for_port(ports[3])
                command = [str(build / "trader" / "qorv-trader"), *run_options]
            started = time.monotonic()
            trader = subprocess.run(command, cwd=directory, env=env, capture_output=True, text=True, timeout=7200)
            process_s = time.monotonic() - started
        finally:
            if engine is not None:
                engine.terminate()
                try:
                    engine.wait(timeout=120)
                except subprocess.TimeoutExpired:
                    engine.kill()
                    engine.wait()
        stopped = STOPPED.search(trader.stdout)
        if trader.returncode != 0 or not stopped or "Trading day over" not in trader.stdout:
            raise SystemExit(f"{command[0]} did not run the day:\n{trader.stdout[-3000:]}\n{trader.stderr}")
        (run,) = (data / "runs").iterdir()
        digest = json.loads(subprocess.run(["node", str(SOURCE_DIR / "bench" / "stream_digest.mjs"), str(run)],
                                           capture_output=True, text=True, check=True).stdout)
        fills, unheld = unheld_sales(run, AGENTS)
        return {
            "loop_s": float(stopped.group(1)),
            "process_s": process_s,
            "orders": int(stopped.group(3)),
            "rate": int(stopped.group(4)),
            "trades": len(fills),
            "unheld": len(unheld),
            "misses": trader.stdout.count("pending cleanup miss"),
            "digest": digest,
        }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--sim", action="store_true", help="run the day in qorv-sim too")
    parser.add_argument("--before", type=pathlib.Path,
                        help="another build whose qorv-sim runs the day too, each of its runs beside one of this build's")
    parser.add_argument("--no-zeromq", action="store_true", help="leave out the day over ZeroMQ")
    args = parser.parse_args()
    build = args.build.resolve()

    print("load at start:", os.getloadavg(), flush=True)
    runs = []
    sim_ways = ([("in qorv-sim, before", args.before.resolve())] if args.before else []) + \
        ([("in qorv-sim", build)] if args.sim or args.before else [])
    rounds = ([] if args.no_zeromq else [[("over ZeroMQ", build, False)]] * args.runs) + \
        [[(way, b, True) for way, b in sim_ways]] * args.runs
    for r, ways in enumerate(rounds):
        for way, way_build, sim in ways:
            runs.append(run_day(way_build, args.seed, sim))
            f = runs[-1]
            print(f"{way}, run {r % args.runs + 1}: {f['loop_s']:.2f} s in the trader's loop ({f['process_s']:.2f} s for the "
                  f"whole process), {f['orders']:,} orders at {f['rate']:,} orders/s, {f['trades']:,} trades; "
                  f"{WALL_CLOCK_DAY_S / f['loop_s']:.1f} times as fast as the wall-clock day at speed 10 "
                  f"({WALL_CLOCK_DAY_S:.0f} s)", flush=True)
    print("load at end:", os.getloadavg())
    same = sum(1 for f in runs if f["digest"] == runs[0]["digest"])
    print(f"\nsame rows in all three streams: {same} of {len(runs)} runs (seed {args.seed}); rows "
          + ", ".join(f"{stream} {v['rows']}" for stream, v in runs[0]["digest"].items()))
    print(f"fills selling a share not held: {sum(f['unheld'] for f in runs)}; "
          f"\"pending cleanup miss\": {sum(f['misses'] for f in runs)}")


if __name__ == "__main__":
    main()
