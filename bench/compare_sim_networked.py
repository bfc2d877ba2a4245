"""One build's two ways of running a simulation, measured in one run: the
networked lock-step (qorv-engine and qorv-trader over ZeroMQ on 127.0.0.1)
and qorv-sim, on the same seed, length in ticks and population, with
recording on (the shipped config/recording.toml and config/trader.toml, only
the ports and the data directory moved). Rounds interleave the two, each
round in the other order; every figure is the median of its rounds.

The rate is the trader loop's own: the orders it sent over the wall-clock
time of its loop, as its "Simulation stopped" line gives them, so start-up
and the closing of the recorded run count on neither side. Prints, per run
and data directory, each side's orders a second and qorv-sim's ratio, with
the load average at the start and the end: on a busy machine single runs
move by tens of percent.

  /usr/bin/python3 bench/compare_sim_networked.py <build dir>
      [--run SEED:TICKS:AGENTS ...]   (default: 42:240000:200 7:7200:10000)
      [--data-root DIR ...]           (default: the temporary directory and /dev/shm)
      [--rounds 3]
"""

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests"))
from e2e_support import clean_env, shipped_configs, wait_for_port  # noqa: E402

DEFAULT_RUNS = ("42:240000:200", "7:7200:10000")
STOPPED = re.compile(r"Simulation stopped \(.*?\) wall_elapsed=([0-9.]+)s .* order_counter=(\d+)")


def loop_rate(log, who):
    """Orders a second of the trader loop whose log this is."""
    found = STOPPED.search(log)
    if not found:
        raise SystemExit(f"{who} logged no 'Simulation stopped' line:\n{log[-3000:]}")
    seconds, orders = float(found.group(1)), int(found.group(2))
    return orders / seconds, orders


def networked(build, directory, seed, ticks, agents):
    engine_config, trader_config, ports = shipped_configs(directory, "recording.toml", directory / "data")
    env = clean_env()
    engine = subprocess.Popen([str(build / "engine" / "qorv-engine"), "--config", str(engine_config)], cwd=directory,
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        wait_for_port(ports[3], timeout=30)
        trader = subprocess.run([str(build / "trader" / "qorv-trader"), "--config", str(trader_config), "--seed",
                                 str(seed), "--ticks", str(ticks), "--agents", str(agents)],
                                cwd=directory, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=3600)
    finally:
        # SIGTERM closes the recorded run before the engine exits.
        engine.terminate()
        engine.wait(timeout=120)
    return loop_rate(trader.stdout + trader.stderr, "qorv-trader")


def one_process(build, directory, seed, ticks, agents):
    engine_config, trader_config, _ = shipped_configs(directory, "recording.toml", directory / "data")
    sim = subprocess.run([str(build / "sim" / "qorv-sim"), "--engine-config", str(engine_config), "--config",
                          str(trader_config), "--seed", str(seed), "--ticks", str(ticks), "--agents", str(agents)],
                         cwd=directory, env=clean_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=3600)
    return loop_rate(sim.stdout + sim.stderr, "qorv-sim")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--run", action="append", help="SEED:TICKS:AGENTS")
    parser.add_argument("--data-root", action="append", type=pathlib.Path)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    build = args.build.resolve()
    runs = [tuple(int(v) for v in spec.split(":")) for spec in args.run or DEFAULT_RUNS]
    roots = args.data_root or [pathlib.Path(tempfile.gettempdir()), pathlib.Path("/dev/shm")]
    sides = {"networked": networked, "qorv-sim": one_process}
    rates = {}
    print("load average at the start:", os.getloadavg(), flush=True)
    for r in range(args.rounds):
        for root in roots:
            for run in runs:
                for side in sides if r % 2 == 0 else reversed(sides):
                    with tempfile.TemporaryDirectory(prefix="qorv-sim-bench-", dir=root) as tmp:
                        rate, orders = sides[side](build, pathlib.Path(tmp), *run)
                    rates.setdefault((root, run, side), []).append(rate)
                    rates.setdefault((root, run, "orders"), []).append(orders)
        print(f"round {r + 1} of {args.rounds} done, load {os.getloadavg()[0]:.2f}", flush=True)
    print("load average at the end:", os.getloadavg())

    print(f"medians of {args.rounds} rounds, orders a second of the trader loop")
    for root in roots:
        for run in runs:
            seed, ticks, agents = run
            if len(set(rates[(root, run, "orders")])) != 1:
                raise SystemExit(f"seed {seed}: the runs sent different numbers of orders: {rates[(root, run, 'orders')]}")
            net, sim = (statistics.median(rates[(root, run, side)]) for side in sides)
            print(f"  data in {root}, seed {seed}, {ticks} ticks, {agents} agents, "
                  f"{rates[(root, run, 'orders')][0]} orders: networked {net:,.0f}/s, qorv-sim {sim:,.0f}/s, "
                  f"{sim / net:.1f}x")


if __name__ == "__main__":
    main()
